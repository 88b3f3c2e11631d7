/*
 * Checks how engine errors turn into transport statuses. Each row of one table pairs an error with
 * the code and text expected for it, and the loop passes the error through engine_error_to_status
 * and compares the result. The rows are independent, so a new kind of error needs just a row of
 * its own.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "layers/error_map.h"

namespace orvanel::layers {
namespace {

TEST(ErrorMap, CodeFollowsTheVariantAndTheMessageIsTheDisplayText) {
    struct Case {
        EngineError error;
        transport::Code code;
        const char* message;
    };
    // Four kinds have a code of their own; the rest of the rows expect Internal, a missing or
    // existing database included. The page id prints as one number with the first part above bit
    // 48: 1 * 2^48 + 5 = 281474976710661.
    std::vector<Case> cases = {
        {EngineError::not_implemented(), transport::Code::Unimplemented, "not implemented"},
        {EngineError::record_not_found(Rid::make(1, 4096)), transport::Code::NotFound,
         "record not found: Rid(#1:4096)"},
        {EngineError::codec("database `x` not open"), transport::Code::InvalidArgument, "codec: database `x` not open"},
        {EngineError::schema_mismatch("v9"), transport::Code::InvalidArgument, "schema mismatch: v9"},
        {EngineError::database_not_found("d"), transport::Code::Internal, "database \"d\" not found"},
        {EngineError::database_exists("d"), transport::Code::Internal, "database \"d\" already exists"},
        {EngineError::page_not_found(PageId(1, 5)), transport::Code::Internal,
         "page not found: PageId(281474976710661)"},
        {EngineError::conflict(ConflictClass::B, "x"), transport::Code::Internal, "conflict class B: x"},
        {EngineError::disk_full("/d/000001.wal"), transport::Code::Internal, "disk full on /d/000001.wal"},
        {EngineError::short_write("seg", 10, 4), transport::Code::Internal, "short write on seg: expected 10, wrote 4"},
        {EngineError::fsync_failed("wal", "EIO"), transport::Code::Internal, "fsync failed on wal: EIO"},
        {EngineError::io_errno(EIO), transport::Code::Internal, "I/O: Input/output error (os error 5)"},
        {EngineError::wal("w"), transport::Code::Internal, "wal: w"},
        {EngineError::index("i"), transport::Code::Internal, "index: i"},
        {EngineError::episode("e"), transport::Code::Internal, "episode: e"},
        {EngineError::corrupt("c"), transport::Code::Internal, "record or extension missing: c"},
    };
    for (const auto& c : cases) {
        auto s = engine_error_to_status(c.error);
        // The message names the failing row, since the loop has no other label.
        EXPECT_EQ(s.code, c.code) << c.message;
        EXPECT_EQ(s.message, c.message);
        EXPECT_TRUE(s.metadata.empty());
    }
}

}  // namespace
}  // namespace orvanel::layers
