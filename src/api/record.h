// Requests of the record, tombstone, count, transaction, database and server RPCs: plain
// records with their field tables; wire::decode<M> decodes each from one request frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/messages.h"

namespace orvanel::api {

struct TruncateKindRequest {
    uint32_t kind = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const TruncateKindRequest&, const TruncateKindRequest&) = default;
};

struct RidRequest {
    uint64_t rid = 0;
    int64_t as_of_micros = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const RidRequest&, const RidRequest&) = default;
};

struct TombstoneAtBatchItem {
    uint64_t rid = 0;
    int64_t invalid_at_micros = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const TombstoneAtBatchItem&, const TombstoneAtBatchItem&) = default;
};

struct TombstoneAtBatchRequest {
    std::vector<TombstoneAtBatchItem> items;
    static const wire::MessageTable& table();
    friend bool operator==(const TombstoneAtBatchRequest&, const TombstoneAtBatchRequest&) = default;
};

struct DeleteByPropertyRequest {
    uint32_t kind = 0;
    std::string property_name;
    std::string property_value;
    static const wire::MessageTable& table();
    friend bool operator==(const DeleteByPropertyRequest&, const DeleteByPropertyRequest&) = default;
};

struct DeleteRequest {
    uint64_t rid = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const DeleteRequest&, const DeleteRequest&) = default;
};

// CreateRecord's request and the item of BulkInsert's stream.
struct CreateRequest {
    std::optional<wire::RecordHeaderMsg> header;
    Bytes body;
    std::vector<wire::Property> properties;  // field 4
    int32_t durability = 0;                  // field 20
    Bytes session_id;                        // field 21
    uint64_t fencing_token = 0;              // field 22, 0 = none
    static const wire::MessageTable& table();
    friend bool operator==(const CreateRequest&, const CreateRequest&) = default;
};

struct UpdateRequest {
    uint64_t rid = 0;
    Bytes body;
    static const wire::MessageTable& table();
    friend bool operator==(const UpdateRequest&, const UpdateRequest&) = default;
};

struct PingRequest {
    std::string client_version;
    uint32_t client_protocol_major = 0;  // 0: no check
    uint32_t client_protocol_minor = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const PingRequest&, const PingRequest&) = default;
};

struct TombstoneAtRequest {
    uint64_t rid = 0;
    int64_t invalid_at_micros = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const TombstoneAtRequest&, const TombstoneAtRequest&) = default;
};

struct CountFilter {
    std::string property_key;
    std::optional<wire::PropertyValue> property_value;  // absent, present without a member, or set
    static const wire::MessageTable& table();
    friend bool operator==(const CountFilter&, const CountFilter&) = default;
};

struct CountRecordsRequest {
    uint32_t kind = 0;
    int64_t as_of_micros = 0;
    std::optional<CountFilter> filter;
    static const wire::MessageTable& table();
    friend bool operator==(const CountRecordsRequest&, const CountRecordsRequest&) = default;
};

// TombstoneVectorBlob's request.
struct VectorBlobRid {
    uint64_t rid = 0;
    int64_t as_of_micros = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const VectorBlobRid&, const VectorBlobRid&) = default;
};

struct GetTimelineRequest {
    uint64_t rid = 0;
    std::optional<int64_t> from_micros;  // sent as 0 differs from not sent
    std::optional<int64_t> to_micros;
    static const wire::MessageTable& table();
    friend bool operator==(const GetTimelineRequest&, const GetTimelineRequest&) = default;
};

// CreateDatabase's and DropDatabase's request.
struct DatabaseName {
    std::string name;
    static const wire::MessageTable& table();
    friend bool operator==(const DatabaseName&, const DatabaseName&) = default;
};

}  // namespace orvanel::api
