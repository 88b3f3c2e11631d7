// Requests of the collaborative-document RPCs and of the change-feed subscription.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wire/messages.h"

namespace orvanel::api {

struct YDocGetRequest {
    Bytes doc_id;
    Bytes session_id;
    static const wire::MessageTable& table();
    friend bool operator==(const YDocGetRequest&, const YDocGetRequest&) = default;
};

struct YDocApplyUpdateRequest {
    Bytes doc_id;
    uint64_t client_id = 0;
    Bytes update;  // opaque here: only the handler reads the update
    Bytes session_id;
    static const wire::MessageTable& table();
    friend bool operator==(const YDocApplyUpdateRequest&, const YDocApplyUpdateRequest&) = default;
};

// The same fields as YDocGetRequest under its own name.
struct YDocSubscribeRequest {
    Bytes doc_id;
    Bytes session_id;
    static const wire::MessageTable& table();
    friend bool operator==(const YDocSubscribeRequest&, const YDocSubscribeRequest&) = default;
};

struct SubscribeRequest {
    std::vector<uint64_t> rids;
    std::vector<uint32_t> type_ids;
    std::vector<std::string> actor_globs;
    std::vector<wire::Intent> intents;  // one per occurrence, never merged
    Bytes resume_cursor;
    Bytes session_id;
    uint32_t channel_capacity = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const SubscribeRequest&, const SubscribeRequest&) = default;
};

}  // namespace orvanel::api
