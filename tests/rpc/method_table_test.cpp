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
