// Endpoint log: records back in their order after a reopen, a tail cut short by a crash is cut
// off, a file with another head starts anew, and a sync runs only when something waits for one.
#include <gtest/gtest.h>

#include <fstream>

#include "core/file.h"
#include "index/endpoint_log.h"
#include "support/temp_dir.h"

namespace orvanel::index {
namespace {

// Checks an append-only log of endpoint records through its whole life: append, sync, reopen,
// repair and rewrite. Opening yields the log to append to, the records read back in order, and a
// damage mark when something had to be cut off or replaced. The tests close a log, by leaving a
// scope or resetting the pointer, before they open the same path again. Injected faults make a
// sync, a write or a rename fail, to show which records survive.
EndpointRecord claim(std::string uuid, uint64_t node) {
    return EndpointRecord::claim(uuid, Rid(node));
}
EndpointRecord pin(uint64_t edge, uint64_t source, uint64_t target) {
    return EndpointRecord::pin(Rid(edge), Rid(source), Rid(target));
}
EndpointRecord unpin(uint64_t edge) {
    return EndpointRecord::unpin(Rid(edge));
}

// Faults are set in global state, so TearDown clears them before they can reach the next test. The
// member dir must stay declared before path, whose initialiser reads it.
class EndpointLogTest : public ::testing::Test {
protected:
    void TearDown() override { fs::faults::clear(); }
    EndpointLog::Opened open() {
        auto opened = EndpointLog::open(path);
        EXPECT_TRUE(opened) << opened.error().display();
        return std::move(*opened);
    }
    uint64_t size() const { return std::filesystem::file_size(path); }

    orvanel::testing::TempDir dir;
    fs::Path path = dir.path() / "edge_endpoints.log";
};

TEST_F(EndpointLogTest, RecordsComeBackInOrderAndATornTailIsCut) {
    // The log keeps both claims on "x" in order and does not merge them. The 70000-byte uuid is
    // longer than a 16-bit length could hold, and the -5 checks that a negative value survives.
    const std::vector<EndpointRecord> written{claim("x", 7),
                                              claim("x", 9),
                                              pin(100, 3, 9),
                                              unpin(100),
                                              EndpointRecord::pin_at(Rid(102), Rid(3), Rid(9), -5),
                                              claim(std::string(70000, 'u'), 11),
                                              pin(101, 3, 7)};
    {
        auto opened = open();
        EXPECT_TRUE(opened.records.empty());
        EXPECT_FALSE(opened.damage);
        for (const auto& r : written) ASSERT_TRUE(opened.log->append(r));
        ASSERT_TRUE(opened.log->sync_through(opened.log->written_end()));
    }
    const uint64_t whole = size();
    {
        auto opened = open();
        EXPECT_EQ(opened.records, written);
        EXPECT_FALSE(opened.damage);
    }
    // A crash cut the last record short: it goes, the others stay, and appends follow them.
    std::filesystem::resize_file(path, whole - 3);
    {
        auto opened = open();
        EXPECT_EQ(opened.records, std::vector(written.begin(), written.end() - 1));
        ASSERT_TRUE(opened.damage);
        // The whole torn record is cut off, not just its missing end, so the next append starts at
        // a record boundary.
        EXPECT_EQ(size(), whole - encode_endpoint_record(written.back()).size());
        ASSERT_TRUE(opened.log->append(unpin(5)));
    }
    auto expected = std::vector(written.begin(), written.end() - 1);
    expected.push_back(unpin(5));
    EXPECT_EQ(open().records, expected);
}

TEST_F(EndpointLogTest, AFileWithAnotherHeadStartsAnew) {
    {
        std::ofstream out(path, std::ios::binary);
        out << "not an endpoint log at all";
    }
    auto opened = open();
    EXPECT_TRUE(opened.records.empty());
    ASSERT_TRUE(opened.damage);
    // The foreign content is gone and the new head is all that the file holds, so appends work at
    // once.
    EXPECT_EQ(size(), kEndpointLogHead.size());
    ASSERT_TRUE(opened.log->append(pin(1, 2, 3)));
    // Closes the log before the path is opened again.
    opened.log.reset();
    EXPECT_EQ(open().records, std::vector{pin(1, 2, 3)});
}

TEST_F(EndpointLogTest, CodecRefusesWhatIsNotARecord) {
    auto bytes = encode_endpoint_record(pin(1, 2, 3));
    EXPECT_TRUE(decode_endpoint_record(bytes));
    auto text = [&](auto edit) {
        auto v = bytes;
        edit(v);
        auto d = decode_endpoint_record(v);
        return d ? std::string("ok") : d.error().display();
    };
    EXPECT_EQ(text([](auto& v) { v.pop_back(); }), "codec: endpoint record cut short");
    // The length is unchanged here, so the checksum is what catches the flipped bit.
    EXPECT_EQ(text([](auto& v) { v[10] ^= 1; }), "codec: endpoint record crc mismatch");
}

TEST_F(EndpointLogTest, SyncsOnlyWhatWaitsAndFailsWhenTheSyncFails) {
    auto opened = open();
    EndpointLog& log = *opened.log;
    // Later checks compare with this starting value, because opening may already have synced.
    const uint64_t syncs = log.group_stats().syncs;
    ASSERT_TRUE(log.sync_through(log.written_end()));
    EXPECT_EQ(log.group_stats().syncs, syncs);  // nothing written: no sync
    ASSERT_TRUE(log.append(claim("a", 1)));
    ASSERT_TRUE(log.append(pin(2, 1, 1)));
    ASSERT_TRUE(log.sync_through(log.written_end()));
    EXPECT_EQ(log.group_stats().syncs, syncs + 1);  // one sync for both
    ASSERT_TRUE(log.sync_through(log.written_end()));
    EXPECT_EQ(log.group_stats().syncs, syncs + 1);

    // The fault strikes once: the sync after the next append succeeds without the faults being
    // cleared.
    fs::faults::add({.op = fs::Op::Sync, .path_contains = "edge_endpoints", .error = EIO});
    ASSERT_TRUE(log.append(pin(3, 1, 1)));
    EXPECT_FALSE(log.sync_through(log.written_end()));
    // The record stays written, and the next sync covers it.
    ASSERT_TRUE(log.append(pin(4, 1, 1)));
    EXPECT_TRUE(log.sync_through(log.written_end()));
    opened.log.reset();
    // The claim and the pins 2, 3 and 4: the failed sync lost nothing.
    EXPECT_EQ(open().records.size(), 4u);

    fs::faults::add({.op = fs::Op::Write, .path_contains = "edge_endpoints", .error = ENOSPC});
    // The temporary returned by open lives to the end of the statement, so the log is closed again
    // before the next line opens it. The failed append leaves no record and the count stays at 4.
    EXPECT_FALSE(open().log->append(pin(5, 1, 1)));
    EXPECT_EQ(open().records.size(), 4u);
}

TEST_F(EndpointLogTest, ARewriteKeepsWhatItIsGivenAndTheAppendsAfterIt) {
    auto opened = open();
    EndpointLog& log = *opened.log;
    uint64_t n = 0;
    while (!log.past_bound()) ASSERT_TRUE(log.append(pin(++n, 1, 2)));
    // The bound: twice the size at open (the head) plus the slack.
    EXPECT_GT(log.written_end(), EndpointLog::kRewriteSlack);
    // The loop stops at the first append past the bound, so the overshoot is less than one small
    // record plus the head's share.
    EXPECT_LT(log.written_end(), EndpointLog::kRewriteSlack + 64);

    const std::vector<EndpointRecord> live{claim("x", 7), EndpointRecord::pin_at(Rid(3), Rid(1), Rid(2), 9)};
    auto rewritten = log.rewrite(live);
    // Two things are checked: that the call did not fail, and that the value it returned is true.
    ASSERT_TRUE(rewritten && *rewritten);
    EXPECT_FALSE(log.past_bound());
    // The log now counts its end in the new file, so written_end fell along with the size.
    EXPECT_EQ(size(), log.written_end());
    EXPECT_FALSE(std::filesystem::exists(fs::tmp_sibling(path)));
    ASSERT_TRUE(log.sync_through(log.written_end() + 1000));  // an end of the old file: nothing waits
    ASSERT_TRUE(log.append(unpin(3)));
    ASSERT_TRUE(log.sync_through(log.written_end()));
    opened.log.reset();
    auto expected = live;
    expected.push_back(unpin(3));
    // The append made after the rewrite went to the new file, behind the records the rewrite was
    // given.
    EXPECT_EQ(open().records, expected);

    // A rewrite that cannot finish leaves the file as it was.
    fs::faults::add({.op = fs::Op::Rename, .path_contains = "edge_endpoints", .error = ENOSPC});
    // The rename is the step that puts the new file in place. When it fails, the old records are
    // still under the path.
    EXPECT_FALSE(open().log->rewrite(std::vector{claim("y", 1)}));
    EXPECT_EQ(open().records, expected);
}

}  // namespace
}  // namespace orvanel::index
