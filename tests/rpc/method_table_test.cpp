#include <gtest/gtest.h>

#include "rpc/method_table.h"

namespace orvanel::rpc {
namespace {

TEST(MethodTable, ShapeOfTheService) {
    const auto& t = method_table();
    size_t counts[4] = {};
    for (size_t i = 0; i < t.size(); ++i) {
        EXPECT_EQ(static_cast<size_t>(t[i].method), i);
        EXPECT_EQ(t[i].path, "/orvanel.v1.Orvanel/" + std::string(t[i].name));
        ++counts[static_cast<size_t>(t[i].kind)];
    }
    EXPECT_EQ(counts[static_cast<size_t>(CallKind::Unary)], 34u);
    EXPECT_EQ(counts[static_cast<size_t>(CallKind::ServerStreaming)], 6u);
    EXPECT_EQ(counts[static_cast<size_t>(CallKind::ClientStreaming)], 6u);
    EXPECT_EQ(counts[static_cast<size_t>(CallKind::Bidirectional)], 1u);
    EXPECT_EQ(method_info(Method::Ping).path.size(), 24u);
    EXPECT_EQ(method_info(Method::BulkCreateVectorBlobs).path.size(), 41u);
}

TEST(MethodTable, EveryPathMatchesItsOwnRowOnly) {
    for (const auto& m : method_table()) EXPECT_EQ(match_path(m.path), m.method) << m.name;
}

TEST(MethodTable, NearMissesAreUnmatched) {
    for (std::string_view p : {"/orvanel.v1.Orvanel/ping", "/orvanel.v1.Orvanel/Ping/", "/orvanel.v1.Orvanel/Pin",
                               "/orvanel.v1.Orvanel/", "/", "", "/orvanel.v1.orvanel/Ping",
                               "/orvanel.v1.Orvanel/P%69ng", "/other.Service/Ping",
                               "/orvanel.v1.Orvanel/CreateRecordX"}) {
        EXPECT_FALSE(match_path(p)) << p;
    }
    EXPECT_EQ(match_path(strip_query("/orvanel.v1.Orvanel/CreateRecord?x=1")), Method::CreateRecord);
}

}  // namespace
}  // namespace orvanel::rpc

#include "rpc/request_decoder.h"

namespace orvanel::rpc {
namespace {

TEST(RequestDecoder, EveryMethodDecodesAnEmptyFrameAndReportsFailuresAsInternal) {
    for (const auto& m : method_table()) {
        auto ok = decode_request(m.method, {});
        EXPECT_TRUE(std::holds_alternative<std::unique_ptr<DecodedMessage>>(ok)) << m.name;
    }
    // Field 1 of CreateRequest (the record) with the wrong wire type.
    const uint8_t bad[] = {0x08, 0x01};
    auto failed = decode_request(Method::CreateRecord, bad);
    ASSERT_TRUE(std::holds_alternative<RpcStatus>(failed));
    const auto& status = std::get<RpcStatus>(failed);
    EXPECT_EQ(status.code, Code::Internal);
    EXPECT_EQ(status.message.rfind("failed to decode Protobuf message: CreateRequest.", 0), 0u) << status.message;
    // Requests that share a message share a decoder.
    const uint8_t db[] = {0x0A, 0x02, 'd', 'b'};
    auto decoded = decode_request(Method::DropDatabase, db);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<DecodedMessage>>(decoded));
    EXPECT_EQ(request_as<api::DatabaseName>(*std::get<std::unique_ptr<DecodedMessage>>(decoded)).name, "db");
}

}  // namespace
}  // namespace orvanel::rpc
