/*
 * Runs names through the database name rule, comparing exact error texts, and checks the paths
 * derived from a database root. Both functions are called directly, with no database opened.
 */
#include <gtest/gtest.h>

#include "page/database_layout.h"

namespace orvanel::page {
namespace {

TEST(DatabaseName, RuleAndTexts) {
    const std::string len_text = "codec: database name must be 1..=64 chars";
    struct Case {
        std::string name;
        std::string error;  // display text, empty when the name passes
    };
    const std::vector<Case> cases = {
        {"a", ""},
        {std::string(64, 'x'), ""},
        {"Graph-db_01", ""},
        {"", len_text},
        {std::string(65, 'x'), len_text},
        {std::string(65, ' '), len_text},  // length first, even with bad characters
        {[] {
             // 33 characters of two bytes each make 66 bytes. The length error shows that the
             // limit of 64 counts bytes, although its text says chars.
             std::string s;
             for (int i = 0; i < 33; ++i) s += "\xC3\xA7";
             return s;
         }(),
         len_text},
        {"my db", "codec: database name `my db` has invalid char ` `"},
        {"a.b", "codec: database name `a.b` has invalid char `.`"},
        {"../etc", "codec: database name `../etc` has invalid char `.`"},
        {"a/b", "codec: database name `a/b` has invalid char `/`"},
        {"\xC3\xA7"
         "a",
         "codec: database name `\xC3\xA7"
         "a` has invalid char `\xC3\xA7`"},
        {"ab\xF0\x9F\x98\x80", "codec: database name `ab\xF0\x9F\x98\x80` has invalid char `\xF0\x9F\x98\x80`"},
    };
    // When several characters are bad the first one is named, so `../etc` reports the dot and not
    // the slash. A multi-byte character is reported whole, never as a lone byte.
    for (const auto& c : cases) {
        auto r = validate_database_name(c.name);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name;
        } else {
            // Stops the test if the name passed, because the lines below read an error that would
            // not exist.
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().kind(), EngineError::Kind::Codec);
            EXPECT_EQ(r.error().display(), c.error);
        }
    }
}

TEST(DatabaseLayout, PathsUnderRoot) {
    auto l = database_layout("/data/docs");
    EXPECT_EQ(l.root, "/data/docs");
    EXPECT_EQ(l.paged_records, "/data/docs/paged-records");
    EXPECT_EQ(l.wal, "/data/docs/wal");
    EXPECT_EQ(l.episodes, "/data/docs/episodes");
    EXPECT_EQ(l.indexes, "/data/docs/indexes");
    EXPECT_EQ(l.manifest, "/data/docs/manifest.toml");
    // Working out the layout only joins paths; it creates no folder.
    EXPECT_FALSE(fs::path_exists("/data/docs"));
}

}  // namespace
}  // namespace orvanel::page
