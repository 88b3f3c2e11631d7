// Tables, conversions and filling rules of the episode RPCs.
#include "api/episode.h"

#include <algorithm>
#include <limits>
#include <string>

#include "core/bytes.h"
#include "episode/ulid.h"

namespace orvanel::api {

using wire::field;
using wire::MessageTable;

// The table is a function-local static: built by the first call, guarded against concurrent first
// calls, and alive until the program ends. Each row names its member through a pointer, so
// renaming a member without its row fails to compile. The quoted name is plain text that the
// compiler does not compare with the member, so it has to be kept in step by hand. The same holds
// for the tables below.
const MessageTable& RecordEpisodeRequest::table() {
    static const MessageTable t("RecordEpisodeRequest", field<&RecordEpisodeRequest::actor>(1, "actor"),
                                field<&RecordEpisodeRequest::intent>(2, "intent"),
                                field<&RecordEpisodeRequest::subject_rids>(3, "subject_rids"),
                                field<&RecordEpisodeRequest::propagation_rids>(4, "propagation_rids"),
                                field<&RecordEpisodeRequest::parent_ulid>(5, "parent_ulid"),
                                field<&RecordEpisodeRequest::payload>(6, "payload"),
                                field<&RecordEpisodeRequest::compress_payload>(7, "compress_payload"),
                                field<&RecordEpisodeRequest::durability>(30, "durability"),
                                field<&RecordEpisodeRequest::session_id>(31, "session_id"),
                                field<&RecordEpisodeRequest::fencing_token>(32, "fencing_token"),
                                field<&RecordEpisodeRequest::touched_properties>(33, "touched_properties"));
    return t;
}

const MessageTable& QueryEpisodesRequest::table() {
    static const MessageTable t("QueryEpisodesRequest", field<&QueryEpisodesRequest::actor_globs>(1, "actor_globs"),
                                field<&QueryEpisodesRequest::intents>(2, "intents"),
                                field<&QueryEpisodesRequest::touched_rids>(3, "touched_rids"),
                                field<&QueryEpisodesRequest::time_range>(4, "time_range"),
                                field<&QueryEpisodesRequest::conflict_classes>(5, "conflict_classes"),
                                field<&QueryEpisodesRequest::limit>(6, "limit"),
                                field<&QueryEpisodesRequest::cursor>(7, "cursor"),
                                field<&QueryEpisodesRequest::session_id>(8, "session_id"));
    return t;
}

const MessageTable& EpisodeFilter::table() {
    static const MessageTable t("EpisodeFilter", field<&EpisodeFilter::since_micros>(1, "since_micros"),
                                field<&EpisodeFilter::until_micros>(2, "until_micros"),
                                field<&EpisodeFilter::actor>(3, "actor"), field<&EpisodeFilter::intents>(4, "intents"),
                                field<&EpisodeFilter::subject_rid>(5, "subject_rid"),
                                field<&EpisodeFilter::repo_id>(6, "repo_id"));
    return t;
}

const MessageTable& EpisodeChainRequest::table() {
    static const MessageTable t("EpisodeChainRequest", field<&EpisodeChainRequest::start_ulid>(1, "start_ulid"),
                                field<&EpisodeChainRequest::end_ulid>(2, "end_ulid"),
                                field<&EpisodeChainRequest::limit>(3, "limit"));
    return t;
}

const MessageTable& CoChangeRequest::table() {
    static const MessageTable t(
        "CoChangeRequest", field<&CoChangeRequest::symbol_rid>(1, "symbol_rid"),
        field<&CoChangeRequest::top_n>(2, "top_n"), field<&CoChangeRequest::since_micros>(3, "since_micros"),
        field<&CoChangeRequest::until_micros>(4, "until_micros"), field<&CoChangeRequest::min_score>(5, "min_score"));
    return t;
}

// The numbers jump from 6 to 30 for next_cursor. The first six members are filled from an engine
// row by episode_to_proto, while the cursor is added later by attach_next_cursor.
const MessageTable& EpisodeStreamItem::table() {
    static const MessageTable t(
        "EpisodeStreamItem", field<&EpisodeStreamItem::sequence>(1, "sequence"),
        field<&EpisodeStreamItem::episode_id>(2, "episode_id"), field<&EpisodeStreamItem::intent>(3, "intent"),
        field<&EpisodeStreamItem::conflict_class>(4, "conflict_class"),
        field<&EpisodeStreamItem::valid_from>(5, "valid_from"), field<&EpisodeStreamItem::actor>(6, "actor"),
        field<&EpisodeStreamItem::next_cursor>(30, "next_cursor"));
    return t;
}

const MessageTable& EpisodeChainItem::table() {
    static const MessageTable t(
        "EpisodeChainItem", field<&EpisodeChainItem::episode_id>(1, "episode_id"),
        field<&EpisodeChainItem::parent_id>(2, "parent_id"), field<&EpisodeChainItem::intent>(3, "intent"),
        field<&EpisodeChainItem::conflict_class>(4, "conflict_class"), field<&EpisodeChainItem::actor>(5, "actor"),
        field<&EpisodeChainItem::subject_rids>(6, "subject_rids"),
        field<&EpisodeChainItem::propagation_rids>(7, "propagation_rids"),
        field<&EpisodeChainItem::valid_from>(8, "valid_from"),
        field<&EpisodeChainItem::record_trailer>(9, "record_trailer"));
    return t;
}

const MessageTable& RecordEpisodeResponse::table() {
    static const MessageTable t("RecordEpisodeResponse", field<&RecordEpisodeResponse::episode_id>(1, "episode_id"),
                                field<&RecordEpisodeResponse::conflict_class>(2, "conflict_class"),
                                field<&RecordEpisodeResponse::sequence>(3, "sequence"));
    return t;
}

const MessageTable& CoChangePartner::table() {
    static const MessageTable t("CoChangePartner", field<&CoChangePartner::rid>(1, "rid"),
                                field<&CoChangePartner::score>(2, "score"),
                                field<&CoChangePartner::co_change_count>(3, "co_change_count"),
                                field<&CoChangePartner::last_co_change_micros>(4, "last_co_change_micros"));
    return t;
}

// Only the list and the total are described here. The members of each partner have their rows in
// CoChangePartner::table().
const MessageTable& CoChangeResponse::table() {
    static const MessageTable t("CoChangeResponse", field<&CoChangeResponse::partners>(1, "partners"),
                                field<&CoChangeResponse::symbol_event_count>(2, "symbol_event_count"));
    return t;
}

// Reads an id sent least significant byte first, the order in which u128_le_bytes writes ids into
// the replies, so an id taken from a reply can be sent back unchanged. Empty input is accepted as
// a default U128. Other lengths are refused with the length received.
Converted<U128> episode_id_from_wire(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return U128{};
    if (bytes.size() != 16) return std::unexpected("ulid must be 16 bytes, got " + std::to_string(bytes.size()));
    U128 id;
    // Runs downwards so that the last byte of each half ends up on top. Bytes 00 01 .. 0f give low
    // 0x0706050403020100 and high 0x0f0e0d0c0b0a0908.
    for (int i = 7; i >= 0; --i) {
        id.low = id.low << 8 | bytes[i];
        id.high = id.high << 8 | bytes[8 + i];
    }
    return id;
}

// The intent is checked before the parent id, so with both wrong the caller reads about the
// intent. The texts and lists are moved out of the request only after both checks, and the rids
// are rebuilt as typed ids.
Converted<EpisodeInput> convert_record_episode_request(RecordEpisodeRequest request) {
    if (!valid_intent(request.intent)) return bad_intent(request.intent);
    // An empty parent_ulid comes back as id 0 and not as a refusal, so a request may leave it out.
    auto parent = episode_id_from_wire(request.parent_ulid);
    if (!parent) return std::unexpected(std::move(parent).error());
    return EpisodeInput{
        .parent = *parent,
        .actor = std::move(request.actor),
        .subject_rids = rids_from_wire(request.subject_rids),
        .propagation_rids = rids_from_wire(request.propagation_rids),
        .payload = std::move(request.payload),
        .touched_properties = std::move(request.touched_properties),
        .compress_payload = request.compress_payload,
        .intent = static_cast<uint8_t>(request.intent),
    };
}

// Both ids go through episode_id_from_wire, start first, so a bad start hides a bad end. The limit
// is copied without a check.
Converted<EpisodeChainQuery> convert_episode_chain_request(EpisodeChainRequest request) {
    auto start = episode_id_from_wire(request.start_ulid);
    if (!start) return std::unexpected(std::move(start).error());
    EpisodeChainQuery out{.start = *start, .end = std::nullopt, .limit = request.limit};
    // Tests whether the field was sent, not whether it holds bytes. An end_ulid that is sent empty
    // becomes id 0, and only an absent one leaves the end open as nullopt.
    if (request.end_ulid) {
        auto end = episode_id_from_wire(*request.end_ulid);
        if (!end) return std::unexpected(std::move(end).error());
        out.end = *end;
    }
    return out;
}

std::string episode_id_text(U128 id) {
    return episode::ulid_hex(id);
}

// Stops at the first number outside 0 to 3 and returns its text without the classes already
// collected. Order and duplicates are kept, and an empty list gives an empty result.
Converted<std::vector<ConflictClass>> parse_conflict_classes(std::span<const int32_t> classes) {
    std::vector<ConflictClass> out;
    out.reserve(classes.size());
    for (int32_t c : classes) {
        if (c < 0 || c > 3) return std::unexpected("unknown conflict class " + std::to_string(c));
        out.push_back(static_cast<ConflictClass>(c));
    }
    return out;
}

namespace {

// The page position a QueryEpisodes cursor carries, checked against the request's digest.
Converted<U128> cursor_position(const Bytes& cursor, const Id16& digest) {
    // The length goes first because the steps below index the cursor at fixed places: the version
    // at byte 0, the id from byte 1 and the digest from byte 17. A shorter cursor would be read
    // past its end.
    if (cursor.size() != kEpisodeCursorSize)
        return std::unexpected("cursor length mismatch: expected " + std::to_string(kEpisodeCursorSize) +
                               " bytes, got " + std::to_string(cursor.size()));
    if (cursor[0] != kEpisodeCursorVersion)
        return std::unexpected("cursor version mismatch: expected " + std::to_string(kEpisodeCursorVersion) + ", got " +
                               std::to_string(cursor[0]));
    // Ties the cursor to the query it was made for: the digest written by episode_query_cursor
    // must equal the digest of the present request. A caller that changes the filters between two
    // pages is refused instead of continuing from a position in another result.
    if (!std::equal(digest.begin(), digest.end(), cursor.begin() + 17))
        return std::unexpected(std::string("cursor predicate digest does not match current query"));
    // The id takes two 8-byte halves, at bytes 1 and 9, right after the version byte.
    return U128{get_u64(cursor, 1), get_u64(cursor, 9)};
}

}  // namespace

// Checks run in a fixed order and the first failure is the answer: cursor, intents, conflict
// classes, time range. Members are moved out of the request only after the last check. The digest
// is the caller's to compute, and it has to be made the same way here as for episode_query_cursor,
// or the cursors of earlier pages will not match.
Converted<EpisodeQuery> convert_query_episodes_request(QueryEpisodesRequest request, const Id16& predicate_digest) {
    EpisodeQuery query;
    // An empty cursor asks for the first page and leaves query.after at its default. It skips the
    // length check, which would refuse it.
    if (!request.cursor.empty()) {
        auto position = cursor_position(request.cursor, predicate_digest);
        if (!position) return std::unexpected(std::move(position).error());
        query.after = *position;
    }
    auto intents = parse_intent_filters(request.intents);
    if (!intents) return std::unexpected(std::move(intents).error());
    auto classes = parse_conflict_classes(request.conflict_classes);
    if (!classes) return std::unexpected(std::move(classes).error());
    // An empty range is refused too: from 10 to 10 fails and 10 to 11 passes. Without a time_range
    // there is nothing to compare.
    if (request.time_range && request.time_range->to_micros <= request.time_range->from_micros)
        return std::unexpected(std::string("time_range.to_micros must be strictly greater than from_micros"));

    query.predicate.actor_globs = std::move(request.actor_globs);
    query.predicate.intents = std::move(*intents);
    query.predicate.touched_rids = std::move(request.touched_rids);
    if (request.time_range)
        query.predicate.time_range = std::pair{request.time_range->from_micros, request.time_range->to_micros};
    // The classes were limited to 0 to 3 by parse_conflict_classes, so they fit the byte that the
    // predicate stores.
    for (ConflictClass c : *classes) query.predicate.conflict_classes.push_back(static_cast<uint8_t>(c));
    query.limit = request.limit;
    return query;
}

// Zero and empty text count as not sent, so these conditions stay unset in the filter. A caller
// therefore cannot filter for time 0 or rid 0. Nothing is refused.
EpisodeStreamFilter convert_episode_filter(EpisodeFilter request) {
    EpisodeStreamFilter filter;
    if (request.since_micros != 0) filter.since_micros = request.since_micros;
    if (request.until_micros != 0) filter.until_micros = request.until_micros;
    if (!request.actor.empty()) filter.actor = std::move(request.actor);
    if (request.subject_rid != 0) filter.subject_rid = request.subject_rid;
    filter.repo_id = request.repo_id.value_or("");
    return filter;
}

// A since of 0 becomes the smallest int64_t, which leaves the range open at its start, negative
// times included. The until time gets no such treatment and passes as sent, 0 included.
CoChangeQuery convert_co_change_request(const CoChangeRequest& request) {
    return CoChangeQuery{Rid{request.symbol_rid}, request.top_n,
                         request.since_micros == 0 ? std::numeric_limits<int64_t>::min() : request.since_micros,
                         request.until_micros, request.min_score};
}

// The id goes out as hexadecimal text, unlike the 16 raw bytes in EpisodeChainItem. next_cursor is
// left alone, since only the last item of a page gets one.
EpisodeStreamItem episode_to_proto(EpisodeRow row) {
    EpisodeStreamItem item;
    item.sequence = row.sequence;
    item.episode_id = episode_id_text(row.id);
    item.intent = row.intent;
    item.conflict_class = static_cast<uint32_t>(row.conflict_class);
    item.valid_from = row.valid_from;
    item.actor = std::move(row.actor);
    return item;
}

// Writes the layout that cursor_position reads back: the version in byte 0, the id in bytes 1 to
// 16 with the least significant first, then the digest from byte 17. The two functions have to
// change together, and a new layout needs a new version number so that old cursors are refused by
// the version check.
Bytes episode_query_cursor(U128 last_id, const Id16& predicate_digest) {
    Bytes out;
    out.reserve(kEpisodeCursorSize);
    out.push_back(kEpisodeCursorVersion);
    Bytes id = u128_le_bytes(last_id);
    out.insert(out.end(), id.begin(), id.end());
    out.insert(out.end(), predicate_digest.begin(), predicate_digest.end());
    return out;
}

// The cursor goes on the last item alone, so a client reads it from the end of the page. An empty
// page has no item to hold it, and the cursor is dropped.
void attach_next_cursor(std::vector<EpisodeStreamItem>& page, Bytes cursor) {
    if (!page.empty()) page.back().next_cursor = std::move(cursor);
}

// Takes the episode by const reference, so texts and lists are copied and the source stays usable.
// Both ids use the byte order that episode_id_from_wire reads, so a client can send parent_id as
// the start_ulid of its next chain request.
EpisodeChainItem episode_chain_item(const ChainEpisode& e) {
    EpisodeChainItem item;
    item.episode_id = u128_le_bytes(e.id);
    item.parent_id = u128_le_bytes(e.parent);
    item.intent = e.intent;
    item.conflict_class = static_cast<uint32_t>(e.conflict_class);
    item.actor = e.actor;
    item.subject_rids = raw_rids(e.subject_rids);
    item.propagation_rids = raw_rids(e.propagation_rids);
    item.valid_from = e.valid_from;
    item.record_trailer = e.record_trailer;
    return item;
}

RecordEpisodeResponse record_episode_reply(U128 episode_id, ConflictClass conflict_class, uint32_t sequence) {
    // The braces fill the members by position. Reordering them in RecordEpisodeResponse without
    // changing this line could put the class and the sequence in each other's place.
    return RecordEpisodeResponse{u128_le_bytes(episode_id), static_cast<uint32_t>(conflict_class), sequence};
}

CoChangeResponse co_change_reply(std::span<const CoChangeEntry> partners, uint64_t symbol_event_count) {
    CoChangeResponse r;
    r.partners.reserve(partners.size());
    // Partners keep the order in which they arrive, as no sorting is done here. The score is the
    // change count as a float, so a count of 3 gives 3.0. Above 16777216 a float no longer holds
    // every whole number, which makes co_change_count the one to compare exactly.
    for (const auto& p : partners)
        r.partners.push_back(CoChangePartner{p.partner.raw(), static_cast<float>(p.count), p.count,
                                             static_cast<uint64_t>(p.last_micros)});
    // This total is passed in separately and is not the sum of the partner counts.
    r.symbol_event_count = symbol_event_count;
    return r;
}

}  // namespace orvanel::api
