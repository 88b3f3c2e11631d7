/*
 * Checks token digests, look-ups and store fingerprints against the external b3sum program, so the
 * expected hashes do not come from the code under test. The helpers build a token file as TOML
 * text in a temporary folder, load_token_store reads it, and the tests query the resulting store.
 * The b3sum command must be installed for these tests to pass.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "layers/token_store.h"
#include "support/temp_dir.h"

namespace orvanel::layers {
namespace {

std::string b3sum(const std::string& text) {
    testing::TempDir dir;
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before the command reads it.
    std::ofstream(dir / "in", std::ios::binary) << text;
    std::string out = testing::run_command("b3sum --no-names " + (dir / "in").string());
    // 64 hex digits and a newline make 65 characters; the newline is cut off below.
    EXPECT_EQ(out.size(), 65u) << "b3sum missing?";
    return out.substr(0, 64);
}

std::string write(const testing::TempDir& dir, const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
}

// Values go into the TOML text unescaped, so they must hold no quotes or backslashes. roles is a
// ready-made TOML array, and its line is left out when empty.
std::string entry(const std::string& hash, const std::string& principal, const std::string& roles = "") {
    return "[[token]]\nhash = \"" + hash + "\"\nprincipal = \"" + principal + "\"\n" +
           (roles.empty() ? "" : "roles = " + roles + "\n");
}

std::string upper(std::string s) {
    // Taking unsigned char keeps std::toupper defined for bytes above 127, which could be negative
    // as plain char.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

TEST(TokenStore, DigestsMatchB3sumAndTextsMatchOnlyAsWritten) {
    const std::string ingest = "tok-ingest", shouting = "tok-upper", padded = "tok-padded", dup = "tok-dup";
    for (std::string t : {ingest, std::string("tok with blank "), std::string()}) {
        const TokenDigest d = token_digest(t);
        EXPECT_EQ(std::string(d.begin(), d.end()), b3sum(t)) << "'" << t << "'";
    }
    testing::TempDir dir;
    // Five entries hold four distinct hash texts, because the second entry for dup replaces the
    // first, roles included. The upper-case and the space-led hash load without error and count in
    // len(), but no look-up finds them, since digests are lower-case hex.
    const std::string path = write(
        dir, "tokens.toml",
        entry(b3sum(ingest), "ingest", "[\"writer\", \"admin\"]") + entry(upper(b3sum(shouting)), "shouting") +
            entry(" " + b3sum(padded), "padded") + entry(b3sum(dup), "first") + entry(b3sum(dup), "second", "[\"r\"]"));
    auto store = load_token_store(path);
    ASSERT_TRUE(store.has_value()) << store.error().display();
    const TokenStore& s = **store;
    EXPECT_EQ(s.lookup(ingest), (Principal{"ingest", {"writer", "admin"}}));
    EXPECT_EQ(s.lookup(ingest + " "), std::nullopt);  // hashed exactly as received
    EXPECT_EQ(s.lookup(shouting), std::nullopt);
    EXPECT_EQ(s.lookup(padded), std::nullopt);
    EXPECT_EQ(s.lookup(dup), (Principal{"second", {"r"}}));
    EXPECT_EQ(s.len(), 4u);
}

TEST(TokenStore, FingerprintIsTheSortedDigestSetHashed) {
    // The third text is no digest at all; it shows that hash texts enter the fingerprint just as
    // the file spells them.
    const std::string a = b3sum("a"), b = b3sum("b"), c = "XYZ";
    testing::TempDir dir;
    auto forward = load_token_store(write(dir, "f", entry(a, "p") + entry(b, "q") + entry(c, "r")));
    // Order and principals differ from the first file while the hashes are the same, so equal
    // fingerprints show that only the hashes count.
    auto backward = load_token_store(write(dir, "b", entry(c, "x") + entry(b, "y") + entry(a, "z")));
    ASSERT_TRUE(forward && backward);
    std::vector<std::string> sorted = {a, b, c};
    std::sort(sorted.begin(), sorted.end());
    const std::string expected = b3sum(sorted[0] + sorted[1] + sorted[2]).substr(0, 16);
    EXPECT_EQ((*forward)->fingerprint(), expected);
    EXPECT_EQ((*backward)->fingerprint(), expected);

    const std::string empty = "af1349b9f5f9a1a6";
    EXPECT_EQ(b3sum("").substr(0, 16), empty);
    EXPECT_EQ(FileTokenStore().fingerprint(), empty);
    InMemoryTokenStore memory;
    EXPECT_EQ(memory.fingerprint(), empty);
    EXPECT_EQ(memory.len(), 0u);
    EXPECT_EQ(memory.lookup(""), std::nullopt);
}

}  // namespace
}  // namespace orvanel::layers
