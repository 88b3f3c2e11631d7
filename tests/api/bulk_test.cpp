// The bulk writers: the BulkCreate item loop, the batch counts and the vector-blob item texts.
#include <gtest/gtest.h>

#include <vector>

#include "api/bulk.h"
#include "api/tombstone.h"

namespace orvanel::api {
namespace {

using namespace std::chrono_literals;

TEST(ReplyFill, BulkCreateLoopAndBatchCounts) {
    BulkCreateCollector loop;
    loop.add(Rid(10));
    loop.add(std::unexpected(EngineError::record_not_found(Rid::make(1, 2))));
    loop.add(Rid(11));
    loop.add(std::unexpected(EngineError::not_implemented()));
    BulkCreateResponse r = bulk_create_reply(loop.finish(3ms + 500ns));
    EXPECT_EQ(r.created, 2u);
    EXPECT_EQ(r.rids, (std::vector<uint64_t>{10, 11}));
    ASSERT_EQ(r.failures.size(), 2u);
    EXPECT_EQ(r.failures[0].index, 1u);
    EXPECT_EQ(r.failures[0].error, EngineError::record_not_found(Rid::make(1, 2)).display());
    EXPECT_EQ(r.failures[1].index, 3u);
    EXPECT_EQ(r.failures[1].error, "not implemented");
    EXPECT_EQ(r.elapsed_micros, 3'000u);

    // applied is the request's item count less the rejected rids, never below 0
    std::vector<Rid> one = {Rid(4)}, two = {Rid(4), Rid(4)};
    EXPECT_EQ(tombstone_batch_reply(3, one).applied, 2u);
    EXPECT_EQ(tombstone_batch_reply(1, two).applied, 0u);
    EXPECT_EQ(tombstone_batch_reply(0, {}).applied, 0u);
    BatchResponse attach = attach_embeddings_reply(5, one);
    EXPECT_EQ(attach.applied, 5u);
    EXPECT_EQ(attach.rejected_rids, (std::vector<uint64_t>{4}));
}

}  // namespace
}  // namespace orvanel::api
