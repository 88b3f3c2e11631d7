// A write stopped by a crash between its record and its endpoint-log entries: a child process
// opens a small graph (nodes "a", "b", "c" and an edge a -> b), runs one write through an id
// that names several node records, and dies in that write as the write-ahead log is about to
// take its record (the record lost) or to sync it (the record landed, no reply sent). The
// reopened database, rebuilt from the records, walks every acknowledged edge where it lay, the
// write's records as the running server placed them when they landed, and names every id alike.
// When the reopen cannot rewrite the log without the lost write's entries, it fails naming the
// log rather than serve with a pin whose record id a later write takes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/log.h"
#include "engine/file/ops/record_ops.h"
#include "engine/file/ops/transactions.h"
#include "engine/file/ops/write_steps.h"
#include "engine/file/upkeep/log_bounds.h"
#include "fixture.h"
#include "support/scoped_fault.h"

namespace orvanel::engine {
namespace {

using namespace orvanel::engine::testing;

constexpr int kDied = 42;

struct Graph {
    Rid a, b, c, edge;
    Rid b2, edge2;  // the rows' own writes before the one in flight, when they have them
    Rid late;       // a row's write after the reopen, when it has one
};

Rid create_node(Database& db, const std::string& uuid) {
    auto rid = create_record_with_properties(db, node_input(uuid, "c"));
    EXPECT_TRUE(rid) << rid.error().display();
    return rid ? *rid : Rid();
}

Rid create_edge(Database& db, const std::string& from, const std::string& to) {
    auto rid = create_record(db, header_of(RecordKind::Edge), bytes_of(edge_json(from, to, "T")));
    EXPECT_TRUE(rid) << rid.error().display();
    return rid ? *rid : Rid();
}

// a -> b, then a second node claiming "b" and an edge a -> b pinned at it: the graph the rows
// that damage the endpoint log start from.
Graph pinned_graph(Database& db) {
    Graph g;
    g.a = create_node(db, "a");
    g.b = create_node(db, "b");
    g.edge = create_edge(db, "a", "b");
    g.b2 = create_node(db, "b");
    g.edge2 = create_edge(db, "a", "b");  // pinned at b2
    return g;
}

// The live records of `kind` that `g` does not know, in id order: what the write in flight left.
std::vector<Rid> new_records(const Database& db, RecordKind kind, const Graph& g) {
    std::vector<Rid> out;
    for (const RecordHeader& h : db.records->iter_live()) {
        if (h.kind != kind) continue;
        if (h.rid == g.a || h.rid == g.b || h.rid == g.c || h.rid == g.edge || h.rid == g.b2 || h.rid == g.edge2 ||
            h.rid == g.late)
            continue;
        out.push_back(h.rid);
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct Row {
    std::string name;
    // Acknowledged writes after the fixture.
    std::function<void(Database&, Graph&)> before = [](Database&, Graph&) {};
    // The write in flight.
    std::function<void(Database&, const Graph&)> write;
    // What the reopened database must show; `landed` tells whether the write's records did.
    std::function<void(const Database&, const Graph&, bool landed)> check;
    // Armed at the first open after the kill. When the write's record was lost, the entries
    // written for it are stale and that open must rewrite the log before it serves: while the
    // fault stands, the open fails and names the log.
    std::optional<fs::Fault> reopen_fault = std::nullopt;
    // Acknowledged writes on the reopened database, then another unclean stop before `check`.
    std::function<void(Database&, Graph&)> after = nullptr;
};

template <class T>
Status status_of(const Result<T>& r) {
    if (!r) return fail(r.error());
    return {};
}

std::vector<uint64_t> at(std::initializer_list<Rid> rids) {
    std::vector<uint64_t> out;
    for (Rid r : rids) out.push_back(r.raw());
    std::sort(out.begin(), out.end());
    return out;
}

// Where the fixture's edge and the id "b" must be: a -> b, whatever came after.
void fixture_kept(const Database& db, const Graph& g, Rid b_names) {
    EXPECT_EQ(out_neighbours(db, g.a, {"T"}), g.edge2 == Rid() ? at({g.b}) : at({g.b, g.b2}));
    EXPECT_EQ(resolved(db, "b"), b_names.raw());
}

// A node created with "b": when it landed, "b" names it.
void new_holder_named(const Database& db, const Graph& g, bool landed) {
    const auto added = new_records(db, RecordKind::Node, g);
    ASSERT_EQ(added.size(), landed ? 1u : 0u);
    fixture_kept(db, g, landed ? added[0] : g.b);
}

std::vector<Row> rows() {
    return {
        {.name = "second node with the id",
         .write = [](Database& db, const Graph&) { create_node(db, "b"); },
         .check = new_holder_named},
        {.name = "update of the holder",
         .write = [](Database& db, const Graph& g) { ASSERT_TRUE(update_record(db, g.b, bytes_of("new body"))); },
         .check =
             [](const Database& db, const Graph& g, bool landed) {
                 EXPECT_EQ(lookup_by_rid(db, g.b).value()->properties.empty(), landed);
                 fixture_kept(db, g, g.b);
             }},
        {.name = "delete then new holder",
         .before = [](Database& db, Graph& g) { ASSERT_TRUE(delete_record(db, g.b)); },
         .write = [](Database& db, const Graph&) { create_node(db, "b"); },
         .check = new_holder_named},
        {.name = "bulk create",
         .before = [](Database& db, Graph& g) { g.b2 = create_node(db, "b"); },
         .write =
             [](Database& db, const Graph&) {
                 std::vector<RecordInput> in(
                     2, RecordInput{header_of(RecordKind::Edge), bytes_of(edge_json("a", "b", "T"))});
                 in[1].body = bytes_of(edge_json("c", "b", "T"));
                 ASSERT_TRUE(bulk_insert(db, std::move(in)));
             },
         .check =
             [](const Database& db, const Graph& g, bool landed) {
                 ASSERT_EQ(new_records(db, RecordKind::Edge, g).size(), landed ? 2u : 0u);
                 EXPECT_EQ(out_neighbours(db, g.a, {"T"}), landed ? at({g.b, g.b2}) : at({g.b}));
                 EXPECT_EQ(out_neighbours(db, g.c, {"T"}), landed ? at({g.b2}) : at({}));
                 EXPECT_EQ(resolved(db, "b"), g.b2.raw());
             }},
        {.name = "commit of a transaction",
         .write =
             [](Database& db, const Graph&) {
                 ASSERT_TRUE(begin_transaction(db));
                 create_node(db, "b");
                 create_edge(db, "c", "b");
                 ASSERT_TRUE(commit_transaction(db));
             },
         .check =
             [](const Database& db, const Graph& g, bool landed) {
                 const auto added = new_records(db, RecordKind::Node, g);
                 ASSERT_EQ(added.size(), landed ? 1u : 0u);
                 fixture_kept(db, g, landed ? added[0] : g.b);
                 EXPECT_EQ(out_neighbours(db, g.c, {"T"}), landed ? at({added[0]}) : at({}));
             }},
        {.name = "edge through a claimed id",
         .before = [](Database& db, Graph& g) { g.b2 = create_node(db, "b"); },
         .write = [](Database& db, const Graph&) { create_edge(db, "c", "b"); },
         .check =
             [](const Database& db, const Graph& g, bool landed) {
                 ASSERT_EQ(new_records(db, RecordKind::Edge, g).size(), landed ? 1u : 0u);
                 EXPECT_EQ(out_neighbours(db, g.a, {"T"}), at({g.b}));
                 EXPECT_EQ(out_neighbours(db, g.c, {"T"}), landed ? at({g.b2}) : at({}));
                 EXPECT_EQ(resolved(db, "b"), g.b2.raw());
             }},
        {.name = "update of a pinned edge",
         .before =
             [](Database& db, Graph& g) {
                 g.b2 = create_node(db, "b");
                 g.edge2 = create_edge(db, "a", "b");
             },
         .write = [](Database& db,
                     const Graph& g) { ASSERT_TRUE(update_record(db, g.edge2, bytes_of(edge_json("a", "c", "T")))); },
         .check =
             [](const Database& db, const Graph& g, bool landed) {
                 EXPECT_EQ(out_neighbours(db, g.a, {"T"}), landed ? at({g.b, g.c}) : at({g.b, g.b2}));
                 EXPECT_EQ(resolved(db, "b"), g.b2.raw());
             }},
        // The lost edge's record id goes to the next record, here an edge with the same valid_at
        // placed by its body: the pin written for the lost one must not place it.
        {.name = "edge through a claimed id, the open's rewrite failing",
         .before = [](Database& db, Graph& g) { g.b2 = create_node(db, "b"); },
         .write = [](Database& db, const Graph&) { create_edge(db, "c", "b"); },
         .check =
             [](const Database& db, const Graph& g, bool landed) {
                 EXPECT_EQ(out_neighbours(db, g.a, {"T"}), at({g.b, g.c}));
                 EXPECT_EQ(out_neighbours(db, g.c, {"T"}), landed ? at({g.b2}) : at({}));
                 EXPECT_EQ(resolved(db, "b"), g.b2.raw());
             },
         .reopen_fault =
             fs::Fault{.op = fs::Op::Write, .path_contains = "edge_endpoints.log.tmp", .error = ENOSPC, .times = -1},
         .after = [](Database& db, Graph& g) { g.late = create_edge(db, "a", "c"); }},
    };
}

// The child dies on the first call of `op` on a write-ahead log file.
[[noreturn]] void run_and_die(const fs::Path& dir, const Row& row, const Graph& g, fs::Op op) {
    log::install(std::make_shared<log::JsonLineSink>(stderr), log::Filter::at(log::Level::Error));
    env::MapEnvironment env;
    auto db = open_db(dir, env);
    if (!db) ::_exit(2);
    fs::faults::add({.op = op, .path_contains = ".wal", .error = 0, .hold = [] { ::_exit(kDied); }});
    row.write(**db, g);
    ::_exit(3);  // the write never reached its log
}

TEST(EndpointsKill, AWriteStoppedBetweenItsRecordAndItsEndpointsLeavesEveryEdgeWhereItWasWalked) {
    for (const Row& row : rows()) {
        for (const auto& [op, landed] : {std::pair{fs::Op::Write, false}, std::pair{fs::Op::Sync, true}}) {
            SCOPED_TRACE(row.name + (landed ? ", record landed" : ", record lost"));
            orvanel::testing::TempDir dir;
            env::MapEnvironment env;
            Graph g;
            {
                auto db = open_db_ok(dir.path(), env);
                ASSERT_TRUE(db);
                g.a = create_node(*db, "a");
                g.b = create_node(*db, "b");
                g.c = create_node(*db, "c");
                g.edge = create_edge(*db, "a", "b");
                row.before(*db, g);
                ASSERT_FALSE(::testing::Test::HasFailure());
            }
            const pid_t pid = ::fork();
            if (pid == 0) run_and_die(dir.path(), row, g, op);
            int status = 0;
            ::waitpid(pid, &status, 0);
            ASSERT_TRUE(WIFEXITED(status));
            ASSERT_EQ(WEXITSTATUS(status), kDied);
            std::shared_ptr<Database> db;
            if (row.reopen_fault) {
                orvanel::testing::ScopedFault fault({*row.reopen_fault});
                auto first = open_db(dir.path(), env);
                if (!landed) {
                    EXPECT_FALSE(first.has_value()) << "served with stale entries in the endpoint log";
                    if (!first) {
                        const std::string log_path = (dir.path() / kDb / "indexes" / "edge_endpoints.log").string();
                        EXPECT_NE(first.error().display().find(log_path), std::string::npos) << first.error().display();
                    }
                }
                if (first) db = *first;
            }
            if (!db) db = open_db_ok(dir.path(), env);
            ASSERT_TRUE(db);
            if (row.after) {
                row.after(*db, g);
                db.reset();  // as a kill leaves it
                db = open_db_ok(dir.path(), env);
                ASSERT_TRUE(db);
            }
            row.check(*db, g, landed);
        }
    }
}

// A full disk under the endpoint log: every call that needs an entry there fails with the
// append's error and leaves nothing behind; once there is room again the same calls succeed,
// and what they wrote stays where it was walked through an unclean stop.
TEST(EndpointsFull, ACallWhoseEntriesCannotBeWrittenFailsWholeAndTheNextOneWrites) {
    orvanel::testing::TempDir dir;
    env::MapEnvironment env;
    auto db = open_db_ok(dir.path(), env);
    ASSERT_TRUE(db);
    Graph g;
    g.a = create_node(*db, "a");
    g.b = create_node(*db, "b");
    g.c = create_node(*db, "c");
    g.edge = create_edge(*db, "a", "b");
    g.b2 = create_node(*db, "b");
    g.edge2 = create_edge(*db, "a", "b");  // pinned at b2
    const std::vector<std::pair<std::string, std::function<Status()>>> calls{
        {"an edge through a claimed id",
         [&] {
             return status_of(create_record(*db, header_of(RecordKind::Edge), bytes_of(edge_json("c", "b", "T"))));
         }},
        {"a second node with an id",
         [&] { return status_of(create_record_with_properties(*db, node_input("c", "x"))); }},
        {"an update of a pinned edge", [&] { return update_record(*db, g.edge2, bytes_of(edge_json("c", "b", "T"))); }},
        {"a delete of an id's holder", [&] { return delete_record(*db, g.b2); }},
        {"a bulk create",
         [&] {
             return status_of(
                 bulk_insert(*db, {RecordInput{header_of(RecordKind::Edge), bytes_of(edge_json("c", "b", "T"))}}));
         }},
    };
    const auto picture_now = [&] {
        return std::tuple{count_of(*db, RecordKind::Node), count_of(*db, RecordKind::Edge),
                          out_neighbours(*db, g.a, {"T"}), out_neighbours(*db, g.c, {"T"}), resolved(*db, "c")};
    };
    const auto before = picture_now();
    {
        orvanel::testing::ScopedFault full(
            {{.op = fs::Op::Write, .path_contains = "edge_endpoints", .error = ENOSPC, .times = -1}});
        for (const auto& [name, call] : calls) {
            const Status done = call();
            ASSERT_FALSE(done) << name;
            EXPECT_EQ(done.error().kind(), EngineError::Kind::DiskFull) << name << ": " << done.error().display();
            EXPECT_EQ(picture_now(), before) << name;
        }
    }
    for (const auto& [name, call] : calls) EXPECT_TRUE(call()) << name;
    const auto after = picture_now();
    EXPECT_NE(after, before);
    db.reset();  // as a kill leaves it
    db = open_db_ok(dir.path(), env);
    ASSERT_TRUE(db);
    EXPECT_EQ(picture_now(), after);
}

// An endpoint log that cannot be opened or read: the database does not open, and the error names
// the file (a database running without it would acknowledge writes whose entries never reached
// disk). Once the cause is gone the database opens with every edge where it was walked.
TEST(EndpointsUnopened, TheDatabaseRefusesToOpenNamingTheFile) {
    orvanel::testing::TempDir dir;
    env::MapEnvironment env;
    const fs::Path path = dir.path() / kDb / "indexes" / "edge_endpoints.log";
    const fs::Path aside = dir.path() / "edge_endpoints.log.aside";
    Graph g;
    {
        auto db = open_db_ok(dir.path(), env);
        ASSERT_TRUE(db);
        g = pinned_graph(*db);
    }  // as a kill leaves it: the next open places the edges from the records and the log
    struct Case {
        std::string name;
        std::function<void()> cause, mend;
        std::optional<fs::Fault> fault;
    };
    const auto move = [](const fs::Path& from, const fs::Path& to) { std::filesystem::rename(from, to); };
    const std::vector<Case> cases{
        {"a folder in its place",
         [&] {
             move(path, aside);
             std::filesystem::create_directory(path);
         },
         [&] {
             std::filesystem::remove(path);
             move(aside, path);
         },
         std::nullopt},
        {"no permission", [] {}, [] {},
         fs::Fault{.op = fs::Op::Open, .path_contains = "edge_endpoints", .error = EACCES}},
        {"an I/O error on open", [] {}, [] {},
         fs::Fault{.op = fs::Op::Open, .path_contains = "edge_endpoints", .error = EIO}},
        {"an I/O error on read", [] {}, [] {},
         fs::Fault{.op = fs::Op::Read, .path_contains = "edge_endpoints", .error = EIO}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.cause();
        {
            orvanel::testing::ScopedFault fault;
            if (c.fault) fault.add(*c.fault);
            const auto refused = open_db(dir.path(), env);
            ASSERT_FALSE(refused.has_value());
            EXPECT_NE(refused.error().display().find(path.string()), std::string::npos) << refused.error().display();
        }
        c.mend();
        auto db = open_db_ok(dir.path(), env);
        ASSERT_TRUE(db);
        EXPECT_EQ(out_neighbours(*db, g.a, {"T"}), at({g.b, g.b2}));
        EXPECT_EQ(resolved(*db, "b"), g.b2.raw());
    }
}

// Entries that only cost room (the pin of a deleted edge) are rewritten away at the open too, but
// no later write can take what they name: a rewrite that fails then leaves the log as it is and
// the database serves, with every edge where it was walked.
TEST(EndpointsStale, EntriesThatOnlyCostRoomDoNotStopTheOpenWhenTheRewriteFails) {
    orvanel::testing::TempDir dir;
    env::MapEnvironment env;
    const fs::Path path = dir.path() / kDb / "indexes" / "edge_endpoints.log";
    Graph g;
    {
        auto db = open_db_ok(dir.path(), env);
        ASSERT_TRUE(db);
        g = pinned_graph(*db);
        ASSERT_TRUE(delete_record(*db, g.edge2));
    }  // as a kill leaves it
    const uint64_t size = std::filesystem::file_size(path);
    {
        orvanel::testing::ScopedFault full(
            {{.op = fs::Op::Write, .path_contains = "edge_endpoints.log.tmp", .error = ENOSPC, .times = -1}});
        auto db = open_db_ok(dir.path(), env);
        ASSERT_TRUE(db);
        EXPECT_EQ(out_neighbours(*db, g.a, {"T"}), at({g.b}));
    }
    EXPECT_EQ(std::filesystem::file_size(path), size) << "the failed rewrite left the log as it was";
    auto db = open_db_ok(dir.path(), env);
    ASSERT_TRUE(db);
    EXPECT_LT(std::filesystem::file_size(path), size) << "rewritten once it could be";
    EXPECT_EQ(out_neighbours(*db, g.a, {"T"}), at({g.b}));
}

// Create-and-delete cycles through a contested id, with nothing live changing: the log is
// rewritten as it grows past its bound, and what it keeps still places every edge after an
// unclean stop.
TEST(EndpointsBound, ChurnKeepsTheLogWithinItsBound) {
    orvanel::testing::TempDir dir;
    env::MapEnvironment env;
    const fs::Path path = dir.path() / kDb / "indexes" / "edge_endpoints.log";
    auto db = open_db_ok(dir.path(), env);
    ASSERT_TRUE(db);
    const Rid y = create_node(*db, "y");
    create_node(*db, "x");
    const Rid x = create_node(*db, "x");
    const Rid kept = create_edge(*db, "y", "x");  // pinned at the second "x"
    uint64_t appended = 0, largest = 0;
    for (int i = 0; i < 1200 && !::testing::Test::HasFailure(); ++i) {
        const uint64_t size = std::filesystem::file_size(path);
        const Rid node = create_node(*db, "x");
        const Rid edge = create_edge(*db, "y", "x");
        ASSERT_TRUE(delete_record(*db, edge));
        ASSERT_TRUE(delete_record(*db, node));
        const uint64_t now = std::filesystem::file_size(path);
        appended += now > size ? now - size : now;
        largest = std::max(largest, now);
    }
    EXPECT_GT(appended, index::EndpointLog::kRewriteSlack);
    EXPECT_LE(largest, index::EndpointLog::kRewriteSlack + 1024);
    EXPECT_EQ(db->read_view->placement().node_ids().pinned_count(), 1u);
    db.reset();  // as a kill leaves it
    db = open_db_ok(dir.path(), env);
    ASSERT_TRUE(db);
    EXPECT_EQ(out_neighbours(*db, y, {"T"}), at({x}));
    EXPECT_EQ(db->read_view->placement().node_ids().pinned_count(), 1u);
    (void)kept;
}

// A rewrite forgets an id whose first and last nodes are gone only while no live node carries it:
// the claim is what keeps an edge placed at the gone first node there, rather than at a node
// that took the id in between, when the edges are rebuilt after a kill.
TEST(EndpointsBound, ARewriteKeepsTheClaimOfAnIdThatALiveNodeStillCarries) {
    orvanel::testing::TempDir dir;
    env::MapEnvironment env;
    auto db = open_db_ok(dir.path(), env);
    ASSERT_TRUE(db);
    const Rid y = create_node(*db, "y");
    const Rid first = create_node(*db, "x");
    create_edge(*db, "y", "x");  // at the first "x", unpinned
    ASSERT_TRUE(delete_record(*db, first));
    const Rid carrier = create_node(*db, "x");
    ASSERT_TRUE(delete_record(*db, create_node(*db, "x")));  // the id's last node, gone too
    keep_endpoint_log_bounded(*db, true);
    const auto walked = out_neighbours(*db, y, {"T"});
    EXPECT_EQ(walked, at({first}));
    db.reset();  // as a kill leaves it
    db = open_db_ok(dir.path(), env);
    ASSERT_TRUE(db);
    EXPECT_EQ(out_neighbours(*db, y, {"T"}), walked) << "walked to the carrier " << carrier.raw();
}

// An id whose only node is deleted and that no live node carries is forgotten by a rewrite of the
// log. It still names its node while the server runs and after a graceful stop: an edge written
// through it lies there. From the first start after an unclean stop that followed the rewrite it
// names none: an edge written through it then waits, and is walked to the next nodes given its
// ids. Either way, what the running server answered for the edge it answers through every later
// stop, clean or not, and when new nodes take its ids.
TEST(EndpointsRestart, AnEdgeThroughAForgottenIdKeepsWhatTheRunningServerGaveItThroughEveryStop) {
    struct Stop {
        std::string name;
        bool clean;
    };
    const std::vector<Stop> stops{{"kill", false}, {"graceful stop", true}};
    for (const bool forgotten_before_stop : {false, true}) {
        for (const Stop& first : stops) {
            for (const Stop& second : stops) {
                SCOPED_TRACE(std::string(forgotten_before_stop ? "forgotten before " : "forgotten after ") +
                             first.name + ", edge written, then " + second.name);
                orvanel::testing::TempDir dir;
                env::MapEnvironment env;
                const auto stop = [&](std::shared_ptr<Database>& db, bool clean) {
                    if (clean) {
                        ASSERT_TRUE(close_database(*db));
                    }
                    db.reset();
                    db = open_db_ok(dir.path(), env);
                    ASSERT_TRUE(db);
                };
                auto db = open_db_ok(dir.path(), env);
                ASSERT_TRUE(db);
                create_node(*db, "x");
                const Rid b = create_node(*db, "x");  // "x" names two nodes
                const Rid c = create_node(*db, "y");
                ASSERT_TRUE(delete_record(*db, c));  // "y" named c only
                // As a log past its bound, or a start that found stale entries in it.
                if (forgotten_before_stop) keep_endpoint_log_bounded(*db, true);
                ASSERT_NO_FATAL_FAILURE(stop(db, first.clean));
                if (!forgotten_before_stop) keep_endpoint_log_bounded(*db, true);
                create_edge(*db, "x", "y");
                const bool waits = forgotten_before_stop && !first.clean;
                EXPECT_EQ(resolved(*db, "y"), waits ? 0 : c.raw());
                EXPECT_EQ(out_neighbours(*db, b, {"T"}), waits ? at({}) : at({c}));
                ASSERT_NO_FATAL_FAILURE(stop(db, second.clean));
                EXPECT_EQ(out_neighbours(*db, b, {"T"}), waits ? at({}) : at({c}));
                const Rid d = create_node(*db, "x");
                const Rid f = create_node(*db, "y");
                const auto check = [&] {
                    EXPECT_EQ(out_neighbours(*db, b, {"T"}), waits ? at({}) : at({c}));
                    EXPECT_EQ(out_neighbours(*db, d, {"T"}), waits ? at({f}) : at({}));
                };
                check();
                ASSERT_NO_FATAL_FAILURE(stop(db, false));
                check();
            }
        }
    }
}

}  // namespace
}  // namespace orvanel::engine
