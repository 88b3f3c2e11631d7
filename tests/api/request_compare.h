// Field-by-field comparison of our decoded request messages with libprotobuf's generated
// messages parsed from the same bytes: Cmp<Ours, Ref>::run reports every differing field by
// its path. RefOf<Ours>::type is the generated message of the same name.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "api/messages.h"
#include "orvanel/v1/orvanel.pb.h"

namespace orvanel::api::testing {

namespace v1 = ::orvanel::v1;

// Checks that two decoders agree on a message: same() picks a Cmp by the two value types, and the
// Cmp of a message calls same() again for its fields, so the walk descends through nested and
// repeated messages down to scalars. The path grows on the way, so a mismatch prints as the
// caller's root plus, say, ".items[1].rid". Each ORVANEL_MESSAGE block registers one pair in both
// Cmp and RefOf; RefOf has no general definition, so asking it for an unregistered type does not
// compile. A nested message must be registered above the messages that hold it, because a
// specialization has to be declared before its first use.
template <typename Ours>
struct RefOf;

// The general case covers leaf values only; vectors and messages reach their own specializations.
// The third parameter exists so that the vector specialization can switch itself off with
// enable_if.
template <typename A, typename B, typename = void>
struct Cmp {
    static void run(const A& a, const B& b, const std::string& path) {
        if constexpr (std::is_same_v<A, float> || std::is_same_v<A, double>) {
            // Floating-point values are compared by their bits: a NaN then equals the same NaN,
            // which == would deny, and 0.0 differs from -0.0, which == would accept. A decoder
            // that alters the sign or payload is caught.
            A bb = static_cast<A>(b);
            EXPECT_EQ(0, std::memcmp(&a, &bb, sizeof(A))) << path << ": " << a << " vs " << bb;
        } else if constexpr (std::is_arithmetic_v<A>) {
            // The cast gives both sides our type, so EXPECT_EQ does not mix signed and unsigned
            // operands.
            EXPECT_EQ(a, static_cast<A>(b)) << path;
        } else if constexpr (std::is_same_v<A, std::string>) {
            EXPECT_EQ(a, b) << path;
        } else if constexpr (std::is_same_v<A, Bytes>) {
            // The generated message holds bytes in a std::string, so ours is copied into one
            // first; embedded zero bytes count, because the length comes from the iterators.
            EXPECT_EQ(std::string(a.begin(), a.end()), b) << path;
        } else {
            // The condition depends on A, so it fires only when this branch is instantiated. A
            // field whose message type was not registered therefore stops the build instead of
            // going uncompared.
            static_assert(sizeof(A) == 0, "no comparison for this pair of types");
        }
    }
};

// Repeated fields: same length, then element by element.
template <typename T, typename B>
struct Cmp<std::vector<T>, B, std::enable_if_t<!std::is_same_v<T, uint8_t>>> {
    // Byte vectors are excluded above and go to the general case, which compares them as one value
    // rather than element by element.
    static void run(const std::vector<T>& a, const B& b, const std::string& path) {
        // ASSERT_EQ returns from this function only: the loop is skipped, so b.Get(i) cannot run
        // past a shorter list, while the caller goes on to its next field. It also requires a void
        // return type, as all these functions have.
        ASSERT_EQ(a.size(), static_cast<size_t>(b.size())) << path;
        for (size_t i = 0; i < a.size(); ++i) {
            using R = std::decay_t<decltype(b.Get(static_cast<int>(i)))>;
            // R is the element type without reference or const, so that an element message finds
            // the Cmp registered for it. Elements are matched by index, which makes wire order
            // part of the comparison.
            Cmp<T, R>::run(a[i], b.Get(static_cast<int>(i)), path + "[" + std::to_string(i) + "]");
        }
    }
};

// Deduces both types from the arguments, which spares the field macros from naming them.
template <typename A, typename B>
void same(const A& a, const B& b, const std::string& path) {
    Cmp<A, B>::run(a, b, path);
}

// An optional field or message: present on both sides or on neither, then equal.
template <typename A, typename B>
void same_opt(const std::optional<A>& a, bool has, const B& b, const std::string& path) {
    // Presence comes first because a generated accessor returns a default for an absent field, so
    // comparing values alone would hide the difference between absent and zero. When presence
    // differs, the return also keeps *a from being read.
    ASSERT_EQ(a.has_value(), has) << path << " presence";
    if (a) same(*a, b, path);
}

// Declares both specializations and ends in the header of run, so the braces that follow a use are
// the function body. The body is inline because this header may be included in several translation
// units, and the parameters are maybe_unused for messages with no fields.
#define ORVANEL_MESSAGE(Ours, Ref)                                                                 \
    template <>                                                                                    \
    struct RefOf<Ours> {                                                                           \
        using type = Ref;                                                                          \
    };                                                                                             \
    template <>                                                                                    \
    struct Cmp<Ours, Ref> {                                                                        \
        static void run(const Ours& a, const Ref& b, const std::string& path);                     \
    };                                                                                             \
    inline void Cmp<Ours, Ref>::run([[maybe_unused]] const Ours& a, [[maybe_unused]] const Ref& b, \
                                    [[maybe_unused]] const std::string& path)
// Relies on the parameter names a, b and path, and on our field being spelled like the generated
// accessor. Presence is not examined: an absent field and one sent as zero look alike here.
#define F(x) same(a.x, b.x(), path + "." #x)
// For fields we keep in a std::optional; the generated class must offer has_x() for them, or the
// use does not compile.
#define O(x) same_opt(a.x, b.has_##x(), b.x(), path + "." #x)

// Shared sub-messages.
ORVANEL_MESSAGE(wire::RecordHeaderMsg, v1::RecordHeaderMsg) {
    F(rid);
    F(valid_at);
    F(invalid_at);
    F(episode_id);
    F(schema_ver);
    F(kind);
    F(flags);
}
ORVANEL_MESSAGE(wire::PropertyValue, v1::PropertyValue) {
    // The variant index must equal the oneof's field number, with index 0 for a value that is not
    // set. For example, a bool is alternative 4 and field 4. Reordering the variant's alternatives
    // breaks this check, and the std::get calls below depend on it having passed.
    ASSERT_EQ(a.v.index(), static_cast<size_t>(b.v_case())) << path << ".v";
    switch (a.v.index()) {
        case 1:
            // The path gets no suffix here, so a differing value is reported under the field that
            // holds the PropertyValue.
            same(std::get<1>(a.v), b.string_value(), path);
            break;
        case 2:
            same(std::get<2>(a.v), b.int_value(), path);
            break;
        case 3:
            same(std::get<3>(a.v), b.double_value(), path);
            break;
        case 4:
            same(std::get<4>(a.v), b.bool_value(), path);
            break;
        case 5:
            same(std::get<5>(a.v), b.bytes_value(), path);
            break;
        // Index 0 on both sides: neither has a value, so nothing is left to compare.
        default:
            break;
    }
}
ORVANEL_MESSAGE(wire::Property, v1::Property) {
    F(key);
    O(value);
}
ORVANEL_MESSAGE(wire::TimeRange, v1::TimeRange) {
    F(from_micros);
    F(to_micros);
}
ORVANEL_MESSAGE(wire::Intent, v1::Intent) {
    F(actor);
    F(intent);
    F(subject_rids);
    F(touched_properties);
}
ORVANEL_MESSAGE(wire::GraphRecord, v1::GraphRecord) {
    O(header);
    F(body);
    F(properties);
}
ORVANEL_MESSAGE(wire::TxHandle, v1::TxHandle) {
    F(tx_id);
}
ORVANEL_MESSAGE(wire::SessionCaps, v1::SessionCaps) {
    F(subscribe);
    F(ydoc);
    F(lease);
}
// There are no fields to compare, but the registration is still needed for RefOf and Cmp to cover
// this type.
ORVANEL_MESSAGE(wire::EmptyRequest, v1::EmptyRequest) {}

// Record, database, transaction and server requests.
ORVANEL_MESSAGE(TruncateKindRequest, v1::TruncateKindRequest) {
    F(kind);
}
ORVANEL_MESSAGE(RidRequest, v1::RidRequest) {
    F(rid);
    F(as_of_micros);
}
ORVANEL_MESSAGE(TombstoneAtBatchItem, v1::TombstoneAtBatchItem) {
    F(rid);
    F(invalid_at_micros);
}
ORVANEL_MESSAGE(TombstoneAtBatchRequest, v1::TombstoneAtBatchRequest) {
    F(items);
}
ORVANEL_MESSAGE(DeleteByPropertyRequest, v1::DeleteByPropertyRequest) {
    F(kind);
    F(property_name);
    F(property_value);
}
ORVANEL_MESSAGE(DeleteRequest, v1::DeleteRequest) {
    F(rid);
}
ORVANEL_MESSAGE(CreateRequest, v1::CreateRequest) {
    O(header);
    F(body);
    F(properties);
    F(durability);
    F(session_id);
    F(fencing_token);
}
ORVANEL_MESSAGE(UpdateRequest, v1::UpdateRequest) {
    F(rid);
    F(body);
}
ORVANEL_MESSAGE(PingRequest, v1::PingRequest) {
    F(client_version);
    F(client_protocol_major);
    F(client_protocol_minor);
}
ORVANEL_MESSAGE(TombstoneAtRequest, v1::TombstoneAtRequest) {
    F(rid);
    F(invalid_at_micros);
}
ORVANEL_MESSAGE(CountFilter, v1::CountFilter) {
    F(property_key);
    // Optional here, so a filter without a value is told apart from one whose PropertyValue is
    // present but unset.
    O(property_value);
}
ORVANEL_MESSAGE(CountRecordsRequest, v1::CountRecordsRequest) {
    F(kind);
    F(as_of_micros);
    O(filter);
}
ORVANEL_MESSAGE(VectorBlobRid, v1::VectorBlobRid) {
    F(rid);
    F(as_of_micros);
}
ORVANEL_MESSAGE(GetTimelineRequest, v1::GetTimelineRequest) {
    F(rid);
    // Both bounds track presence: a bound sent as 0 differs from a bound left out.
    O(from_micros);
    O(to_micros);
}
ORVANEL_MESSAGE(DatabaseName, v1::DatabaseName) {
    F(name);
}

// Search requests and bulk stream items.
ORVANEL_MESSAGE(TimeRangeFilter, v1::TimeRangeFilter) {
    // As with PropertyValue, the variant's order has to follow the oneof's field numbers, 0
    // meaning no scope.
    ASSERT_EQ(a.scope.index(), static_cast<size_t>(b.scope_case())) << path << ".scope";
    // Only a TimeRange has its fields compared; for the other scopes the matching index is the
    // whole check.
    if (const auto* r = std::get_if<wire::TimeRange>(&a.scope)) same(*r, b.overlap(), path + ".overlap");
}
ORVANEL_MESSAGE(PropertyPredicate, v1::PropertyPredicate) {
    F(name);
    F(value);
}
ORVANEL_MESSAGE(FindByPropertyRequest, v1::FindByPropertyRequest) {
    F(record_kind);
    F(property_name);
    F(property_value);
    O(as_of_micros);
    O(limit);
    O(time_range);
    F(extra_predicates);
    F(projection);
}
ORVANEL_MESSAGE(KeyValue, v1::KeyValue) {
    F(key);
    F(value);
}
ORVANEL_MESSAGE(MetadataFilter, v1::MetadataFilter) {
    F(equals);
    O(schema_ver);
}
ORVANEL_MESSAGE(GraphExpansion, v1::GraphExpansion) {
    F(direction);
    F(edge_types);
    F(as_of_micros);
    F(per_hit_limit);
}
ORVANEL_MESSAGE(AnnRequest, v1::AnnRequest) {
    // Each float of the query is compared by its bits, and a mismatch names its position, as in
    // ".query[2]".
    F(query);
    F(k);
    F(as_of_micros);
    O(metadata);
    O(expand);
}
ORVANEL_MESSAGE(Snapshot, v1::Snapshot) {
    F(horizon_episode_id);
}
ORVANEL_MESSAGE(TraversalRequest, v1::TraversalRequest) {
    F(start_rid);
    F(edge_types);
    F(as_of_micros);
    F(limit);
    F(direction);
    F(min_hops);
    F(max_hops);
    O(snapshot);
    F(explain);
    F(chunk_size);
    F(edge_kind_discriminants);
}
ORVANEL_MESSAGE(NodeCreateRequest, v1::NodeCreateRequest) {
    O(header);
    F(body);
}
ORVANEL_MESSAGE(EdgeCreateRequest, v1::EdgeCreateRequest) {
    O(header);
    F(body);
    F(stream_index);
}
ORVANEL_MESSAGE(VectorBlobCreateRequest, v1::VectorBlobCreateRequest) {
    O(header);
    F(body);
    F(vector_le_f32);
}
ORVANEL_MESSAGE(RecordCreateRequest, v1::RecordCreateRequest) {
    O(header);
    F(body);
    F(properties);
    F(stream_index);
}
ORVANEL_MESSAGE(BulkEmbeddingItem, v1::BulkEmbeddingItem) {
    F(target_rid);
    F(vector);
}

// Episode and conflict requests.
ORVANEL_MESSAGE(RecordEpisodeRequest, v1::RecordEpisodeRequest) {
    F(actor);
    F(intent);
    F(subject_rids);
    F(propagation_rids);
    F(parent_ulid);
    F(payload);
    F(compress_payload);
    F(durability);
    F(session_id);
    F(fencing_token);
    F(touched_properties);
}
ORVANEL_MESSAGE(QueryEpisodesRequest, v1::QueryEpisodesRequest) {
    F(actor_globs);
    F(intents);
    F(touched_rids);
    O(time_range);
    F(conflict_classes);
    F(limit);
    F(cursor);
    F(session_id);
}
ORVANEL_MESSAGE(EpisodeFilter, v1::EpisodeFilter) {
    F(since_micros);
    F(until_micros);
    F(actor);
    F(intents);
    F(subject_rid);
    O(repo_id);
}
ORVANEL_MESSAGE(EpisodeChainRequest, v1::EpisodeChainRequest) {
    F(start_ulid);
    O(end_ulid);
    F(limit);
}
ORVANEL_MESSAGE(CoChangeRequest, v1::CoChangeRequest) {
    F(symbol_rid);
    F(top_n);
    F(since_micros);
    O(until_micros);
    F(min_score);
}
ORVANEL_MESSAGE(ResolveConflictRequest, v1::ResolveConflictRequest) {
    F(session_id);
    F(subject_rid);
    F(action);
    F(my_intent_ulid);
    F(my_touched_properties);
}

// Lease, session and node-state requests.
ORVANEL_MESSAGE(AcquireLeaseRequest, v1::AcquireLeaseRequest) {
    F(subject_rid);
    // An intent_kind that was sent empty counts as present, and so differs from one that was not
    // sent.
    O(intent_kind);
    F(ttl_micros);
    F(renewable);
    F(session_id);
    F(parent_intent_ulid);
    F(expected_node_state_generation);
}
ORVANEL_MESSAGE(RenewLeaseRequest, v1::RenewLeaseRequest) {
    F(subject_rid);
    O(intent_kind);
    F(fencing_token);
    F(extend_micros);
    F(session_id);
}
ORVANEL_MESSAGE(ReleaseLeaseRequest, v1::ReleaseLeaseRequest) {
    F(subject_rid);
    O(intent_kind);
    F(fencing_token);
    F(session_id);
}
ORVANEL_MESSAGE(SessionHandshakeRequest, v1::SessionHandshakeRequest) {
    F(agent_name);
    F(engineer_id);
    O(requested_caps);
    F(client_protocol_major);
    F(client_protocol_minor);
}
ORVANEL_MESSAGE(HeartbeatRequest, v1::HeartbeatRequest) {
    F(session_id);
}
ORVANEL_MESSAGE(NodeStateRequest, v1::NodeStateRequest) {
    F(rid);
    F(include_blast_radius_summary);
    F(session_id);
}

// Document and subscribe requests.
ORVANEL_MESSAGE(YDocGetRequest, v1::YDocGetRequest) {
    F(doc_id);
    F(session_id);
}
ORVANEL_MESSAGE(YDocApplyUpdateRequest, v1::YDocApplyUpdateRequest) {
    F(doc_id);
    F(client_id);
    F(update);
    F(session_id);
}
ORVANEL_MESSAGE(YDocSubscribeRequest, v1::YDocSubscribeRequest) {
    F(doc_id);
    F(session_id);
}
ORVANEL_MESSAGE(SubscribeRequest, v1::SubscribeRequest) {
    F(rids);
    // Repeated numbers may arrive packed or one by one; both sides hold plain lists by now, so
    // only the values and their order matter.
    F(type_ids);
    F(actor_globs);
    F(intents);
    F(resume_cursor);
    F(session_id);
    F(channel_capacity);
}

#undef F
#undef O
#undef ORVANEL_MESSAGE

}  // namespace orvanel::api::testing
