// DeleteByProperty's conversion: refusal texts and their order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/tombstone.h"
#include "convert_cases.h"

namespace orvanel::api {
namespace {

// Each row pairs a request with its refusal text or its converted query. The kind is checked
// before the name, so kind 9 with an empty name reports the kind. Only the name must be non-empty.
TEST(Convert, DeleteByPropertyRequest) {
    auto req = [](uint32_t kind, std::string name, std::string value) {
        return make<DeleteByPropertyRequest>([&](auto& r) {
            r.kind = kind;
            r.property_name = name;
            r.property_value = value;
        });
    };
    // The numeric kind becomes a RecordKind (3 is EdgeSegment, 4 is Episode), while the value
    // stays text: "42" is not parsed.
    std::vector<Case<DeleteByPropertyRequest, DeleteByPropertyQuery>> cases = {
        {"kind 0", req(0, "n", "v"), refused("bad kind 0")},
        {"bad kind beats empty name", req(9, "", ""), refused("bad kind 9")},
        {"empty name", req(2, "", "v"), refused("property_name must not be empty")},
        {"empty value accepted", req(3, "n", ""), DeleteByPropertyQuery{"n", "", RecordKind::EdgeSegment}},
        {"value carried", req(4, "n", "42"), DeleteByPropertyQuery{"n", "42", RecordKind::Episode}},
    };
    run(cases, [](const DeleteByPropertyRequest& r) { return convert_delete_by_property_request(r); });
}

}  // namespace
}  // namespace orvanel::api
