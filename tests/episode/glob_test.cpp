// Glob matching against a direct reading of its rule (try every split at every `*`), over every
// small pattern and text, and on patterns whose many `*` would make that reading explode.
#include "episode/glob.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvanel::episode {
namespace {

bool reference_match(std::string_view p, std::string_view t) {
    if (p.empty()) return t.empty();
    if (p[0] == '*') {
        for (size_t s = 0; s <= t.size(); ++s)
            if (reference_match(p.substr(1), t.substr(s))) return true;
        return false;
    }
    if (t.empty() || (p[0] != '?' && p[0] != t[0])) return false;
    return reference_match(p.substr(1), t.substr(1));
}

std::vector<std::string> all_strings(std::string_view alphabet, size_t max_len) {
    std::vector<std::string> out = {""};
    for (size_t begin = 0, len = 0; len < max_len; ++len) {
        const size_t end = out.size();
        for (size_t i = begin; i < end; ++i)
            for (char c : alphabet) out.push_back(out[i] + c);
        begin = end;
    }
    return out;
}

TEST(Glob, AgreesWithTheRuleOnEverySmallCase) {
    // '\xFF' checks that bytes above 0x7F compare as themselves.
    const auto patterns = all_strings("a\xFF*?", 5);
    const auto texts = all_strings("a\xFF", 6);
    for (const auto& p : patterns)
        for (const auto& t : texts) ASSERT_EQ(glob_match(p, t), reference_match(p, t)) << p << " / " << t;
}

TEST(Glob, ManyStarsStayCheap) {
    std::string pattern;
    for (int i = 0; i < 200; ++i) pattern += "*a";
    const std::string as(5000, 'a');
    EXPECT_FALSE(glob_match(pattern + "*b", as));
    EXPECT_TRUE(glob_match(pattern + "*", as));
    EXPECT_FALSE(glob_match(pattern, std::string(199, 'a')));
    EXPECT_TRUE(glob_match(std::string(10'000, '*'), as));
    EXPECT_TRUE(glob_match(std::string(1000, '*') + std::string(1000, '?'), std::string(1000, 'x')));
    EXPECT_FALSE(glob_match(std::string(1000, '*') + std::string(1001, '?'), std::string(1000, 'x')));
}

}  // namespace
}  // namespace orvanel::episode
