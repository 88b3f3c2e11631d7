// The audit log over a real folder with an injected clock: the line format, day files, the
// sync cadence (on the caller's thread and handed to a runner), and failures that never glue
// two lines or reach the caller.
#include "layers/audit_log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace orvanel::layers {
namespace {

constexpr int64_t kDay = 86'400'000'000;
constexpr int64_t k2025_03_07 = 20154 * kDay;  // 2025-03-07T00:00:00Z

class FakeWallClock final : public WallClock {
public:
    int64_t now_micros() const override { return now; }
    int64_t now = k2025_03_07 + 1;
};

std::string read(const fs::Path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

AuditEvent event_of(std::string principal, int64_t ts = 0) {
    AuditEvent e;
    e.ts_micros = ts;
    e.principal = std::move(principal);
    return e;
}

TEST(AuditJson, KeysInOrderWithTheirEscapes) {
    AuditEvent e{-5, "a\"b\\c\b\f\n\r\t\x01\x1f\x7f", "d\xc3\xa9", "Ping", 18446744073709551615u, AuditOutcome::Denied,
                 7};
    EXPECT_EQ(audit_json(e),
              "{\"ts_micros\":-5,\"principal\":\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\",\"db\":\"d\xc3\xa9\","
              "\"rpc\":\"Ping\",\"rid\":18446744073709551615,\"outcome\":\"denied\",\"duration_us\":7}");
    auto parsed = nlohmann::ordered_json::parse(audit_json(e));
    EXPECT_EQ(parsed["principal"], e.principal);
    EXPECT_EQ(
        audit_json(AuditEvent{}),
        "{\"ts_micros\":0,\"principal\":\"\",\"db\":\"\",\"rpc\":\"\",\"rid\":0,\"outcome\":\"ok\",\"duration_us\":0}");
    e.outcome = AuditOutcome::Error;
    EXPECT_NE(audit_json(e).find("\"outcome\":\"error\""), std::string::npos);
}

TEST(AuditDay, UtcCalendarDates) {
    const std::pair<int64_t, const char*> cases[] = {
        {0, "1970-01-01"},  {kDay - 1, "1970-01-01"},  {kDay, "1970-01-02"},         {k2025_03_07, "2025-03-07"},
        {-1, "1969-12-31"}, {59 * kDay, "1970-03-01"}, {11016 * kDay, "2000-02-29"}, {2932897 * kDay, "10000-01-01"},
    };
    for (auto [ts, day] : cases) EXPECT_EQ(audit_day(ts), day) << ts;
}

class AuditFiles : public ::testing::Test {
protected:
    void TearDown() override { fs::faults::clear(); }
    fs::Path dir() const { return tmp / "data" / "audit"; }
    fs::Path file(const char* day) const { return dir() / (std::string("audit-") + day + ".jsonl"); }
    AuditLog make(SyncRunner runner = nullptr) { return AuditLog(256, clock, dir(), std::move(runner)); }
    // A runner that runs each sync at once and counts them.
    SyncRunner counting() {
        return [this](std::function<void()> sync) {
            ++syncs;
            sync();
            return true;
        };
    }

    testing::TempDir tmp;
    std::shared_ptr<FakeWallClock> clock = std::make_shared<FakeWallClock>();
    int syncs = 0;
};

TEST_F(AuditFiles, WithoutAFolderEventsAreOnlyStampedAndBroadcast) {
    AuditLog log(256, clock, std::nullopt);
    auto events = log.subscribe();
    log.record(event_of("anonymous"));
    log.record(event_of("late", 42));
    auto first = events.try_recv();
    ASSERT_TRUE(first.item);
    EXPECT_EQ(first.item->ts_micros, clock->now);
    EXPECT_EQ(events.try_recv().item->ts_micros, 42);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST_F(AuditFiles, FirstLineMakesTheFolderAndContinuesTheDayFile) {
    AuditLog log = make();
    EXPECT_FALSE(std::filesystem::exists(dir())) << "nothing is made before the first line";
    log.record(event_of("alice"));
    AuditLog again = make();  // a restart appends to the same day's file
    again.record(event_of("bob"));
    auto lines = lines_of(read(file("2025-03-07")));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], audit_json(event_of("alice", clock->now)));
    EXPECT_EQ(lines[1], audit_json(event_of("bob", clock->now)));

    clock->now = 0;  // a clock before 1970 reads 0
    log.record(event_of("old"));
    EXPECT_EQ(read(file("1970-01-01")), audit_json(event_of("old", 0)) + "\n");
}

// Each event goes to the file of its own day; every switch closes the other file and starts
// the count of lines since the last sync at 0.
TEST_F(AuditFiles, DaySwitchesFollowEachEventsOwnDay) {
    AuditLog log = make(counting());
    clock->now = k2025_03_07 + kDay - 1;  // 23:59:59.999999
    for (int i = 0; i < 99; ++i) log.record(event_of("a"));
    clock->now = k2025_03_07 + kDay;
    log.record(event_of("b"));
    log.record(event_of("late", k2025_03_07 + 5));
    EXPECT_EQ(lines_of(read(file("2025-03-07"))).size(), 100u);
    EXPECT_EQ(read(file("2025-03-08")), audit_json(event_of("b", k2025_03_07 + kDay)) + "\n");
    EXPECT_EQ(syncs, 0) << "the switches reset the count";
    for (int i = 0; i < 99; ++i) log.record(event_of("c", k2025_03_07 + 6));
    EXPECT_EQ(syncs, 1);
}

TEST_F(AuditFiles, SyncAfterEveryHundredthLineAndRetryAfterAFailure) {
    AuditLog log = make(counting());
    for (int i = 0; i < 250; ++i) log.record(event_of("a"));
    EXPECT_EQ(syncs, 2);
    for (int i = 0; i < 49; ++i) log.record(event_of("a"));
    EXPECT_EQ(syncs, 2) << "50 + 49 lines since the last sync";

    fs::faults::add({fs::Op::Sync, "audit-", EIO, 0, 1});
    log.record(event_of("a"));
    EXPECT_EQ(syncs, 3);
    EXPECT_EQ(fs::faults::injected(), 1);
    log.record(event_of("a"));
    EXPECT_EQ(syncs, 4) << "a failed sync is tried again after the next line";
    for (int i = 0; i < 99; ++i) log.record(event_of("a"));
    EXPECT_EQ(syncs, 4);
    log.record(event_of("a"));
    EXPECT_EQ(syncs, 5);
    EXPECT_EQ(lines_of(read(file("2025-03-07"))).size(), 401u);
}

// A sync handed off runs one at a time and on its own handle: lines written meanwhile still
// count, and a day switch while it waits neither closes its file nor is disturbed by it.
TEST_F(AuditFiles, HandedOffSyncsRunOneAtATime) {
    std::deque<std::function<void()>> queued;
    AuditLog log = make([&](std::function<void()> sync) {
        queued.push_back(std::move(sync));
        return true;
    });
    for (int i = 0; i < 150; ++i) log.record(event_of("a"));
    ASSERT_EQ(queued.size(), 1u);
    queued.front()();
    queued.pop_front();
    for (int i = 0; i < 49; ++i) log.record(event_of("a"));
    EXPECT_TRUE(queued.empty()) << "50 + 49 lines since the sync began";
    log.record(event_of("a"));
    ASSERT_EQ(queued.size(), 1u);

    clock->now += kDay;
    log.record(event_of("next day"));
    queued.front()();  // syncs the previous day's file, still open for it
    queued.pop_front();
    for (int i = 0; i < 99; ++i) log.record(event_of("b"));
    EXPECT_EQ(queued.size(), 1u) << "the new day's count was left alone";
    EXPECT_EQ(lines_of(read(file("2025-03-08"))).size(), 100u);

    AuditLog refused = make([](std::function<void()>) { return false; });
    for (int i = 0; i < 100; ++i) refused.record(event_of("c"));  // nothing to assert but no hang
}

// A cut line (a short write, a file cut short) is never continued: the next line starts on a
// line of its own. A full disk loses lines, never the caller's call.
TEST_F(AuditFiles, FailedWritesNeverGlueLines) {
    std::filesystem::create_directories(dir());
    std::ofstream(file("2025-03-07"), std::ios::binary) << "{\"ts_micros\":1,\"princ";
    AuditLog log = make();
    log.record(event_of("after cut"));

    fs::faults::add({fs::Op::Write, "audit-", ENOSPC, 0, 2});
    log.record(event_of("lost 1"));
    std::ofstream(file("2025-03-07"), std::ios::binary | std::ios::app) << "{\"half";  // as a short write leaves
    log.record(event_of("lost 2"));
    log.record(event_of("recovered"));
    log.record(event_of("next"));

    EXPECT_EQ(read(file("2025-03-07")), "{\"ts_micros\":1,\"princ\n" + audit_json(event_of("after cut", clock->now)) +
                                            "\n{\"half\n" + audit_json(event_of("recovered", clock->now)) + "\n" +
                                            audit_json(event_of("next", clock->now)) + "\n");
}

TEST_F(AuditFiles, AFileWhereTheFolderShouldBeLosesLinesSilently) {
    std::filesystem::create_directories(dir().parent_path());
    std::ofstream(dir()) << "x";
    AuditLog log = make();
    log.record(event_of("lost"));
    std::filesystem::remove(dir());
    log.record(event_of("kept"));
    EXPECT_EQ(read(file("2025-03-07")), audit_json(event_of("kept", clock->now)) + "\n");
}

}  // namespace
}  // namespace orvanel::layers
