// Field tables of the record, tombstone, count, transaction, database and server requests.
#include "api/record.h"

namespace orvanel::api {

using wire::field;
using wire::MessageTable;

const MessageTable& TruncateKindRequest::table() {
    static const MessageTable t("TruncateKindRequest", field<&TruncateKindRequest::kind>(1, "kind"));
    return t;
}

const MessageTable& RidRequest::table() {
    static const MessageTable t("RidRequest",
        field<&RidRequest::rid>(1, "rid"),
        field<&RidRequest::as_of_micros>(2, "as_of_micros"));
    return t;
}

const MessageTable& TombstoneAtBatchItem::table() {
    static const MessageTable t("TombstoneAtBatchItem",
        field<&TombstoneAtBatchItem::rid>(1, "rid"),
        field<&TombstoneAtBatchItem::invalid_at_micros>(2, "invalid_at_micros"));
    return t;
}

const MessageTable& TombstoneAtBatchRequest::table() {
    static const MessageTable t("TombstoneAtBatchRequest", field<&TombstoneAtBatchRequest::items>(1, "items"));
    return t;
}

const MessageTable& DeleteByPropertyRequest::table() {
    static const MessageTable t("DeleteByPropertyRequest",
        field<&DeleteByPropertyRequest::kind>(1, "kind"),
        field<&DeleteByPropertyRequest::property_name>(2, "property_name"),
        field<&DeleteByPropertyRequest::property_value>(3, "property_value"));
    return t;
}

const MessageTable& DeleteRequest::table() {
    static const MessageTable t("DeleteRequest", field<&DeleteRequest::rid>(1, "rid"));
    return t;
}

const MessageTable& CreateRequest::table() {
    static const MessageTable t("CreateRequest",
        field<&CreateRequest::header>(1, "header"),
        field<&CreateRequest::body>(2, "body"),
        field<&CreateRequest::properties>(4, "properties"),
        field<&CreateRequest::durability>(20, "durability"),
        field<&CreateRequest::session_id>(21, "session_id"),
        field<&CreateRequest::fencing_token>(22, "fencing_token"));
    return t;
}

const MessageTable& UpdateRequest::table() {
    static const MessageTable t("UpdateRequest",
        field<&UpdateRequest::rid>(1, "rid"),
        field<&UpdateRequest::body>(2, "body"));
    return t;
}

const MessageTable& PingRequest::table() {
    static const MessageTable t("PingRequest",
        field<&PingRequest::client_version>(1, "client_version"),
        field<&PingRequest::client_protocol_major>(2, "client_protocol_major"),
        field<&PingRequest::client_protocol_minor>(3, "client_protocol_minor"));
    return t;
}

const MessageTable& TombstoneAtRequest::table() {
    static const MessageTable t("TombstoneAtRequest",
        field<&TombstoneAtRequest::rid>(1, "rid"),
        field<&TombstoneAtRequest::invalid_at_micros>(2, "invalid_at_micros"));
    return t;
}

const MessageTable& CountFilter::table() {
    static const MessageTable t("CountFilter",
        field<&CountFilter::property_key>(1, "property_key"),
        field<&CountFilter::property_value>(2, "property_value"));
    return t;
}

const MessageTable& CountRecordsRequest::table() {
    static const MessageTable t("CountRecordsRequest",
        field<&CountRecordsRequest::kind>(1, "kind"),
        field<&CountRecordsRequest::as_of_micros>(2, "as_of_micros"),
        field<&CountRecordsRequest::filter>(3, "filter"));
    return t;
}

const MessageTable& VectorBlobRid::table() {
    static const MessageTable t("VectorBlobRid",
        field<&VectorBlobRid::rid>(1, "rid"),
        field<&VectorBlobRid::as_of_micros>(2, "as_of_micros"));
    return t;
}

const MessageTable& GetTimelineRequest::table() {
    static const MessageTable t("GetTimelineRequest",
        field<&GetTimelineRequest::rid>(1, "rid"),
        field<&GetTimelineRequest::from_micros>(2, "from_micros"),
        field<&GetTimelineRequest::to_micros>(3, "to_micros"));
    return t;
}

const MessageTable& DatabaseName::table() {
    static const MessageTable t("DatabaseName", field<&DatabaseName::name>(1, "name"));
    return t;
}

}  // namespace orvanel::api
