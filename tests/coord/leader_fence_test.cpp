// Leader-term fence: reading the caller's term from the header value, and the check's order.
#include "coord/leader_fence.h"

#include <gtest/gtest.h>

namespace orvanel::coord {
namespace {

// The header must be a whole decimal uint64, with at most one leading plus and any leading zeros;
// whitespace is not trimmed. Everything else yields 0, the same value as a literal "0", and
// check_fence treats that as no term presented.
TEST(LeaderTerm, HeaderValues) {
    struct Case {
        // A std::string keeps the length, so the row with an embedded NUL really passes two bytes;
        // cut at the NUL it would read as a valid 7.
        std::string value;
        uint64_t term;
    } cases[] = {
        {"7", 7},
        {"+7", 7},
        {"0007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", 0},  // 2^64
        {"99999999999999999999", 0},
        {"", 0},
        {"0", 0},
        {"+", 0},
        {"-", 0},
        {"-7", 0},
        {" 7", 0},
        {"7 ", 0},
        {"\t7", 0},
        {"0x7", 0},
        {"++7", 0},
        {"7a", 0},
        {std::string("7\x80", 2), 0},
        {std::string("7\0", 2), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_leader_term(c.value), c.term) << '"' << c.value << '"';
}

// Suspension is tested first, even at term 0. Next, a current term of 0 lets every caller pass;
// then a missing caller term is refused, and last a caller below the current term. Equal or higher
// terms pass.
TEST(LeaderFence, CheckOrderAndTexts) {
    struct Case {
        const char* name;
        uint64_t current;
        bool suspended;
        uint64_t caller;
        std::optional<std::string> refusal;  // the text
    } cases[] = {
        {"term 0, no header", 0, false, 0, std::nullopt},
        {"term 0, any header", 0, false, 3, std::nullopt},
        {"no term at 7", 7, false, 0, "orvanel.fence_rejection.no_term: no caller-term observed"},
        {"equal", 7, false, 7, std::nullopt},
        {"above", 7, false, 9, std::nullopt},
        {"stale", 7, false, 6, "orvanel.fence_rejection.term_stale: caller_term=6, current_term=7"},
        {"suspended beats every term", 7, true, 100,
         "orvanel.fence_rejection.suspended: local node_id=3 term=7 suspended by split-brain audit"},
        {"suspended at term 0", 0, true, 0,
         "orvanel.fence_rejection.suspended: local node_id=3 term=0 suspended by split-brain audit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FenceState fence(3, c.current);
        fence.suspended = c.suspended;
        auto rejection = check_fence(fence, c.caller);
        // Must stop the test on a mismatch, because the text comparison below dereferences the
        // expected refusal.
        ASSERT_EQ(rejection.has_value(), c.refusal.has_value());
        if (rejection) {
            EXPECT_EQ(fence_rejection_text(*rejection), *c.refusal);
        }
        EXPECT_EQ(fence.current_term.load(), c.current);  // the check writes nothing
    }
}

}  // namespace
}  // namespace orvanel::coord
