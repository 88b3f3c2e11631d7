// Test fixtures: two request messages declared by tables, as the request layer declares them.
#pragma once

#include "wire/messages.h"

namespace orvanel::wire::testing {

// Gives the codec two request messages, each binding its members to wire field numbers and names
// through a static table. The table is built on the first call and shared by later ones.
struct CreateRequest {
    std::optional<RecordHeaderMsg> header;
    std::vector<uint8_t> body;
    std::vector<Property> properties;
    int32_t durability = 0;
    std::vector<uint8_t> session_id;
    uint64_t fencing_token = 0;

    static const MessageTable& table() {
        // The numbers, not the member order, identify fields on the wire, so the gaps from 2 to 4
        // and from 4 to 20 must stay.
        static const MessageTable t(
            "CreateRequest", field<&CreateRequest::header>(1, "header"), field<&CreateRequest::body>(2, "body"),
            field<&CreateRequest::properties>(4, "properties"), field<&CreateRequest::durability>(20, "durability"),
            field<&CreateRequest::session_id>(21, "session_id"),
            field<&CreateRequest::fencing_token>(22, "fencing_token"));
        return t;
    }
    friend bool operator==(const CreateRequest&, const CreateRequest&) = default;
};

struct RidRequest {
    uint64_t rid = 0;
    int64_t as_of_micros = 0;

    static const MessageTable& table() {
        static const MessageTable t("RidRequest", field<&RidRequest::rid>(1, "rid"),
                                    field<&RidRequest::as_of_micros>(2, "as_of_micros"));
        return t;
    }
};

}  // namespace orvanel::wire::testing
