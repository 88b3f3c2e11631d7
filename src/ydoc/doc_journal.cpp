// Document journal: sequence numbers, byte cap, blob filing and replay-order reads.
#include "ydoc/doc_journal.h"

#include <algorithm>
#include <mutex>

#include "core/blake3.h"
#include "core/bytes.h"
#include "core/clock.h"

namespace orvanel::ydoc {

// Keeps update blobs in memory under a byte cap, with one map from key to encoded bytes and one
// ordered index per document. An append claims room, encodes the blob, settles the claim to the
// real size, then files bytes and index entry. Reads walk the index in replay order and look up
// the bytes by key. The cap counter is atomic, while each map has its own mutex.
BlobKey blob_key(const U128& doc_id, uint64_t client_id, uint64_t update_seq) {
    std::array<uint8_t, 32> input{};
    auto id = doc_id_bytes(doc_id);
    std::copy(id.begin(), id.end(), input.begin());
    store_le(input.data() + 16, client_id);
    store_le(input.data() + 24, update_seq);
    auto digest = blake3(input);
    BlobKey key;
    std::copy(digest.begin(), digest.begin() + 16, key.begin());
    return key;
}

std::string DocJournalError::text() const {
    if (kind == Kind::Full) return "document journal full (" + std::to_string(cap) + " bytes)";
    return "ydoc blob invalid: " + blob.text();
}

// A moved-from room, or one that append has consumed, holds a null journal and gives nothing back.
DocJournal::Room::~Room() {
    if (journal_ != nullptr) journal_->release(bytes_);
}

std::expected<DocJournal::Room, DocJournalError> DocJournal::claim_room(size_t payload_len) {
    const uint64_t bytes = kBlobHeaderSize + uint64_t{payload_len};
    uint64_t used = used_.load(std::memory_order_relaxed);
    do {
        // Testing `bytes > cap_` first keeps `cap_ - bytes` from wrapping. With a cap of 100 and
        // 70 used, a claim of 40 fails because 70 > 60.
        if (bytes > cap_ || used > cap_ - bytes) {
            return std::unexpected(DocJournalError{DocJournalError::Kind::Full, {}, cap_});
        }
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return Room(this, bytes);
}

uint64_t DocJournal::next_update_seq(const U128& doc_id, uint64_t client_id) {
    std::unique_lock lock(seqs_mu_);
    // A new pair starts from a zero entry, so its first number is 1.
    return ++seqs_[SeqKey{doc_id, client_id}];
}

std::expected<Appended, DocJournalError> DocJournal::append(UpdateBlob blob) {
    auto room = claim_room(blob.payload.size());
    if (!room) return std::unexpected(room.error());
    return append(std::move(blob), std::move(*room));
}

std::expected<Appended, DocJournalError> DocJournal::append(UpdateBlob blob, Room room) {
    auto encoded = std::make_shared<std::vector<uint8_t>>();
    // On failure the room is still armed, and its destructor returns the whole claim.
    if (auto r = encode_blob(blob, *encoded); !r) {
        return std::unexpected(DocJournalError{DocJournalError::Kind::Blob, r.error(), 0});
    }
    // The room covers what was claimed; settle any difference with the encoded size.
    const uint64_t size = encoded->size();
    if (size > room.bytes_) used_.fetch_add(size - room.bytes_, std::memory_order_relaxed);
    if (size < room.bytes_) release(room.bytes_ - size);
    // From here the bytes belong to the filed blob; without this the destructor would release them
    // a second time.
    room.journal_ = nullptr;

    const BlobKey key = blob_key(blob.doc_id, blob.client_id, blob.update_seq);
    {
        std::unique_lock lock(blobs_mu_);
        auto [it, inserted] = blobs_.try_emplace(key, nullptr);
        // The old size must be read before the pointer is overwritten. Readers already holding the
        // old buffer keep it alive.
        if (!inserted) release(it->second->size());  // the same triple replaces its earlier blob
        it->second = std::move(encoded);
    }
    {
        std::unique_lock lock(index_mu_);
        index_[blob.doc_id][{blob.update_seq, blob.client_id}] =
            DocIndexEntry{key, blob.update_seq, blob.client_id, unix_micros_now()};
    }
    return Appended{key, blob.update_seq};
}

DocumentBlobs DocJournal::read_document(const U128& doc_id) const {
    DocumentBlobs out;
    std::shared_lock index_lock(index_mu_);
    auto doc = index_.find(doc_id);
    if (doc == index_.end()) return out;
    out.blobs.reserve(doc->second.size());
    std::shared_lock blobs_lock(blobs_mu_);
    for (const auto& [order, entry] : doc->second) {
        auto b = blobs_.find(entry.key);
        if (b == blobs_.end()) continue;
        out.blobs.push_back(b->second);
        // Replay order need not be append order, so the last entry may not be the newest.
        out.latest_append_micros = std::max(out.latest_append_micros, entry.appended_at_micros);
    }
    return out;
}

// Returns copies, so the result stays valid after the lock is dropped.
std::vector<DocIndexEntry> DocJournal::entries(const U128& doc_id) const {
    std::vector<DocIndexEntry> out;
    std::shared_lock lock(index_mu_);
    auto doc = index_.find(doc_id);
    if (doc == index_.end()) return out;
    out.reserve(doc->second.size());
    for (const auto& [order, entry] : doc->second) out.push_back(entry);
    return out;
}

}  // namespace orvanel::ydoc
