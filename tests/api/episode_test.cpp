#include <gtest/gtest.h>

#include "api/episode.h"
#include "wire/codec.h"

namespace orvanel::api {
namespace {

TEST(EpisodeToProto, FillsFieldsOneToSixAndLeavesTheCursorEmpty) {
    auto zero = episode_to_proto(EpisodeRow{});
    EXPECT_EQ(zero.episode_id, "0");
    EXPECT_TRUE(zero.next_cursor.empty());
    // Id "0" still writes field 2: a non-empty text.
    EXPECT_EQ(wire::encode(zero), (std::vector<uint8_t>{0x12, 0x01, '0'}));

    EpisodeRow row{U128{255, 0}, "agent-7", -5, 3, ConflictClass::B, 9};
    auto item = episode_to_proto(row);
    EXPECT_EQ(item.episode_id, "ff");
    EXPECT_EQ(item.sequence, 3u);
    EXPECT_EQ(item.intent, 9u);
    EXPECT_EQ(item.conflict_class, 2u);
    EXPECT_EQ(item.valid_from, -5);
    EXPECT_EQ(item.actor, "agent-7");
    EpisodeRow high;
    high.id = U128{0, 1};
    EXPECT_EQ(episode_to_proto(high).episode_id, "10000000000000000");
}

}  // namespace
}  // namespace orvanel::api
