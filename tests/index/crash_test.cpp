// Kill tests: a child process writes (WAL stand-in, then the index appends, with manifests
// from time to time) and is SIGKILLed; the reopened indexes are either trusted with exactly
// the writes the WAL holds, or refused so that the engine rebuilds. Nothing is lost silently.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>

#include "core/file.h"
#include "index/count_store.h"
#include "index/edge_adj_index.h"
#include "index/property_index.h"
#include "index/rid_uuid_index.h"
#include "index_fixture.h"

namespace orvanel::index {
namespace {

constexpr uint64_t kWalRecord = 100;

std::string uuid_of(uint64_t i) {
    return "uuid-" + std::to_string(i);
}

// The child: write i goes to the WAL first, then to every index; manifests every `every`
// writes record the WAL size. After `clean_after` writes (0: never) it closes cleanly, says
// so on `done_fd`, and waits to be killed; without it, it says on `done_fd` once its first log
// record is written.
[[noreturn]] void child(const fs::Path& wal_file, const fs::Path& pages_dir, const fs::Path& indexes, uint64_t every,
                        uint64_t clean_after, int done_fd) {
    auto pm = page::PageManager::with_own_cache(pages_dir, page::make_database_id("db"), 64);
    auto uuids = *RidUuidIndex::create(indexes, pm);
    auto edges = *EdgeAdjPersistence::create(indexes, pm);
    CountStore counts;
    auto properties = *PropertyIndex::create(indexes, pm);
    LockedPropertyMap property_map;
    auto wal = *fs::File::open(wal_file, fs::OpenMode::Create);
    const std::vector<uint8_t> frame(kWalRecord, 0xAB);
    auto stamp = [&](uint64_t n) {
        const uint64_t high_water = n * kWalRecord;
        (void)uuids->write_manifest(at_wal_position(high_water));
        (void)edges->write_manifest(n, at_wal_position(high_water));
        (void)counts.save(indexes, at_wal_position(high_water));
        if (properties->write_manifest(property_map.map.len(), at_wal_position(high_water))) {
            std::shared_lock lock(property_map.lock);
            (void)properties->write_snapshot(property_map.map);
        }
    };
    for (uint64_t i = 0;; ++i) {
        if (!wal.write_all_at(frame, i * kWalRecord)) ::_exit(2);
        if (!clean_after && i == 0) {
            char c = 1;  // the log exists: the parent may kill from here on
            (void)!::write(done_fd, &c, 1);
        }
        if (!uuids->append(Rid::make(1, i), uuid_of(i))) ::_exit(3);
        if (!edges->append({EdgeAdjOp::Insert, Rid::make(1, i), Rid::make(1, i + 1), Rid::make(2, i), 1})) ::_exit(4);
        counts.increment(1);
        const std::vector<TypedProperty> props = {{"i", int64_t(i)}, {"parity", int64_t(i % 2)}};
        index_property_on_write(property_map, properties.get(), 1, i, props);
        if (properties->state().missing_append) ::_exit(5);
        if ((i + 1) % every == 0) stamp(i + 1);
        if (clean_after && i + 1 == clean_after) {
            stamp(i + 1);
            char c = 1;
            (void)!::write(done_fd, &c, 1);
            for (;;) ::pause();
        }
    }
}

class KillTest : public IndexTest {};

TEST_F(KillTest, ReopenTrustsExactlyTheWalOrRebuilds) {
    std::mt19937 rng(7);
    int trusted = 0, refused = 0;
    for (int round = 0; round < 8; ++round) {
        const bool clean = round % 2 == 0;
        const fs::Path wal_file = dir / ("wal-" + std::to_string(round));
        const fs::Path round_pages = dir / ("pages-" + std::to_string(round));
        const fs::Path round_indexes = dir / ("indexes-" + std::to_string(round));
        ASSERT_TRUE(fs::create_dirs(round_pages));
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const uint64_t every = 100 + rng() % 200;
        const uint64_t clean_after = clean ? 100 + rng() % 600 : 0;
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) child(wal_file, round_pages, round_indexes, every, clean_after, fds[1]);
        char signal_byte;
        ASSERT_EQ(::read(fds[0], &signal_byte, 1), 1);
        // A crash round lets the child run on for a random while once its log exists, so the
        // kill lands anywhere among its writes; what is checked holds wherever it lands.
        if (!clean) std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 200));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
        ::close(fds[0]);
        ::close(fds[1]);

        const uint64_t high_water = std::filesystem::file_size(wal_file);
        const uint64_t n = high_water / kWalRecord;
        auto pages = page::PageManager::with_own_cache(round_pages, page::make_database_id("db"), 64);
        const env::MapEnvironment none;

        auto uuids = *RidUuidIndex::create(round_indexes, pages);
        auto u = uuids->open(high_water, none);
        auto edges = *EdgeAdjPersistence::create(round_indexes, pages);
        auto e = EdgeAdjIndex::open(*edges, high_water, none);
        CountStore counts;
        auto c = counts.open(round_indexes, high_water, none);
        auto properties = *PropertyIndex::create(round_indexes, pages);
        auto p = properties->open(high_water, none);
        if (clean) {
            EXPECT_TRUE(u.is_trusted() && e.is_trusted() && c.is_trusted() && p.is_trusted())
                << u.reason() << " | " << e.reason() << " | " << c.reason() << " | " << p.reason();
        }
        for (bool ok : {u.is_trusted(), e.is_trusted(), c.is_trusted(), p.is_trusted()}) ok ? ++trusted : ++refused;
        if (p.is_trusted()) {
            const PropertyMap& map = p.value().map;
            EXPECT_EQ(map.len(), n + (n > 1 ? 2 : n)) << "round " << round;
            EXPECT_EQ(map.lookup(property_key(1, "parity", "0")).size(), (n + 1) / 2) << "round " << round;
            for (uint64_t i = 0; i < n; ++i) ASSERT_TRUE(map.contains(property_key(1, "i", std::to_string(i)), i));
        }
        if (u.is_trusted()) {
            ASSERT_EQ(u.value().pairs.size(), n) << "round " << round;
            for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(u.value().pairs.at(uuid_of(i)), Rid::make(1, i));
        }
        if (e.is_trusted()) {
            EXPECT_EQ(e.value().edges.size(), n) << "round " << round;
        }
        if (c.is_trusted()) {
            EXPECT_EQ(counts.get(1), n) << "round " << round;
        }
    }
    EXPECT_GT(trusted, 0);
    EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace orvanel::index
