/*
 * Serialises the predicates into one buffer and hashes it in a single call. List sizes, string
 * lengths and a presence byte go in beside the values, so different predicates cannot produce the
 * same input. The label, the field order and the integer widths are all hashed too, so changing
 * any of them changes the digest of an unchanged query.
 */
#include "episode/predicate_digest.h"

#include <algorithm>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/blake3.h"

namespace orvanel::episode {

namespace {

constexpr std::string_view kDigestLabel = "orvanel.v1.QueryEpisodes.predicate_digest";

class DigestInput {
public:
    void bytes(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
    void u8(uint8_t v) { out_.push_back(v); }
    template <typename T>
    void le(T v) {
        // Shifting puts the lowest byte first on any host; the unsigned cast turns a negative
        // value into its two's complement, so an int32_t of -2 becomes FE FF FF FF.
        const auto u = static_cast<std::make_unsigned_t<T>>(v);
        for (size_t i = 0; i < sizeof(T); ++i) out_.push_back(static_cast<uint8_t>(u >> (8 * i)));
    }
    void count(size_t n) { le<uint64_t>(n); }
    const std::vector<uint8_t>& data() const { return out_; }

private:
    std::vector<uint8_t> out_;
};

template <typename T>
std::vector<T> sorted(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

PredicateDigest predicate_digest(const QueryEpisodesPredicates& r) {
    DigestInput in;
    in.bytes(kDigestLabel);

    // std::string compares as unsigned bytes (char_traits<char>), a prefix first.
    const auto globs = sorted(std::vector<std::string>(r.actor_globs.begin(), r.actor_globs.end()));
    in.count(globs.size());
    for (const auto& g : globs) {
        // Without the length, {"ab", "c"} and {"a", "bc"} would both add just "abc" after the
        // count 2.
        in.count(g.size());
        in.bytes(g);
    }

    std::vector<uint32_t> intents;
    intents.reserve(r.intents.size());
    for (const auto& i : r.intents) intents.push_back(i.intent);
    intents = sorted(std::move(intents));
    in.count(intents.size());
    for (uint32_t v : intents) in.le(v);

    const auto rids = sorted(std::vector<uint64_t>(r.touched_rids.begin(), r.touched_rids.end()));
    in.count(rids.size());
    for (uint64_t v : rids) in.le(v);

    if (r.time_range) {
        // The presence byte keeps a missing range distinct from one given as 0 to 0.
        in.u8(1);
        in.le(r.time_range->from_micros);
        in.le(r.time_range->to_micros);
    } else {
        in.u8(0);
    }

    const auto classes = sorted(std::vector<int32_t>(r.conflict_classes.begin(), r.conflict_classes.end()));
    in.count(classes.size());
    for (int32_t v : classes) in.le(v);

    const Blake3Digest full = blake3(in.data());
    PredicateDigest digest;
    std::copy_n(full.begin(), digest.size(), digest.begin());
    return digest;
}

}  // namespace orvanel::episode
