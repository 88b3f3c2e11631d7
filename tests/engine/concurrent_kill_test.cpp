// Eight writers at once, killed at random moments: a child process runs creates (with typed
// properties), updates, deletes and episodes through the engine's operations on eight threads (so
// that writes share syncs) and reports each write once acknowledged. The parent kills it with
// SIGKILL, reopens the database and checks that every acknowledged write is there, that nothing
// else is there in part (every live record is one whole version that a writer wrote), and that the
// property index lists every live record under each of its properties.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "core/log.h"
#include "engine/file/ops/episode_ops.h"
#include "engine/file/ops/record_ops.h"
#include "fixture.h"
#include "kill_child.h"

namespace orvanel::engine {
namespace {

using namespace orvanel::engine::testing;

constexpr int kWriters = 8;

// Version v of the record that writer w created as its s-th write; the length varies with v,
// so a torn or mixed frame never reads back as a version.
Bytes body_of(uint32_t w, uint64_t s, uint32_t v) {
    std::string text = "w" + std::to_string(w) + " s" + std::to_string(s) + " v" + std::to_string(v) + ";";
    text.append(20 + (s * 7 + v * 13) % 90, static_cast<char>('a' + (w + v) % 26));
    return bytes_of(text);
}

struct Version {
    uint32_t w = 0;
    uint64_t s = 0;
    uint32_t v = 0;
};

// The version a body claims to be, when it is exactly that version's bytes.
std::optional<Version> parse_body(std::span<const uint8_t> body) {
    Version ver;
    const std::string text(body.begin(), body.end());
    if (std::sscanf(text.c_str(), "w%u s%lu v%u;", &ver.w, &ver.s, &ver.v) != 3) return std::nullopt;
    if (body_of(ver.w, ver.s, ver.v) != Bytes(body.begin(), body.end())) return std::nullopt;
    return ver;
}

void say(int fd, const std::string& line) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
}

// Lines: "C rid w s" created (version 0), "U rid v" updated, "X rid" delete started, "D rid"
// deleted, "E low high" episode recorded. Each but "X" is written once the engine call has
// returned.
[[noreturn]] void writers(const fs::Path& data_dir, int fd, uint32_t round) {
    log::install(std::make_shared<log::JsonLineSink>(stderr), log::Filter::at(log::Level::Error));
    env::MapEnvironment env;
    auto opened = open_db(data_dir, env);
    if (!opened) ::_exit(2);
    Database& db = **opened;
    std::vector<std::thread> threads;
    for (uint32_t w = 0; w < kWriters; ++w)
        threads.emplace_back([&db, fd, round, w] {
            std::mt19937 rng(round * 100 + w);
            struct Own {
                Rid rid;
                uint64_t s;
                uint32_t v;
            };
            std::vector<Own> own;
            for (uint64_t s = uint64_t{round} * 1'000'000;; ++s) {
                const uint32_t pick = rng() % 8;
                if (own.empty() || pick < 3) {
                    // Two to fourteen properties, so that the property log reaches its group commit
                    // within a round.
                    CreateRecordInput in{.body = body_of(w, s, 0),
                                         .properties = {{"writer", int64_t{w}}, {"s", std::to_string(s)}},
                                         .header = header_of(RecordKind::Node)};
                    for (uint64_t p = 0; p < s % 13; ++p)
                        in.properties.push_back({"p" + std::to_string(p), s % 5 == p});
                    auto rid = create_record_with_properties(db, in);
                    if (!rid) ::_exit(3);
                    own.push_back({*rid, s, 0});
                    say(fd,
                        "C " + std::to_string(rid->raw()) + " " + std::to_string(w) + " " + std::to_string(s) + "\n");
                } else if (pick < 5) {
                    Own& o = own[rng() % own.size()];
                    if (!update_record(db, o.rid, body_of(w, o.s, ++o.v))) ::_exit(3);
                    say(fd, "U " + std::to_string(o.rid.raw()) + " " + std::to_string(o.v) + "\n");
                } else if (pick < 6) {
                    const size_t at = rng() % own.size();
                    const Rid rid = own[at].rid;
                    own.erase(own.begin() + static_cast<long>(at));
                    say(fd, "X " + std::to_string(rid.raw()) + "\n");
                    if (!delete_record(db, rid)) ::_exit(3);
                    say(fd, "D " + std::to_string(rid.raw()) + "\n");
                } else {
                    EpisodeInput in;
                    in.actor = "writer-" + std::to_string(w);
                    in.intent = 2;
                    in.subject_rids = {own.back().rid};
                    in.payload.assign(rng() % 600, static_cast<uint8_t>(w));
                    auto e = record_episode(db, in);
                    if (!e) ::_exit(3);
                    say(fd, "E " + std::to_string(e->id.low) + " " + std::to_string(e->id.high) + "\n");
                }
            }
        });
    for (auto& t : threads) t.join();
    ::_exit(5);
}

struct Acknowledged {
    std::map<uint64_t, Version> records;  // rid -> the newest acknowledged version
    std::set<uint64_t> deleted;
    std::set<uint64_t> deleting;  // a delete was started: it may have landed unacknowledged
    std::vector<U128> episodes;
};

// Runs the writers and kills them at a random moment once they have acknowledged some writes.
void run_and_kill(const fs::Path& data_dir, uint32_t round, Acknowledged& acked) {
    std::mt19937 rng(round);
    const std::string buffered =
        run_and_kill_child([&](int fd) { writers(data_dir, fd, round); },
                           [](const std::string& r) { return r.size() > 200; }, std::chrono::milliseconds(rng() % 250));
    std::istringstream lines(buffered);
    std::string line;
    while (std::getline(lines, line)) {
        if (lines.eof()) break;  // a line cut short by the kill
        std::istringstream in(line.substr(2));
        uint64_t a = 0, b = 0, c = 0;
        in >> a >> b >> c;
        switch (line[0]) {
            case 'C':
                acked.records[a] = Version{static_cast<uint32_t>(b), c, 0};
                break;
            case 'U':
                acked.records.at(a).v = static_cast<uint32_t>(b);
                break;
            case 'X':
                acked.deleting.insert(a);
                break;
            case 'D':
                acked.deleted.insert(a);
                break;
            case 'E':
                acked.episodes.push_back(U128{a, b});
                break;
        }
    }
}

TEST(ConcurrentWritersKilled, AcknowledgedWritesSurviveAndNothingIsHalfWritten) {
    TestDatabase db;
    db.close();
    Acknowledged acked;
    for (uint32_t round = 1; round <= 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const size_t before = acked.records.size();
        run_and_kill(db.data_dir(), round, acked);
        ASSERT_GT(acked.records.size(), before);
        // Sized as a store too large to rebuild during the open: its property index must be whole
        // from the open all the same.
        db.env().set("PENDRAKE_STRUCTURAL_REBUILD_MAX_RECORDS_ON_OPEN", "0");
        db.reopen();
        EXPECT_FALSE(db->repair_flags.any());
        EXPECT_EQ(unindexed_properties(*db), std::vector<std::string>{});
        std::printf("round %u: %zu records acknowledged, %lu read again for their properties\n", round,
                    acked.records.size(), db->recovery.property_tail_records);

        for (const auto& [raw, ver] : acked.records) {
            auto got = lookup_by_rid(*db, Rid(raw)).value();
            if (acked.deleted.count(raw)) {
                EXPECT_FALSE(got) << "deleted " << raw;
                continue;
            }
            if (!got && acked.deleting.count(raw)) continue;
            ASSERT_TRUE(got) << "acknowledged " << Rid(raw).to_string() << " w" << ver.w << " s" << ver.s << " v"
                             << ver.v;
            auto found = parse_body(got->body);
            ASSERT_TRUE(found) << raw;
            EXPECT_EQ(found->w, ver.w);
            EXPECT_EQ(found->s, ver.s);
            // An update in flight at the kill may have landed, never one older than acknowledged.
            EXPECT_GE(found->v, ver.v) << raw;
        }
        // Whatever else is there (writes in flight at the kill) is one whole version.
        for (const RecordHeader& h : db->records->iter_live()) {
            auto got = lookup_by_rid(*db, h.rid).value();
            ASSERT_TRUE(got) << h.rid.raw();
            EXPECT_TRUE(parse_body(got->body)) << h.rid.raw();
        }
        for (const U128& id : acked.episodes)
            EXPECT_TRUE(db->episodes->read_query_index([&](const episode::EpisodeIndex& i) { return i.contains(id); }))
                << id.low;
        db.close();
    }
}

}  // namespace
}  // namespace orvanel::engine
