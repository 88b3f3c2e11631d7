// Episode record byte form: layout, round trips and every decode error text.
#include "episode/record.h"

#include <gtest/gtest.h>

#include "core/bytes.h"

namespace orvanel::episode {
namespace {

// The defaults fill each part of the record, with a non-zero parent, a two-element and a
// one-element id list, intent 4 and class B, so a field lost in a round trip shows as a
// difference. The trailer is not set here; tests that need one set it on the result.
EpisodeRecord sample(std::string actor = "agent-7", std::vector<uint64_t> subjects = {11, 12},
                     std::vector<uint64_t> props = {99}) {
    EpisodeRecord r;
    r.header = EpisodeRecord::header_at(1'700'000'000'000'000);
    r.ulid = EpisodeUlid{7, 100};
    r.parent_ulid = EpisodeUlid{3, 0};
    r.actor = std::move(actor);
    r.intent = 4;
    r.subject_rids = std::move(subjects);
    r.propagation_rids = std::move(props);
    r.conflict_class = ConflictClass::B;
    return r;
}

// Uses EXPECT because a function that returns a value cannot use ASSERT. After a failed encode the
// test goes on with whatever is in the buffer, so tests of encode errors call the record's own
// method instead.
std::vector<uint8_t> encode(const EpisodeRecord& r) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(r.encode(out).has_value());
    return out;
}

// A decode that succeeds by mistake gives an empty text, so the caller's comparison fails too, and
// error() is not called on a result that holds a value.
std::string decode_error(std::span<const uint8_t> bytes) {
    auto r = EpisodeRecord::decode(bytes);
    EXPECT_FALSE(r.has_value());
    return r ? std::string() : r.error().display();
}

// With no actor and no ids only the fixed parts remain: header 32, two ids of 16 each, actor
// length 2, intent 1, two list counts of 4 each, class 1 and trailer 8, which makes 84.
TEST(EpisodeRecord, SmallestRecordIs84BytesAndRoundTrips) {
    EpisodeRecord r = sample("", {}, {});
    r.parent_ulid = {};
    auto bytes = encode(r);
    ASSERT_EQ(bytes.size(), 84u);
    EXPECT_EQ(bytes.size(), r.encoded_size());
    auto back = EpisodeRecord::decode(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, r);
}

// The variable parts shift what follows them. With n = 2 actor bytes, one subject and two
// propagation ids, the intent sits at 68, the first count at 69, the second at 73 + 8 = 81, the
// class at 85 + 16 = 101 and the trailer at 102, ending the record at 110.
TEST(EpisodeRecord, LayoutMatchesTheFieldTable) {
    EpisodeRecord r = sample("ab", {5}, {6, 7});
    // Eight different bytes, so a trailer written in the wrong byte order cannot pass.
    r.trailer = 0x1122334455667788;
    auto b = encode(r);
    ASSERT_EQ(b.size(), 84u + 2 + 8 * 3);
    EXPECT_EQ(b[30], 4);            // header kind Episode
    EXPECT_EQ(get_u64(b, 32), 7u);  // ulid low half first
    EXPECT_EQ(get_u64(b, 40), 100u);
    EXPECT_EQ(get_u64(b, 48), 3u);  // parent
    EXPECT_EQ(get_u16(b, 64), 2u);
    EXPECT_EQ(b[66], 'a');
    EXPECT_EQ(b[68], 4);  // intent at 66 + n
    EXPECT_EQ(get_u32(b, 69), 1u);
    EXPECT_EQ(get_u64(b, 73), 5u);
    EXPECT_EQ(get_u32(b, 81), 2u);
    EXPECT_EQ(get_u64(b, 85), 6u);
    EXPECT_EQ(get_u64(b, 93), 7u);
    EXPECT_EQ(b[101], 2);  // class B
    EXPECT_EQ(get_u64(b, 102), 0x1122334455667788u);
}

TEST(EpisodeRecord, TrailerParentAndExtraBytesSurvive) {
    EpisodeRecord r = sample();
    r.trailer = 42;
    auto bytes = encode(r);
    // Decoding stops at the end of the record and accepts what follows it, so a buffer longer than
    // the record is no error, unlike one that is shorter.
    bytes.insert(bytes.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    auto back = EpisodeRecord::decode(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->trailer, 42u);
    EXPECT_EQ(back->clone(), r);
}

// The limit comes from the two-byte length field at offset 64, whose largest value is 65535. That
// length must still encode and decode; one byte more has to be refused by encode, since it could
// not be written in the field.
TEST(EpisodeRecord, ActorLimit) {
    EpisodeRecord r = sample(std::string(65535, 'x'));
    auto bytes = encode(r);
    EXPECT_EQ(EpisodeRecord::decode(bytes)->actor.size(), 65535u);

    // Multi-byte characters count by bytes.
    std::string euro;
    for (int i = 0; i < 21845; ++i) euro += "\xE2\x82\xAC";  // 65535 bytes
    EXPECT_EQ(EpisodeRecord::decode(encode(sample(euro)))->actor, euro);

    // Reuses the record that has just passed at the limit, so the added byte alone causes the
    // error.
    r.actor.push_back('x');
    std::vector<uint8_t> out;
    auto status = r.encode(out);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().kind(), EngineError::Kind::Episode);
    EXPECT_EQ(status.error().display(), "episode: actor exceeds 65535 bytes");
}

TEST(EpisodeRecord, IdBytesAreLittleEndian) {
    auto bytes = encode(sample());
    // Clears the 16 id bytes and sets just the first one. Reading the id as {1, 0} shows that the
    // lowest byte of the low half comes first.
    std::fill(bytes.begin() + 32, bytes.begin() + 48, 0);
    bytes[32] = 1;
    EXPECT_EQ(EpisodeRecord::decode(bytes)->ulid, (EpisodeUlid{1, 0}));
}

// Decode rejects a kind the header does not know, such as 6, but a known kind of another record
// passes. A caller that needs an episode therefore can't rely on decode to check the kind.
TEST(EpisodeRecord, HeaderKindIsCheckedButNotRequiredToBeEpisode) {
    auto bytes = encode(sample());
    bytes[30] = 2;  // Edge
    EXPECT_TRUE(EpisodeRecord::decode(bytes).has_value());
    bytes[30] = 6;
    EXPECT_EQ(decode_error(bytes), "codec: bad record kind 6");
    // Byte 30 still holds the bad kind and lies within the 31 bytes, so this text also shows that
    // the header's length is checked before its kind.
    EXPECT_EQ(decode_error(std::span(bytes).first(31)), "codec: record header needs 32 bytes, got 31");
}

// Decode checks lengths in four steps after the header: 34 bytes at 32 (two ids and the actor
// length), n + 5 at 66 (actor, intent, first count), 8a + 4 at 67 + n + 4 = 73 (subjects, second
// count) and 8b + 9 at 85 (propagation ids, class, trailer). Each text names the start of the step
// that failed; a cut at 72 leaves 6 of the 7 bytes needed at 66.
TEST(EpisodeRecord, TruncationTexts) {
    // actor "ab" (n = 2), subjects {5} (a = 1), propagation {6, 7} (b = 2)
    auto full = encode(sample("ab", {5}, {6, 7}));
    struct Case {
        size_t len;
        const char* text;
    } cases[] = {
        {65, "codec: episode record truncated at pos 32, needed 34, have 33"},
        {32, "codec: episode record truncated at pos 32, needed 34, have 0"},
        {72, "codec: episode record truncated at pos 66, needed 7, have 6"},
        {80, "codec: episode record truncated at pos 73, needed 12, have 7"},
        {84, "codec: episode record truncated at pos 73, needed 12, have 11"},
        {85, "codec: episode record truncated at pos 85, needed 25, have 0"},
        {full.size() - 1, "codec: episode record truncated at pos 85, needed 25, have 24"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error(std::span(full).first(c.len)), c.text) << c.len;
    // Every proper prefix fails; none is read past its end (checked under the sanitizers).
    for (size_t n = 0; n < full.size(); ++n) EXPECT_FALSE(EpisodeRecord::decode(std::span(full).first(n))) << n;

    // A count claiming 2^32-1 ids fails on its length check, before any memory is taken.
    auto huge = full;
    // Offset 69 is the subject count. The need becomes 8 * 4294967295 + 4 = 34359738364, which
    // does not fit in 32 bits, so the size has to be computed in a wider type or it would wrap.
    // The 110-byte record has 37 bytes left from position 73.
    store_le<uint32_t>(huge.data() + 69, UINT32_MAX);
    EXPECT_EQ(decode_error(huge), "codec: episode record truncated at pos 73, needed 34359738364, have 37");

    // An actor length that claims more than remains.
    auto bytes = encode(sample("ab", {}, {}));
    // The record is 86 bytes long, so 20 remain from position 66, while the claimed actor with the
    // intent and the first count needs 1000 + 5.
    store_le<uint16_t>(bytes.data() + 64, 1000);
    EXPECT_EQ(decode_error(bytes), "codec: episode record truncated at pos 66, needed 1005, have 20");
}

// The number in the text counts the bytes that were well formed before the sequence broke, and the
// index is where that sequence starts. In F0 9F 98 41 three bytes fit and 41 does not, hence 3
// bytes from index 0. A sequence cut off by the end of the actor is called incomplete instead.
TEST(EpisodeRecord, Utf8Texts) {
    struct Case {
        std::string actor;
        const char* text;
    } cases[] = {
        {"a\xC3\x28", "codec: utf8: invalid utf-8 sequence of 1 bytes from index 1"},
        {"\xFF", "codec: utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"ok\xED\xA0\x80", "codec: utf8: invalid utf-8 sequence of 1 bytes from index 2"},  // surrogate
        {"\xF0\x9F\x98\x41", "codec: utf8: invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xE2\x82\x41", "codec: utf8: invalid utf-8 sequence of 2 bytes from index 0"},
        {"ab\xE2\x82", "codec: utf8: incomplete utf-8 byte sequence from index 2"},
        {"\xF0\x9F", "codec: utf8: incomplete utf-8 byte sequence from index 0"},
    };
    for (const auto& c : cases) {
        // Encode does not check the text: these actors are written without an error and are
        // refused only when read back.
        auto bytes = encode(sample(c.actor));
        auto r = EpisodeRecord::decode(bytes);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().kind(), EngineError::Kind::Codec);
        EXPECT_EQ(r.error().display(), c.text);
    }
    EXPECT_TRUE(EpisodeRecord::decode(encode(sample("h\xC3\xA9llo \xF0\x9F\x98\x80"))).has_value());
}

// The fields are checked in layout order: the actor's text before the intent, the intent
// before the id lists are read.
TEST(EpisodeRecord, ChecksFollowTheLayout) {
    auto bytes = encode(sample("ab", {5}, {6}));
    auto bad_text_and_intent = bytes;
    // 0x80 is a continuation byte with no lead byte before it. The intent at 68 is bad as well,
    // and the text error must win.
    bad_text_and_intent[66] = 0x80;
    bad_text_and_intent[68] = 0;
    EXPECT_EQ(decode_error(bad_text_and_intent), "codec: utf8: invalid utf-8 sequence of 1 bytes from index 0");
    auto bad_intent_cut_lists = bytes;
    bad_intent_cut_lists[68] = 200;
    // Cutting at 75 leaves 9 bytes from position 66, enough for the 7 of actor, intent and count,
    // but only 2 of the 12 that the subject list step needs. The intent error must come before
    // that truncation.
    bad_intent_cut_lists.resize(75);
    EXPECT_EQ(decode_error(bad_intent_cut_lists), "episode: bad intent 200");
}

TEST(EpisodeRecord, IntentAndClassRanges) {
    auto bytes = encode(sample("ab", {}, {}));
    // Both offsets assume the two-byte actor and empty lists. The class follows the intent and two
    // four-byte counts: 66 + 2 + 1 + 4 + 4 = 77.
    const size_t intent_at = 66 + 2, class_at = 75 + 2;
    // The values just outside each end of the range; 9, tried below, is the highest intent that
    // passes.
    for (uint8_t v : {0, 10}) {
        auto b = bytes;
        b[intent_at] = v;
        auto r = EpisodeRecord::decode(b);
        EXPECT_EQ(r.error().kind(), EngineError::Kind::Episode);
        EXPECT_EQ(r.error().display(), "episode: bad intent " + std::to_string(v));
    }
    auto b = bytes;
    b[intent_at] = 9;
    EXPECT_TRUE(EpisodeRecord::decode(b).has_value());
    // Here b already carries the accepted intent 9, so the class byte is the only thing left to
    // fail.
    for (uint8_t v : {4, 255}) {
        b[class_at] = v;
        EXPECT_EQ(decode_error(b), "episode: bad class " + std::to_string(v));
    }
    b[class_at] = 3;
    EXPECT_EQ(EpisodeRecord::decode(b)->conflict_class, ConflictClass::C);
}

}  // namespace
}  // namespace orvanel::episode
