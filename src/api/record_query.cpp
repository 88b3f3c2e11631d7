// Tables, conversions and filling rules of the record queries.
#include "api/record_query.h"

#include <string>

#include "core/blake3.h"

namespace orvanel::api {

using wire::field;
using wire::MessageTable;
using wire::oneof;

// Describes the record query messages to the wire codec, converts a FindByProperty request into an
// engine query and builds GetTimeline replies. The conversion checks kind, property name and
// overlap range before it moves the strings and bytes out of the request, and returns at the first
// refusal. For a timeline, timeline_window turns the optional bounds into a closed pair of
// numbers, timeline_entry condenses one version, and timeline_reply wraps the collected entries.
// Nothing is shared between calls but the tables, built once on first use.
const MessageTable& AsOfScope::table() {
    static const MessageTable t("AsOfScope");
    return t;
}

const MessageTable& AnyTimeScope::table() {
    static const MessageTable t("AnyTimeScope");
    return t;
}

const MessageTable& TimeRangeFilter::table() {
    // The three members share one variant, so at most one is held. Alternatives 1, 2 and 3 of
    // Scope line up with field numbers 1, 2 and 3; reordering the variant without changing these
    // lines would tie a number to the wrong type.
    static const MessageTable t("TimeRangeFilter", oneof<&TimeRangeFilter::scope, 1>(1, "scope"),
                                oneof<&TimeRangeFilter::scope, 2>(2, "scope"),
                                oneof<&TimeRangeFilter::scope, 3>(3, "scope"));
    return t;
}

const MessageTable& PropertyPredicate::table() {
    static const MessageTable t("PropertyPredicate", field<&PropertyPredicate::name>(1, "name"),
                                field<&PropertyPredicate::value>(2, "value"));
    return t;
}

const MessageTable& FindByPropertyRequest::table() {
    static const MessageTable t("FindByPropertyRequest", field<&FindByPropertyRequest::record_kind>(1, "record_kind"),
                                field<&FindByPropertyRequest::property_name>(2, "property_name"),
                                field<&FindByPropertyRequest::property_value>(3, "property_value"),
                                field<&FindByPropertyRequest::as_of_micros>(4, "as_of_micros"),
                                field<&FindByPropertyRequest::limit>(5, "limit"),
                                field<&FindByPropertyRequest::time_range>(6, "time_range"),
                                field<&FindByPropertyRequest::extra_predicates>(7, "extra_predicates"),
                                field<&FindByPropertyRequest::projection>(8, "projection"));
    return t;
}

const MessageTable& GetTimelineRequest::table() {
    static const MessageTable t("GetTimelineRequest", field<&GetTimelineRequest::rid>(1, "rid"),
                                field<&GetTimelineRequest::from_micros>(2, "from_micros"),
                                field<&GetTimelineRequest::to_micros>(3, "to_micros"));
    return t;
}

const MessageTable& TimelineEntry::table() {
    static const MessageTable t(
        "TimelineEntry", field<&TimelineEntry::valid_at>(1, "valid_at"),
        field<&TimelineEntry::invalid_at>(2, "invalid_at"), field<&TimelineEntry::kind>(3, "kind"),
        field<&TimelineEntry::episode_id>(4, "episode_id"), field<&TimelineEntry::body_digest>(5, "body_digest"));
    return t;
}

const MessageTable& GetTimelineResponse::table() {
    static const MessageTable t("GetTimelineResponse", field<&GetTimelineResponse::rid>(1, "rid"),
                                field<&GetTimelineResponse::entries>(2, "entries"));
    return t;
}

Converted<FindByPropertyQuery> convert_find_by_property_request(FindByPropertyRequest request) {
    auto kind = record_kind_from_wire(request.record_kind);
    if (!kind) return std::unexpected(std::move(kind).error());
    if (request.property_name.empty()) return std::unexpected("property_name must not be empty");

    FindByPropertyQuery out;
    out.kind = *kind;
    // An absent time and a sent 0 become the same value here, so the engine query can't tell them
    // apart.
    out.as_of = as_of_or_latest(request.as_of_micros.value_or(0));
    // An absent limit is passed on as 0, the same as a limit sent as 0.
    out.limit = request.limit.value_or(0);
    // No filter, a filter without a member and the as_of member are one query.
    out.time_scope.kind = TimeScope::Kind::AsOf;
    if (request.time_range) {
        const auto& scope = request.time_range->scope;
        // The reference points into request.time_range, which is not moved from below. An
        // AsOfScope or monostate matches neither branch and keeps the AsOf kind set above.
        if (const auto* r = std::get_if<wire::TimeRange>(&scope)) {
            // Equal bounds pass: 5 to 5 is accepted, 6 to 5 is refused with both numbers in the
            // text.
            if (r->from_micros > r->to_micros)
                return std::unexpected("TimeRangeFilter.overlap: from_micros (" + std::to_string(r->from_micros) +
                                       ") must be <= to_micros (" + std::to_string(r->to_micros) + ")");
            out.time_scope = {TimeScope::Kind::Overlap, r->from_micros, r->to_micros};
        } else if (std::holds_alternative<AnyTimeScope>(scope)) {
            // Only the kind changes; out.as_of still holds the time converted above.
            out.time_scope.kind = TimeScope::Kind::AllTime;
        }
    }
    out.property_name = std::move(request.property_name);
    out.property_value = std::move(request.property_value);
    out.extra_predicates.reserve(request.extra_predicates.size());
    // Keeps the predicates in request order. The loop variable is a non-const reference so that
    // name and value are moved, not copied.
    for (auto& p : request.extra_predicates) out.extra_predicates.emplace_back(std::move(p.name), std::move(p.value));
    out.projection = std::move(request.projection);
    return out;
}

std::pair<int64_t, int64_t> timeline_window(std::optional<int64_t> from_micros, std::optional<int64_t> to_micros) {
    int64_t from = from_micros.value_or(INT64_MIN);
    int64_t to = to_micros.value_or(0);
    // Only the upper bound treats 0 as open. Absent and 0 give INT64_MIN to INT64_MAX, while 0 and
    // 500 stay 0 to 500.
    return {from, to == 0 ? INT64_MAX : to};
}

// Sends a hash in place of the body, so a client can see whether two versions differ in content
// without receiving either. An empty body is hashed too, so its digest is not empty.
TimelineEntry timeline_entry(const RecordHeader& header, std::span<const uint8_t> body) {
    Blake3Digest digest = blake3(body);
    return TimelineEntry{header.valid_at, header.invalid_at, to_byte(header.kind), header.episode_id,
                         Bytes(digest.begin(), digest.end())};
}

GetTimelineResponse timeline_reply(uint64_t rid, std::vector<TimelineEntry> entries) {
    return GetTimelineResponse{rid, std::move(entries)};
}

}  // namespace orvanel::api
