// Field tables of the search requests and of the bulk and insert stream items.
#include "api/record_query.h"

namespace orvanel::api {

using wire::field;
using wire::MessageTable;
using wire::oneof;

const MessageTable& AsOfScope::table() {
    static const MessageTable t("AsOfScope");
    return t;
}

const MessageTable& AnyTimeScope::table() {
    static const MessageTable t("AnyTimeScope");
    return t;
}

const MessageTable& TimeRangeFilter::table() {
    static const MessageTable t("TimeRangeFilter",
        oneof<&TimeRangeFilter::scope, 1>(1, "scope"),
        oneof<&TimeRangeFilter::scope, 2>(2, "scope"),
        oneof<&TimeRangeFilter::scope, 3>(3, "scope"));
    return t;
}

const MessageTable& PropertyPredicate::table() {
    static const MessageTable t("PropertyPredicate",
        field<&PropertyPredicate::name>(1, "name"),
        field<&PropertyPredicate::value>(2, "value"));
    return t;
}

const MessageTable& FindByPropertyRequest::table() {
    static const MessageTable t("FindByPropertyRequest",
        field<&FindByPropertyRequest::record_kind>(1, "record_kind"),
        field<&FindByPropertyRequest::property_name>(2, "property_name"),
        field<&FindByPropertyRequest::property_value>(3, "property_value"),
        field<&FindByPropertyRequest::as_of_micros>(4, "as_of_micros"),
        field<&FindByPropertyRequest::limit>(5, "limit"),
        field<&FindByPropertyRequest::time_range>(6, "time_range"),
        field<&FindByPropertyRequest::extra_predicates>(7, "extra_predicates"),
        field<&FindByPropertyRequest::projection>(8, "projection"));
    return t;
}

const MessageTable& KeyValue::table() {
    static const MessageTable t("KeyValue",
        field<&KeyValue::key>(1, "key"),
        field<&KeyValue::value>(2, "value"));
    return t;
}

const MessageTable& MetadataFilter::table() {
    static const MessageTable t("MetadataFilter",
        field<&MetadataFilter::equals>(1, "equals"),
        field<&MetadataFilter::schema_ver>(2, "schema_ver"));
    return t;
}

const MessageTable& GraphExpansion::table() {
    static const MessageTable t("GraphExpansion",
        field<&GraphExpansion::direction>(1, "direction"),
        field<&GraphExpansion::edge_types>(2, "edge_types"),
        field<&GraphExpansion::as_of_micros>(3, "as_of_micros"),
        field<&GraphExpansion::per_hit_limit>(4, "per_hit_limit"));
    return t;
}

const MessageTable& AnnRequest::table() {
    static const MessageTable t("AnnRequest",
        field<&AnnRequest::query>(1, "query"),
        field<&AnnRequest::k>(2, "k"),
        field<&AnnRequest::as_of_micros>(3, "as_of_micros"),
        field<&AnnRequest::metadata>(4, "metadata"),
        field<&AnnRequest::expand>(5, "expand"));
    return t;
}

const MessageTable& Snapshot::table() {
    static const MessageTable t("Snapshot", field<&Snapshot::horizon_episode_id>(1, "horizon_episode_id"));
    return t;
}

const MessageTable& TraversalRequest::table() {
    static const MessageTable t("TraversalRequest",
        field<&TraversalRequest::start_rid>(1, "start_rid"),
        field<&TraversalRequest::edge_types>(2, "edge_types"),
        field<&TraversalRequest::as_of_micros>(3, "as_of_micros"),
        field<&TraversalRequest::limit>(4, "limit"),
        field<&TraversalRequest::direction>(5, "direction"),
        field<&TraversalRequest::min_hops>(6, "min_hops"),
        field<&TraversalRequest::max_hops>(7, "max_hops"),
        field<&TraversalRequest::snapshot>(8, "snapshot"),
        field<&TraversalRequest::explain>(9, "explain"),
        field<&TraversalRequest::chunk_size>(10, "chunk_size"),
        field<&TraversalRequest::edge_kind_discriminants>(11, "edge_kind_discriminants"));
    return t;
}

const MessageTable& NodeCreateRequest::table() {
    static const MessageTable t("NodeCreateRequest",
        field<&NodeCreateRequest::header>(1, "header"),
        field<&NodeCreateRequest::body>(2, "body"));
    return t;
}

const MessageTable& EdgeCreateRequest::table() {
    static const MessageTable t("EdgeCreateRequest",
        field<&EdgeCreateRequest::header>(1, "header"),
        field<&EdgeCreateRequest::body>(2, "body"),
        field<&EdgeCreateRequest::stream_index>(3, "stream_index"));
    return t;
}

const MessageTable& VectorBlobCreateRequest::table() {
    static const MessageTable t("VectorBlobCreateRequest",
        field<&VectorBlobCreateRequest::header>(1, "header"),
        field<&VectorBlobCreateRequest::body>(2, "body"),
        field<&VectorBlobCreateRequest::vector_le_f32>(3, "vector_le_f32"));
    return t;
}

const MessageTable& RecordCreateRequest::table() {
    static const MessageTable t("RecordCreateRequest",
        field<&RecordCreateRequest::header>(1, "header"),
        field<&RecordCreateRequest::body>(2, "body"),
        field<&RecordCreateRequest::properties>(3, "properties"),
        field<&RecordCreateRequest::stream_index>(4, "stream_index"));
    return t;
}

const MessageTable& BulkEmbeddingItem::table() {
    static const MessageTable t("BulkEmbeddingItem",
        field<&BulkEmbeddingItem::target_rid>(1, "target_rid"),
        field<&BulkEmbeddingItem::vector>(2, "vector"));
    return t;
}

}  // namespace orvanel::api
