/*
 * Loads the file's bytes whole, then validates them before returning any text.
 */
#include "core/text_file.h"

#include "core/utf8.h"

namespace orvanel::fs {

Result<std::string> read_utf8_file(const Path& path) {
    ORVANEL_ASSIGN(std::vector<uint8_t> bytes, read_file(path));
    // Copied byte for byte, so a byte-order mark stays in the text.
    std::string text(bytes.begin(), bytes.end());
    if (!is_valid_utf8(text))
        return fail(EngineError::io(IoError{.code = 0, .text = "stream did not contain valid UTF-8"}));
    return text;
}

}  // namespace orvanel::fs
