#include <gtest/gtest.h>

#include <set>
#include <string>

#include "orvanel/v1/orvanel.pb.h"
#include "rpc/method_table.h"
#include "rpc/metric_labels.h"
#include "transport/grpc_headers.h"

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

// The rows generated from the method list agree with the service definition that protoc reads:
// order, names, call kinds and message names.
TEST(MethodTable, RowsMatchTheServiceDefinition) {
    const auto* service = ::orvanel::v1::PingRequest::descriptor()->file()->FindServiceByName("Orvanel");
    ASSERT_NE(service, nullptr);
    ASSERT_EQ(static_cast<size_t>(service->method_count()), kMethodCount);
    for (const auto& m : method_table()) {
        const auto* d = service->method(static_cast<int>(m.method));
        EXPECT_EQ(m.name, d->name());
        EXPECT_EQ(m.request, d->input_type()->name()) << m.name;
        EXPECT_EQ(m.reply, d->output_type()->name()) << m.name;
        bool client = m.kind == CallKind::ClientStreaming || m.kind == CallKind::Bidirectional;
        bool server = m.kind == CallKind::ServerStreaming || m.kind == CallKind::Bidirectional;
        EXPECT_EQ(client, d->client_streaming()) << m.name;
        EXPECT_EQ(server, d->server_streaming()) << m.name;
    }
    EXPECT_EQ(method_info(Method::CreateRecord).operation, "create_record");
}

// Only the subscriptions never end by themselves, and the route the transport carries says so,
// with the method's kind, and leads back to the method.
TEST(MethodTable, RoutesCarryKindAndEnd) {
    std::set<Method> endless;
    for (const auto& m : method_table()) {
        const transport::Route route = route_of(m.method);
        EXPECT_EQ(method_of(route), m.method);
        EXPECT_EQ(route.kind, m.kind) << m.name;
        EXPECT_EQ(route.endless, m.end == End::Endless) << m.name;
        if (route.endless) endless.insert(m.method);
    }
    EXPECT_EQ(endless, (std::set<Method>{Method::Subscribe, Method::YDocSubscribe}));
}

// Calls that answer from memory at once run inline; those that answer from memory but take
// locks or much processor time run on the cheap lane; everything else may wait on the disk.
TEST(MethodTable, LanesOfTheServedCalls) {
    std::set<Method> inline_calls, cheap;
    for (const auto& m : method_table()) {
        if (m.lane == Lane::Inline) inline_calls.insert(m.method);
        if (m.lane == Lane::Cheap) cheap.insert(m.method);
    }
    EXPECT_EQ(cheap,
              (std::set<Method>{Method::AnnSearch, Method::AcquireLease, Method::RenewLease, Method::ReleaseLease,
                                Method::SessionHandshake, Method::Heartbeat, Method::FleetStatus}));
    EXPECT_EQ(inline_calls, (std::set<Method>{Method::Ping, Method::GetServerInfo, Method::ListDatabases}));
}

TEST(MethodTable, ServicePrefixNeedsAMethodName) {
    for (std::string_view p : {"/orvanel.v1.Orvanel/Ping", "/orvanel.v1.Orvanel/x", "/orvanel.v1.Orvanel//"})
        EXPECT_TRUE(under_service_prefix(p)) << p;
    for (std::string_view p :
         {"/orvanel.v1.Orvanel/", "/orvanel.v1.Orvanel", "/orvanel.v1.orvanel/Ping", "/other.Service/Ping", "", "/"})
        EXPECT_FALSE(under_service_prefix(p)) << p;
}

// Every method but InsertStream (whose items count as CreateRecord) labels its own requests,
// in method order, and the walk of a traversal has a label of its own.
TEST(RequestLabels, OnePerMethodButTheInsertStreamPlusTheWalk) {
    ASSERT_EQ(kRequestLabelCount, 47u);
    std::vector<std::string_view> expected;
    for (const auto& m : method_table())
        if (m.method != Method::InsertStream) expected.push_back(m.name);
    expected.push_back("TraverseWalk");
    for (size_t i = 0; i < kRequestLabelCount; ++i)
        EXPECT_EQ(request_label_text(static_cast<RequestLabel>(i)), expected[i]) << i;
    EXPECT_EQ(request_label_text(RequestLabel::CreateRecord), "CreateRecord");
}

TEST(MethodTable, EveryPathMatchesItsOwnRowOnly) {
    for (const auto& m : method_table()) EXPECT_EQ(match_path(m.path), m.method) << m.name;
}

TEST(MethodTable, NearMissesAreUnmatched) {
    for (std::string_view p :
         {"/orvanel.v1.Orvanel/ping", "/orvanel.v1.Orvanel/Ping/", "/orvanel.v1.Orvanel/Pin", "/orvanel.v1.Orvanel/",
          "/", "", "/orvanel.v1.orvanel/Ping", "/orvanel.v1.Orvanel/P%69ng", "/other.Service/Ping",
          "/orvanel.v1.Orvanel/CreateRecordX"}) {
        EXPECT_FALSE(match_path(p)) << p;
    }
    EXPECT_EQ(match_path(transport::strip_query("/orvanel.v1.Orvanel/CreateRecord?x=1")), Method::CreateRecord);
}

}  // namespace
}  // namespace orvanel::rpc

#include "rpc/request_decoder.h"

namespace orvanel::rpc {
namespace {

TEST(RequestDecoder, EveryMethodDecodesAnEmptyFrameAndReportsFailuresAsInternal) {
    for (const auto& m : method_table()) {
        auto ok = decode_request(m.method, {});
        EXPECT_TRUE(std::holds_alternative<std::unique_ptr<transport::DecodedMessage>>(ok)) << m.name;
    }
    // Field 1 of CreateRequest (the record) with the wrong wire type.
    const uint8_t bad[] = {0x08, 0x01};
    auto failed = decode_request(Method::CreateRecord, bad);
    ASSERT_TRUE(std::holds_alternative<transport::RpcStatus>(failed));
    const auto& status = std::get<transport::RpcStatus>(failed);
    EXPECT_EQ(status.code, transport::Code::Internal);
    EXPECT_EQ(status.message.rfind("failed to decode Protobuf message: CreateRequest.", 0), 0u) << status.message;
    // Requests that share a message share a decoder.
    const uint8_t db[] = {0x0A, 0x02, 'd', 'b'};
    auto decoded = decode_request(Method::DropDatabase, db);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<transport::DecodedMessage>>(decoded));
    EXPECT_EQ(request_as<api::DatabaseName>(*std::get<std::unique_ptr<transport::DecodedMessage>>(decoded)).name, "db");
}

}  // namespace
}  // namespace orvanel::rpc
