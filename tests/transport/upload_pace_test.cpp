#include "transport/upload_pace.h"

#include <gtest/gtest.h>

namespace orvanel::transport {
namespace {

using namespace std::chrono_literals;

// What came within the last second counts, whichever quarter it fell in; nothing older than a
// second and a quarter does, nor what a slot held before a long quiet reused it.
TEST(UploadPace, CountsTheLastSecondOnly) {
    const UploadPace::Clock::time_point t0{1h};
    UploadPace pace;
    EXPECT_EQ(pace.lately(t0), 0u);
    pace.moved(100, t0);
    pace.moved(10, t0 + 600ms);
    EXPECT_EQ(pace.lately(t0 + 600ms), 110u);
    EXPECT_EQ(pace.lately(t0 + 1000ms), 110u);
    EXPECT_EQ(pace.lately(t0 + 1250ms), 10u);
    EXPECT_EQ(pace.lately(t0 + 1850ms), 0u);
    pace.moved(1, t0 + 10s);
    EXPECT_EQ(pace.lately(t0 + 10s), 1u);
    pace.moved(2, t0 + 10500ms);
    pace.moved(4, t0 + 11300ms);
    EXPECT_EQ(pace.lately(t0 + 11300ms), 6u);
}

}  // namespace
}  // namespace orvanel::transport
