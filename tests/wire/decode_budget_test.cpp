// The decode budget: what each field charges, the failure it gives when exceeded, and the
// default budget of a message against frames built to decode into far more than they weigh.
#include <gtest/gtest.h>

#include "core/huge_page_allocator.h"
#include "hex.h"
#include "sample_message.h"
#include "wire/codec.h"

namespace orvanel::wire {
namespace {

using testing::hex, testing::Inner, testing::Sample;

std::string text_with_budget(const std::vector<uint8_t>& bytes, uint64_t budget) {
    Sample s;
    auto r = decode_into(Sample::table(), &s, bytes, budget);
    return r ? std::string("<decoded>") : r.error().text();
}

std::vector<uint8_t> repeat(const std::vector<uint8_t>& unit, size_t n) {
    std::vector<uint8_t> out;
    out.reserve(unit.size() * n);
    for (size_t i = 0; i < n; ++i) out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

TEST(DecodeBudget, EachFieldChargesWhatItAllocates) {
    const std::string p = "failed to decode Protobuf message: ";
    struct Case {
        std::string what;
        std::vector<uint8_t> bytes;
        uint64_t cost;
        std::string over;  // the failure one byte under the cost
    };
    const uint64_t inner = sizeof(Inner);
    std::vector<Case> cases = {
        {"scalars and presence cost nothing", hex("08 01 5A 02 08 01 60 05"), 0, ""},
        {"unpacked elements", hex("78 01 78 02"), 16, "Sample.r_u64: decoded size exceeds 15 bytes"},
        {"packed varints, per element", hex("7A 02 01 02"), 16, "Sample.r_u64: decoded size exceeds 15 bytes"},
        {"packed floats, whole run at once", hex("92 01 08 00 00 80 3F 00 00 00 40"), 8,
         "Sample.r_f32: decoded size exceeds 7 bytes"},
        {"text bytes", hex("4A 03 61 62 63"), 3, "Sample.text: decoded size exceeds 2 bytes"},
        {"replaced text still charged", hex("4A 01 61 4A 01 62"), 2, "Sample.text: decoded size exceeds 1 bytes"},
        {"element, then its text", hex("AA 01 04 12 02 61 62"), inner + 2,
         "Inner.s: Sample.r_inner: decoded size exceeds " + std::to_string(inner + 1) + " bytes"},
        // Repeated elements are paid for when their message starts, before the text.
        {"fields add up", hex("4A 03 61 62 63 78 01"), 11, "Sample.text: decoded size exceeds 10 bytes"},
        {"every run of a field counted first", hex("78 01 4A 01 61 7A 01 02"), 17,
         "Sample.text: decoded size exceeds 16 bytes"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_with_budget(c.bytes, c.cost), "<decoded>") << c.what;
        if (c.cost > 0) {
            EXPECT_EQ(text_with_budget(c.bytes, c.cost - 1), p + c.over) << c.what;
        }
    }
}

TEST(DecodeBudget, DefaultIsEightTimesTheWireSizePlusOneMebibyte) {
    EXPECT_EQ(decode_budget(4u << 20), 34603008u);

    // Empty elements of 3 wire bytes that decode into sizeof(Inner) each.
    const size_t n = 100000;
    std::vector<uint8_t> amplified = repeat(hex("AA 01 00"), n);
    ASSERT_GT(n * sizeof(Inner), decode_budget(amplified.size()));
    auto refused_text = [](size_t wire_size) {
        return "failed to decode Protobuf message: Sample.r_inner: decoded size exceeds " +
               std::to_string(decode_budget(wire_size)) + " bytes";
    };
    // Refused before a single element is allocated, whatever unreadable bytes follow them.
    for (const auto& tail : {hex(""), hex("0A"), hex("FF FF FF FF FF FF FF FF FF FF FF")}) {
        std::vector<uint8_t> bytes = testing::concat(amplified, tail);
        Sample msg;
        auto r = decode_into(Sample::table(), &msg, bytes, decode_budget(bytes.size()));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), refused_text(bytes.size()));
        EXPECT_EQ(msg.r_inner.capacity(), 0u);
    }
    // The same bytes decode whole without a budget (what the server wrote itself), into
    // exactly the room they need.
    auto whole = decode_unbounded<Sample>(amplified);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->r_inner.size(), n);
    EXPECT_EQ(whole->r_inner.capacity(), n);

    // The densest numeric form, one-byte varints in a packed run, fits at any size.
    std::vector<uint8_t> run = repeat(hex("01"), 1 << 20);
    auto packed = decode<Sample>(testing::concat(hex("7A 80 80 40"), run));
    ASSERT_TRUE(packed) << packed.error().text();
    EXPECT_EQ(packed->r_u64.size(), run.size());
    EXPECT_EQ(packed->r_u64.capacity(), run.size());
}

// What a decode will allocate, measured before it starts: each field's heap block as the decode
// makes it, up to where the budget stops the decode; bytes the walk cannot follow as the decode
// does are left to the budget (nullopt).
TEST(DecodeBudget, TheMeasureFollowsTheDecodeOrStepsAside) {
    const uint64_t inner = sizeof(Inner);
    const std::string twenty(20, 'x');
    struct Case {
        std::string what;
        std::vector<uint8_t> bytes;
        std::optional<uint64_t> heap;
        uint64_t budget = 1 << 20;
    };
    std::vector<Case> cases = {
        {"scalars and a message of them hold nothing", hex("08 01 5A 02 08 01 60 05"), 0},
        {"a short text lives in its string", hex("4A 03 61 62 63"), 3},
        {"a longer one takes twice the string's own room",
         testing::concat(hex("4A 14"), {twenty.begin(), twenty.end()}), heap_block_bytes(31)},
        {"a byte string its block", testing::concat(hex("52 64"), std::vector<uint8_t>(100, 7)), heap_block_bytes(100)},
        {"elements one block, in every run", hex("78 01 7A 02 01 02"), heap_block_bytes(24)},
        {"repeated texts, each fresh", hex("9A 01 01 61 9A 01 01 62"), heap_block_bytes(2 * sizeof(std::string)) + 2},
        {"an element, then its text", hex("AA 01 04 12 02 61 62"), heap_block_bytes(inner) + 2},
        {"the budget stops it before the text", hex("AA 01 04 12 02 61 62"), heap_block_bytes(inner), inner + 1},
        {"the budget stops it before the elements", hex("4A 01 61 78 01"), 0, 7},
        {"a text given twice is replaced", hex("4A 01 61 4A 01 62"), std::nullopt},
        {"a message given twice merges", hex("5A 00 5A 00"), std::nullopt},
        {"a oneof's message given twice merges", hex("C2 01 00 C2 01 00"), std::nullopt},
        {"a group", hex("93 03 94 03"), std::nullopt},
        {"a length past its message", hex("5A 05 08 01"), std::nullopt},
        {"a varint that runs past its message's end", hex("5A 02 08 96 01"), std::nullopt},
        {"a wire type the field does not take", hex("4A 01 61 08 01 48 01"), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decoded_heap_bytes(Sample::table(), c.bytes, c.budget), c.heap) << c.what;
        // Where the measure follows a decode that goes through, it is never less than the count.
        Sample msg;
        uint64_t counted = 0;
        if (c.heap && decode_into(Sample::table(), &msg, c.bytes, c.budget, &counted)) {
            EXPECT_GE(*c.heap, counted) << c.what;
        }
    }
}

}  // namespace
}  // namespace orvanel::wire
