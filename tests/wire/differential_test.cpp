// libprotobuf as an oracle: random messages that it encodes decode equal in ours, and ours
// encode to the bytes it writes (proto3 field-number order, packed repeated numerics).
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <random>

#include "hex.h"
#include "orvanel/v1/orvanel.pb.h"
#include "request_fixture.h"
#include "sample.pb.h"
#include "sample_message.h"
#include "wire/messages.h"

namespace orvanel::wire {
namespace {

namespace pbt = ::orvanel::wiretest;
namespace pbv = ::orvanel::v1;
using google::protobuf::util::MessageDifferencer;
using testing::to_hex;

// Builds random libprotobuf messages, copies them field by field into this library's structs, and
// holds the two codecs against each other. The generators draw from a Rand seeded with a constant
// per test, so a failing iteration comes back on the next run. Encodings are compared as hex text,
// which makes a mismatch readable. Decoded values are mostly checked by encoding them again, and
// in places by parsing that result with libprotobuf and comparing messages. The later tests feed
// ill-formed text and damaged bytes to both decoders and compare verdicts as well as values.
std::vector<uint8_t> as_vec(const std::string& s) {
    return {s.begin(), s.end()};
}
std::string as_str(const std::vector<uint8_t>& v) {
    return {v.begin(), v.end()};
}

// One generator feeds the whole test, so the order of draws is part of the test data: adding or
// removing a draw anywhere changes every message made after it.
class Rand {
public:
    explicit Rand(uint64_t seed) : rng_(seed) {}
    bool coin() { return rng_() & 1; }
    // n must be above zero, since the modulo would otherwise divide by zero. Callers that pass a
    // container size check for empty first.
    size_t below(size_t n) { return rng_() % n; }
    // Values of every varint length, small ones more often.
    uint64_t u64() { return rng_() >> below(64); }
    // The negative branch shifts right once so that the magnitude is at most 2^63 - 1 and the
    // negation cannot overflow. The other branch reinterprets all 64 bits, so it can also produce
    // negative values, INT64_MIN included.
    int64_t i64() { return coin() ? static_cast<int64_t>(u64()) : -static_cast<int64_t>(u64() >> 1); }
    float f32() {
        static const float pool[] = {1.5f, -2.0f, 1e-30f, 3.4e38f, std::numeric_limits<float>::infinity()};
        // Half of the draws come from the pool, because random bit patterns would hardly ever hit
        // infinity or plain short fractions. The other half can be any bit pattern, NaNs included,
        // which is why pb_equal treats NaN as equal.
        if (coin()) return pool[below(5)];
        uint32_t bits = static_cast<uint32_t>(rng_());
        float f;
        std::memcpy(&f, &bits, 4);
        return f == 0 ? 1.0f : f;  // -0.0 is left out by us and written by libprotobuf
    }
    double f64() {
        uint64_t bits = rng_();
        double d;
        std::memcpy(&d, &bits, 8);
        // The comparison is true for both zeros, so -0.0 is replaced as well as 0.0.
        return d == 0 ? 0.25 : d;
    }
    // Joins up to five whole characters of one to four UTF-8 bytes, so the result is well-formed
    // and at most 20 bytes long. The NUL entry is built with an explicit length because a literal
    // would end at it.
    std::string text() {
        static const std::string chars[] = {"a", "Z", "0", " ", "é", "€", "😀", "\x7f", std::string(1, '\0')};
        std::string s;
        for (size_t n = below(6); n > 0; --n) s += chars[below(9)];
        return s;
    }
    // Up to seven arbitrary bytes, mostly not valid UTF-8, so this suits bytes fields but not
    // string fields, which both decoders check.
    std::string bytes() {
        std::string s(below(8), '\0');
        for (auto& c : s) c = static_cast<char>(rng_());
        return s;
    }

private:
    std::mt19937_64 rng_;
};

// May set nothing at all, which leaves an empty but present submessage when the caller passed a
// mutable_ or add_ pointer.
void random_inner(Rand& r, pbt::Inner* m) {
    if (r.coin()) m->set_a(r.u64());
    if (r.coin()) m->set_s(r.text());
    for (size_t n = r.below(3); n > 0; --n) m->add_list(static_cast<uint32_t>(r.u64()));
}

// Fields are skipped on a coin toss so that absent, default and filled fields meet in many
// combinations. Repeated fields get zero to three elements, and a count of zero covers the empty
// list.
pbt::Sample random_sample(Rand& r) {
    pbt::Sample m;
    if (r.coin()) m.set_u64(r.u64());
    if (r.coin()) m.set_i64(r.i64());
    if (r.coin()) m.set_s64(r.i64());
    if (r.coin()) m.set_u32(static_cast<uint32_t>(r.u64()));
    if (r.coin()) m.set_i32(static_cast<int32_t>(r.i64()));
    if (r.coin()) m.set_flag(true);
    if (r.coin()) m.set_f32(r.f32());
    if (r.coin()) m.set_f64(r.f64());
    if (r.coin()) m.set_text(r.text());
    if (r.coin()) m.set_data(r.bytes());
    if (r.coin()) random_inner(r, m.mutable_inner());
    // An optional field tracks presence, so a zero that was set must still reach the wire. Half of
    // the set values are zero to exercise that.
    if (r.coin()) m.set_opt_u64(r.coin() ? 0 : r.u64());
    if (r.coin()) m.set_opt_text(r.text());
    if (r.coin()) m.set_opt_data(r.bytes());
    for (size_t n = r.below(4); n > 0; --n) m.add_r_u64(r.u64());
    for (size_t n = r.below(4); n > 0; --n) m.add_r_u32(static_cast<uint32_t>(r.u64()));
    for (size_t n = r.below(4); n > 0; --n) m.add_r_i32(static_cast<int32_t>(r.i64()));
    for (size_t n = r.below(4); n > 0; --n) m.add_r_f32(r.f32());
    for (size_t n = r.below(3); n > 0; --n) m.add_r_text(r.text());
    for (size_t n = r.below(3); n > 0; --n) m.add_r_data(r.bytes());
    for (size_t n = r.below(3); n > 0; --n) random_inner(r, m.add_r_inner());
    // A draw of 0 leaves the oneof without a member. The other three pick one each, and the
    // integer member is zero half of the time because a selected member is written even when it
    // holds its default.
    switch (r.below(4)) {
        case 1:
            m.set_c_text(r.text());
            break;
        case 2:
            m.set_c_u64(r.coin() ? 0 : r.u64());
            break;
        case 3:
            random_inner(r, m.mutable_c_inner());
            break;
        default:
            break;
    }
    if (r.coin()) m.set_far(static_cast<int32_t>(r.i64()));
    return m;
}

// Field-by-field copy of libprotobuf's message into ours, independent of both codecs.
testing::Inner to_ours(const pbt::Inner& m) {
    return {m.a(), m.s(), {m.list().begin(), m.list().end()}};
}

// Singular fields without presence are copied straight across. The others are guarded by has_
// calls, since libprotobuf's getter returns a default for an absent field and an unguarded copy
// would turn absent into present and empty.
testing::Sample to_ours(const pbt::Sample& m) {
    testing::Sample s;
    s.u64 = m.u64();
    s.i64 = m.i64();
    s.s64 = m.s64();
    s.u32 = m.u32();
    s.i32 = m.i32();
    s.flag = m.flag();
    s.f32 = m.f32();
    s.f64 = m.f64();
    s.text = m.text();
    s.data = as_vec(m.data());
    if (m.has_inner()) s.inner = to_ours(m.inner());
    if (m.has_opt_u64()) s.opt_u64 = m.opt_u64();
    if (m.has_opt_text()) s.opt_text = m.opt_text();
    if (m.has_opt_data()) s.opt_data = as_vec(m.opt_data());
    s.r_u64.assign(m.r_u64().begin(), m.r_u64().end());
    s.r_u32.assign(m.r_u32().begin(), m.r_u32().end());
    s.r_i32.assign(m.r_i32().begin(), m.r_i32().end());
    s.r_f32.assign(m.r_f32().begin(), m.r_f32().end());
    s.r_text.assign(m.r_text().begin(), m.r_text().end());
    for (const auto& d : m.r_data()) s.r_data.push_back(as_vec(d));
    for (const auto& i : m.r_inner()) s.r_inner.push_back(to_ours(i));
    // Members are emplaced by index, so the numbers here must follow the order of alternatives in
    // the variant. When no member is set, the variant keeps its default-constructed state.
    switch (m.choice_case()) {
        case pbt::Sample::kCText:
            s.choice.emplace<1>(m.c_text());
            break;
        case pbt::Sample::kCU64:
            s.choice.emplace<2>(m.c_u64());
            break;
        case pbt::Sample::kCInner:
            s.choice.emplace<3>(to_ours(m.c_inner()));
            break;
        default:
            break;
    }
    s.far = m.far();
    return s;
}

// The unpacked form of the same message: repeated numerics one element per key.
std::string unpacked(const std::string& packed) {
    // Works because a protobuf parser accepts a repeated numeric field in packed and unpacked form
    // alike, whatever its own schema declares. The schema then decides the form that is written.
    pbt::SampleUnpacked u;
    EXPECT_TRUE(u.ParseFromString(packed));
    return u.SerializeAsString();
}

// Field-wise equality in which NaN equals NaN (the bytes are compared separately).
bool pb_equal(const google::protobuf::Message& a, const google::protobuf::Message& b) {
    // The differencer keeps a plain pointer to the comparator and does not own it. Declaring the
    // comparator first means it is destroyed last.
    google::protobuf::util::DefaultFieldComparator cmp;
    cmp.set_treat_nan_as_equal(true);
    MessageDifferencer d;
    d.set_field_comparator(&cmp);
    return d.Compare(a, b);
}

// Uses EXPECT because gtest's fatal ASSERT macros need a function that returns void. On a failed
// parse the caller still gets a message, and the failure is recorded.
template <typename Pb>
Pb parse_pb(const std::vector<uint8_t>& bytes) {
    Pb m;
    EXPECT_TRUE(m.ParseFromString(as_str(bytes)));
    return m;
}

// Checks encoding first, against a struct that our decoder had no part in, and then decoding. A
// decoder bug therefore cannot hide an encoder bug.
TEST(Differential, SampleBothWays) {
    Rand r(1);
    for (int i = 0; i < 400; ++i) {
        pbt::Sample pb = random_sample(r);
        std::string pb_bytes = pb.SerializeAsString();
        testing::Sample expected = to_ours(pb);
        // ours writes exactly what libprotobuf writes
        ASSERT_EQ(to_hex(encode(expected)), to_hex(as_vec(pb_bytes))) << pb.DebugString();
        // The length is computed apart from the bytes, so it needs its own check.
        ASSERT_EQ(encoded_len(expected), pb_bytes.size());
        // libprotobuf's bytes, packed and unpacked, decode to the same message in ours
        for (const std::string& bytes : {pb_bytes, unpacked(pb_bytes)}) {
            auto ours = decode<testing::Sample>(as_vec(bytes));
            ASSERT_TRUE(ours) << ours.error().text();
            // Both input forms must give back the packed bytes: the unpacked form is read but not
            // reproduced.
            ASSERT_EQ(to_hex(encode(*ours)), to_hex(as_vec(pb_bytes))) << pb.DebugString();
            // Reads our bytes with libprotobuf and compares the values with the message that was
            // generated, which closes the loop through both codecs.
            ASSERT_TRUE(pb_equal(parse_pb<pbt::Sample>(encode(*ours)), pb));
        }
    }
}

// Protobuf defines parsing two joined encodings as merging them: the later scalar wins, lists are
// appended and submessages are merged field by field.
TEST(Differential, ConcatenatedMessagesMergeLikeLibprotobuf) {
    Rand r(2);
    for (int i = 0; i < 300; ++i) {
        pbt::Sample a = random_sample(r), b = random_sample(r);
        // The second half is unpacked so that both forms of one list meet in a single input. With
        // r_u64 of {1, 2} packed and {3} unpacked, the merged field holds {1, 2, 3} and is written
        // as one packed run.
        std::string bytes = a.SerializeAsString() + unpacked(b.SerializeAsString());
        pbt::Sample merged;
        ASSERT_TRUE(merged.ParseFromString(bytes));
        auto ours = decode<testing::Sample>(as_vec(bytes));
        ASSERT_TRUE(ours) << ours.error().text();
        ASSERT_EQ(to_hex(encode(*ours)), to_hex(as_vec(merged.SerializeAsString())));
    }
}

// Picks one of six members, or none for a draw of 6. The caller has already created the value, so
// even that last case is visible on the wire as an empty submessage.
void random_value(Rand& r, pbv::PropertyValue* v) {
    switch (r.below(7)) {
        case 0:
            v->set_string_value(r.text());
            break;
        case 1:
            v->set_int_value(r.coin() ? 0 : r.i64());
            break;
        case 2:
            // Here -0.0 is fair to compare, unlike in the plain float fields: a oneof member is
            // written because it is selected, whatever its value.
            v->set_double_value(r.coin() ? -0.0 : r.f64());
            break;
        case 3:
            v->set_bool_value(r.coin());
            break;
        case 4:
            v->set_bytes_value(r.bytes());
            break;
        case 5:
            v->mutable_null_value();
            break;
        default:
            break;  // present without a member
    }
}

// Draws a record whose header, body and properties may each be missing. The end time is INT64_MAX
// in half of the cases that set it, a value whose varint takes nine bytes.
pbv::GraphRecord random_record(Rand& r) {
    pbv::GraphRecord g;
    if (r.coin()) {
        auto* h = g.mutable_header();
        if (r.coin()) h->set_rid(r.u64());
        if (r.coin()) h->set_valid_at(r.i64());
        if (r.coin()) h->set_invalid_at(r.coin() ? INT64_MAX : r.i64());
        if (r.coin()) h->set_episode_id(static_cast<uint32_t>(r.u64()));
        if (r.coin()) h->set_schema_ver(static_cast<uint32_t>(r.u64()));
        if (r.coin()) h->set_kind(static_cast<uint32_t>(r.below(6)));
        if (r.coin()) h->set_flags(static_cast<uint32_t>(r.u64()));
    }
    if (r.coin()) g.set_body(r.bytes());
    for (size_t n = r.below(5); n > 0; --n) {
        auto* p = g.add_properties();
        if (r.coin()) p->set_key(r.text());
        // Three properties in four get a value, and the rest leave it absent, which is a different
        // state from a value without a member.
        if (r.below(4)) random_value(r, p->mutable_value());
    }
    return g;
}

GraphRecord to_ours(const pbv::GraphRecord& g) {
    GraphRecord out;
    if (g.has_header()) {
        const auto& h = g.header();
        // The values are matched to fields by position, so this list must keep the order in which
        // the struct declares them.
        out.header =
            RecordHeaderMsg{h.rid(), h.valid_at(), h.invalid_at(), h.episode_id(), h.schema_ver(), h.kind(), h.flags()};
    }
    out.body = as_vec(g.body());
    for (const auto& p : g.properties()) {
        Property& q = out.properties.emplace_back();
        q.key = p.key();
        if (!p.has_value()) continue;
        // The emplace makes the value present before the switch runs, so a value without a member
        // stays present and empty. The reference points into the property just added and is used
        // only within this iteration.
        auto& v = q.value.emplace().v;
        const auto& pv = p.value();
        switch (pv.v_case()) {
            case pbv::PropertyValue::kStringValue:
                v.emplace<1>(pv.string_value());
                break;
            case pbv::PropertyValue::kIntValue:
                v.emplace<2>(pv.int_value());
                break;
            case pbv::PropertyValue::kDoubleValue:
                v.emplace<3>(pv.double_value());
                break;
            case pbv::PropertyValue::kBoolValue:
                v.emplace<4>(pv.bool_value());
                break;
            case pbv::PropertyValue::kBytesValue:
                v.emplace<5>(as_vec(pv.bytes_value()));
                break;
            case pbv::PropertyValue::kNullValue:
                v.emplace<6>();
                break;
            default:
                break;
        }
    }
    return out;
}

// Runs one random record through both codecs, then reuses its parts for a CreateRequest and adds
// an independent Intent.
TEST(Differential, SharedMessages) {
    Rand r(3);
    for (int i = 0; i < 300; ++i) {
        pbv::GraphRecord pb = random_record(r);
        std::string pb_bytes = pb.SerializeAsString();
        ASSERT_EQ(to_hex(encode(to_ours(pb))), to_hex(as_vec(pb_bytes))) << pb.DebugString();
        auto ours = decode<GraphRecord>(as_vec(pb_bytes));
        ASSERT_TRUE(ours) << ours.error().text();
        ASSERT_EQ(to_hex(encode(*ours)), to_hex(as_vec(pb_bytes)));
        ASSERT_TRUE(pb_equal(parse_pb<pbv::GraphRecord>(encode(*ours)), pb));

        // the same header, body and properties as a CreateRequest
        pbv::CreateRequest req;
        // Guarded because calling mutable_header would make the header present even when the
        // record has none.
        if (pb.has_header()) *req.mutable_header() = pb.header();
        req.set_body(pb.body());
        *req.mutable_properties() = pb.properties();
        if (r.coin()) req.set_durability(static_cast<int32_t>(r.i64()));
        if (r.coin()) req.set_session_id(r.bytes());
        if (r.coin()) req.set_fencing_token(r.u64());
        std::string req_bytes = req.SerializeAsString();
        auto create = decode<testing::CreateRequest>(as_vec(req_bytes));
        ASSERT_TRUE(create) << create.error().text();
        GraphRecord same = to_ours(pb);
        // Compares the decoded header with one copied through libprotobuf's getters. Bytes alone
        // would not show a decoder and encoder that mix up two fields in the same way.
        ASSERT_EQ(create->header, same.header);
        ASSERT_EQ(to_hex(encode(*create)), to_hex(as_vec(req_bytes)));

        pbv::Intent intent;
        intent.set_actor(r.text());
        intent.set_intent(static_cast<uint32_t>(r.u64()));
        for (size_t n = r.below(4); n > 0; --n) intent.add_subject_rids(r.u64());
        for (size_t n = r.below(3); n > 0; --n) intent.add_touched_properties(r.text());
        std::string intent_bytes = intent.SerializeAsString();
        auto ours_intent = decode<Intent>(as_vec(intent_bytes));
        ASSERT_TRUE(ours_intent);
        // The fields are compared directly for the same reason, before the byte comparison below.
        ASSERT_EQ(ours_intent->actor, intent.actor());
        ASSERT_EQ(ours_intent->subject_rids,
                  std::vector<uint64_t>(intent.subject_rids().begin(), intent.subject_rids().end()));
        ASSERT_EQ(to_hex(encode(*ours_intent)), to_hex(as_vec(intent_bytes)));
    }
}

// Both refuse exactly the same text bytes: random byte runs built from the pieces where
// well-formedness is decided (overlong forms, surrogates, code points past U+10FFFF, cut
// sequences, stray continuation bytes).
TEST(Differential, Utf8AcceptanceMatchesLibprotobuf) {
    // libprotobuf logs every refused text; the verdict is all this test needs.
    google::protobuf::LogHandler* previous = google::protobuf::SetLogHandler(nullptr);
    // Well-formed sequences at the edges of each length class, then ill-formed ones.
    static const std::string good[] = {"A",
                                       std::string(1, '\0'),
                                       "\xC2\x80",
                                       "\xDF\xBF",
                                       "\xE0\xA0\x80",
                                       "\xED\x9F\xBF",
                                       "\xEE\x80\x80",
                                       "\xEF\xBF\xBF",
                                       "\xF0\x90\x80\x80",
                                       "\xF4\x8F\xBF\xBF"};
    // E0 9F BF, for example, carries the bits of U+07FF, which fits in two bytes, so the
    // three-byte form is overlong. ED A0 80 is the surrogate U+D800, and F4 90 80 80 is 0x110000,
    // one past the last code point.
    static const std::string bad[] = {"\xC0\x80",
                                      "\xC1\xBF",
                                      "\xE0\x9F\xBF",
                                      "\xED\xA0\x80",
                                      "\xF0\x8F\xBF\xBF",
                                      "\xF4\x90\x80\x80",
                                      "\xF5\x80\x80\x80",
                                      "\x80",
                                      "\xBF",
                                      "\xE2\x82",
                                      "\xF0\x90\x80",
                                      "\xC2",
                                      "\xFF"};
    std::mt19937_64 rng(7);
    size_t refused = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string key;
        // Joins one to five pieces, each ill-formed with a chance of one in eight. Pieces can also
        // complete one another: C2 followed by 80 is a valid sequence. The test therefore asks
        // libprotobuf for the verdict instead of deriving it from the lists.
        for (size_t n = 1 + rng() % 5; n > 0; --n)
            key += rng() % 8 ? good[rng() % std::size(good)] : bad[rng() % std::size(bad)];
        pbv::Property pb;
        pb.set_key(key);
        // The ill-formed text is still written to the wire, so that the two decoders are the ones
        // to judge it.
        std::string bytes = pb.SerializePartialAsString();
        bool theirs = pbv::Property().ParseFromString(bytes);
        auto ours = decode<Property>(as_vec(bytes));
        ASSERT_EQ(ours.has_value(), theirs) << to_hex(as_vec(key));
        if (!ours) {
            // Counted so that the bounds at the end can prove both verdicts occurred often.
            ++refused;
            ASSERT_EQ(
                ours.error().text(),
                "failed to decode Protobuf message: Property.key: invalid string value: data is not UTF-8 encoded");
        }
    }
    google::protobuf::SetLogHandler(previous);
    // With one to five pieces, about 32 percent of the keys contain an ill-formed one, or roughly
    // 6300 of 20000. The wide bounds catch a generator that has stopped producing one of the two
    // kinds.
    EXPECT_GT(refused, 2000u);
    EXPECT_LT(refused, 18000u);
}

// Damaged messages: whatever ours accepts, libprotobuf accepts and reads alike (ours is the
// stricter of the two: wrong wire types, a 10th varint byte above 1); whatever ours refuses
// carries one of the descriptions of the failure table. Run under the sanitizers, this also
// shows that no damaged input reads outside its bytes.
TEST(Differential, DamagedMessages) {
    // Matched as prefixes, since several descriptions end in a varying detail. "invalid wire type:
    // LengthDelimited (expected Varint)" matches the entry that ends after the colon and space.
    static const std::string descriptions[] = {"invalid varint",
                                               "invalid key value: ",
                                               "invalid wire type value: ",
                                               "invalid tag value: 0",
                                               "invalid wire type: ",
                                               "buffer underflow",
                                               "delimited length exceeded",
                                               "recursion limit reached",
                                               "unexpected end group tag",
                                               "invalid string value: data is not UTF-8 encoded"};
    google::protobuf::LogHandler* previous = google::protobuf::SetLogHandler(nullptr);
    Rand r(4);
    size_t accepted = 0;
    for (int i = 0; i < 4000; ++i) {
        std::string bytes = random_sample(r).SerializeAsString();
        if (r.coin()) bytes = unpacked(bytes);
        // The emptiness check runs before every edit because a truncation at position 0 leaves
        // nothing to pick from, and below(0) would divide by zero.
        for (size_t n = 1 + r.below(3); n > 0 && !bytes.empty(); --n) {
            size_t at = r.below(bytes.size());
            switch (r.below(4)) {
                case 0:
                    bytes[at] = static_cast<char>(r.u64());
                    break;
                case 1:
                    // Flips one bit. Bit 7 is the varint continuation bit, so this can join two
                    // numbers or cut one short.
                    bytes[at] ^= static_cast<char>(1 << r.below(8));
                    break;
                case 2:
                    // Shifts everything after the position by one byte, so enclosing lengths no
                    // longer match their contents.
                    bytes.insert(at, 1, static_cast<char>(r.u64()));
                    break;
                default:
                    // Keeps the first bytes up to the position and so drops at least one, often
                    // ending inside a field.
                    bytes.resize(at);
                    break;
            }
        }
        auto ours = decode<testing::Sample>(as_vec(bytes));
        if (!ours) {
            // The description is the bare cause, without the field path that text() puts in front,
            // so it can be matched from its first character.
            const std::string& d = ours.error().description;
            bool known = std::any_of(std::begin(descriptions), std::end(descriptions),
                                     [&](const std::string& k) { return d.rfind(k, 0) == 0; });
            ASSERT_TRUE(known) << d;
            continue;
        }
        ++accepted;
        pbt::Sample theirs;
        ASSERT_TRUE(theirs.ParseFromString(bytes)) << to_hex(as_vec(bytes));
        // Damage can turn a key into an undeclared field number. libprotobuf keeps such fields,
        // and they would spoil a comparison that is about the declared ones.
        theirs.DiscardUnknownFields();
        std::vector<uint8_t> again = encode(*ours);
        ASSERT_TRUE(pb_equal(parse_pb<pbt::Sample>(again), theirs)) << to_hex(as_vec(bytes));
        // Compared with our own first encoding and not with the input, because damaged but
        // acceptable input need not be in canonical form. Decoding and encoding once more must
        // change nothing.
        ASSERT_EQ(to_hex(encode(*decode<testing::Sample>(again))), to_hex(again));
    }
    google::protobuf::SetLogHandler(previous);
    // Without enough accepted inputs, the comparison with libprotobuf would hardly be exercised.
    EXPECT_GT(accepted, 400u);
}

// Pins the case that the random float generators steer around, so that a change in either codec
// shows up here.
TEST(Differential, NegativeZeroFloatIsTheOneKnownDifference) {
    // Plain float fields compare with 0.0: -0.0 is left out, where libprotobuf writes its bits.
    pbt::Sample pb;
    pb.set_f32(-0.0f);
    // One key byte plus the four bytes of the float.
    EXPECT_EQ(pb.ByteSizeLong(), 5u);
    testing::Sample ours;
    ours.f32 = -0.0f;
    EXPECT_TRUE(encode(ours).empty());
}

}  // namespace
}  // namespace orvanel::wire
