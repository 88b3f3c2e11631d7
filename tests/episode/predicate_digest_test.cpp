// The predicate digest against b3sum over a preimage that python builds on its own, and the
// changes that must and must not move it.
#include "episode/predicate_digest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/hex.h"
#include "support/temp_dir.h"

namespace orvanel::episode {
namespace {

// The other fields keep their defaults. The actor can be set so that a test can show it has no
// effect on the digest.
wire::Intent intent(uint32_t v, std::string actor = "") {
    wire::Intent i;
    i.intent = v;
    i.actor = std::move(actor);
    return i;
}

// Holds its own copies of the values, so a test can copy a whole request, change one field and
// compare digests.
struct Request {
    std::vector<std::string> actor_globs;
    std::vector<wire::Intent> intents;
    std::vector<uint64_t> touched_rids;
    std::optional<wire::TimeRange> time_range;
    std::vector<int32_t> conflict_classes;

    PredicateDigest digest() const {
        // The values are passed by position, so their order here must follow the fields of the
        // argument type.
        return predicate_digest({actor_globs, intents, touched_rids, time_range, conflict_classes});
    }
};

// python writes the preimage from the same values, b3sum hashes it: 16 bytes as hex.
std::string b3sum_of_python_preimage(const std::string& python_values) {
    testing::TempDir dir;
    const auto script = dir / "preimage.py";
    // The values go first because the script below reads globs, intents, rids, time_range and
    // classes as variables. The stream is a temporary, so the file is flushed and closed at the
    // end of this statement, before python opens it.
    std::ofstream(script) << python_values << R"(
import struct, sys
out = b"orvanel.v1.QueryEpisodes.predicate_digest"
gs = sorted(globs)
out += struct.pack("<Q", len(gs)) + b"".join(struct.pack("<Q", len(g)) + g for g in gs)
out += struct.pack("<Q", len(intents)) + b"".join(struct.pack("<I", v) for v in sorted(intents))
out += struct.pack("<Q", len(rids)) + b"".join(struct.pack("<Q", v) for v in sorted(rids))
out += b"\x00" if time_range is None else b"\x01" + struct.pack("<qq", *time_range)
out += struct.pack("<Q", len(classes)) + b"".join(struct.pack("<i", v) for v in sorted(classes))
sys.stdout.buffer.write(out)
)";
    // 16 bytes print as 32 hex digits, and the cut drops the newline after them.
    return testing::run_command("/usr/bin/python3 " + script.string() + " | b3sum -l 16 --no-names").substr(0, 32);
}

TEST(PredicateDigest, MatchesB3sum) {
    // Values chosen for sorting and width: a repeated glob and rid, an empty glob, a byte above
    // 0x7F that must sort after "z*" as unsigned, and classes that must sort as signed, giving
    // INT32_MIN, -1, 0, 3.
    Request full{
        .actor_globs = {"z*", "", "\xC3\xA9ve", "ab", "a", "ab", "a?c"},
        .intents = {intent(9, "ignored"), intent(0), intent(0xFFFFFFFF), intent(3)},
        .touched_rids = {UINT64_MAX, 7, 1ull << 48, 7},
        .time_range = wire::TimeRange{-5, INT64_MAX},
        .conflict_classes = {3, -1, INT32_MIN, 0},
    };
    // The doubled backslashes leave \xc3\xa9 in the script, where python's bytes literal turns
    // them into the two bytes.
    const std::string full_py =
        "globs = [b'z*', b'', b'\\xc3\\xa9ve', b'ab', b'a', b'ab', b'a?c']\n"
        "intents = [9, 0, 0xFFFFFFFF, 3]\n"
        "rids = [2**64 - 1, 7, 2**48, 7]\n"
        "time_range = (-5, 2**63 - 1)\n"
        "classes = [3, -1, -2**31, 0]\n";
    const std::string empty_py = "globs = []\nintents = []\nrids = []\ntime_range = None\nclasses = []\n";

    // The empty request still hashes the label, four zero counts of 8 bytes each and the single 0
    // byte for an absent range.
    for (const auto& [request, py] : {std::pair{full, full_py}, std::pair{Request{}, empty_py}}) {
        const std::string expected = b3sum_of_python_preimage(py);
        ASSERT_EQ(expected.size(), 32u) << "b3sum and /usr/bin/python3 are needed for this test";
        const PredicateDigest d = request.digest();
        EXPECT_EQ(testing::hex(d), expected);
    }
}

TEST(PredicateDigest, OrderAndIgnoredFieldsKeepItAnyOtherChangeMovesIt) {
    const Request base{
        .actor_globs = {"b*", "a"},
        .intents = {intent(2), intent(5)},
        .touched_rids = {10, 20},
        .time_range = wire::TimeRange{0, 100},
        .conflict_classes = {1, 2},
    };
    const PredicateDigest d = base.digest();

    Request same = base;
    // Both entries of each list in base differ, so each swap really changes the order.
    std::swap(same.actor_globs[0], same.actor_globs[1]);
    std::swap(same.intents[0], same.intents[1]);
    std::swap(same.touched_rids[0], same.touched_rids[1]);
    std::swap(same.conflict_classes[0], same.conflict_classes[1]);
    same.intents[0].actor = "someone";
    same.intents[0].subject_rids = {1, 2};
    same.intents[0].touched_properties = {"p"};
    EXPECT_EQ(same.digest(), d);

    // Each copy gets one change and is compared with the base digest only, so changed[5] and
    // changed[8] need their own comparison at the end.
    std::vector<Request> changed(9, base);
    changed[0].actor_globs.push_back("c");
    changed[1].actor_globs[0] = "b?";
    changed[2].touched_rids.push_back(10);  // a second copy counts
    // Intent 2 is already present, so a digest that dropped repeats would not move here.
    changed[3].intents.push_back(intent(2));
    changed[4].time_range->to_micros = 101;
    changed[5].time_range.reset();
    changed[6].conflict_classes = {1};
    changed[7].actor_globs = {"b*a"};  // lengths keep the boundaries apart
    changed[8].time_range = wire::TimeRange{0, 0};
    for (size_t i = 0; i < changed.size(); ++i) EXPECT_NE(changed[i].digest(), d) << i;
    EXPECT_NE(changed[5].digest(), changed[8].digest());  // absent differs from all-zero
}

}  // namespace
}  // namespace orvanel::episode
