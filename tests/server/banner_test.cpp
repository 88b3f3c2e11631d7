/*
 * Checks the start-up banner as text, first for default options and then for the same Args with
 * several set. Rows are compared as whole lines, so the label column and spacing count too.
 */
#include <gtest/gtest.h>

#include "server/banner.h"

namespace orvanel::server {
namespace {

// Splits at newlines without adding an empty last entry: "a\nb\n" gives "a" and "b".
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

bool has_line(const std::string& text, const std::string& line) {
    for (const auto& l : lines(text))
        if (l == line) return true;
    return false;
}

TEST(Banner, RowsFollowTheOptions) {
    Args a;
    std::string t = banner_text(a);
    EXPECT_TRUE(has_line(t, "    version          0.1.0 (unknown)"));
    EXPECT_TRUE(has_line(t, "    listen           0.0.0.0:50051"));
    EXPECT_TRUE(has_line(t, "    engine           mock (in-memory)"));
    EXPECT_TRUE(has_line(t, "    rate limit       disabled (set --rate-limit-rps to enable)"));
    EXPECT_TRUE(has_line(t, "    metrics          off"));
    // Unset options of this kind have no row at all, whereas metrics and rate limit say they are
    // off.
    EXPECT_EQ(t.find("data dir"), std::string::npos);
    EXPECT_EQ(t.find("vector dims"), std::string::npos);
    EXPECT_EQ(t.front(), '\n');

    // Setting the data folder is what turns the engine row from mock to real.
    a.data_dir = "./data";
    a.rate_limit_rps = 100;
    a.metrics_bind = SocketAddress{"127.0.0.1", 9100, false};
    a.vector_dims = 128;
    a.follower_reads = true;
    t = banner_text(a);
    EXPECT_TRUE(has_line(t, "    engine           real (LSM + WAL + HNSW)"));
    EXPECT_TRUE(has_line(t, "    data dir         ./data"));
    EXPECT_TRUE(has_line(t, "    rate limit       100 rps (burst 0)"));
    EXPECT_TRUE(has_line(t, "    metrics          on at 127.0.0.1:9100"));
    EXPECT_TRUE(has_line(t, "    follower reads   yes"));
    EXPECT_TRUE(has_line(t, "    vector dims      128"));
    // No escape byte means no terminal colour codes in the text.
    EXPECT_EQ(t.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace orvanel::server
