// Tables and filling rules of the episode and conflict replies.
#include "api/episode.h"

namespace orvanel::api {

using wire::field;
using wire::MessageTable;
using wire::oneof;

const MessageTable& EpisodeStreamItem::table() {
    static const MessageTable t("EpisodeStreamItem",
        field<&EpisodeStreamItem::sequence>(1, "sequence"),
        field<&EpisodeStreamItem::episode_id>(2, "episode_id"),
        field<&EpisodeStreamItem::intent>(3, "intent"),
        field<&EpisodeStreamItem::conflict_class>(4, "conflict_class"),
        field<&EpisodeStreamItem::valid_from>(5, "valid_from"),
        field<&EpisodeStreamItem::actor>(6, "actor"),
        field<&EpisodeStreamItem::next_cursor>(30, "next_cursor"));
    return t;
}

const MessageTable& EpisodeChainItem::table() {
    static const MessageTable t("EpisodeChainItem",
        field<&EpisodeChainItem::episode_id>(1, "episode_id"),
        field<&EpisodeChainItem::parent_id>(2, "parent_id"),
        field<&EpisodeChainItem::intent>(3, "intent"),
        field<&EpisodeChainItem::conflict_class>(4, "conflict_class"),
        field<&EpisodeChainItem::actor>(5, "actor"),
        field<&EpisodeChainItem::subject_rids>(6, "subject_rids"),
        field<&EpisodeChainItem::propagation_rids>(7, "propagation_rids"),
        field<&EpisodeChainItem::valid_from>(8, "valid_from"),
        field<&EpisodeChainItem::record_trailer>(9, "record_trailer"));
    return t;
}

const MessageTable& RecordEpisodeResponse::table() {
    static const MessageTable t("RecordEpisodeResponse",
        field<&RecordEpisodeResponse::episode_id>(1, "episode_id"),
        field<&RecordEpisodeResponse::conflict_class>(2, "conflict_class"),
        field<&RecordEpisodeResponse::sequence>(3, "sequence"));
    return t;
}

const MessageTable& CoChangePartner::table() {
    static const MessageTable t("CoChangePartner",
        field<&CoChangePartner::rid>(1, "rid"),
        field<&CoChangePartner::score>(2, "score"),
        field<&CoChangePartner::co_change_count>(3, "co_change_count"),
        field<&CoChangePartner::last_co_change_micros>(4, "last_co_change_micros"));
    return t;
}

const MessageTable& CoChangeResponse::table() {
    static const MessageTable t("CoChangeResponse",
        field<&CoChangeResponse::partners>(1, "partners"),
        field<&CoChangeResponse::symbol_event_count>(2, "symbol_event_count"));
    return t;
}

const MessageTable& AutoMergedOutcome::table() {
    static const MessageTable t("AutoMergedOutcome",
        field<&AutoMergedOutcome::merge_episode>(1, "merge_episode"),
        field<&AutoMergedOutcome::merged_properties>(2, "merged_properties"));
    return t;
}

const MessageTable& RebaseOutcome::table() {
    static const MessageTable t("RebaseOutcome", field<&RebaseOutcome::rebase_count>(1, "rebase_count"));
    return t;
}

const MessageTable& YieldedOutcome::table() {
    static const MessageTable t("YieldedOutcome", field<&YieldedOutcome::outcome_id>(1, "outcome_id"));
    return t;
}

const MessageTable& EscalatedOutcome::table() {
    static const MessageTable t("EscalatedOutcome",
        field<&EscalatedOutcome::outcome_id>(1, "outcome_id"),
        field<&EscalatedOutcome::reason>(2, "reason"));
    return t;
}

const MessageTable& ResolvedOutcome::table() {
    static const MessageTable t("ResolvedOutcome", field<&ResolvedOutcome::winner>(1, "winner"));
    return t;
}

const MessageTable& ResolveConflictResponse::table() {
    static const MessageTable t("ResolveConflictResponse",
        oneof<&ResolveConflictResponse::outcome, 1>(1, "outcome"),
        oneof<&ResolveConflictResponse::outcome, 2>(2, "outcome"),
        oneof<&ResolveConflictResponse::outcome, 3>(3, "outcome"),
        oneof<&ResolveConflictResponse::outcome, 4>(4, "outcome"),
        oneof<&ResolveConflictResponse::outcome, 5>(5, "outcome"));
    return t;
}

Bytes episode_query_cursor(U128 last_id, const Id16& predicate_digest) {
    Bytes out;
    out.reserve(kEpisodeCursorSize);
    out.push_back(kEpisodeCursorVersion);
    Bytes id = u128_le_bytes(last_id);
    out.insert(out.end(), id.begin(), id.end());
    out.insert(out.end(), predicate_digest.begin(), predicate_digest.end());
    return out;
}

void attach_next_cursor(std::vector<EpisodeStreamItem>& page, Bytes cursor) {
    if (!page.empty()) page.back().next_cursor = std::move(cursor);
}

static std::vector<uint64_t> raw_rids(const std::vector<Rid>& rids) {
    std::vector<uint64_t> out;
    out.reserve(rids.size());
    for (Rid r : rids) out.push_back(r.raw());
    return out;
}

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
    return RecordEpisodeResponse{u128_le_bytes(episode_id), static_cast<uint32_t>(conflict_class), sequence};
}

CoChangeResponse co_change_reply(std::span<const CoChangeEntry> partners, uint64_t symbol_event_count) {
    CoChangeResponse r;
    r.partners.reserve(partners.size());
    for (const auto& p : partners)
        r.partners.push_back(CoChangePartner{p.partner.raw(), static_cast<float>(p.count), p.count, static_cast<uint64_t>(p.last_micros)});
    r.symbol_event_count = symbol_event_count;
    return r;
}

ResolveConflictResponse auto_merged_reply(U128 merge_episode) {
    return ResolveConflictResponse{AutoMergedOutcome{u128_le_bytes(merge_episode), {}}};
}

ResolveConflictResponse rebase_reply(uint64_t rebase_count) {
    return ResolveConflictResponse{RebaseOutcome{rebase_count}};
}

ResolveConflictResponse yielded_reply(U128 outcome_id) {
    return ResolveConflictResponse{YieldedOutcome{u128_le_bytes(outcome_id)}};
}

ResolveConflictResponse escalated_reply(U128 outcome_id) {
    return ResolveConflictResponse{EscalatedOutcome{u128_le_bytes(outcome_id), std::string(kEscalateToHumanReason)}};
}

}  // namespace orvanel::api
