// Field tables of the document and subscribe requests.
#include "api/ydoc.h"

namespace orvanel::api {

using wire::field;
using wire::MessageTable;

const MessageTable& YDocGetRequest::table() {
    static const MessageTable t("YDocGetRequest",
        field<&YDocGetRequest::doc_id>(1, "doc_id"),
        field<&YDocGetRequest::session_id>(2, "session_id"));
    return t;
}

const MessageTable& YDocApplyUpdateRequest::table() {
    static const MessageTable t("YDocApplyUpdateRequest",
        field<&YDocApplyUpdateRequest::doc_id>(1, "doc_id"),
        field<&YDocApplyUpdateRequest::client_id>(2, "client_id"),
        field<&YDocApplyUpdateRequest::update>(3, "update"),
        field<&YDocApplyUpdateRequest::session_id>(4, "session_id"));
    return t;
}

const MessageTable& YDocSubscribeRequest::table() {
    static const MessageTable t("YDocSubscribeRequest",
        field<&YDocSubscribeRequest::doc_id>(1, "doc_id"),
        field<&YDocSubscribeRequest::session_id>(2, "session_id"));
    return t;
}

const MessageTable& SubscribeRequest::table() {
    static const MessageTable t("SubscribeRequest",
        field<&SubscribeRequest::rids>(1, "rids"),
        field<&SubscribeRequest::type_ids>(2, "type_ids"),
        field<&SubscribeRequest::actor_globs>(3, "actor_globs"),
        field<&SubscribeRequest::intents>(4, "intents"),
        field<&SubscribeRequest::resume_cursor>(5, "resume_cursor"),
        field<&SubscribeRequest::session_id>(6, "session_id"),
        field<&SubscribeRequest::channel_capacity>(7, "channel_capacity"));
    return t;
}

}  // namespace orvanel::api
