/*
 * Boots an engine over folders prepared on disk and checks which databases it holds, what it logs
 * and which error ends a failed start. Options, folders, faults and environment are set on an
 * EngineFixture before the boot, since the boot is what reads them. Tests that expect a running
 * engine go through boot_ok, while those that expect a failure call boot and examine the error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/log.h"
#include "fixture.h"

namespace orvanel::engine::testing {
namespace {

namespace sfs = std::filesystem;

// Sorted so that a test can compare whole vectors without depending on the order in which
// databases are listed.
std::vector<std::string> sorted_names(RealEngine& engine) {
    auto names = engine.list_databases();
    EXPECT_TRUE(names.has_value());
    std::sort(names->begin(), names->end());
    return *names;
}

TEST(Boot, MissingDataFolderIsCreatedWithOnlyTheDefaultDatabase) {
    EngineFixture f;
    // The test creates none of these three levels, so the boot has to make the parents as well as
    // the data folder.
    f.options.data_dir = f.dir.path() / "a" / "b" / "data";
    auto engine = f.boot_ok();
    EXPECT_EQ(sorted_names(*engine), std::vector<std::string>{"default"});
    EXPECT_TRUE(sfs::is_regular_file(f.folder("default") / "manifest.toml"));
    EXPECT_TRUE(engine->default_database().has_value());
}

// Only real folders with a valid name and a regular manifest.toml are databases; the rest is
// passed over without a log line and left as it was.
TEST(Boot, SkipsEverythingThatIsNotADatabaseFolder) {
    EngineFixture f;
    f.make_database("alpha");
    sfs::create_directories(f.folder("no_manifest") / "wal");
    f.write_text(f.folder("plain_file"), "x");
    // The link leads to a real database, so following it would list alpha's folder a second time,
    // as "link".
    sfs::create_directory_symlink(f.folder("alpha"), f.folder("link"));
    f.make_database("dotted");
    // Made under a valid name and then renamed, so the folder has all that a database needs and
    // only the dot rules it out.
    sfs::rename(f.folder("dotted"), f.folder("dot.ted"));
    // One character longer than the name the database is made under, so length alone sets this
    // folder apart.
    const std::string long_name(65, 'n');
    f.make_database(std::string(64, 'n'));
    sfs::rename(f.folder(std::string(64, 'n')), f.folder(long_name));
    // Here manifest.toml exists but is a directory, which a bare existence check would accept.
    sfs::create_directories(f.folder("manifest_dir") / "manifest.toml");
    sfs::create_directories(f.folder("bad\xff"));
    f.write_text(f.folder("bad\xff") / "manifest.toml", "");

    // Starts after the folders are prepared, so that only what the boot logs is checked.
    log::ScopedCapture capture;
    auto engine = f.boot_ok();
    EXPECT_EQ(sorted_names(*engine), (std::vector<std::string>{"alpha", "default"}));
    for (const auto& event : capture.events()) {
        const auto db = event.field("db");
        // The message is built only on failure, and then db holds a value, because an event
        // without the field passes.
        EXPECT_TRUE(!db || *db == "alpha" || *db == "default") << event.message << " db=" << *db;
    }
    EXPECT_FALSE(sfs::exists(f.folder("no_manifest") / "manifest.toml"));
    EXPECT_FALSE(sfs::exists(f.folder("manifest_dir") / "wal"));
}

TEST(Boot, DefaultFolderWithoutManifestIsSkippedThenOpenedAsDefault) {
    EngineFixture f;
    // Without a manifest the scan passes this folder over; opening the default database afterwards
    // uses the same folder and adds the manifest.
    sfs::create_directories(f.folder("default") / "wal");
    auto engine = f.boot_ok();
    EXPECT_EQ(sorted_names(*engine), std::vector<std::string>{"default"});
    EXPECT_TRUE(sfs::is_regular_file(f.folder("default") / "manifest.toml"));
}

TEST(Boot, OtherDefaultNameComesFromTheOptions) {
    EngineFixture f;
    f.make_database("default");
    // With another default named, the existing "default" is an ordinary database: it is still
    // opened, and "main" is created beside it.
    f.options.default_db = "main";
    auto engine = f.boot_ok();
    EXPECT_EQ(sorted_names(*engine), (std::vector<std::string>{"default", "main"}));
    EXPECT_EQ(engine->default_database().value()->name, "main");
}

// Whatever the listing order, a folder that cannot be opened ends the boot with its own error,
// and the default database is never reached.
TEST(Boot, AFolderThatFailsToOpenStopsTheBootWithItsError) {
    EngineFixture f;
    f.make_database("first");
    f.make_database("third");
    // The manifest is a regular file, so the folder counts as a database and is not skipped; the
    // failure comes from decoding the string given as schema_version.
    f.write_text(f.folder("broken") / "manifest.toml", "schema_version = \"one\"\n");
    auto engine = f.boot();
    ASSERT_FALSE(engine.has_value());
    EXPECT_EQ(engine.error().kind(), EngineError::Kind::Codec);
    EXPECT_TRUE(engine.error().text().starts_with("manifest decode")) << engine.error().text();
    // A start that ends so names the database and the file.
    EXPECT_EQ(engine.error().where(), "database `broken`, file " + (f.folder("broken") / "manifest.toml").string());
    EXPECT_FALSE(sfs::exists(f.folder("default")));
}

TEST(Boot, DataFolderErrorsAreIo) {
    {
        EngineFixture f;
        // The folder must exist already, so that the boot gets as far as the listing that the
        // fault breaks.
        sfs::create_directories(f.options.data_dir);
        fs::faults::add({fs::Op::List, "data", EIO, 0, 1});
        auto engine = f.boot();
        ASSERT_FALSE(engine.has_value());
        EXPECT_EQ(engine.error().kind(), EngineError::Kind::Io);
    }
    {
        EngineFixture f;
        // A regular file stands where a parent folder is needed, so this boot fails at creating
        // the data folder, not at listing it.
        f.write_text(f.dir.path() / "file", "x");
        f.options.data_dir = f.dir.path() / "file" / "data";
        auto engine = f.boot();
        ASSERT_FALSE(engine.has_value());
        EXPECT_EQ(engine.error().kind(), EngineError::Kind::Io);
    }
}

TEST(Boot, DefaultNameBreakingTheNameRuleFailsWithTheRulesError) {
    EngineFixture f;
    f.options.default_db = "no good";
    auto engine = f.boot();
    ASSERT_FALSE(engine.has_value());
    // The expected error comes from the validator itself, so this test checks that the boot passes
    // it on with the database named, whatever its wording.
    EXPECT_EQ(engine.error(), page::validate_database_name("no good").error().within("database `no good`"));
}

// The codec is chosen once per open: the background jobs that a boot starts read their
// settings again, but must not repeat the unknown-word warning.
TEST(Boot, AnUnknownCodecWordWarnsOncePerOpenedDatabase) {
    EngineFixture f;
    f.make_database("second");
    f.env.set("ORVANEL_HNSW_CODEC", "bogus");
    log::ScopedCapture capture;
    auto engine = f.boot_ok();
    const auto warnings = capture.find("unknown ORVANEL_HNSW_CODEC value; falling back to int8");
    // One warning for "second" and one for the default database that the boot creates; a third
    // would mean that a job had repeated it.
    ASSERT_EQ(warnings.size(), 2u);
    for (const auto& w : warnings) EXPECT_EQ(w.field("value"), "bogus");
}

}  // namespace
}  // namespace orvanel::engine::testing
