// Kill during writes: a child opens the database and writes UUID nodes and edges through the
// store and the index APIs, now and then writing every index file as a close would, and reports
// each write once acknowledged. The parent kills it with SIGKILL, reopens, and checks that every
// acknowledged write is answered by every index.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "core/log.h"
#include "engine/file/ops/vector_ops.h"
#include "fixture.h"
#include "hnsw/graph.h"
#include "index/property_hash.h"
#include "kill_child.h"

namespace orvanel::engine {
namespace {

using namespace orvanel::engine::testing;

void say(int fd, const std::string& line) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
}

// Lines: "O" opened, "N i" node n-i acknowledged, "E i" edge n-i -> n-(i-1) acknowledged.
[[noreturn]] void child_main(const fs::Path& data_dir, int fd, uint32_t first, uint32_t seed) {
    log::install(std::make_shared<log::JsonLineSink>(stderr), log::Filter::at(log::Level::Error));
    env::MapEnvironment env;
    auto opened = open_db(data_dir, env);
    if (!opened) ::_exit(2);
    Database& db = **opened;
    say(fd, "O\n");
    std::mt19937 rng(seed);
    for (uint32_t i = first;; ++i) {
        const std::string uuid = "n-" + std::to_string(i);
        write_uuid_node(db, uuid, i % 2 ? "odd" : "even");
        say(fd, "N " + std::to_string(i) + "\n");
        if (i > first) {  // the node before the first one of a round may never have landed
            write_edge(db, uuid, "n-" + std::to_string(i - 1), "NEXT", 100);
            say(fd, "E " + std::to_string(i) + "\n");
        }
        if (rng() % 16 == 0) {
            clean_close(db);
            if (::testing::Test::HasFailure()) ::_exit(3);
        }
    }
}

std::set<uint32_t> run_and_kill(const fs::Path& data_dir, uint32_t first, uint32_t seed, std::set<uint32_t>& edges) {
    std::mt19937 rng(seed);
    // The kill comes at a random moment once the child has acknowledged its first write.
    const std::string buffered =
        run_and_kill_child([&](int fd) { child_main(data_dir, fd, first, seed); },
                           [](const std::string& r) { return r.find("N ") != std::string::npos; },
                           std::chrono::milliseconds(20 + rng() % 150));
    std::set<uint32_t> nodes;
    std::istringstream lines(buffered);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() < 3) continue;  // "O", or a line cut short
        const uint32_t i = static_cast<uint32_t>(std::stoul(line.substr(2)));
        (line[0] == 'N' ? nodes : edges).insert(i);
    }
    return nodes;
}

TEST(OpenCrash, AcknowledgedWritesSurviveSigkillInEveryIndex) {
    orvanel::testing::TempDir dir;
    std::set<uint32_t> nodes, edges;
    uint32_t next = 0;
    for (uint32_t round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto acked = run_and_kill(dir.path(), next, 1000 + round, edges);
        ASSERT_FALSE(acked.empty());
        nodes.insert(acked.begin(), acked.end());
        next = *acked.rbegin() + 1;
        // A write in flight may have landed: the next round starts past it all the same.
        next += 1;

        env::MapEnvironment env;
        auto db = open_db(dir.path(), env).value();
        for (uint32_t i : nodes) {
            const std::string uuid = "n-" + std::to_string(i);
            auto rid = db->read_view->placement().resolve_node_uuid(uuid);
            ASSERT_TRUE(rid.has_value()) << uuid;
            std::shared_lock lock(db->property_index.lock);
            auto found = db->property_index.map.lookup(index::property_key(1, "id", uuid));
            EXPECT_EQ(found, std::vector<uint64_t>{rid->raw()}) << uuid;
        }
        for (uint32_t i : edges) {
            auto from = db->read_view->placement().resolve_node_uuid("n-" + std::to_string(i)).value();
            auto to = db->read_view->placement().resolve_node_uuid("n-" + std::to_string(i - 1)).value();
            EXPECT_EQ(db->read_view->neighbours(from, std::vector<std::string>{"NEXT"}, 1000, 10), std::vector<Rid>{to})
                << i;
        }
        // The counters match the live records exactly, whatever path they took.
        uint64_t live_nodes = 0, live_edges = 0;
        for (const auto& h : db->records->iter_live()) (h.kind == RecordKind::Node ? live_nodes : live_edges)++;
        EXPECT_EQ(db->counts->get(1), live_nodes);
        EXPECT_EQ(db->counts->get(2), live_edges);
        EXPECT_EQ(db->read_view->node_uuid_count(), live_nodes);
        EXPECT_EQ(db->read_view->edge_count(), live_edges);
    }
}

// Bulk vector-blob calls whose bodies are not their vectors, killed at random moments: only the
// node log can give such a record its vector, so no record may stay without one (unsearchable,
// its id never told to the client), and every acknowledged one is found.
TEST(OpenCrash, NoVectorBlobOfABulkCallKilledMidwayStaysWithoutItsVector) {
    orvanel::testing::TempDir dir;
    std::set<uint64_t> acked;
    for (uint32_t round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::mt19937 rng(500 + round);
        const std::string reported = run_and_kill_child(
            [&](int fd) {
                log::install(std::make_shared<log::JsonLineSink>(stderr), log::Filter::at(log::Level::Error));
                env::MapEnvironment env;
                auto opened = open_db(dir.path(), env);
                if (!opened) ::_exit(2);
                std::mt19937 child_rng(round);
                std::normal_distribution<float> normal;
                for (;;) {
                    std::vector<VectorBlobInput> items(300);
                    for (VectorBlobInput& item : items) {
                        item.header = header_of(RecordKind::VectorBlob);
                        item.body = bytes_of("label");
                        item.vector.resize(64);
                        for (float& x : item.vector) x = normal(child_rng);
                    }
                    auto out = bulk_create_vector_blobs(**opened, std::move(items), MonoClock::now());
                    if (!out) ::_exit(3);
                    std::string line;
                    for (Rid rid : out->rids) line += "B " + std::to_string(rid.raw()) + "\n";
                    say(fd, line);
                }
            },
            [](const std::string& r) { return r.find("B ") != std::string::npos; },
            std::chrono::milliseconds(10 + rng() % 120));
        // A report the kill cut short ends without its newline.
        std::istringstream lines(reported.substr(0, reported.rfind('\n') + 1));
        std::string line;
        while (std::getline(lines, line)) {
            if (line.size() > 2 && line[0] == 'B') acked.insert(std::stoull(line.substr(2)));
        }

        env::MapEnvironment env;
        auto db = open_db_ok(dir.path(), env);
        ASSERT_TRUE(db);
        uint64_t live = 0, without_vector = 0;
        for (const auto& h : db->records->iter_live()) {
            if (h.kind != RecordKind::VectorBlob) continue;
            ++live;
            without_vector += !db->ann->hnsw()->is_live(h.rid.raw());
        }
        EXPECT_EQ(without_vector, 0u) << "of " << live << " vector blobs";
        EXPECT_EQ(db->counts->get(to_byte(RecordKind::VectorBlob)), live);
        size_t lost = 0;
        for (uint64_t rid : acked) lost += !db->ann->hnsw()->is_live(rid);
        EXPECT_EQ(lost, 0u) << "acknowledged blobs without their vector, of " << acked.size();
    }
}

}  // namespace
}  // namespace orvanel::engine
