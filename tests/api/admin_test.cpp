// The admin replies: the Ping protocol check.
#include <gtest/gtest.h>

#include "api/admin.h"

namespace orvanel::api {
namespace {

// Checks that an unset server protocol major reads as 1, that a client value of 0 raises no
// mismatch, and that differing majors are reported with both numbers, printed unsigned.
TEST(ReplyFill, PingProtocolCheck) {
    EXPECT_EQ(server_protocol_major(std::nullopt), 1u);
    EXPECT_EQ(server_protocol_major(3), 3u);
    EXPECT_EQ(ping_protocol_mismatch(0, 1), std::nullopt);
    EXPECT_EQ(ping_protocol_mismatch(1, 1), std::nullopt);
    EXPECT_EQ(ping_protocol_mismatch(2, 1), "protocol major mismatch: client=2 server=1");
    EXPECT_EQ(ping_protocol_mismatch(4294967295u, 3), "protocol major mismatch: client=4294967295 server=3");
    EXPECT_EQ(ping_reply(3).server_protocol_major, 3u);
}

}  // namespace
}  // namespace orvanel::api
