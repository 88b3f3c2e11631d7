// Segment names: formatting, the parsing rule, and which entries of a folder are segments.
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"
#include "wal/segment_name.h"

namespace orvanel::wal {
namespace {

// Checks the mapping between segment numbers and file names in both directions, then the spellings
// that parsing accepts or refuses, and last the listing of a real folder, which has to apply the
// same parsing rule to its entries.
TEST(SegmentName, Format) {
    struct Case {
        uint64_t n;
        const char* name;
    };
    // Six digits is a minimum width, not a limit: 1 is padded to 000001, while 1234567 keeps all
    // seven digits.
    for (auto c : {Case{0, "000000.wal"}, Case{1, "000001.wal"}, Case{999999, "999999.wal"},
                   Case{1234567, "1234567.wal"}, Case{UINT64_MAX, "18446744073709551615.wal"}}) {
        EXPECT_EQ(segment_file_name(c.n), c.name);
        EXPECT_EQ(parse_segment_name(c.name), c.n);
    }
}

TEST(SegmentName, Parse) {
    struct Case {
        const char* name;
        std::optional<uint64_t> n;
    };
    // Parsing accepts more than formatting produces: 7.wal gives 7, though 7 is formatted as
    // 000007.wal. A name rebuilt from a parsed number may therefore miss the file on disk.
    const Case cases[] = {
        {"7.wal", 7},
        {"+12.wal", 12},
        {"000000.wal", 0},
        {"18446744073709551615.wal", UINT64_MAX},
        {"18446744073709551616.wal", std::nullopt},  // above 2^64 - 1
        {"-1.wal", std::nullopt},
        {"++1.wal", std::nullopt},
        {"+.wal", std::nullopt},
        {".wal", std::nullopt},
        {" 1.wal", std::nullopt},
        {"1 .wal", std::nullopt},
        {"1.5.wal", std::nullopt},
        {"x.wal", std::nullopt},
        {"000002.WAL", std::nullopt},
        {"000002.wal.tmp", std::nullopt},
        {"000002", std::nullopt},
        {"record_index.snapshot", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_segment_name(c.name), c.n) << c.name;
}

TEST(SegmentName, ListKeepsSegmentFilesByNumber) {
    orvanel::testing::TempDir dir;
    // Sorted as text, 10.wal would come before 7.wal; the expected order 3, 7, 10 holds only when
    // numbers are compared.
    for (const char* name : {"000003.wal", "7.wal", "x.wal", "000002.WAL", "-1.wal", "10.wal", "record_index.snapshot"})
        std::ofstream(dir / name) << "";
    std::filesystem::create_directory(dir / "000009.wal");  // a folder is not a segment
    auto segments = list_wal_segments(dir.path());
    ASSERT_TRUE(segments) << segments.error().display();
    std::vector<std::string> names;
    // Pairing number and file name shows that each path keeps the spelling found on disk.
    for (const auto& s : *segments) names.push_back(std::to_string(s.number) + "=" + s.path.filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"3=000003.wal", "7=7.wal", "10=10.wal"}));

    // A missing folder is an error, not an empty list.
    auto missing = list_wal_segments(dir / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), EngineError::Kind::Io);
}

}  // namespace
}  // namespace orvanel::wal
