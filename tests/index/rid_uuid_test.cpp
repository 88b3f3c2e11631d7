// Node-UUID index: record and manifest codecs, the open's answers, appends after a trusted
// open, group commit, and what a refused open leaves behind.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/crc32.h"
#include "index/index_file.h"
#include "index/rid_uuid_index.h"
#include "index/rid_uuid_record.h"
#include "index_fixture.h"
#include "page/buckets.h"

namespace orvanel::index {
namespace {

const env::MapEnvironment kNoEnv;
const std::string kUuid36 = "0f8fad5b-d9cb-469f-a165-70867728950e";

Rid node(uint64_t pos) {
    return Rid::make(1, pos);
}

// The asserted offsets give the layout: the checked length L sits at byte 4, the UUID length at
// 16, the UUID at 18 and the CRC at offset L. L counts everything before the CRC, so a 36-byte
// UUID gives L = 18 + 36 = 54 and a record of 58 bytes.
TEST(RidUuidRecord, LayoutAndRoundTrip) {
    auto b = encode_rid_uuid_record(node(77), kUuid36);
    ASSERT_EQ(b.size(), 58u);
    EXPECT_EQ(get_u32(b, 4), 54u);
    EXPECT_EQ(get_u32(b, 54), crc32(std::span(b).first(54)));
    auto r = decode_rid_uuid_record(b);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->rid, node(77));
    EXPECT_EQ(r->uuid, kUuid36);
    EXPECT_EQ(r->consumed, 58u);

    // An over-long UUID is cut at a character boundary, so the record still decodes.
    std::string long_uuid(65534, 'a');
    // The text is now 65536 bytes, one more than a 16-bit length can hold. A plain cut at 65535
    // would keep half of the last character and fail the UTF-8 check on decode, so both of its
    // bytes go and 65534 remain.
    long_uuid += "\xC3\xA9";  // 2-byte character straddling 65535
    auto cut = decode_rid_uuid_record(encode_rid_uuid_record(node(1), long_uuid));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->uuid.size(), 65534u);
}

// Each case damages a fresh copy of one good record and expects the exact text of the first check
// that fails. Edits that aim at a check behind the CRC have to repair the CRC first, or the
// mismatch would be reported instead.
TEST(RidUuidRecord, RefusalsInOrder) {
    const auto good = encode_rid_uuid_record(node(5), "abc");  // 25 bytes, L = 21
    // L is read back from the edited record, so this fits edits that leave the length field
    // intact.
    auto recrc = [](std::vector<uint8_t>& b) {
        const uint32_t l = get_u32(b, 4);
        store_le<uint32_t>(b.data() + l, crc32(std::span(b).first(l)));
    };
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> edit;
        std::string text;
    };
    // The expected numbers follow from L = 21. Cutting to 24 bytes leaves one too few for 21 + 4,
    // and an L of 17 is below the 18-byte head yet gets the same text, with need = 17 + 4. A UUID
    // length of 4 would end at 18 + 4 = 22, past L.
    const std::vector<Case> cases = {
        {"short header", [](auto& b) { b.resize(7); }, "codec: rid_uuid record too short for header"},
        {"magic", [](auto& b) { b[0] = 0; }, "codec: rid_uuid record bad magic: 52494400"},
        {"torn", [](auto& b) { b.resize(24); }, "codec: rid_uuid record truncated: have 24 need 25"},
        {"L below head", [](auto& b) { store_le<uint32_t>(b.data() + 4, 17); },
         "codec: rid_uuid record truncated: have 25 need 21"},
        {"bit flip", [](auto& b) { b[19] ^= 1; }, "codec: rid_uuid record crc mismatch"},
        {"overrun",
         [&](auto& b) {
             store_le<uint16_t>(b.data() + 16, 4);
             recrc(b);
         },
         "codec: rid_uuid uuid_len overruns payload"},
        {"not utf8",
         [&](auto& b) {
             b[19] = 0xFF;
             recrc(b);
         },
         "codec: rid_uuid uuid not utf8: invalid utf-8 sequence of 1 bytes from index 1"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> b = good;
        c.edit(b);
        auto r = decode_rid_uuid_record(b);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().display(), c.text) << c.name;
    }
}

// The manifest is 40 bytes: the version at 4, the schema version at 8, the WAL position at 12, the
// entry count at 20, the bucket at 28, the log length in the six bytes from 30, and at 36 a CRC
// over the first 36 bytes.
TEST(RidUuidManifestCodec, LayoutAndRefusals) {
    LogManifest m{1, 1, 0x1122334455667788ull, 42, page::kRidUuidLogBucket, 0xABCDEF012345ull};
    auto bytes = encode_log_manifest(kRidUuidManifest, m);
    EXPECT_EQ(get_u64(bytes, 12), m.last_wal_lsn);
    EXPECT_EQ(get_u64(bytes, 20), 42u);
    EXPECT_EQ(get_u16(bytes, 28), 9002u);
    EXPECT_EQ(*decode_log_manifest(kRidUuidManifest, bytes), m);

    std::vector<uint8_t> longer(bytes.begin(), bytes.end());
    longer.push_back(0xEE);  // 41 bytes with a valid first 40: accepted
    EXPECT_TRUE(decode_log_manifest(kRidUuidManifest, longer));

    // Every edit gets its own copy, so damage does not add up from case to case. An accepted
    // manifest comes back as "ok", which makes a missing refusal show up as a plain text
    // difference.
    auto text = [&](auto edit) {
        std::vector<uint8_t> b(bytes.begin(), bytes.end());
        edit(b);
        auto r = decode_log_manifest(kRidUuidManifest, b);
        return r ? std::string("ok") : r.error().display();
    };
    EXPECT_EQ(text([](auto& b) { b.resize(12); }), "codec: rid_uuid manifest too short: 12 bytes");
    EXPECT_EQ(text([](auto& b) { b[3] = 'X'; }), "codec: rid_uuid manifest bad magic: 58494455");
    EXPECT_EQ(text([](auto& b) { b[4] = 2; }), "codec: rid_uuid manifest unsupported version: 2");
    const std::string crc = text([](auto& b) { b[31] ^= 1; });
    // The edit hits the log length and leaves the stored CRC alone, so the stored half of the text
    // is known. The computed half is left open by matching just the start.
    EXPECT_EQ(crc.rfind("codec: rid_uuid manifest crc mismatch: stored=" + hex8(get_u32(bytes, 36)) + " computed=", 0),
              0u)
        << crc;
}

class RidUuidOpen : public IndexTest {
protected:
    std::shared_ptr<RidUuidIndex> make() {
        auto idx = RidUuidIndex::create(indexes, pm);
        EXPECT_TRUE(idx);
        return *idx;
    }
    // A restart: a new page manager and a new index object over the same files.
    FastPathOutcome<RidUuidRecovered> reopen(const env::Environment& env = kNoEnv) {
        // The restart has to come before make(), which hands the current page manager to the new
        // index. The open then judges the manifest against the fixture's wal, so a test sets wal
        // first to play a clean close or a crash.
        restart();
        idx = make();
        return idx->open(wal, env);
    }
    fs::Path manifest() const { return indexes / "rid_uuid.manifest"; }

    std::shared_ptr<RidUuidIndex> idx;
};

TEST_F(RidUuidOpen, CleanCloseTakesTheFastPathAndAppendsFollow) {
    idx = make();
    ASSERT_TRUE(idx->append(node(5), "u-1"));  // 25 bytes
    ASSERT_TRUE(idx->append(node(9), "u-1"));  // same UUID: later rid wins
    ASSERT_TRUE(idx->append(node(11), kUuid36));
    wal = 5000;
    auto written = idx->write_manifest(at_wal_position(wal));
    // The count is of records, so the repeated "u-1" counts twice here. After the reopen the same
    // field holds 2, because the index then counts the pairs it recovered.
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(written->last_wal_lsn, 5000u);
    EXPECT_EQ(written->log_len, 25u + 25 + 58);
    EXPECT_EQ(written->entry_count, 3u);
    EXPECT_EQ(idx->state().appends_since_manifest, 0u);

    auto out = reopen();
    ASSERT_TRUE(out.is_trusted()) << out.reason();
    EXPECT_EQ(out.value().pairs, (UuidMap{{"u-1", node(9)}, {kUuid36, node(11)}}));
    EXPECT_EQ(out.value().log_end, 108u);
    EXPECT_EQ(idx->state().entry_count, 2u);  // distinct UUIDs
    EXPECT_EQ(idx->state().log_end, 108u);

    // The next record follows the replayed ones.
    auto end = idx->append(node(20), "u-2");
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, 108u + 25);
    wal = 6000;
    ASSERT_TRUE(idx->write_manifest(at_wal_position(wal)));
    // The log now holds four records for three distinct UUIDs, and the open still has to trust it.
    // Replay runs over both sessions' records, which shows that the append after the first open
    // overwrote nothing.
    auto again = reopen();
    ASSERT_TRUE(again.is_trusted()) << again.reason();
    EXPECT_EQ(again.value().pairs.size(), 3u);
    EXPECT_EQ(again.value().pairs.at("u-2"), node(20));
}

TEST_F(RidUuidOpen, ZeroEntriesAreJudgedByTheSameRule) {
    idx = make();
    ASSERT_TRUE(idx->write_manifest(at_wal_position(wal)));
    auto same = reopen();
    ASSERT_TRUE(same.is_trusted()) << same.reason();
    EXPECT_TRUE(same.value().pairs.empty());

    ASSERT_TRUE(idx->write_manifest(at_wal_position(wal)));
    wal += 1;  // a crash in the first session after a write: the empty index is not trusted
    auto moved = reopen();
    EXPECT_EQ(moved.kind(), FastPathKind::Stale);
    EXPECT_EQ(moved.reason(), "manifest last_wal_lsn=1000 < wal_high_water=1001 (exact match required)");
}

TEST_F(RidUuidOpen, CrashAfterWritesIsStaleAndTheRebuildStartsAtZero) {
    idx = make();
    // Each of these records takes 22 + 6 = 28 bytes, so the manifest names 280 bytes of log, and
    // "uuid-7" begins at offset 196.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(idx->append(node(i), "uuid-" + std::to_string(i)));
    ASSERT_TRUE(idx->write_manifest(at_wal_position(wal)));
    ASSERT_TRUE(idx->append(node(100), "after-manifest"));  // its WAL write moved the high-water
    wal += 300;
    // Killed: no final manifest, unflushed pages lost.
    auto out = reopen();
    EXPECT_EQ(out.kind(), FastPathKind::Stale);
    EXPECT_FALSE(fs::path_exists(manifest()));  // nothing names the log the rebuild overwrites
    EXPECT_EQ(idx->state().log_end, 0u);

    // The engine's rebuild re-appends every live pair from offset 0, then stamps the manifest.
    idx->begin_rebuild();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(idx->append(node(i), "uuid-" + std::to_string(i)));
    ASSERT_TRUE(idx->append(node(100), "after-manifest"));
    // The total matches the four records just appended. They end at 3 * 28 + 36 = 120, well before
    // the old "uuid-7" at 196, so the new manifest's log length is what keeps that record out of
    // the replay.
    idx->set_entry_count(4);
    ASSERT_TRUE(idx->write_manifest(at_wal_position(wal)));
    auto healed = reopen();
    ASSERT_TRUE(healed.is_trusted()) << healed.reason();
    // Only the rebuilt log: the old records past its end do not come back.
    EXPECT_EQ(healed.value().pairs.size(), 4u);
    EXPECT_FALSE(healed.value().pairs.contains("uuid-7"));
}

TEST_F(RidUuidOpen, DamageIsRefusedWithItsText) {
    // A new index that has not been opened appends from offset 0, so each setup writes the same
    // 117 bytes (58 + 59) over whatever the case before it damaged. The old manifest goes first,
    // so that it does not describe a log being rewritten.
    auto setup = [&] {
        fs::remove_file(manifest());
        restart();
        idx = make();
        ASSERT_TRUE(idx->append(node(5), kUuid36));  // 58 bytes
        ASSERT_TRUE(idx->append(node(6), kUuid36 + "x"));
        ASSERT_TRUE(idx->write_manifest(at_wal_position(wal)));
    };

    setup();
    fs::remove_file(manifest());
    EXPECT_EQ(reopen().reason(), "no manifest on disk");

    setup();
    auto torn = file_bytes(manifest());
    torn.resize(12);
    write_bytes(manifest(), torn);
    auto t = reopen();
    EXPECT_EQ(t.kind(), FastPathKind::Unavailable);
    EXPECT_EQ(t.reason(), "manifest decode failed: codec: rid_uuid manifest too short: 12 bytes");

    setup();
    flip_byte(manifest(), 22);
    EXPECT_EQ(reopen().reason().rfind("manifest decode failed: codec: rid_uuid manifest crc mismatch: stored=", 0), 0u);

    setup();
    {
        auto b = file_bytes(manifest());
        store_le<uint32_t>(b.data() + 8, 2);
        // With the CRC made valid again the manifest decodes, and the open gets as far as
        // comparing schema versions. Without this line the case would repeat the CRC mismatch
        // above.
        store_le<uint32_t>(b.data() + 36, crc32(std::span(b).first(36)));
        write_bytes(manifest(), b);
    }
    EXPECT_EQ(reopen().reason(), "schema_ver mismatch: manifest=2 expected=1");

    setup();
    // Offset 70 is byte 12 of the second record, which starts at 58. The first record still
    // replays, so the reported stop is the start of the damaged record and not the damaged byte.
    flip_byte(bucket_path(page::kRidUuidLogBucket), 70);  // inside the second record
    auto flipped = reopen();
    EXPECT_EQ(flipped.kind(), FastPathKind::Unavailable);
    EXPECT_EQ(flipped.reason(), "log replay stopped early at offset 58 of 117 (likely corruption)");
    EXPECT_FALSE(fs::path_exists(manifest()));

    setup();
    // The files are intact here and the WAL position matches, so the environment variable alone
    // causes the refusal.
    EXPECT_TRUE(reopen(env::MapEnvironment{{"PENDRAKE_FORCE_INDEX_REBUILD", "1"}}).reason() == kForcedReason);
}

TEST_F(RidUuidOpen, ManifestLongerThanTheLogIsRefused) {
    // One 58-byte record followed by zeros, and a manifest that names 116 bytes.
    idx = make();
    ASSERT_TRUE(idx->append(node(5), kUuid36));
    // No write_manifest runs in this test to flush the log, and the restart would lose the
    // unflushed page. The manifest is then written by hand with a matching WAL position, so the
    // open gets past the staleness check to the log itself.
    ASSERT_TRUE(pm->flush());
    // The count of 1 agrees with the one real record, which leaves the length as the sole
    // disagreement: 116 is 2 * 58, and the replay meets zeros at 58.
    LogManifest m{1, 1, wal, 1, page::kRidUuidLogBucket, 116};
    ASSERT_TRUE(fs::replace_file(manifest(), encode_log_manifest(kRidUuidManifest, m)));
    EXPECT_EQ(reopen().reason(), "log replay stopped early at offset 58 of 116 (likely corruption)");

    // Entries counted but no log named: not an empty index.
    m.log_len = 0;
    ASSERT_TRUE(fs::replace_file(manifest(), encode_log_manifest(kRidUuidManifest, m)));
    EXPECT_EQ(reopen().reason(), "manifest records 1 entries but no log (log inconsistent with manifest)");
}

TEST_F(RidUuidOpen, FewerRecordsThanCountedIsRefused) {
    idx = make();
    ASSERT_TRUE(idx->append(node(5), "a"));
    ASSERT_TRUE(pm->flush());
    // The length is exact here, 22 + 1 = 23, so the replay reaches the end without an error and
    // the count of 2 is what gives the mismatch away.
    LogManifest m{1, 1, wal, 2, page::kRidUuidLogBucket, 23};
    ASSERT_TRUE(fs::replace_file(manifest(), encode_log_manifest(kRidUuidManifest, m)));
    EXPECT_EQ(reopen().reason(), "rid_uuid replay recovered 1 of 2 records (log inconsistent with manifest)");
}

TEST_F(RidUuidOpen, GroupCommitOnThe4096thAppend) {
    idx = make();
    int commits = 0;
    for (int i = 1; i <= 4097; ++i) {
        ASSERT_TRUE(idx->append(node(i), "n" + std::to_string(i)));
        // Each call offers a different position, so the one stored in the manifest tells which
        // append triggered the write. The result itself says whether the call succeeded, and the
        // value inside it whether a manifest was written.
        auto wrote = idx->maybe_group_commit(at_wal_position(wal + i));
        ASSERT_TRUE(wrote);
        if (*wrote) {
            EXPECT_EQ(i, 4096);
            ++commits;
        }
    }
    EXPECT_EQ(commits, 1);
    EXPECT_EQ(idx->state().appends_since_manifest, 1u);
    auto m = read_rid_uuid_manifest(manifest());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->entry_count, 4096u);
    EXPECT_EQ(m->last_wal_lsn, wal + 4096);
    // The log bytes it names were flushed with it: a kill right now replays them all.
    wal += 4096;
    auto out = reopen();
    ASSERT_TRUE(out.is_trusted()) << out.reason();
    EXPECT_EQ(out.value().pairs.size(), 4096u);
}

TEST_F(RidUuidOpen, FailedAppendWithholdsTheManifestUntilARebuild) {
    idx = make();
    ASSERT_TRUE(idx->append(node(1), "a"));
    ASSERT_TRUE(idx->write_manifest(at_wal_position(wal)));
    // The fault has to outlast the open below, because the append after it must fail on the same
    // bucket file too.
    fs::faults::add({fs::Op::Open, "data.9002.", EIO, 0, -1});
    restart();  // the bucket file is not open yet in the new manager
    idx = make();
    ASSERT_TRUE(idx->open(wal, kNoEnv).kind() == FastPathKind::Unavailable);
    EXPECT_FALSE(idx->append(node(2), "b"));
    fs::faults::clear();
    // The fault is already cleared, so this refusal comes from the index remembering the failed
    // append. A manifest written now would vouch for a log that lacks "b".
    auto w = idx->write_manifest(at_wal_position(wal));
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().display().find("rid_uuid log missing a failed append; manifest withheld"), std::string::npos)
        << w.error().display();
    EXPECT_FALSE(fs::path_exists(manifest()));
    idx->begin_rebuild();
    ASSERT_TRUE(idx->append(node(1), "a"));
    ASSERT_TRUE(idx->append(node(2), "b"));
    idx->set_entry_count(2);
    ASSERT_TRUE(idx->write_manifest(at_wal_position(wal)));
    auto out = reopen();
    ASSERT_TRUE(out.is_trusted()) << out.reason();
    EXPECT_EQ(out.value().pairs.size(), 2u);
}

TEST_F(RidUuidOpen, ManifestCopiesLogStateInsideTheCapture) {
    idx = make();
    ASSERT_TRUE(idx->append(node(1), "a"));
    // A writer that finishes its append before the high-water is read is covered.
    WalPositionSource source = [&](const CaptureFn& capture) -> Status {
        EXPECT_TRUE(idx->append(node(2), "b"));
        capture(wal);
        return {};
    };
    auto m = idx->write_manifest(source);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->log_len, 46u);
    EXPECT_EQ(m->entry_count, 2u);
}

TEST_F(RidUuidOpen, ConcurrentAppendsAndGroupCommitsLoseNothing) {
    idx = make();
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
        ts.emplace_back([this, t] {
            for (int i = 0; i < 3000; ++i) {
                // Each thread owns a range of 3000 numbers, for example 6000 to 8999 for t = 2, so
                // no UUID is written twice and all 12000 must come back.
                const int n = t * 3000 + i;
                EXPECT_TRUE(idx->append(node(static_cast<uint64_t>(n)), "c" + std::to_string(n)));
                EXPECT_TRUE(idx->maybe_group_commit(at_wal_position(wal)));
            }
        });
    }
    for (auto& t : ts) t.join();
    // Group commits cover the log up to their own moment. This last manifest, written after the
    // joins, takes in the appends that followed the latest of them.
    ASSERT_TRUE(idx->write_manifest(at_wal_position(wal)));
    auto out = reopen();
    ASSERT_TRUE(out.is_trusted()) << out.reason();
    ASSERT_EQ(out.value().pairs.size(), 12000u);
    for (int n = 0; n < 12000; ++n)
        ASSERT_EQ(out.value().pairs.at("c" + std::to_string(n)), node(static_cast<uint64_t>(n)));
}

}  // namespace
}  // namespace orvanel::index
