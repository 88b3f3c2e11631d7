// Mutated updates (cut short, bits flipped, pieces spliced in) are refused with an offset or
// decoded, merged and measured without fault; the sanitizer build runs this too.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "ydoc/merge.h"
#include "ydoc/state_vector.h"
#include "ydoc/update.h"

namespace orvanel::ydoc {
namespace {

std::vector<uint8_t> from_hex(std::string_view hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// Made by the JavaScript library: formatted astral text with an embed and a delete, a map with
// nested Any values and a subdocument, an array with binary, XML; a second client's full state;
// a lone update; a merge with a gap (Skip).
const char* const kCorpus[] = {
    "010f0b00040101740161840b0003efbfbd840b0103efbfbd840b020362c3a9c60b000b0104626f6c640474727565c60b020b0304626f6c6404"
    "6e"
    "756c6c450b000b7b22696d67223a2278227d2801016d016b017602016e75067d017c402000007701737e787c53800000036269677a00000000"
    "0000"
    "00052901016d037375620267317600030103617272020102880b0a027701787d470701017803017028000b0d016301770176870b0d0604000b"
    "0f02"
    "6869010b010201",
    "0202ac0200c40b000b05027a7ac80b0a0b0b017701790f0b000101017401840b0003efbfbd810b0101840b020362c3a9c60b000b0104626f6c"
    "6404"
    "74727565c60b020b0304626f6c64046e756c6c410b00012101016d016b012901016d037375620267317600030103617272020102880b0a0277"
    "0178"
    "7d470701017803017028000b0d016301770176870b0d0604000b0f026869010b03000102010702",
    "00010b0200010701",
    "0101ac0200c40b000b05027a7a010b010801",
};

TEST(Fuzz, MutatedUpdatesNeverFault) {
    std::vector<std::vector<uint8_t>> corpus;
    std::vector<UpdateView> bases;
    for (const char* hex : kCorpus) corpus.push_back(from_hex(hex));
    for (const auto& c : corpus) {
        auto v = decode_update(c);
        ASSERT_TRUE(v) << v.error().text();
        bases.push_back(*v);
    }
    std::mt19937 rng(41);
    auto below = [&](size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    size_t accepted = 0;
    for (int i = 0; i < 6000; ++i) {
        std::vector<uint8_t> m = corpus[below(corpus.size())];
        switch (below(3)) {
            case 0:
                m.resize(below(m.size()));
                break;
            case 1:
                for (size_t k = 1 + below(3); k > 0; --k) m[below(m.size())] ^= uint8_t(1u << below(8));
                break;
            default: {
                const auto& other = corpus[below(corpus.size())];
                const size_t from = below(other.size()), len = std::min<size_t>(1 + below(12), other.size() - from);
                const size_t at = below(m.size()), cut = std::min(below(8), m.size() - at);
                m.erase(m.begin() + at, m.begin() + at + cut);
                m.insert(m.begin() + at, other.begin() + from, other.begin() + from + len);
            }
        }
        auto v = decode_update(m);
        if (!v) {
            EXPECT_LE(v.error().offset, m.size());
            EXPECT_NE(v.error().text().find(" at byte "), std::string::npos);
            continue;
        }
        ++accepted;
        lone_update_state_vector(*v);
        const UpdateView pair[] = {*v, bases[below(bases.size())]};
        auto merged = merge_updates(pair);
        auto again = decode_update(merged);  // our own merge output decodes
        EXPECT_TRUE(again) << again.error().text();
    }
    EXPECT_GT(accepted, 100u);  // the mutations reach past the first checks
}

}  // namespace
}  // namespace orvanel::ydoc
