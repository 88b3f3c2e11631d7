#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "layers/policy.h"
#include "layers/token_store.h"
#include "support/temp_dir.h"

namespace orvanel::layers {
namespace {

// What a loader makes of its file: the same rules for the token file and the policy file.
struct LoadCase {
    std::string name;
    std::string tokens;  // file content; "<none>" for no file, "<dir>" for a folder
    std::string policy;
    enum { Loads, ReadError, DecodeError } outcome;
    std::string error = "";  // the start of the text (after the loader's prefix for a decode error)
};

template <typename Load>
void expect_load(const LoadCase& c, const std::string& content, const std::string& prefix, Load load) {
    testing::TempDir dir;
    fs::Path path = dir / "some-other-name.conf";
    if (content == "<dir>") {
        std::filesystem::create_directory(path);
    } else if (content != "<none>") {
        std::ofstream(path, std::ios::binary) << content;
    }
    auto loaded = load(path);
    if (c.outcome == LoadCase::Loads) {
        ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
        if constexpr (requires { (*loaded)->len(); }) {
            EXPECT_EQ((*loaded)->len(), 0u);
        }
        return;
    }
    ASSERT_FALSE(loaded.has_value());
    ASSERT_EQ(loaded.error().kind(), EngineError::Kind::Io);
    EXPECT_EQ(loaded.error().where(), "file " + path.string());  // what a start it ends names
    const IoError& io = loaded.error().io_error();
    if (c.outcome == LoadCase::ReadError) {
        EXPECT_TRUE(io.text.starts_with(c.error)) << io.text;
    } else {
        EXPECT_EQ(io.code, 0);
        EXPECT_TRUE(io.text.starts_with(prefix + c.error)) << io.text;
    }
}

TEST(ConfigFiles, MissingUnreadableAndMalformedFiles) {
    std::vector<LoadCase> cases = {
        {"no file", "<none>", "<none>", LoadCase::Loads},
        {"empty file", "", "", LoadCase::Loads},
        {"only other keys", "a = 1\n[b]\nc = [2]\n", "a = 1\n", LoadCase::Loads},
        {"a folder cannot be read", "<dir>", "<dir>", LoadCase::ReadError, "Is a directory"},
        {"not UTF-8", "a = \"\xff\"\n", "a = \"\xff\"\n", LoadCase::ReadError, "stream did not contain valid UTF-8"},
        {"not TOML", "[[token]\n", "[[rule]\n", LoadCase::DecodeError},
        {"a required key missing", "[[token]]\nhash = \"h\"\n", "[[rule]]\nprincipal = \"p\"\nactions = []\n",
         LoadCase::DecodeError, "missing field `"},
        {"an entry of the wrong type", "token = [\"h\"]\n", "rule = [\"h\"]\n", LoadCase::DecodeError,
         "invalid type: string \"h\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_load(c, c.tokens, "tokens.toml: ", load_token_store);
        expect_load(c, c.policy, "policy.toml: ", load_policy);
    }
    // The read's own error, as the file layer gives it.
    testing::TempDir dir;
    const fs::Path path = dir / "t";
    std::ofstream(path) << "a = 1\n";
    fs::faults::add({fs::Op::Read, path.string(), EIO});
    auto failed = load_token_store(path);
    fs::faults::clear();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().io_error().code, EIO);
}

}  // namespace
}  // namespace orvanel::layers
