// Property index codecs: the value hash (worked values and an independent python reference),
// the log record with its refusal texts, replay with resynchronisation, manifest and snapshot.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/crc32.h"
#include "index/edge_adj_record.h"
#include "index/property_files.h"
#include "index/property_hash.h"
#include "index/property_record.h"
#include "support/temp_dir.h"

namespace orvanel::index {
namespace {

// Checks the property index's byte formats and the map built from them. Hashes are compared with
// fixed values and with a Python script; log records, manifests and snapshots are encoded, damaged
// in chosen places and decoded again. Most damaged inputs get a renewed checksum, because
// otherwise the checksum test would hide the check under study. Replay turns a log into a
// PropertyMap, and a snapshot stores such a map together with the log end it covers.
std::string hex(std::string_view s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a byte such as 0xFF held in a signed char would give a negative
    // index into the digits.
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

TEST(PropertyHash, WorkedValuesAndBranchLengths) {
    EXPECT_EQ(property_value_hash(""), 0xf456d26876d72d91ull);
    EXPECT_EQ(property_value_hash("abc"), 0xe7cfbde76661213full);
    // 16 bytes take the two-read branch, 17 one block plus the final 16: the last byte moves both.
    EXPECT_NE(property_value_hash(std::string(16, 'x')), property_value_hash(std::string(17, 'x')));
    // Both texts have 17 bytes and differ in the last one alone, so the hash has to read it.
    EXPECT_NE(property_value_hash(std::string(16, 'x') + "y"), property_value_hash(std::string(17, 'x')));
}

TEST(PropertyHash, MatchesTheIndependentReferenceOnRandomTexts) {
    // The variable must point at the source tree, where the reference script lies; without it the
    // test fails rather than being skipped.
    const char* src = std::getenv("ORVANEL_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    // A fixed seed gives the same texts on every run, so a mismatch can be repeated.
    std::mt19937_64 rng(42);
    std::vector<std::string> texts;
    // The lengths sit at and next to 8, 16, 32, 48 and 256, where a hash that reads in blocks
    // changes its path. The 18 lengths with 3 texts each and the 200 random ones below make 254
    // texts.
    for (size_t len : {0, 1, 2, 3, 4, 7, 8, 15, 16, 17, 31, 32, 33, 48, 49, 255, 256, 1000}) {
        for (int k = 0; k < 3; ++k) {
            std::string t(len, '\0');
            for (auto& c : t) c = static_cast<char>(rng());
            texts.push_back(t);
        }
    }
    for (int k = 0; k < 200; ++k) {
        std::string t(rng() % 120, '\0');
        for (auto& c : t) c = static_cast<char>(rng());
        texts.push_back(t);
    }
    orvanel::testing::TempDir dir;
    std::ofstream in(dir / "texts");
    // Hex keeps raw newlines and zero bytes from breaking the one-text-per-line format; an empty
    // text becomes an empty line.
    for (const auto& t : texts) in << hex(t) << "\n";
    // Closing flushes the file, which the script reads in the next statement.
    in.close();
    const std::string out = orvanel::testing::run_command(
        "/usr/bin/python3 " + std::string(src) + "/tests/index/property_ref.py hash < " + (dir / "texts").string());
    std::istringstream lines(out);
    std::string line;
    // The script answers in input order with one line for each text, so the two lists are walked
    // in step.
    for (const auto& t : texts) {
        ASSERT_TRUE(std::getline(lines, line)) << "python gave fewer lines";
        char buf[17];
        // The padding to 16 digits matters for hashes with leading zeros; the 17th byte of buf is
        // for the terminator.
        std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(property_value_hash(t)));
        ASSERT_EQ(line, buf) << "text of " << t.size() << " bytes: " << hex(t);
    }
}

TEST(PropertyRecord, LayoutAndRoundTrip) {
    auto b = encode_property_record(PropertyOp::Insert, 2, 0x0102030405060708ull, "name", "value");
    // The 30 fixed bytes are 22 before the name, 4 for the value length and 4 for the checksum.
    ASSERT_EQ(b.size(), 30u + 4 + 5);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "LDIP");
    // The stored length leaves the checksum out: 39 bytes in all, 35 of them covered, and the
    // checksum starts at byte 35.
    EXPECT_EQ(get_u32(b, 4), 35u);
    EXPECT_EQ(get_u32(b, 35), crc32(std::span(b).first(35)));
    auto r = decode_property_record(b);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->op, PropertyOp::Insert);
    EXPECT_EQ(r->kind, 2);
    EXPECT_EQ(r->rid, 0x0102030405060708ull);
    EXPECT_EQ(r->name, "name");
    EXPECT_EQ(r->value, "value");
    EXPECT_EQ(r->consumed, b.size());
    // Bytes after the checksum are left alone; op 1 decodes.
    auto removal = encode_property_record(PropertyOp::Remove, 1, 9, "", std::string(256, '\xFF'));
    removal.push_back(0xEE);
    auto rr = decode_property_record(removal);
    ASSERT_TRUE(rr);
    EXPECT_EQ(rr->op, PropertyOp::Remove);
    EXPECT_EQ(rr->value.size(), 256u);
    // The extra byte is not counted, so a reader can step from one record to the next by consumed.
    EXPECT_EQ(rr->consumed, removal.size() - 1);
}

// A record with `n`-byte name and `v`-byte value whose fields are then overwritten, with the
// checksum recomputed over rec_len bytes, so that each later check is reached.
std::vector<uint8_t> forged(size_t n, size_t v, uint32_t rec_len, uint8_t op, uint16_t name_len, uint32_t value_len,
                            std::string_view name = "") {
    // Large enough for the natural record and for a checksum at rec_len, whichever reaches
    // further.
    std::vector<uint8_t> b(std::max<size_t>(30 + n + v, rec_len + 4), 0);
    store_le<uint32_t>(b.data(), 0x5049444C);
    store_le<uint32_t>(b.data() + 4, rec_len);
    b[8] = op;
    store_le<uint16_t>(b.data() + 20, name_len);
    for (size_t i = 0; i < name.size(); ++i) b[22 + i] = static_cast<uint8_t>(name[i]);
    // The value length goes where name_len says the name ends. With name_len 10 in a 30-byte
    // buffer that would need 36 bytes, so it is left out.
    if (size_t{22} + name_len + 4 <= b.size()) store_le<uint32_t>(b.data() + 22 + name_len, value_len);
    // Written last, because the checksum covers the fields set above. A small rec_len puts it over
    // later fields: with 24 and a 2-byte name it lands on the value length, which does no harm as
    // the name is refused first.
    if (rec_len + 4 <= b.size()) store_le<uint32_t>(b.data() + rec_len, crc32(std::span(b).first(rec_len)));
    return b;
}

TEST(PropertyRecord, RefusalsInCheckOrder) {
    auto good = encode_property_record(PropertyOp::Insert, 1, 5, "ab", "xyz");
    auto bad_crc = good;
    // The length stays right, so the checksum is the first check to fail.
    bad_crc[12] ^= 1;
    auto bad_magic = good;
    bad_magic[0] = 'X';
    struct Case {
        std::vector<uint8_t> bytes;
        std::string text;
    };
    // Each case passes the checks before its own. A rec_len of 23 is too small while 24 gets on to
    // the name; there a 10-byte name would end at 32, past the 24 covered bytes. In the last case
    // the value starts at 22 + 2 + 4 = 28 and ends at 31, one byte before the stated end of 32.
    const std::vector<Case> cases = {
        {std::vector<uint8_t>(good.begin(), good.begin() + 7), "property record too short"},
        {bad_magic, "property record bad magic: 50494458"},
        {forged(2, 3, 23, 0, 2, 3), "property record truncated: rec_len=23 have=35"},
        {std::vector<uint8_t>(good.begin(), good.end() - 1), "property record short: have 34 need 35"},
        {bad_crc, "property record crc mismatch"},
        {forged(2, 3, 31, 2, 2, 3), "property record bad op: 2"},
        {forged(0, 0, 24, 0, 10, 0), "property record name truncated"},
        {forged(2, 0, 24, 0, 2, 0, "\xC3\x28"),
         "property record bad utf8 name: invalid utf-8 sequence of 1 bytes from index 0"},
        {forged(0, 257, 26 + 257, 0, 0, 257), "property record value len 257 exceeds cap 256"},
        {forged(2, 3, 32, 0, 2, 3), "property record body misaligned: p=28 value_len=3 payload_end=32"},
    };
    for (const auto& c : cases) {
        auto r = decode_property_record(c.bytes);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().display(), "codec: " + c.text);
    }
}

PropertyKeyView key(uint8_t kind, std::string_view name, std::string_view text) {
    return property_key(kind, name, text);
}

TEST(PropertyReplay, ForeignRecordIsSkippedOnceZeroTailEndsTheLog) {
    std::vector<uint8_t> log;
    encode_property_record(log, PropertyOp::Insert, 1, 10, "color", "red");
    const auto foreign = encode_edge_adj_record({EdgeAdjOp::Insert, Rid(1), Rid(2), Rid(3), 4});
    ASSERT_EQ(foreign.size(), 37u);
    // A whole record of another log, with a valid checksum of its own but a magic that does not
    // belong here.
    log.insert(log.end(), foreign.begin(), foreign.end());
    encode_property_record(log, PropertyOp::Insert, 1, 11, "color", "red");
    const size_t end = log.size();
    log.resize(end + 5000, 0);  // the rest of the page

    PropertyMap map;
    auto r = replay_property_log(log, map);
    // The 37 foreign bytes count as one skip, not one for each byte tried, and the record behind
    // them is still found.
    EXPECT_EQ(r.skipped, 1u);
    // The zeros are not part of the log, so the end is where the last record stops.
    EXPECT_EQ(r.end, end);
    EXPECT_EQ(map.lookup(key(1, "color", "red")), (std::vector<uint64_t>{10, 11}));

    // Garbage after the last record is one more damaged record and ends the replay.
    log.resize(end);
    log.push_back(0x01);
    log.resize(end + 100, 0);
    PropertyMap again;
    // One skip for the foreign record and one for the stray byte; the map is the same as without
    // the garbage.
    EXPECT_EQ(replay_property_log(log, again).skipped, 2u);
    EXPECT_EQ(again, map);
}

TEST(PropertyReplay, RemovalOfTheLastIdRemovesTheKey) {
    std::vector<uint8_t> log;
    encode_property_record(log, PropertyOp::Insert, 3, 7, "k", "v");
    encode_property_record(log, PropertyOp::Insert, 3, 8, "k", "w");
    encode_property_record(log, PropertyOp::Remove, 3, 7, "k", "v");
    // Removing an id that was never there is a valid record without effect, so it does not count
    // as skipped.
    encode_property_record(log, PropertyOp::Remove, 3, 99, "k", "absent");
    PropertyMap map;
    auto r = replay_property_log(log, map);
    EXPECT_EQ(r.skipped, 0u);
    EXPECT_EQ(r.end, log.size());
    // The key for "v" went with its last id, 7, so "w" is the one key left.
    EXPECT_EQ(map.len(), 1u);
    EXPECT_TRUE(map.contains(key(3, "k", "w"), 8));
}

TEST(PropertyMapOps, RetainRemovesRefusedIdsAndEmptiedKeys) {
    PropertyMap map;
    map.insert(key(1, "k", "a"), 1);
    map.insert(key(1, "k", "a"), 2);
    map.insert(key(1, "k", "b"), 3);
    // The id is already under this key; false says that nothing changed.
    EXPECT_FALSE(map.insert(key(1, "k", "b"), 3));
    // The predicate names what to keep. Ids 1 and 3 go, hence the 2, and key "b" goes with its
    // last id; len counts keys, not ids.
    EXPECT_EQ(map.retain([](const PropertyKey&, uint64_t rid) { return rid == 2; }), 2u);
    EXPECT_EQ(map.len(), 1u);
    EXPECT_EQ(map.lookup(key(1, "k", "a")), std::vector<uint64_t>{2});
    EXPECT_TRUE(map.lookup(key(1, "k", "b")).empty());
    EXPECT_FALSE(map.remove(key(1, "k", "b"), 3));
    EXPECT_TRUE(map.remove(key(1, "k", "a"), 2));
    EXPECT_EQ(map.len(), 0u);
}

TEST(PropertyManifest, RoundTripAndRefusals) {
    // The third value is close to the top of the 64-bit range, so a narrower field would lose it.
    PropertyIndexManifest m{1, 2, 0xFFFFFFFFFFFFFF9Cull, 12, 4321};
    auto b = encode_property_manifest(m);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "MDIP");
    // The first 32 bytes end in their own checksum at 28; 8 bytes of log length and a second
    // checksum over that tail follow.
    ASSERT_EQ(b.size(), 44u);
    EXPECT_EQ(*decode_property_manifest(b), m);
    // An earlier writer's 32 bytes, or a log length whose own checksum fails: no log length.
    PropertyIndexManifest without = m;
    without.log_len = 0;
    std::vector<uint8_t> earlier(b.begin(), b.begin() + 32);
    EXPECT_EQ(*decode_property_manifest(earlier), without);
    std::vector<uint8_t> damaged_tail(b.begin(), b.end());
    // Byte 33 lies in the log length. Its damage costs that length, which reads as 0, but not the
    // rest of the manifest.
    damaged_tail[33] ^= 1;
    EXPECT_EQ(*decode_property_manifest(damaged_tail), without);

    auto with = [&](size_t at, uint8_t value) {
        std::vector<uint8_t> v(b.begin(), b.end());
        v[at] = value;
        return v;
    };
    auto version2 = with(4, 2);
    // Renewed so that the version is the one thing wrong. The magic case needs no such step, which
    // shows that the magic is tested before the checksum.
    store_le<uint32_t>(version2.data() + 28, crc32(std::span(version2).first(28)));
    const std::vector<std::pair<std::vector<uint8_t>, std::string>> cases = {
        {std::vector<uint8_t>(b.begin(), b.begin() + 31), "property idx manifest too short: 31 bytes"},
        {with(3, 'Q'), "property idx manifest bad magic: 5149444d"},
        {version2, "property idx manifest unsupported version: 2"},
        {with(20, 13), "property idx manifest crc mismatch: stored=" + std::string()},
    };
    for (const auto& [bytes, text] : cases) {
        auto r = decode_property_manifest(bytes);
        ASSERT_FALSE(r) << text;
        // A match at position 0 compares the beginning of the text, since the checksum values that
        // follow are not spelled out in the cases.
        EXPECT_EQ(r.error().display().rfind("codec: " + text, 0), 0u) << r.error().display();
    }
}

// A version-1 snapshot, written by hand: value texts in place of hashes.
std::vector<uint8_t> v1_snapshot(
    uint64_t covered, const std::vector<std::tuple<uint8_t, std::string, std::string, std::vector<uint64_t>>>& es) {
    // A 24-byte header holds magic, version, covered log end and entry count. Each entry then has
    // kind, name length and name, text length and text, id count and ids.
    std::vector<uint8_t> out;
    put_u32(out, 0x50494453);
    put_u32(out, 1);
    put_u64(out, covered);
    put_u64(out, es.size());
    for (const auto& [kind, name, text, ids] : es) {
        out.push_back(kind);
        put_u16(out, static_cast<uint16_t>(name.size()));
        put_bytes(out, as_bytes(name));
        put_u32(out, static_cast<uint32_t>(text.size()));
        put_bytes(out, as_bytes(text));
        put_u32(out, static_cast<uint32_t>(ids.size()));
        for (uint64_t id : ids) put_u64(out, id);
    }
    // Computed over everything written so far, so it has to be the last field.
    put_u32(out, crc32(out));
    return out;
}

TEST(PropertySnapshot, VersionsOneAndTwoLoadTheSameMap) {
    PropertyMap map;
    map.insert(key(1, "color", "red"), 30);
    map.insert(key(1, "color", "red"), 10);
    map.insert(key(1, "color", "blue"), 11);
    map.insert(key(2, "col", std::string_view("\xFF\x00", 2)), 12);  // a bytes value: no UTF-8 test of key texts
    map.insert(key(1, "size", "42"), 13);
    // The log end travels with the map, and both snapshot versions must bring it back.
    map.set_log_end(777);
    auto v2 = encode_property_snapshot(map);
    ASSERT_TRUE(v2);
    EXPECT_EQ(get_u32(*v2, 4), 2u);
    EXPECT_EQ(get_u64(*v2, 8), 777u);
    // Entries are counted by key: five ids under four keys, since 30 and 10 share "red".
    EXPECT_EQ(get_u64(*v2, 16), 4u);
    EXPECT_EQ(*encode_property_snapshot(map), *v2);  // one map, one file

    auto from_v1 = decode_property_snapshot(v1_snapshot(777, {{1, "color", "red", {10, 30}},
                                                              {1, "color", "blue", {11}},
                                                              {2, "col", std::string("\xFF\x00", 2), {12}},
                                                              {1, "size", "42", {13}}}));
    auto from_v2 = decode_property_snapshot(*v2);
    ASSERT_TRUE(from_v1) << from_v1.error().display();
    ASSERT_TRUE(from_v2) << from_v2.error().display();
    // The version-1 texts are hashed on loading, which gives the same keys. The ids went into the
    // map as 30, 10 and are listed here as 10, 30, so insertion order does not affect equality.
    EXPECT_EQ(*from_v1, map);
    EXPECT_EQ(*from_v2, map);
    EXPECT_EQ(from_v1->log_end(), 777u);
    EXPECT_EQ(from_v2->log_end(), 777u);
}

TEST(PropertySnapshot, EmptyEntriesDroppedLaterDuplicateKeptTrailingBytesRefused) {
    auto m = decode_property_snapshot(v1_snapshot(0, {{1, "a", "x", {1, 2}}, {1, "a", "x", {3}}, {1, "b", "y", {}}}));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->len(), 1u);
    // The second entry for the same key replaces the first, so ids 1 and 2 are gone, not merged
    // with 3. The entry without ids makes no key.
    EXPECT_EQ(m->lookup(key(1, "a", "x")), std::vector<uint64_t>{3});

    auto trailing = v1_snapshot(0, {{1, "a", "x", {1}}});
    // The extra byte goes in before the checksum, which is then renewed, so the length check is
    // reached. The header takes 24 bytes and the entry 1 + 2 + 1 + 4 + 1 + 4 + 8 = 21, so 45 are
    // consumed of 46.
    trailing.insert(trailing.end() - 4, 0);
    store_le<uint32_t>(trailing.data() + trailing.size() - 4, crc32(std::span(trailing).first(trailing.size() - 4)));
    auto r = decode_property_snapshot(trailing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "codec: property idx snapshot length mismatch: consumed 45 expected 46");
}

TEST(PropertySnapshot, Refusals) {
    PropertyMap map;
    map.insert(key(1, "name", "v"), 5);
    const auto good = *encode_property_snapshot(map);
    auto cut = [&](size_t payload) {  // the first `payload` bytes, re-checksummed
        std::vector<uint8_t> v(good.begin(), good.begin() + payload);
        put_u32(v, crc32(v));
        return v;
    };
    // Drops the old checksum, changes the version and appends a new checksum, so the refusal is
    // about the version.
    auto versioned = [&](uint32_t version) {
        std::vector<uint8_t> v(good.begin(), good.end() - 4);
        store_le<uint32_t>(v.data() + 4, version);
        put_u32(v, crc32(v));
        return v;
    };
    auto bad_crc = good;
    bad_crc[30] ^= 1;
    // The shortest snapshot is 28 bytes, header and checksum, so 27 are refused outright. The cuts
    // fall inside the one entry: kind at 24, name length at 25, name at 27, hash at 31, id count
    // at 39 and ids from 43 to 51. A cut at 35, for example, leaves 4 of the 8 hash bytes.
    const std::vector<std::pair<std::vector<uint8_t>, std::string>> cases = {
        {std::vector<uint8_t>(good.begin(), good.begin() + 27), "property idx snapshot too short: 27 bytes"},
        {versioned(3), "property idx snapshot schema mismatch: snapshot=3 current=2"},
        {bad_crc, "property idx snapshot crc mismatch: stored="},
        {cut(24), "property idx snapshot truncated: kind"},
        {cut(26), "property idx snapshot truncated: name_len"},
        {cut(29), "property idx snapshot truncated: name"},
        {cut(35), "property idx snapshot truncated: value_hash"},
        {cut(41), "property idx snapshot truncated: rid_count"},
        {cut(46), "property idx snapshot truncated: rids"},
    };
    for (const auto& [bytes, text] : cases) {
        auto r = decode_property_snapshot(bytes);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().display().rfind("codec: " + text, 0), 0u) << r.error().display();
    }
}

TEST(PropertySnapshot, OverlongNameStaysOutInsteadOfMisaligningTheFile) {
    PropertyMap map;
    // The name length has 16 bits, so 65535 is the longest name that fits; 65536 would be stored
    // as 0 and shift everything after it.
    map.insert(key(1, std::string(65536, 'n'), "v"), 1);
    map.insert(key(1, std::string(65535, 'n'), "v"), 2);
    auto bytes = encode_property_snapshot(map);
    ASSERT_TRUE(bytes);
    auto back = decode_property_snapshot(*bytes);
    ASSERT_TRUE(back) << back.error().display();
    // The entry count in the header must leave the omitted key out too, or decoding would look for
    // a second entry and fail.
    EXPECT_EQ(back->len(), 1u);
    EXPECT_TRUE(back->contains(key(1, std::string(65535, 'n'), "v"), 2));
}

}  // namespace
}  // namespace orvanel::index
