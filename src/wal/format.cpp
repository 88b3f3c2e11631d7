// The writer tag of a label.
#include "wal/format.h"

#include <algorithm>

#include "core/blake3.h"
#include "core/bytes.h"

namespace orvanel::wal {

WriterTag writer_tag(std::string_view writer_label) {
    Blake3Digest d = blake3(as_bytes(writer_label));
    WriterTag tag;
    std::copy_n(d.begin(), tag.size(), tag.begin());
    return tag;
}

}  // namespace orvanel::wal
