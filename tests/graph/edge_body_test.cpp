// Edge bodies: the JSON form (strict, with the duplicate-member rule) and the fixed layout.
#include "graph/edge_body.h"

#include <gtest/gtest.h>

#include "graph_fixture.h"
#include "wire/property_blob.h"

namespace orvanel::graph {
namespace {

using testing::bytes_of;
using testing::fixed_body;

// Returns the bytes without their last n. The vector is taken by value, so the caller's copy keeps
// its length. n must not exceed the size: the subtraction is unsigned and would wrap to a huge
// length.
std::vector<uint8_t> cut(std::vector<uint8_t> bytes, size_t n) {
    bytes.resize(bytes.size() - n);
    return bytes;
}

// One row of the table: want holds the endpoints the payload must resolve to, or nullopt where it
// must be refused. name is printed when the row fails.
struct BodyCase {
    const char* name;
    std::vector<uint8_t> payload;
    std::optional<EdgeEndpoints> want;
};

// JSON bodies name nodes by id, so they resolve through the two ids inserted first: "u1" to 11 and
// "u2" to 22, while "u3" is unknown and refuses the body. Fixed bodies carry the rids themselves,
// so 5 and 6 resolve though no node was inserted for them.
TEST(EdgeBody, ResolvesJsonAndFixedForms) {
    ReadView view(10, std::nullopt);
    view.insert_node_uuid("u1", Rid(11));
    view.insert_node_uuid("u2", Rid(22));
    const EdgeEndpoints knows{"knows", Rid(11), Rid(22)};
    // Escaped rather than raw, since a raw literal would keep \xff as four characters. The byte
    // 0xFF occurs nowhere in well-formed UTF-8.
    std::string bad_utf8 = "{\"source\":\"u1\",\"target\":\"u2\",\"kind\":\"k\xff\"}";
    // A repeated source, target or kind refuses the body even when both values agree, whereas a
    // repeated "x" does not matter. A fixed body with an empty type has 18 bytes, so cutting one
    // gives the 17 that must be refused.
    std::vector<BodyCase> cases = {
        {"json", bytes_of(R"({"source":"u1","target":"u2","kind":"knows"})"), knows},
        {"json with blanks around", bytes_of(" \t\r\n{\"source\":\"u1\", \"target\":\"u2\",\"kind\":\"knows\"} \n"),
         knows},
        {"other members ignored, nested names too",
         bytes_of(R"({"x":{"source":"zz","kind":7},"source":"u1","target":"u2","kind":"knows","y":[1,{"target":0}]})"),
         knows},
        {"duplicated other member", bytes_of(R"({"x":1,"x":2,"source":"u1","target":"u2","kind":"knows"})"), knows},
        {"trailing bytes", bytes_of(R"({"source":"u1","target":"u2","kind":"knows"}x)"), std::nullopt},
        {"second object after it", bytes_of(R"({"source":"u1","target":"u2","kind":"knows"}{})"), std::nullopt},
        {"number for source", bytes_of(R"({"source":1,"target":"u2","kind":"knows"})"), std::nullopt},
        {"number for kind", bytes_of(R"({"source":"u1","target":"u2","kind":3})"), std::nullopt},
        {"null target", bytes_of(R"({"source":"u1","target":null,"kind":"knows"})"), std::nullopt},
        {"object for kind", bytes_of(R"({"source":"u1","target":"u2","kind":{"a":"b"}})"), std::nullopt},
        {"empty kind", bytes_of(R"({"source":"u1","target":"u2","kind":""})"), std::nullopt},
        {"missing kind", bytes_of(R"({"source":"u1","target":"u2"})"), std::nullopt},
        {"unknown target uuid", bytes_of(R"({"source":"u1","target":"u3","kind":"knows"})"), std::nullopt},
        {"duplicated source, same value", bytes_of(R"({"source":"u1","source":"u1","target":"u2","kind":"k"})"),
         std::nullopt},
        {"duplicated kind, string then number", bytes_of(R"({"source":"u1","target":"u2","kind":"k","kind":1})"),
         std::nullopt},
        {"duplicated target, number then string", bytes_of(R"({"source":"u1","target":2,"target":"u2","kind":"k"})"),
         std::nullopt},
        {"malformed", bytes_of(R"({"source":"u1","target":"u2","kind":"knows")"), std::nullopt},
        {"comment", bytes_of(R"({"source":"u1","target":"u2",/*c*/"kind":"knows"})"), std::nullopt},
        {"ill-formed UTF-8 in a string", bytes_of(bad_utf8), std::nullopt},
        {"empty", {}, std::nullopt},
        {"blanks only", bytes_of("   "), std::nullopt},
        {"fixed, empty type, 18 bytes", fixed_body("", 5, 6), EdgeEndpoints{"", Rid(5), Rid(6)}},
        {"fixed, trailing bytes ignored", fixed_body("t", 5, 6, "zzz"), EdgeEndpoints{"t", Rid(5), Rid(6)}},
        {"fixed, 17 bytes", cut(fixed_body("", 5, 6), 1), std::nullopt},
        {"fixed, 1 byte", {0}, std::nullopt},
        {"fixed, name not UTF-8", fixed_body("\xc3", 5, 6), std::nullopt},
        {"fixed rids are taken as they stand", fixed_body("knows", 0xFFFF000000000001ull, 0),
         EdgeEndpoints{"knows", Rid(0xFFFF000000000001ull), Rid(0)}},
    };
    for (const auto& c : cases) {
        // The optionals are compared whole, so a refusal is distinct from endpoints that hold
        // Rid(0) or an empty type.
        EXPECT_EQ(view.placement().resolve_edge_endpoints(c.payload), c.want) << c.name;
    }
}

TEST(EdgeBody, PayloadOfAStoredBodySkipsThePropertyBlob) {
    std::vector<uint8_t> client = fixed_body("t", 1, 2);
    // With a property present, a payload that still included the blob would differ from client.
    std::vector<TypedProperty> props = {{"w", TypedValue(int64_t{3})}};
    auto stored = wire::build_stored_body(RecordKind::Edge, props, client);
    // Stops the test here on failure, because the next line dereferences the result.
    ASSERT_TRUE(stored);
    auto payload = edge_payload(*stored);
    EXPECT_EQ(std::vector<uint8_t>(payload.begin(), payload.end()), client);

    // A blob that does not decode: the whole stored body is the payload.
    std::vector<uint8_t> broken = {0xFE, 0xED, 0xBE, 0xEF, 0xFF, 0xFF, 0, 0};
    // Compares the length only: all 8 bytes must remain, with none skipped as a blob.
    EXPECT_EQ(edge_payload(broken).size(), broken.size());
}

}  // namespace
}  // namespace orvanel::graph
