/*
 * Runs the readers of the token file, the policy file and the database manifest over tables of
 * small TOML texts. Each test first has Python's tomllib confirm that its texts are well-formed,
 * then decodes them and compares either the whole record or the start of the error text. The
 * tables thereby pin which fault is reported when a text has several, and which oddities are
 * accepted. The tests need /usr/bin/python3 with tomllib.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/config_records.h"
#include "support/temp_dir.h"

namespace orvanel {
namespace {

// A fixture and what the reader makes of it: the record, or the start of its error text.
template <typename T>
struct Case {
    std::string name;
    std::string text;
    // Left value-initialised where a case expects an error; it is not looked at then, so an error
    // case may give {} here.
    T expected{};
    std::string error{};  // empty: decodes to `expected`
};

// One table serves both outcomes: an empty `error` means the text must decode. Errors are matched
// by prefix, so a case may stop at the part it cares about, as "invalid length 1" does. The ASSERT
// checks leave this function at the first wrong outcome, so later cases are not run then, and the
// trace names the case that failed.
template <typename T>
void run_cases(const std::vector<Case<T>>& cases, DecodeResult<T> (*parse)(std::string_view)) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parse(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, c.expected);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
        }
    }
}

// An outside reader agrees that each fixture is TOML, so a decode error above is the record
// reader's and not the parser's.
template <typename T>
void confirm_toml(const std::vector<Case<T>>& cases) {
    // Each text goes to a file named by its index, 0 upwards, which is how the script below finds
    // it. The directory has to outlive the command.
    testing::TempDir dir;
    std::string expect;
    for (size_t i = 0; i < cases.size(); ++i) {
        std::ofstream(dir / std::to_string(i), std::ios::binary) << cases[i].text;
        expect += "1";
    }
    // The script prints one digit per file, 1 for parsed and 0 for a TOML error, so for three
    // cases "101" points at the case with index 1. Another exception, such as an unreadable file,
    // ends the loop and leaves the output short, which fails the comparison too. The shell gets
    // the program in single quotes, hence only double quotes inside it.
    std::string got = testing::run_command(
        "/usr/bin/python3 -c 'import sys, tomllib\n"
        "for i in range(" +
        std::to_string(cases.size()) +
        "):\n"
        "    try:\n"
        "        tomllib.loads(open(sys.argv[1] + \"/\" + str(i), encoding=\"utf-8\").read()); print(1, end=\"\")\n"
        "    except tomllib.TOMLDecodeError: print(0, end=\"\")\n' " +
        dir.path().string());
    EXPECT_EQ(got, expect);
}

// An entry may be a table or a positional list of hash, principal and roles. Roles may be left out
// in both forms, so two values suffice, one is too few and a fourth is ignored. Faults in present
// values come out in file order and before any missing key: `roles = [true]` alone reports the
// boolean, not the absent hash. Duplicate hashes are kept here, in file order, and text is neither
// trimmed nor case-folded.
TEST(ConfigRecords, TokenFile) {
    const RawToken hp{"h", "p", {}};
    std::vector<Case<RawTokens>> cases = {
        {"empty file", "", {}},
        {"only other keys, nested", "other = 1\n[deep.er]\nx = [1, {y = 2}]\n", {}},
        {"array of tables with roles",
         "[[token]]\nhash = \"h\"\nprincipal = \"p\"\nroles = [\"admin\", \"r\"]\n",
         {{{"h", "p", {"admin", "r"}}}}},
        {"text kept as written",
         "[[token]]\nhash = \" ABC\\n\"\nprincipal = \"Admin \"\n",
         {{{" ABC\n", "Admin ", {}}}}},
        {"unknown keys skipped in an entry",
         "[[token]]\nextra = {a = [1, {b = 2}]}\nhash = \"h\"\nprincipal = \"p\"\n[token.sub]\nz = 1\n",
         {{hp}}},
        {"inline tables and a later duplicate kept",
         "token = [{hash = \"h\", principal = \"p\"}, {hash = \"h\", principal = \"q\"}]\n",
         {{hp, {"h", "q", {}}}}},
        {"positional two values", "token = [[\"h\", \"p\"]]\n", {{hp}}},
        {"positional four values", "token = [[\"h\", \"p\", [\"r\"], 7]]\n", {{{"h", "p", {"r"}}}}},
        {"positional one value",
         "token = [[\"h\"]]\n",
         {},
         "invalid length 1, expected struct RawToken with 3 elements"},
        {"positional empty", "token = [[]]\n", {}, "invalid length 0, expected struct RawToken with 3 elements"},
        {"single table", "[token]\nhash = \"h\"\nprincipal = \"p\"\n", {}, "invalid type: map, expected a sequence"},
        {"plain string entry", "token = [\"h\"]\n", {}, "invalid type: string \"h\", expected struct RawToken"},
        {"Hash with a capital", "[[token]]\nHash = \"h\"\nprincipal = \"p\"\n", {}, "missing field `hash`"},
        {"principal missing", "[[token]]\nhash = \"h\"\n", {}, "missing field `principal`"},
        {"hash and principal missing", "[[token]]\nroles = []\n", {}, "missing field `hash`"},
        {"roles not a list",
         "[[token]]\nhash = \"h\"\nprincipal = \"p\"\nroles = \"admin\"\n",
         {},
         "invalid type: string \"admin\", expected a sequence"},
        {"a role not a string",
         "[[token]]\nhash = \"h\"\nprincipal = \"p\"\nroles = [\"a\", 3]\n",
         {},
         "invalid type: integer `3`, expected a string"},
        // Sorted by name `hash` would be met first; the file has `principal` first.
        {"two faults out of name order",
         "[[token]]\nprincipal = 1\nhash = 2\n",
         {},
         "invalid type: integer `1`, expected a string"},
        {"fault before a missing key",
         "[[token]]\nroles = [true]\n",
         {},
         "invalid type: boolean `true`, expected a string"},
        {"first entry's fault wins", "token = [[\"h\"], {hash = 1}]\n", {}, "invalid length 1"},
    };
    confirm_toml(cases);
    // This text lacks a closing bracket and so is not TOML; it stays out of the table because
    // confirm_toml wants a 1 for each case. The error must name the line.
    auto bad = parse_raw_tokens("[[token]\n");
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().find("line 1"), std::string::npos) << bad.error();
    run_cases(cases, parse_raw_tokens);
}

// Unlike the roles of a token, all three keys of a rule are required, so a positional rule of two
// values fails where a token of two passes. An empty action list is still a valid value. Action
// words are kept unchecked at this stage: "read" and "Read" both come through as written.
TEST(ConfigRecords, PolicyFile) {
    std::vector<Case<RawPolicy>> cases = {
        {"empty file", "", {}},
        {"only other keys", "title = \"x\"\n[other]\nrule = 1\n", {}},
        {"rules in file order",
         "[[rule]]\nprincipal = \"*\"\ndatabase = \"*\"\nactions = [\"read\", \"Read\"]\n"
         "[[rule]]\nprincipal = \"a\"\ndatabase = \"db\"\nactions = []\n",
         {{{"*", "*", {"read", "Read"}}, {"a", "db", {}}}}},
        {"positional rule", "rule = [[\"a\", \"*\", [\"write\"], \"ignored\"]]\n", {{{"a", "*", {"write"}}}}},
        {"positional rule too short",
         "rule = [[\"a\", \"*\"]]\n",
         {},
         "invalid length 2, expected struct RawRule with 3 elements"},
        {"actions missing", "[[rule]]\nprincipal = \"a\"\ndatabase = \"*\"\n", {}, "missing field `actions`"},
        {"database missing", "[[rule]]\nprincipal = \"a\"\nactions = []\n", {}, "missing field `database`"},
        {"all missing", "[[rule]]\n", {}, "missing field `principal`"},
        {"entry not a record", "rule = [1]\n", {}, "invalid type: integer `1`, expected struct RawRule"},
        {"rule a table", "rule = {principal = \"a\"}\n", {}, "invalid type: map, expected a sequence"},
        {"two faults out of name order",
         "[[rule]]\nprincipal = \"a\"\ndatabase = 2\nactions = 1\n",
         {},
         "invalid type: integer `2`, expected a string"},
    };
    confirm_toml(cases);
    run_cases(cases, parse_raw_policy);
}

// The schema version must fit 32 unsigned bits: 4294967295 decodes, while 4294967296 and -1 are an
// "invalid value" and 1.5 is an "invalid type". The time is signed, so -5 is accepted, and an
// empty node id counts as present. The last two cases hold the same two faults in opposite order,
// which shows that the first one in the file wins.
TEST(ConfigRecords, Manifest) {
    std::vector<Case<DbManifest>> cases = {
        {"three keys and a foreign one",
         "schema_version = 7\ncreated_at_micros = 12\nnode_id = \"n\"\nextra = [1]\n",
         {7, 12, "n"}},
        {"largest schema, negative time",
         "schema_version = 4294967295\ncreated_at_micros = -5\nnode_id = \"\"\n",
         {4294967295u, -5, ""}},
        {"schema -1",
         "schema_version = -1\ncreated_at_micros = 1\nnode_id = \"n\"\n",
         {},
         "invalid value: integer `-1`, expected an unsigned 32-bit integer"},
        {"schema 2^32",
         "schema_version = 4294967296\ncreated_at_micros = 1\nnode_id = \"n\"\n",
         {},
         "invalid value: integer `4294967296`"},
        {"schema a float",
         "schema_version = 1.5\ncreated_at_micros = 1\nnode_id = \"n\"\n",
         {},
         "invalid type: floating point, expected an unsigned 32-bit integer"},
        {"time a string",
         "schema_version = 1\ncreated_at_micros = \"1\"\nnode_id = \"n\"\n",
         {},
         "invalid type: string \"1\", expected a signed 64-bit integer"},
        {"missing in declaration order", "node_id = \"n\"\n", {}, "missing field `schema_version`"},
        {"node id missing", "schema_version = 1\ncreated_at_micros = 1\n", {}, "missing field `node_id`"},
        {"two faults out of name order",
         "schema_version = \"x\"\nnode_id = 1\ncreated_at_micros = 1\n",
         {},
         "invalid type: string \"x\""},
        {"two faults, other order",
         "node_id = 1\nschema_version = \"x\"\ncreated_at_micros = 1\n",
         {},
         "invalid type: integer `1`, expected a string"},
    };
    confirm_toml(cases);
    run_cases(cases, parse_db_manifest);
}

}  // namespace
}  // namespace orvanel
