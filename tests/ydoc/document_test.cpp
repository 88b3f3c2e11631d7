// Rebuilding a document from its journal: replay order, the empty document, and the first bad blob.
#include "ydoc/document.h"

#include <gtest/gtest.h>

#include "v1_fixtures.h"

namespace orvanel::ydoc {
namespace {

using namespace test;

// Rebuilds a document by passing journal blobs in replay order to rebuild_document, which unpacks
// and merges their updates. One test takes blobs from a real DocJournal. The other hands over
// prepared buffers, made by this helper with a valid blob header around a given payload, so that a
// failure can come from the update inside.
BlobBytes stored(std::vector<uint8_t> payload) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(encode_blob(UpdateBlob{U128{1, 0}, 3, 1, std::move(payload)}, out));
    return std::make_shared<const std::vector<uint8_t>>(std::move(out));
}

TEST(Document, RebuildsFromTheJournal) {
    DocJournal j;
    const U128 doc{1, 2};
    auto empty = rebuild_document(j.read_document(doc).blobs);
    ASSERT_TRUE(empty);
    // An empty document still has a two-byte state, not an empty vector.
    EXPECT_EQ(empty->state_update, (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(empty->update_count, 0u);
    EXPECT_EQ(j.read_document(doc).latest_append_micros, 0);

    // Client 5's second unit arrives first; the journal's order is by sequence number, then client.
    ASSERT_TRUE(
        j.append(UpdateBlob{doc, 5, j.next_update_seq(doc, 5), no_deletes(gc(section(Bytes{}.u(1), 1, 5, 1), 1))}));
    ASSERT_TRUE(
        j.append(UpdateBlob{doc, 4, j.next_update_seq(doc, 4), no_deletes(gc(section(Bytes{}.u(1), 1, 5, 0), 1))}));
    const auto read = j.read_document(doc);
    EXPECT_GT(read.latest_append_micros, 0);
    auto rebuilt = rebuild_document(read.blobs);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->update_count, 2u);
    // Both blobs have sequence number 1, so journal client 4's comes first although it was
    // appended second. The two pieces of length 1, at 0 and 1, join into one of length 2 that
    // starts at 0.
    EXPECT_EQ(rebuilt->state_update, std::vector<uint8_t>(no_deletes(gc(section(Bytes{}.u(1), 1, 5, 0), 2))));
}

TEST(Document, StopsAtTheFirstBadBlob) {
    auto corrupt = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>(55, 0x30));
    // Both orders hold two bad blobs, so the error kind tells which one stopped the rebuild: the
    // 55-byte buffer fails as a blob, the stored 0x01 as an update.
    const BlobBytes cases[][2] = {{corrupt, stored({0x01})}, {stored({0x01}), corrupt}};
    auto first = rebuild_document(cases[0]);
    EXPECT_EQ(first.error().kind, RebuildError::Kind::CorruptBlob);
    EXPECT_EQ(first.error().text, "ydoc blob buffer too short: have 55 bytes, need 56");
    auto second = rebuild_document(cases[1]);
    EXPECT_EQ(second.error().kind, RebuildError::Kind::InvalidUpdate);
    EXPECT_EQ(second.error().text, "unexpected end of update at byte 1");
}

}  // namespace
}  // namespace orvanel::ydoc
