/*
 * Builds engine errors and renders them in two forms: display for a readable sentence and debug
 * for the kind's name with its fields. Each factory fixes the kind and fills only the fields that
 * kind uses, and the rendering functions switch on the same kind to know which fields to read. The
 * generic fields are shared between kinds, so a factory and its cases in display and debug_body
 * must change together. Context added by within appears in debug but not in display.
 */
#include "core/error.h"

#include <cstring>

#include "core/debug_text.h"

namespace orvanel {

// The message is copied into the returned IoError, so it outlives buf.
IoError IoError::from_errno(int code) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* msg = strerror_r(code, buf, sizeof buf);
    return IoError{code, msg};
}

std::string IoError::display() const {
    // Code 0 marks an error with its own text and no errno behind it, so no number is added. On
    // Linux, code 2 reads "No such file or directory (os error 2)".
    if (code == 0) return text;
    return text + " (os error " + std::to_string(code) + ")";
}

std::string IoError::debug() const {
    if (code == 0) return "Custom { text: " + debug_quote(text) + " }";
    return "Os { code: " + std::to_string(code) + ", text: " + debug_quote(text) + " }";
}

EngineError EngineError::io(IoError e) {
    EngineError out(Kind::Io);
    // Moves the whole IoError in, so its code stays available beside the text.
    out.io_ = std::move(e);
    return out;
}

EngineError EngineError::page_not_found(PageId id) {
    EngineError e(Kind::PageNotFound);
    // number_a_ holds a raw page id here, a raw record id in record_not_found and the expected
    // count in short_write; only kind_ tells which.
    e.number_a_ = id.raw();
    return e;
}

EngineError EngineError::record_not_found(Rid rid) {
    EngineError e(Kind::RecordNotFound);
    e.number_a_ = rid.raw();
    return e;
}

EngineError EngineError::conflict(ConflictClass cls, std::string text) {
    // text_error sets the kind and the text, and the class is added afterwards.
    EngineError e = text_error(Kind::Conflict, std::move(text));
    e.conflict_ = cls;
    return e;
}

EngineError EngineError::short_write(std::string target, uint64_t expected, uint64_t written) {
    EngineError e = text_error(Kind::ShortWrite, std::move(target));
    // The order matters to the readers: number_a_ is printed as expected and number_b_ as written.
    e.number_a_ = expected;
    e.number_b_ = written;
    return e;
}

EngineError EngineError::fsync_failed(std::string what, std::string detail) {
    // text_ names what was being synced and detail_ says why it failed; display joins them as
    // "fsync failed on <text>: <detail>".
    EngineError e = text_error(Kind::FsyncFailed, std::move(what));
    e.detail_ = std::move(detail);
    return e;
}

std::string_view kind_name(EngineError::Kind kind) {
    using K = EngineError::Kind;
    // There is no default case, so a compiler with switch warnings on can point out a new kind
    // that has no name here. A value outside the enumerators gives "?".
    switch (kind) {
        case K::Io:
            return "Io";
        case K::Codec:
            return "Codec";
        case K::PageNotFound:
            return "PageNotFound";
        case K::RecordNotFound:
            return "RecordNotFound";
        case K::SchemaMismatch:
            return "SchemaMismatch";
        case K::Wal:
            return "Wal";
        case K::Index:
            return "Index";
        case K::Episode:
            return "Episode";
        case K::Conflict:
            return "Conflict";
        case K::DiskFull:
            return "DiskFull";
        case K::ShortWrite:
            return "ShortWrite";
        case K::FsyncFailed:
            return "FsyncFailed";
        case K::DatabaseExists:
            return "DatabaseExists";
        case K::DatabaseNotFound:
            return "DatabaseNotFound";
        case K::Corrupt:
            return "Corrupt";
        case K::NotImplemented:
            return "NotImplemented";
        case K::ResourceExhausted:
            return "ResourceExhausted";
    }
    return "?";
}

// Prefixes the stored text according to the kind. A short write of 60 out of 100 bytes to x reads
// "short write on x: expected 100, wrote 60".
std::string EngineError::display() const {
    switch (kind_) {
        case Kind::Io:
            return "I/O: " + io_.display();
        case Kind::Codec:
            return "codec: " + text_;
        case Kind::PageNotFound:
            return "page not found: " + page_id().debug_string();
        case Kind::RecordNotFound:
            return "record not found: " + rid().to_string();
        case Kind::SchemaMismatch:
            return "schema mismatch: " + text_;
        case Kind::Wal:
            return "wal: " + text_;
        case Kind::Index:
            return "index: " + text_;
        case Kind::Episode:
            return "episode: " + text_;
        case Kind::Conflict:
            return "conflict class " + std::string(conflict_class_name(conflict_)) + ": " + text_;
        case Kind::DiskFull:
            return "disk full on " + text_;
        case Kind::ShortWrite:
            return "short write on " + text_ + ": expected " + std::to_string(number_a_) + ", wrote " +
                   std::to_string(number_b_);
        case Kind::FsyncFailed:
            return "fsync failed on " + text_ + ": " + detail_;
        case Kind::DatabaseExists:
            // Database names are quoted and escaped, so blanks or control characters in a name
            // stay visible in the message.
            return "database " + debug_quote(text_) + " already exists";
        case Kind::DatabaseNotFound:
            return "database " + debug_quote(text_) + " not found";
        case Kind::Corrupt:
            return "record or extension missing: " + text_;
        case Kind::NotImplemented:
            return "not implemented";
        case Kind::ResourceExhausted:
            // The text stands alone with no prefix, so whoever creates this kind must supply a
            // complete message.
            return text_;
    }
    return {};
}

EngineError EngineError::within(std::string_view where) && {
    // Puts the newest context in front, so the outermost caller comes first: within("b") and then
    // within("a") gives "a, b".
    where_ = where_.empty() ? std::string(where) : std::string(where) + ", " + where_;
    // Callable only on an rvalue, so the error is moved along a return chain instead of copied.
    return std::move(*this);
}

std::string EngineError::debug() const {
    std::string body = debug_body();
    // With context "a, b" the result is "a, b: " and then the body; without context the body
    // stands alone.
    return where_.empty() ? body : where_ + ": " + body;
}

std::string EngineError::debug_body() const {
    std::string name(kind_name(kind_));
    switch (kind_) {
        case Kind::Io:
            return name + "(" + io_.debug() + ")";
        case Kind::PageNotFound:
            return name + "(" + page_id().debug_string() + ")";
        case Kind::RecordNotFound:
            return name + "(" + rid().to_string() + ")";
        case Kind::Conflict:
            return name + "(" + std::string(conflict_class_name(conflict_)) + ", " + debug_quote(text_) + ")";
        case Kind::ShortWrite:
            return name + "(" + debug_quote(text_) + ", " + std::to_string(number_a_) + ", " +
                   std::to_string(number_b_) + ")";
        case Kind::FsyncFailed:
            return name + "(" + debug_quote(text_) + ", " + debug_quote(detail_) + ")";
        case Kind::NotImplemented:
            return name;
        // Covers the kinds whose only payload is text_. A new kind with other fields needs its own
        // case, or debug will leave them out.
        default:
            return name + "(" + debug_quote(text_) + ")";
    }
}

}  // namespace orvanel
