// EngineError: the one error value of storage and engines, and Result<T> over it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/conflict_class.h"
#include "core/ids.h"

namespace orvanel {

// An operating-system error: errno and its text; code 0 carries a text of our own.
struct IoError {
    int code = 0;
    std::string text;

    static IoError from_errno(int code);
    std::string display() const;  // "No such file or directory (os error 2)"
    std::string debug() const;    // Os { code: 2, text: "No such file or directory" }
    friend bool operator==(const IoError&, const IoError&) = default;
};

class EngineError {
public:
    enum class Kind : uint8_t {
        Io,
        Codec,
        PageNotFound,
        RecordNotFound,
        SchemaMismatch,
        Wal,
        Index,
        Episode,
        Conflict,
        DiskFull,
        ShortWrite,
        FsyncFailed,
        DatabaseExists,
        DatabaseNotFound,
        Corrupt,
        NotImplemented,
        ResourceExhausted
    };

    static EngineError io(IoError e);
    static EngineError io_errno(int code) { return io(IoError::from_errno(code)); }
    static EngineError codec(std::string text) { return text_error(Kind::Codec, std::move(text)); }
    static EngineError page_not_found(PageId id);
    static EngineError record_not_found(Rid rid);
    static EngineError schema_mismatch(std::string t) { return text_error(Kind::SchemaMismatch, std::move(t)); }
    static EngineError wal(std::string text) { return text_error(Kind::Wal, std::move(text)); }
    static EngineError index(std::string text) { return text_error(Kind::Index, std::move(text)); }
    static EngineError episode(std::string text) { return text_error(Kind::Episode, std::move(text)); }
    static EngineError conflict(ConflictClass cls, std::string text);
    static EngineError disk_full(std::string path) { return text_error(Kind::DiskFull, std::move(path)); }
    static EngineError short_write(std::string target, uint64_t expected, uint64_t written);
    static EngineError fsync_failed(std::string what, std::string detail);
    static EngineError database_exists(std::string name) { return text_error(Kind::DatabaseExists, std::move(name)); }
    static EngineError database_not_found(std::string name) {
        return text_error(Kind::DatabaseNotFound, std::move(name));
    }
    static EngineError corrupt(std::string text) { return text_error(Kind::Corrupt, std::move(text)); }
    static EngineError not_implemented() { return EngineError(Kind::NotImplemented); }
    // A limit of memory held for requests; the text is the whole message a client sees.
    static EngineError resource_exhausted(std::string text) {
        return text_error(Kind::ResourceExhausted, std::move(text));
    }

    Kind kind() const { return kind_; }
    // The carried text (Codec, Wal, ..., the path of DiskFull, the target of ShortWrite,
    // the "what" of FsyncFailed, the name of DatabaseExists/NotFound).
    const std::string& text() const { return text_; }
    const std::string& detail() const { return detail_; }  // FsyncFailed's detail
    const IoError& io_error() const { return io_; }
    ConflictClass conflict_class() const { return conflict_; }
    Rid rid() const { return Rid(number_a_); }
    PageId page_id() const { return PageId(number_a_); }
    uint64_t expected() const { return number_a_; }
    uint64_t written() const { return number_b_; }

    std::string display() const;  // the message a client sees
    // Variant name and values, for start-up failures, after where the error arose when known.
    std::string debug() const;

    // Adds where the error arose ("database `default`", "file <path>") in front of what it
    // carries already: the outermost place comes first. Only debug() shows it.
    EngineError within(std::string_view where) &&;
    const std::string& where() const { return where_; }

    friend bool operator==(const EngineError&, const EngineError&) = default;

private:
    explicit EngineError(Kind k) : kind_(k) {}
    std::string debug_body() const;
    static EngineError text_error(Kind k, std::string text) {
        EngineError e(k);
        e.text_ = std::move(text);
        return e;
    }

    Kind kind_;
    ConflictClass conflict_ = ConflictClass::None;
    uint64_t number_a_ = 0;
    uint64_t number_b_ = 0;
    std::string text_;
    std::string detail_;
    IoError io_;
    std::string where_;
};

std::string_view kind_name(EngineError::Kind kind);

template <typename T>
using Result = std::expected<T, EngineError>;
using Status = Result<void>;

inline std::unexpected<EngineError> fail(EngineError e) {
    return std::unexpected(std::move(e));
}

// `r`, its error placed `where` (see EngineError::within).
template <typename T>
Result<T> located(Result<T> r, std::string_view where) {
    if (!r) return fail(std::move(r).error().within(where));
    return r;
}

// Propagates an error from an expression yielding Result<T>; evaluates to nothing.
#define ORVANEL_TRY(expr)                                                       \
    do {                                                                        \
        auto _orvanel_r = (expr);                                               \
        if (!_orvanel_r) return ::orvanel::fail(std::move(_orvanel_r).error()); \
    } while (0)

// Binds the value of a Result<T> expression to `lhs`, returning its error on failure.
#define ORVANEL_ASSIGN(lhs, expr) ORVANEL_ASSIGN_IMPL(ORVANEL_CAT(_orvanel_v, __LINE__), lhs, expr)
#define ORVANEL_CAT(a, b) ORVANEL_CAT2(a, b)
#define ORVANEL_CAT2(a, b) a##b
#define ORVANEL_ASSIGN_IMPL(tmp, lhs, expr)                   \
    auto tmp = (expr);                                        \
    if (!tmp) return ::orvanel::fail(std::move(tmp).error()); \
    lhs = std::move(*tmp)

}  // namespace orvanel
