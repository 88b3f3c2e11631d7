// Document journal: sequence numbers, replay order, replacement, shared buffers and the byte cap.
#include "ydoc/doc_journal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/bytes.h"
#include "support/hex.h"
#include "support/temp_dir.h"

namespace orvanel::ydoc {
namespace {

// Appends blobs to a DocJournal and checks what its reads return. A caller takes a number from
// next_update_seq, puts it in an UpdateBlob and appends that, optionally with room claimed
// beforehand. Entries are identified by document, client and sequence number, and replay goes by
// sequence number, then client. Further tests cover the key hash, the byte cap and threads that
// append while another reads.
const U128 kDoc{7, 0};

UpdateBlob blob(DocJournal& j, uint64_t client, std::vector<uint8_t> payload, U128 doc = kDoc) {
    return UpdateBlob{doc, client, j.next_update_seq(doc, client), std::move(payload)};
}

std::vector<std::pair<uint64_t, uint64_t>> order(const DocJournal& j, U128 doc = kDoc) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto& e : j.entries(doc)) out.emplace_back(e.update_seq, e.client_id);
    return out;
}

TEST(DocJournal, SequenceNumbersAndReplayOrder) {
    DocJournal j;
    EXPECT_TRUE(j.read_blobs(kDoc).empty());
    EXPECT_TRUE(j.entries(kDoc).empty());

    auto a = j.append(blob(j, 9, {1}));
    auto b = j.append(blob(j, 9, {2}));
    auto c = j.append(blob(j, 12, {3}));
    auto other = j.append(blob(j, 9, {4}, U128{8, 0}));  // counters are per document
    ASSERT_TRUE(a && b && c && other);
    EXPECT_EQ(a->update_seq, 1u);
    EXPECT_EQ(b->update_seq, 2u);
    EXPECT_EQ(c->update_seq, 1u);
    EXPECT_EQ(other->update_seq, 1u);
    EXPECT_EQ(a->key, blob_key(kDoc, 9, 1));

    // Client 12's first update was appended last but replays before client 9's second, so the
    // payloads come out as 1, 3, 2.
    const std::vector<std::pair<uint64_t, uint64_t>> want{{1, 9}, {1, 12}, {2, 9}};
    EXPECT_EQ(order(j), want);
    std::vector<uint8_t> payloads;
    for (const auto& bytes : j.read_blobs(kDoc)) payloads.push_back(decode_blob(*bytes)->payload.at(0));
    EXPECT_EQ(payloads, (std::vector<uint8_t>{1, 3, 2}));
    for (const auto& e : j.entries(kDoc)) EXPECT_GT(e.appended_at_micros, 0);
}

TEST(DocJournal, BlobKeyIsTheHashOfDocumentClientAndSequence) {
    // In little-endian form the two halves give the bytes 01 to 10 hex in rising order, so swapped
    // halves or reversed bytes would change the digest.
    const U128 doc{0x0807060504030201, 0x100f0e0d0c0b0a09};
    std::vector<uint8_t> input;
    put_u64(input, doc.low);
    put_u64(input, doc.high);
    put_u64(input, 300);
    put_u64(input, 2);
    testing::TempDir dir;
    const auto file = dir.path() / "key-input";
    // The temporary stream is closed at the end of this statement, so b3sum finds all 32 bytes:
    // two document halves, client and sequence number.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(input.data()), 32);
    const std::string digest = testing::run_command("b3sum --no-names " + file.string());
    ASSERT_GE(digest.size(), 32u) << "b3sum missing";
    const BlobKey key = blob_key(doc, 300, 2);
    // The key is the first 16 bytes of the digest, which are 32 hex digits.
    EXPECT_EQ(testing::hex(key), digest.substr(0, 32));
    EXPECT_EQ(blob_key_value(key).low, get_u64(key, 0));
}

TEST(DocJournal, SameTripleReplacesAndReadsShareBuffers) {
    DocJournal j;
    ASSERT_TRUE(j.append(UpdateBlob{kDoc, 5, 1, {1, 1, 1}}));
    ASSERT_TRUE(j.append(UpdateBlob{kDoc, 5, 1, {2}}));
    EXPECT_EQ(j.entries(kDoc).size(), 1u);
    // The remaining blob takes 56 header bytes plus 1 of payload. Had the first one's 59 bytes
    // stayed counted, the total would be 116.
    EXPECT_EQ(j.used_bytes(), 57u);  // the replaced blob's bytes were given back
    auto first = j.read_blobs(kDoc);
    auto second = j.read_blobs(kDoc);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(decode_blob(*first[0])->payload, std::vector<uint8_t>{2});
    EXPECT_EQ(first[0].get(), second[0].get());  // a read hands out the stored buffer, not a copy
}

TEST(DocJournal, ByteCapRefusesBeforeASequenceNumberIsSpent) {
    // The cap of 132 bytes fits exactly two blobs of 56 + 10. A claim includes the header, so even
    // a payload of 1 byte needs 57.
    DocJournal j(2 * (56 + 10));
    for (int i = 0; i < 2; ++i) {
        auto room = j.claim_room(10);
        ASSERT_TRUE(room);
        // The claimed room moves into the append, so the same bytes aren't counted twice;
        // otherwise the second round would exceed the cap.
        ASSERT_TRUE(j.append(blob(j, 3, std::vector<uint8_t>(10)), std::move(*room)));
    }
    auto refused = j.claim_room(1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "document journal full (132 bytes)");
    EXPECT_FALSE(j.append(UpdateBlob{kDoc, 4, 1, {}}));
    EXPECT_EQ(j.next_update_seq(kDoc, 3), 3u);  // the refusals used no number

    DocJournal k(100);
    {
        auto dropped = k.claim_room(40);
        ASSERT_TRUE(dropped);
    }  // an unused room is handed back
    EXPECT_EQ(k.used_bytes(), 0u);
    // Needs 56 + 44 = 100 bytes, the whole cap, so it succeeds only if the 96 bytes of the dropped
    // room came back.
    EXPECT_TRUE(k.claim_room(44));

    auto too_big = j.append(UpdateBlob{kDoc, 4, 1, std::vector<uint8_t>(kMaxPayload + 1)});
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().kind, DocJournalError::Kind::Full);  // the cap is checked first
    // A cap of 1 GiB lets the oversized payload get past the room check and reach the encoder's
    // own limit.
    DocJournal roomy(uint64_t{1} << 30);
    auto invalid = roomy.append(UpdateBlob{kDoc, 4, 1, std::vector<uint8_t>(kMaxPayload + 1)});
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().text(), "ydoc blob invalid: ydoc blob payload too large: 4194305 > 4194304");
    EXPECT_EQ(roomy.used_bytes(), 0u);
}

// The writers share one client, so two equal numbers would form the same triple, one blob would
// replace the other, and fewer than 800 entries would remain.
TEST(DocJournal, ConcurrentAppendsGetDistinctNumbersWhileReadersRead) {
    DocJournal j;
    constexpr int kThreads = 4, kEach = 200;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        size_t seen = 0;
        while (!done.load()) {
            const auto blobs = j.read_blobs(kDoc);
            ASSERT_GE(blobs.size(), seen);  // a document only grows
            seen = blobs.size();
            for (const auto& b : blobs) ASSERT_TRUE(decode_blob_view(*b));
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) ASSERT_TRUE(j.append(blob(j, 1, {0})));
        });
    }
    for (auto& w : writers) w.join();
    // Set after the writers have joined, so the reader runs alongside them to the end, and before
    // its own join, which would otherwise wait forever.
    done = true;
    reader.join();
    const auto entries = j.entries(kDoc);
    ASSERT_EQ(entries.size(), size_t{kThreads * kEach});
    for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].update_seq, i + 1);
}

}  // namespace
}  // namespace orvanel::ydoc
