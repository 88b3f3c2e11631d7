/*
 * Pins the texts of engine errors, the numbers of two error kinds, and the macros that pass a
 * failed result up to the caller. Each error has two renderings: a readable display text and a
 * debug text that names the kind and quotes its strings. Exact strings are compared, so a change
 * of wording has to be made here as well.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "core/error.h"

namespace orvanel {
namespace {

TEST(EngineError, DisplayAndDebugTexts) {
    struct Case {
        EngineError error;
        const char* display;
        const char* debug;
    };
    // The page id prints as one integer with the first argument above the low 48 bits: 1 * 2^48 +
    // 5 = 281474976710661. Display texts mostly show strings raw, but database names are quoted
    // and escaped there too.
    std::vector<Case> cases = {
        {EngineError::codec("bad record kind 9"), "codec: bad record kind 9", "Codec(\"bad record kind 9\")"},
        {EngineError::page_not_found(PageId(1, 5)), "page not found: PageId(281474976710661)",
         "PageNotFound(PageId(281474976710661))"},
        {EngineError::record_not_found(Rid::make(2, 0)), "record not found: Rid(#2:0)", "RecordNotFound(Rid(#2:0))"},
        {EngineError::schema_mismatch("v2"), "schema mismatch: v2", "SchemaMismatch(\"v2\")"},
        {EngineError::wal("torn"), "wal: torn", "Wal(\"torn\")"},
        {EngineError::index("x"), "index: x", "Index(\"x\")"},
        {EngineError::episode("y"), "episode: y", "Episode(\"y\")"},
        {EngineError::conflict(ConflictClass::C, "open"), "conflict class C: open", "Conflict(C, \"open\")"},
        {EngineError::conflict(ConflictClass::None, "open"), "conflict class None: open", "Conflict(None, \"open\")"},
        {EngineError::disk_full("/d/seg"), "disk full on /d/seg", "DiskFull(\"/d/seg\")"},
        {EngineError::short_write("seg", 10, 4), "short write on seg: expected 10, wrote 4",
         "ShortWrite(\"seg\", 10, 4)"},
        {EngineError::fsync_failed("wal", "EIO"), "fsync failed on wal: EIO", "FsyncFailed(\"wal\", \"EIO\")"},
        {EngineError::database_exists("docs"), "database \"docs\" already exists", "DatabaseExists(\"docs\")"},
        {EngineError::database_not_found("a\"b\\c\n"), "database \"a\\\"b\\\\c\\n\" not found",
         "DatabaseNotFound(\"a\\\"b\\\\c\\n\")"},
        {EngineError::corrupt("r"), "record or extension missing: r", "Corrupt(\"r\")"},
        {EngineError::not_implemented(), "not implemented", "NotImplemented"},
        {EngineError::io_errno(ENOENT), "I/O: No such file or directory (os error 2)",
         "Io(Os { code: 2, text: \"No such file or directory\" })"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(EngineError, ControlCharactersInDebugQuotes) {
    // The explicit length 5 keeps the trailing NUL, where a plain C string would end.
    EXPECT_EQ(EngineError::database_exists(std::string("a\tb\x01\0", 5)).display(),
              "database \"a\\tb\\u{1}\\0\" already exists");
}

TEST(EngineError, KindOrder) {
    // Checking both ends catches a kind inserted or removed between them if it shifts the last
    // number.
    EXPECT_EQ(static_cast<int>(EngineError::Kind::Io), 0);
    EXPECT_EQ(static_cast<int>(EngineError::Kind::NotImplemented), 15);
}

Result<int> half(int x) {
    if (x % 2) return fail(EngineError::codec("odd"));
    return x / 2;
}
// Each macro declares its variable or returns the error at once, so the second call to half runs
// only after the first succeeds.
Result<int> quarter(int x) {
    ORVANEL_ASSIGN(int h, half(x));
    ORVANEL_ASSIGN(int q, half(h));
    return q;
}

TEST(Result, PropagationMacros) {
    // 8 halves to 4 and then 2; 6 halves to 3, and the second step fails on that odd value.
    EXPECT_EQ(*quarter(8), 2);
    EXPECT_EQ(quarter(6).error().display(), "codec: odd");
}

}  // namespace
}  // namespace orvanel
