// In-memory store of every document's update blobs, per-client sequence numbers and replay order.
//
// Lock protocol: `index_mu_` before `blobs_mu_` when both are held (reads); an append holds
// `blobs_mu_` and then `index_mu_`, never both, and files a blob before its index entry, so a
// reader never meets an entry whose blob is missing. Blobs are immutable shared buffers: a read
// copies references, not bytes.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/u128.h"
#include "ydoc/blob.h"

namespace orvanel::ydoc {

// First 16 bytes of BLAKE3(doc_id LE 16 bytes || client_id LE 8 || update_seq LE 8).
using BlobKey = std::array<uint8_t, 16>;
using BlobBytes = std::shared_ptr<const std::vector<uint8_t>>;

BlobKey blob_key(const U128& doc_id, uint64_t client_id, uint64_t update_seq);
// The key as the unsigned 128-bit number whose little-endian bytes it is.
inline U128 blob_key_value(const BlobKey& key) {
    return doc_id_from_bytes(key);
}

struct DocIndexEntry {
    BlobKey key{};
    uint64_t update_seq = 0;
    uint64_t client_id = 0;
    int64_t appended_at_micros = 0;  // wall clock of the append that filed this entry
};

struct DocJournalError {
    enum class Kind : uint8_t { Blob, Full };
    Kind kind;
    BlobError blob{};
    uint64_t cap = 0;

    std::string text() const;  // "ydoc blob invalid: ..." or "document journal full (N bytes)"
};

// A document's blobs in replay order, with the latest append time among them (0 without any),
// read under one index lock so that the two agree.
struct DocumentBlobs {
    std::vector<BlobBytes> blobs;
    int64_t latest_append_micros = 0;
};

struct Appended {
    BlobKey key{};
    uint64_t update_seq = 0;
};

class DocJournal {
public:
    static constexpr uint64_t kDefaultByteCap = uint64_t{1} << 30;  // 1 GiB of encoded blobs

    explicit DocJournal(uint64_t byte_cap = kDefaultByteCap) : cap_(byte_cap) {}
    DocJournal(const DocJournal&) = delete;
    DocJournal& operator=(const DocJournal&) = delete;

    // Bytes claimed against the cap for one append; handed back when dropped unused.
    class Room {
    public:
        Room(Room&& o) noexcept : journal_(std::exchange(o.journal_, nullptr)), bytes_(o.bytes_) {}
        Room& operator=(Room&&) = delete;
        ~Room();
        uint64_t bytes() const { return bytes_; }

    private:
        friend class DocJournal;
        Room(DocJournal* j, uint64_t bytes) : journal_(j), bytes_(bytes) {}
        DocJournal* journal_;
        uint64_t bytes_;
    };

    // Claims room for a blob of this payload length; refused (Full) when the journal would pass
    // its cap. Callers claim before `next_update_seq` so that a refusal spends no number.
    std::expected<Room, DocJournalError> claim_room(size_t payload_len);

    // 1 on the first call for the pair, then 2, 3, ...; numbers are spent even if the append fails.
    uint64_t next_update_seq(const U128& doc_id, uint64_t client_id);

    // Files the blob; the same (document, client, seq) replaces the earlier blob and entry.
    std::expected<Appended, DocJournalError> append(UpdateBlob blob, Room room);
    std::expected<Appended, DocJournalError> append(UpdateBlob blob);  // claims its own room

    // The document's encoded blobs in replay order: ascending update_seq, then client_id.
    std::vector<BlobBytes> read_blobs(const U128& doc_id) const { return read_document(doc_id).blobs; }
    DocumentBlobs read_document(const U128& doc_id) const;
    std::vector<DocIndexEntry> entries(const U128& doc_id) const;

    uint64_t used_bytes() const { return used_.load(std::memory_order_relaxed); }
    uint64_t byte_cap() const { return cap_; }

private:
    struct U128Hash {
        size_t operator()(const U128& v) const { return absl::HashOf(v.low, v.high); }
    };
    struct SeqKey {
        U128 doc;
        uint64_t client;
        friend bool operator==(const SeqKey&, const SeqKey&) = default;
        template <typename H>
        friend H AbslHashValue(H h, const SeqKey& k) {
            return H::combine(std::move(h), k.doc.low, k.doc.high, k.client);
        }
    };
    using DocIndex = std::map<std::pair<uint64_t, uint64_t>, DocIndexEntry>;  // (seq, client)

    void release(uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

    const uint64_t cap_;
    std::atomic<uint64_t> used_{0};

    mutable std::shared_mutex index_mu_;
    absl::flat_hash_map<U128, DocIndex, U128Hash> index_;
    mutable std::shared_mutex blobs_mu_;
    absl::flat_hash_map<BlobKey, BlobBytes> blobs_;
    std::shared_mutex seqs_mu_;
    absl::flat_hash_map<SeqKey, uint64_t> seqs_;
};

}  // namespace orvanel::ydoc
