// Field tables of the episode and conflict requests.
#include "api/requests_episodes.h"

namespace orvanel::api {

using wire::field;
using wire::MessageTable;

// Binds the episode and conflict requests to their wire tags and field names. Each message has its
// own table, built once on first use and shared by later callers. Tag numbers have meaning only
// within one message, so the same member name can sit under different tags: session_id is 31, 8
// and 1 in the three requests that carry it. A member added to a struct also needs an entry here,
// or the table doesn't know it.
const MessageTable& RecordEpisodeRequest::table() {
    static const MessageTable t("RecordEpisodeRequest",
        field<&RecordEpisodeRequest::actor>(1, "actor"),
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

// Tags 2 and 5 are both repeated, but intents holds nested wire::Intent messages while
// conflict_classes holds plain signed numbers.
const MessageTable& QueryEpisodesRequest::table() {
    static const MessageTable t("QueryEpisodesRequest",
        field<&QueryEpisodesRequest::actor_globs>(1, "actor_globs"),
        field<&QueryEpisodesRequest::intents>(2, "intents"),
        field<&QueryEpisodesRequest::touched_rids>(3, "touched_rids"),
        field<&QueryEpisodesRequest::time_range>(4, "time_range"),
        field<&QueryEpisodesRequest::conflict_classes>(5, "conflict_classes"),
        field<&QueryEpisodesRequest::limit>(6, "limit"),
        field<&QueryEpisodesRequest::cursor>(7, "cursor"),
        field<&QueryEpisodesRequest::session_id>(8, "session_id"));
    return t;
}

// Here the time bounds are two separate tags, 1 and 2, unlike QueryEpisodesRequest, which nests
// them in one time_range message under tag 4.
const MessageTable& EpisodeFilter::table() {
    static const MessageTable t("EpisodeFilter",
        field<&EpisodeFilter::since_micros>(1, "since_micros"),
        field<&EpisodeFilter::until_micros>(2, "until_micros"),
        field<&EpisodeFilter::actor>(3, "actor"),
        field<&EpisodeFilter::intents>(4, "intents"),
        field<&EpisodeFilter::subject_rid>(5, "subject_rid"),
        field<&EpisodeFilter::repo_id>(6, "repo_id"));
    return t;
}

const MessageTable& EpisodeChainRequest::table() {
    static const MessageTable t("EpisodeChainRequest",
        field<&EpisodeChainRequest::start_ulid>(1, "start_ulid"),
        field<&EpisodeChainRequest::end_ulid>(2, "end_ulid"),
        field<&EpisodeChainRequest::limit>(3, "limit"));
    return t;
}

// The time bounds take tags 3 and 4 here, not 1 and 2 as in EpisodeFilter, and only until_micros
// is optional.
const MessageTable& CoChangeRequest::table() {
    static const MessageTable t("CoChangeRequest",
        field<&CoChangeRequest::symbol_rid>(1, "symbol_rid"),
        field<&CoChangeRequest::top_n>(2, "top_n"),
        field<&CoChangeRequest::since_micros>(3, "since_micros"),
        field<&CoChangeRequest::until_micros>(4, "until_micros"),
        field<&CoChangeRequest::min_score>(5, "min_score"));
    return t;
}

// session_id comes first in this message, so subject_rid is tag 2, where the lease requests put it
// at tag 1.
const MessageTable& ResolveConflictRequest::table() {
    static const MessageTable t("ResolveConflictRequest",
        field<&ResolveConflictRequest::session_id>(1, "session_id"),
        field<&ResolveConflictRequest::subject_rid>(2, "subject_rid"),
        field<&ResolveConflictRequest::action>(3, "action"),
        field<&ResolveConflictRequest::my_intent_ulid>(4, "my_intent_ulid"),
        field<&ResolveConflictRequest::my_touched_properties>(5, "my_touched_properties"));
    return t;
}

}  // namespace orvanel::api
