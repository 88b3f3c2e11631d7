// Replay of a document's blobs into one merged update.
#include "ydoc/document.h"

#include "ydoc/merge.h"
#include "ydoc/update.h"

namespace orvanel::ydoc {

// Decodes each stored blob, then the update in its payload, and merges all the resulting views at
// once. The views point into the blobs' buffers, so those must stay alive until the merge returns.
std::expected<RebuiltDocument, RebuildError> rebuild_document(std::span<const BlobBytes> blobs) {
    std::vector<UpdateView> updates;
    updates.reserve(blobs.size());
    for (const auto& bytes : blobs) {
        auto blob = decode_blob_view(*bytes);
        if (!blob) return std::unexpected(RebuildError{RebuildError::Kind::CorruptBlob, blob.error().text()});
        auto update = decode_update(blob->payload);
        if (!update) return std::unexpected(RebuildError{RebuildError::Kind::InvalidUpdate, update.error().text()});
        updates.push_back(std::move(*update));
    }
    // The count is of blobs replayed, not of structs in the result.
    return RebuiltDocument{merge_updates(updates), blobs.size()};
}

}  // namespace orvanel::ydoc
