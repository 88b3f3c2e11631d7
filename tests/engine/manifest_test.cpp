// manifest.toml: written once in key order, read by form only, never rewritten.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/file/db_manifest.h"
#include "fixture.h"

namespace orvanel::engine {
namespace {

using namespace orvanel::engine::testing;

// Gives the bytes just as stored, with no newline or encoding step, so an equality check before
// and after an open shows any rewrite of the file.
std::string read_text(const fs::Path& p) {
    auto bytes = fs::read_file(p).value();
    return {bytes.begin(), bytes.end()};
}
// Replaces the whole file, since an output stream opened without an append flag truncates. The
// stream is a temporary: it is flushed and closed at the end of the statement, before the next
// open_db reads the file.
void write_text(const fs::Path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

TEST(DbManifest, DecodesByFormOnly) {
    struct Case {
        std::string text;
        std::string error;  // empty: decodes
    };
    // The accepted rows show what is left unchecked: key order, unknown keys, the schema number,
    // an empty node_id and a negative time. The third row holds the largest values that fit, 2^32
    // - 1 and 2^63 - 1; one more in schema_version, 4294967296, is refused by range and not by
    // type.
    const std::vector<Case> cases{
        {"schema_version = 1\ncreated_at_micros = 5\nnode_id = \"node-0\"\n", ""},
        {"node_id = \"elsewhere\"\nschema_version = 7\ncreated_at_micros = 0\nextra = true\n", ""},
        {"schema_version = 4294967295\ncreated_at_micros = 9223372036854775807\nnode_id = \"\"\n", ""},
        {"schema_version = 1\ncreated_at_micros = 5\n", "manifest decode: missing field `node_id`"},
        {"created_at_micros = 5\nnode_id = \"n\"\n", "manifest decode: missing field `schema_version`"},
        {"schema_version = 1\ncreated_at_micros = \"5\"\nnode_id = \"n\"\n",
         "manifest decode: invalid type: string \"5\", expected a signed 64-bit integer"},
        {"schema_version = 1\ncreated_at_micros = 5\nnode_id = 3\n",
         "manifest decode: invalid type: integer `3`, expected a string"},
        {"schema_version = 1.0\ncreated_at_micros = 5\nnode_id = \"n\"\n",
         "manifest decode: invalid type: floating point, expected an unsigned 32-bit integer"},
        {"schema_version = 4294967296\ncreated_at_micros = 5\nnode_id = \"n\"\n",
         "manifest decode: invalid value: integer `4294967296`, expected an unsigned 32-bit integer"},
        {"schema_version = 1\ncreated_at_micros = -1\nnode_id = \"n\"\n", ""},  // a signed time
        {"schema_version = = 1\n", "manifest decode: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto m = decode_db_manifest(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(m.has_value()) << m.error().display();
        } else {
            // Has to stop the test here, because the lines below ask for an error that a decoded
            // manifest doesn't hold.
            ASSERT_FALSE(m.has_value());
            EXPECT_EQ(m.error().kind(), EngineError::Kind::Codec);
            // rfind from position 0 can match only at the start, so this is a prefix test. The
            // syntax error row relies on it: it gives just "manifest decode: " and leaves the
            // parser's own wording free.
            EXPECT_EQ(m.error().text().rfind(c.error, 0), 0u) << m.error().text();
        }
    }
}

TEST(DbManifest, EncodesKeysInOrderAndEscapesTheNodeId) {
    DbManifest m{.schema_version = 1, .created_at_micros = 1234, .node_id = "a\"b\\c\n\x01"};
    auto text = encode_db_manifest(m);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "schema_version = 1\ncreated_at_micros = 1234\nnode_id = \"a\\\"b\\\\c\\n\\u0001\"\n");
    EXPECT_EQ(decode_db_manifest(*text).value(), m);
    // The byte 0xff occurs in no UTF-8 text, and TOML is UTF-8, so the encoder must return an
    // error and not write a file that can't be read back.
    EXPECT_EQ(encode_db_manifest({.node_id = "\xff"}).error().text().rfind("manifest encode: ", 0), 0u);
}

TEST(DbManifest, CreatedOnceReadableByPythonAndNeverRewritten) {
    orvanel::testing::TempDir dir;
    env::MapEnvironment env;
    // The handle is a temporary dropped at the end of the statement, so the open further down
    // starts from what is on disk.
    ASSERT_TRUE(open_db(dir.path(), env).has_value());
    const fs::Path path = dir.path() / kDb / "manifest.toml";
    const std::string first = read_text(path);
    // An independent TOML reader sees the three keys with their values.
    const std::string py = orvanel::testing::run_command(
        "/usr/bin/python3 -c 'import tomllib,sys; d=tomllib.load(open(sys.argv[1],\"rb\")); "
        "print(list(d), d[\"schema_version\"], d[\"node_id\"], d[\"created_at_micros\"] > 1600000000000000)' " +
        path.string());
    // list(d) gives the keys in file order, since Python dicts keep insertion order. The time is
    // checked by scale only: a present-day stamp in milliseconds, about 1.7e12, would print False.
    EXPECT_EQ(py, "['schema_version', 'created_at_micros', 'node_id'] 1 node-0 True\n");
    ASSERT_TRUE(open_db(dir.path(), env).has_value());
    EXPECT_EQ(read_text(path), first);
}

TEST(DbManifest, ForeignValuesOpenAndMalformedOnesFail) {
    orvanel::testing::TempDir dir;
    env::MapEnvironment env;
    const fs::Path root = dir.path() / kDb;
    // The folder is made by hand so that the first open finds a manifest it did not write.
    ASSERT_TRUE(fs::create_dirs(root));
    const std::string foreign = "schema_version = 7\ncreated_at_micros = 1\nnode_id = \"node-9\"\n";
    write_text(root / "manifest.toml", foreign);
    ASSERT_TRUE(open_db(dir.path(), env).has_value());
    // Schema 7 and another node's id are neither refused nor replaced with this node's values.
    EXPECT_EQ(read_text(root / "manifest.toml"), foreign);

    for (const std::string& bad : {std::string("schema_version = 1\ncreated_at_micros = 1\n"),
                                   std::string("schema_version = 1\ncreated_at_micros = \"1\"\nnode_id = \"n\"\n")}) {
        write_text(root / "manifest.toml", bad);
        auto db = open_db(dir.path(), env);
        ASSERT_FALSE(db.has_value());
        EXPECT_EQ(db.error().kind(), EngineError::Kind::Codec);
        EXPECT_EQ(db.error().text().rfind("manifest decode: ", 0), 0u);
        // A failed open must leave the malformed file as it was, and not put a new manifest in its
        // place.
        EXPECT_EQ(read_text(root / "manifest.toml"), bad);
    }
    // Invalid UTF-8 is reported as Io, where text that reads but doesn't decode gives Codec.
    write_text(root / "manifest.toml", "node_id = \"\xff\"\n");
    EXPECT_EQ(open_db(dir.path(), env).error().kind(), EngineError::Kind::Io);
}

// A folder that lost its manifest (or never had one) keeps its records and gets a new manifest.
TEST(DbManifest, MissingManifestIsWrittenAndRecordsStay) {
    orvanel::testing::TempDir dir;
    env::MapEnvironment env;
    {
        // The block drops the database without a clean close, so the node has to be recovered by
        // the second open.
        auto db = open_db(dir.path(), env).value();
        write_uuid_node(*db, "n-a", "red");
    }
    ASSERT_TRUE(fs::remove_file(dir.path() / kDb / "manifest.toml"));
    auto db = open_db(dir.path(), env).value();
    EXPECT_TRUE(fs::path_exists(dir.path() / kDb / "manifest.toml"));
    EXPECT_EQ(db->recovery.live_records, 1u);
    // The count alone would not show that the record is still reachable, so its UUID is resolved
    // too.
    EXPECT_TRUE(db->read_view->placement().resolve_node_uuid("n-a").has_value());
    // The write came back from the log alone: the record snapshot wants its refresh.
    EXPECT_TRUE(db->deferred.record_checkpoint_deferred);
}

}  // namespace
}  // namespace orvanel::engine
