#include <gtest/gtest.h>
#include "hnsw/distance.h"
TEST(Distance, Placeholder) { EXPECT_EQ(0.0f, orvanel::hnsw::distance(2, {}, {})); }
