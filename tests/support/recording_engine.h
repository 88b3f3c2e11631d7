// A fake Engine for handler tests: every operation records its arguments and answers what the
// test set. Nothing is stored, so a test states each answer it depends on and reads back
// exactly which operations ran, in which order, with which arguments.
//
//   RecordingEngine engine;
//   engine.ops.truncate_kind.answer = 3;                                // every call answers 3
//   engine.ops.delete_record.answer = fail(EngineError::record_not_found(Rid{7}));
//   engine.ops.lookup_by_rid.respond = [](const Rid& rid) { ... };      // answer by argument
//   ... drive the handler ...
//   engine.operations()                      // {"truncate_kind"}: names in call order
//   engine.ops.truncate_kind.calls()         // {std::tuple{RecordKind::Edge}}
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/engine.h"

namespace orvanel::testing {

// The names of the operations called, in call order, across all operations of one engine.
class CallLog {
public:
    // Copies the name into a string of its own under the lock, so calls from several threads
    // append one at a time. The order is that in which they get this lock.
    void add(std::string_view name) {
        std::lock_guard lock(mutex_);
        names_.emplace_back(name);
    }
    // Returns a copy taken under the lock; a reference would let the caller read the vector while
    // another thread appends to it.
    std::vector<std::string> names() const {
        std::lock_guard lock(mutex_);
        return names_;
    }

private:
    // Mutable, because the const reader names() has to lock it too.
    mutable std::mutex mutex_;
    std::vector<std::string> names_;
};

// One operation: its recorded calls and its answer. Args are the stored (owning) types.
template <typename T, typename... Args>
class RecordedOp {
public:
    // Keeps a view of the name and a reference to the log, copying neither, so both must outlive
    // this object. In Ops the names are string literals and the log is a member of the same
    // struct.
    RecordedOp(std::string_view name, CallLog& log) : name_(name), log_(log) {}

    // What a call answers when `respond` is not set; success with a value-initialised T at first.
    Result<T> answer{};
    // When set, answers each call from its arguments instead of `answer`.
    std::function<Result<T>(const Args&...)> respond;

    // Records the call first and answers second, so a call that is answered with an error is
    // recorded as well. `answer` and `respond` are read without a lock: set them before another
    // thread can call the operation.
    Result<T> operator()(const Args&... args) {
        {
            // The lock covers only the append. It is released before `respond` runs, so a
            // `respond` that asks for calls() or call_count() of its own operation does not
            // deadlock on this non-recursive mutex.
            std::lock_guard lock(mutex_);
            // The parameters are const references, so this stores copies and leaves the originals
            // intact for `respond` below.
            calls_.emplace_back(args...);
        }
        // The shared log has its own lock, taken after this operation's lock is released. Another
        // thread can therefore briefly see a call in calls() whose name is not yet in the log.
        log_.add(name_);
        // An empty std::function tests false, which selects `answer`. That is copied out, not
        // moved, so the second and third call get the same value as the first.
        return respond ? respond(args...) : answer;
    }

    // A snapshot of the argument tuples, oldest first. Calls made later do not appear in it, so
    // ask again after driving more code.
    std::vector<std::tuple<Args...>> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Counts under the lock without copying the recorded arguments, which is cheaper than
    // calls().size() when they hold large vectors.
    size_t call_count() const {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }

private:
    std::string_view name_;
    CallLog& log_;
    mutable std::mutex mutex_;
    std::vector<std::tuple<Args...>> calls_;
};

// Each override hands its arguments to the member of `ops` with the same name and returns what
// that answers. For example create_database("a") stores the tuple {"a"} in ops.create_database,
// adds "create_database" to the shared log, and returns the answer set there. To add an operation,
// add both an Op with its owning argument types and an override that calls it.
class RecordingEngine final : public engine::Engine {
public:
    // A struct of its own, because a class cannot have a data member and a method with the same
    // name: ops.ping is the recorder, ping() the override.
    struct Ops {
        // Must stay the first member: members are constructed in declaration order and destroyed
        // in reverse, so the log exists for as long as the operations that refer to it.
        CallLog log;
        template <typename T, typename... Args>
        using Op = RecordedOp<T, Args...>;

        // With no argument types each call is stored as an empty tuple, so only the number of
        // calls carries information.
        Op<void> ping{"ping", log};
        Op<engine::ServerInfo> get_server_info{"get_server_info", log};
        Op<std::vector<std::string>> list_databases{"list_databases", log};
        // The override receives a string_view, but the record holds a std::string, since it is
        // read after the caller's buffer may be gone.
        Op<void, std::string> create_database{"create_database", log};
        Op<void, std::string> drop_database{"drop_database", log};

        Op<Rid, RecordHeader, Bytes> create_record{"create_record", log};
        Op<Rid, engine::CreateRecordInput> create_record_with_properties{"create_record_with_properties", log};
        // Until the test sets an answer this is a success holding an empty optional, so a lookup
        // finds nothing and yet is not an error.
        Op<std::optional<engine::StoredRecord>, Rid> lookup_by_rid{"lookup_by_rid", log};
        Op<void, Rid, Bytes> update_record{"update_record", log};
        Op<void, Rid> delete_record{"delete_record", log};
        // A fixed answer does not follow the input: with three records the initial answer is still
        // an empty vector. Use `respond` when the result has to match the number of records.
        Op<std::vector<Rid>, std::vector<engine::RecordInput>> bulk_insert{"bulk_insert", log};

        Op<uint64_t> begin_transaction{"begin_transaction", log};
        Op<void> commit_transaction{"commit_transaction", log};
        Op<void> rollback_transaction{"rollback_transaction", log};

        // The tuple follows the parameter order of the override: std::get<0> is the start, 1 the
        // edge types, 2 as_of and 3 the limit.
        Op<std::vector<engine::StoredRecord>, Rid, std::vector<std::string>, int64_t, uint32_t> traverse{"traverse",
                                                                                                         log};
        Op<std::vector<engine::AnnHit>, std::vector<float>, uint32_t, int64_t> ann_search{"ann_search", log};
        Op<engine::BulkCreateOutcome, std::vector<engine::VectorBlobInput>> bulk_create_vector_blobs{
            "bulk_create_vector_blobs", log};
        Op<void, Rid> tombstone_vector_blob{"tombstone_vector_blob", log};

        Op<engine::EpisodeListChunk, episode::EpisodeStreamFilter, engine::EpisodeListRange> stream_episodes{
            "stream_episodes", log};
        Op<engine::IntentOutcome, engine::IntentInput> publish_intent{"publish_intent", log};
        Op<engine::WalkResult, engine::TraversalQuery> traverse_walk{"traverse_walk", log};
        Op<engine::RecordEpisodeOutcome, engine::EpisodeInput> record_episode{"record_episode", log};
        Op<engine::EpisodePage, episode::EpisodeQuery> query_episodes{"query_episodes", log};
        Op<std::optional<coord::NodeStateSnapshot>, Rid> get_node_state{"get_node_state", log};
        Op<engine::CoChangeContext, engine::CoChangeQuery> get_co_change_context{"get_co_change_context", log};

        Op<engine::CountResult, engine::CountQuery> count_records{"count_records", log};
        Op<std::vector<engine::ChainEpisode>, engine::EpisodeChainQuery> get_episode_chain{"get_episode_chain", log};
        Op<std::vector<engine::StoredRecord>, engine::FindByPropertyQuery> find_by_property{"find_by_property", log};
        Op<std::vector<engine::TimelineVersion>, Rid, int64_t, int64_t> get_timeline{"get_timeline", log};

        Op<engine::AttachOutcome, std::vector<engine::EmbeddingInput>> bulk_attach_embeddings{"bulk_attach_embeddings",
                                                                                              log};
        Op<uint64_t, engine::DeleteByPropertyQuery> delete_by_property{"delete_by_property", log};
        Op<uint64_t, RecordKind> truncate_kind{"truncate_kind", log};
        // Starts by answering false, the value-initialised bool; a test that needs true must set
        // it.
        Op<bool, Rid, int64_t> tombstone_at{"tombstone_at", log};
        Op<std::vector<Rid>, std::vector<engine::TombstoneItem>> tombstone_at_batch{"tombstone_at_batch", log};
    };
    // Public, so that a test sets answers and reads calls directly on the operations.
    Ops ops;

    // Names of the operations called so far, in call order; empty: the engine was not touched.
    std::vector<std::string> operations() const { return ops.log.names(); }

    Status ping() override { return ops.ping(); }
    Result<engine::ServerInfo> get_server_info() override { return ops.get_server_info(); }
    Result<std::vector<std::string>> list_databases() override { return ops.list_databases(); }
    // The conversion is spelled out because a string_view does not turn into a std::string
    // implicitly.
    Status create_database(std::string_view name) override { return ops.create_database(std::string(name)); }
    Status drop_database(std::string_view name) override { return ops.drop_database(std::string(name)); }

    // The op takes const references, so std::move here, as in the overrides below, transfers
    // nothing by itself; the op copies the body into its record.
    Result<Rid> create_record(RecordHeader header, Bytes body) override {
        return ops.create_record(header, std::move(body));
    }
    Result<Rid> create_record_with_properties(engine::CreateRecordInput input) override {
        return ops.create_record_with_properties(std::move(input));
    }
    Result<std::optional<engine::StoredRecord>> lookup_by_rid(Rid rid) override { return ops.lookup_by_rid(rid); }
    Status update_record(Rid rid, Bytes body) override { return ops.update_record(rid, std::move(body)); }
    Status delete_record(Rid rid) override { return ops.delete_record(rid); }
    Result<std::vector<Rid>> bulk_insert(std::vector<engine::RecordInput> records) override {
        return ops.bulk_insert(std::move(records));
    }

    Result<uint64_t> begin_transaction() override { return ops.begin_transaction(); }
    Status commit_transaction() override { return ops.commit_transaction(); }
    Status rollback_transaction() override { return ops.rollback_transaction(); }

    Result<std::vector<engine::StoredRecord>> traverse(Rid start, std::vector<std::string> edge_types, int64_t as_of,
                                                       uint32_t limit) override {
        return ops.traverse(start, std::move(edge_types), as_of, limit);
    }
    Result<std::vector<engine::AnnHit>> ann_search(std::vector<float> query, uint32_t k, int64_t as_of) override {
        return ops.ann_search(std::move(query), k, as_of);
    }
    Result<engine::BulkCreateOutcome> bulk_create_vector_blobs(std::vector<engine::VectorBlobInput> items) override {
        return ops.bulk_create_vector_blobs(std::move(items));
    }
    Status tombstone_vector_blob(Rid rid) override { return ops.tombstone_vector_blob(rid); }

    using engine::Engine::stream_episodes;
    // Only this two-argument form is recorded. An override hides base overloads of the same name,
    // and the using-declaration above brings them back into view.
    Result<engine::EpisodeListChunk> stream_episodes(episode::EpisodeStreamFilter filter,
                                                     engine::EpisodeListRange range) override {
        return ops.stream_episodes(std::move(filter), range);
    }
    Result<engine::IntentOutcome> publish_intent(engine::IntentInput intent) override {
        return ops.publish_intent(std::move(intent));
    }
    Result<engine::WalkResult> traverse_walk(engine::TraversalQuery query) override {
        return ops.traverse_walk(std::move(query));
    }
    // The episode arrives by reference, and the op's record holds a copy, so a test can inspect it
    // after the caller's object is gone.
    Result<engine::RecordEpisodeOutcome> record_episode(const engine::EpisodeInput& episode) override {
        return ops.record_episode(episode);
    }
    Result<engine::EpisodePage> query_episodes(episode::EpisodeQuery query) override {
        return ops.query_episodes(std::move(query));
    }
    Result<std::optional<coord::NodeStateSnapshot>> get_node_state(Rid rid) override { return ops.get_node_state(rid); }
    Result<engine::CoChangeContext> get_co_change_context(engine::CoChangeQuery query) override {
        return ops.get_co_change_context(std::move(query));
    }

    Result<engine::CountResult> count_records(engine::CountQuery query) override {
        return ops.count_records(std::move(query));
    }
    Result<std::vector<engine::ChainEpisode>> get_episode_chain(engine::EpisodeChainQuery query) override {
        return ops.get_episode_chain(std::move(query));
    }
    Result<std::vector<engine::StoredRecord>> find_by_property(engine::FindByPropertyQuery query) override {
        return ops.find_by_property(std::move(query));
    }
    // Both bounds have the same type, so the compiler would not notice a swap. They are recorded
    // as passed: std::get<1> is from_micros and std::get<2> is to_micros.
    Result<std::vector<engine::TimelineVersion>> get_timeline(Rid rid, int64_t from_micros,
                                                              int64_t to_micros) override {
        return ops.get_timeline(rid, from_micros, to_micros);
    }

    Result<engine::AttachOutcome> bulk_attach_embeddings(std::vector<engine::EmbeddingInput> items) override {
        return ops.bulk_attach_embeddings(std::move(items));
    }
    Result<uint64_t> delete_by_property(engine::DeleteByPropertyQuery query) override {
        return ops.delete_by_property(std::move(query));
    }
    Result<uint64_t> truncate_kind(RecordKind kind) override { return ops.truncate_kind(kind); }
    Result<bool> tombstone_at(Rid rid, int64_t invalid_at) override { return ops.tombstone_at(rid, invalid_at); }
    Result<std::vector<Rid>> tombstone_at_batch(std::vector<engine::TombstoneItem> items) override {
        return ops.tombstone_at_batch(std::move(items));
    }
};

}  // namespace orvanel::testing
