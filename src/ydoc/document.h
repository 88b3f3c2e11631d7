// A document rebuilt from its stored blobs: all updates merged into one v1 update.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "ydoc/doc_journal.h"

namespace orvanel::ydoc {

struct RebuildError {
    enum class Kind : uint8_t { CorruptBlob, InvalidUpdate };
    Kind kind;
    std::string text;  // the blob codec's or the update decoder's text
};

struct RebuiltDocument {
    std::vector<uint8_t> state_update;  // 00 00 for a document without blobs
    uint64_t update_count = 0;
};

// Decodes every blob and its update in order, stopping at the first bad one, then merges. The
// blobs are read in place; nothing is copied before the merge writes its output.
std::expected<RebuiltDocument, RebuildError> rebuild_document(std::span<const BlobBytes> blobs);

}  // namespace orvanel::ydoc
