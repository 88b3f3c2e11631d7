// The values that engine operations yield (and the few item shapes they take beyond the
// request conversions' values in engine/queries.h): stored records, counts, walks, bulk
// outcomes, episodes and co-change context.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ann_hit.h"
#include "core/conflict_class.h"
#include "core/ids.h"
#include "core/properties.h"
#include "core/record.h"
#include "core/u128.h"
#include "engine/queries.h"

namespace orvanel::engine {

inline constexpr std::string_view kServerVersion = "0.1.0";

struct ServerInfo {
    std::string version;  // "0.1.0"
    std::string engine;   // "real" or "mock"
    uint64_t uptime_ms = 0;
    uint64_t reserved_count = 0;  // always 0
    friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};

// One stored record as the engine reads it back.
struct StoredRecord {
    RecordHeader header;
    Bytes body;                             // the client's body, without the property blob
    std::vector<TypedProperty> properties;  // stored order
    friend bool operator==(const StoredRecord&, const StoredRecord&) = default;
};

// A vector search's hit: the graph's own, named here for the interface's callers.
using ::orvanel::AnnHit;

// One record of a bulk insert.
struct RecordInput {
    RecordHeader header;
    Bytes body;
    friend bool operator==(const RecordInput&, const RecordInput&) = default;
};

// One item of a bulk vector-blob create.
struct VectorBlobInput {
    RecordHeader header;
    Bytes body;
    std::vector<float> vector;
    friend bool operator==(const VectorBlobInput&, const VectorBlobInput&) = default;
};

inline constexpr std::string_view kEmptyVectorText = "vector payload must be non-empty";

// "vector component <i> is not finite" for the first NaN or infinite component, else nothing.
// Such a vector scores NaN against every other, so no vector that is stored, attached or
// searched with may hold one.
std::optional<std::string> non_finite_component(std::span<const float> vector);

struct BulkCreateRefusal {
    uint64_t index = 0;  // 0-based position of the item in the input
    std::string message;
    friend bool operator==(const BulkCreateRefusal&, const BulkCreateRefusal&) = default;
};

// The outcome of a bulk vector-blob create: rids of the accepted items in input order, the
// refused items, and the time the whole operation took.
struct BulkCreateOutcome {
    std::vector<Rid> rids;
    std::vector<BulkCreateRefusal> failures;
    uint64_t elapsed_micros = 0;
    friend bool operator==(const BulkCreateOutcome&, const BulkCreateOutcome&) = default;
};

// One item of a bulk embedding attach.
struct EmbeddingInput {
    Rid target;
    std::vector<float> vector;
    friend bool operator==(const EmbeddingInput&, const EmbeddingInput&) = default;
};

struct AttachOutcome {
    std::vector<Rid> missing;  // targets that got no embedding
    uint64_t inserted = 0;
    friend bool operator==(const AttachOutcome&, const AttachOutcome&) = default;
};

// How a count was answered: from the count store or by a scan.
enum class CountSource : uint8_t { Counter = 1, Scan = 2 };

struct CountResult {
    uint64_t count = 0;
    uint64_t elapsed_micros = 0;
    CountSource source = CountSource::Counter;
    friend bool operator==(const CountResult&, const CountResult&) = default;
};

// One record the breadth-first walk reached.
struct WalkVisit {
    StoredRecord record;
    uint32_t depth = 0;           // hop count at which the walk first reached it
    std::optional<Rid> via_edge;  // none for the start record
    friend bool operator==(const WalkVisit&, const WalkVisit&) = default;
};

// The walk's own report, for an explanation.
struct WalkReport {
    uint32_t max_hops = 0;                      // as the walk used it (an engine that walks no edge says 0)
    Direction direction = Direction::Outgoing;  // as the caller gave it
    std::vector<std::string> edge_types;        // as the caller gave them
    uint64_t edges_scanned = 0;
    uint64_t scanned_total = 0;  // the engine's own count of what the whole walk examined
    uint64_t edges_out_of_time = 0;
    uint64_t elapsed_micros = 0;  // the walk alone, not the record reads
    friend bool operator==(const WalkReport&, const WalkReport&) = default;
};

struct WalkResult {
    std::vector<WalkVisit> visits;     // walk order
    std::optional<WalkReport> report;  // when an explanation was asked for
    friend bool operator==(const WalkResult&, const WalkResult&) = default;
};

// One version of a record on its timeline.
struct TimelineVersion {
    RecordHeader header;
    Bytes body;
    friend bool operator==(const TimelineVersion&, const TimelineVersion&) = default;
};

// One item of a time-tombstone batch.
struct TombstoneItem {
    Rid rid;
    int64_t invalid_at = 0;
    friend bool operator==(const TombstoneItem&, const TombstoneItem&) = default;
};

// ---- episodes and intents ----------------------------------------------------------------

// One page of QueryEpisodes: rows in id order and, when more match, the id of the last row.
struct EpisodePage {
    std::vector<EpisodeRow> rows;
    std::optional<U128> next_after;
    friend bool operator==(const EpisodePage&, const EpisodePage&) = default;
};

// One stretch of the episode list: the rows of the asked positions that pass the filter, and
// the list's length when they were read.
struct EpisodeListChunk {
    std::vector<EpisodeRow> rows;
    uint64_t list_length = 0;
    uint64_t end = 0;  // the position after the last one read
    friend bool operator==(const EpisodeListChunk&, const EpisodeListChunk&) = default;
};

// What publish_intent answers.
struct IntentOutcome {
    uint64_t intent_id = 0;
    ConflictClass conflict_class = ConflictClass::None;
    friend bool operator==(const IntentOutcome&, const IntentOutcome&) = default;
};

// What record_episode answers.
struct RecordEpisodeOutcome {
    uint64_t subject_count = 0;  // number of subject record ids of the request
    U128 id;                     // low half the intent id, high half the payload's length in bytes
    uint32_t sequence = 0;       // the journal's frame number for the episode
    ConflictClass conflict_class = ConflictClass::None;
    friend bool operator==(const RecordEpisodeOutcome&, const RecordEpisodeOutcome&) = default;
};

// One episode of a chain walk, as the journal holds it.
struct ChainEpisode {
    U128 id;
    U128 parent;  // 0 for a root
    uint8_t intent = 0;
    ConflictClass conflict_class = ConflictClass::None;
    std::string actor;
    std::vector<Rid> subject_rids;
    std::vector<Rid> propagation_rids;
    int64_t valid_from = 0;       // the record header's valid_at
    uint64_t record_trailer = 0;  // the record's last 64-bit value
    friend bool operator==(const ChainEpisode&, const ChainEpisode&) = default;
};

// One co-change partner of a node.
struct CoChangeEntry {
    Rid partner;
    uint64_t count = 0;
    int64_t last_micros = 0;  // the roll-up's newest event id of the node when it kept no time
    float score = 0.0f;       // the count as a float
    friend bool operator==(const CoChangeEntry&, const CoChangeEntry&) = default;
};

struct CoChangeContext {
    std::vector<CoChangeEntry> partners;  // in the roll-up's order
    uint64_t recent_event_count = 0;      // events the roll-up holds for the node (0 to 32)
    friend bool operator==(const CoChangeContext&, const CoChangeContext&) = default;
};

struct CoChangeQuery {
    Rid rid;
    uint32_t top_n = 0;
    int64_t since_micros = INT64_MIN;  // the smallest value: no lower bound
    std::optional<int64_t> until_micros;
    float min_score = 0.0f;
    friend bool operator==(const CoChangeQuery&, const CoChangeQuery&) = default;
};

}  // namespace orvanel::engine
