// What the families share: elapsed times, property values and their key texts, stored records
// in their wire form. Finds and deletes by property compare a requested text with the key text
// of a stored Float: checked for random doubles against an independent reference in the system
// python3, which writes the shortest round-trip digits positionally (Decimal of repr, formatted
// 'f').
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "api/common.h"
#include "api/session.h"
#include "convert_cases.h"
#include "engine/property_match.h"
#include "support/temp_dir.h"
#include "wire/key_text.h"

namespace orvanel::api {
namespace {

using namespace std::chrono_literals;

// Tests the value handling that several request families share. sample_doubles mixes fixed edge
// cases with random values; their bit patterns go to a Python script in one run, and
// property_matches_text must accept each line it prints for the double at the same position. The
// remaining tests are tables over property conversion, text matching, records in wire form and
// elapsed times. The small builders pv, prop and bytes come from convert_cases.h.
std::vector<double> sample_doubles(uint64_t seed, size_t n) {
    std::mt19937_64 rng(seed);
    // These 14 values are kept whatever n is. 9007199254740993 is 2^53 + 1, which a double cannot
    // hold, so the literal is stored as 9007199254740992.
    std::vector<double> out = {0.0,
                               -0.0,
                               1.0,
                               0.1,
                               1e20,
                               1e-7,
                               5e-324,
                               1.7976931348623157e308,
                               123456789012345680.0,
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               std::nan(""),
                               9007199254740993.0,
                               0.30000000000000004};
    while (out.size() < n) {
        switch (rng() % 4) {
            case 0:
                out.push_back(std::bit_cast<double>(rng()));
                break;  // any bits, NaNs included
            case 1:
                // The signed shift by 0 to 63 bits keeps the sign and spreads the integers over
                // all magnitudes; a shift of 63 leaves only 0 or -1.
                out.push_back(static_cast<double>(static_cast<int64_t>(rng()) >> (rng() % 64)));
                break;
            case 2: {  // short decimals at every scale
                double mantissa = static_cast<double>(rng() % 100000) / 1000.0;
                // The mantissa runs from 0 to 99.999 in steps of 0.001 and the power of ten from
                // -30 to 29.
                out.push_back((rng() & 1 ? -1 : 1) * mantissa * std::pow(10.0, static_cast<int>(rng() % 60) - 30));
                break;
            }
            default:
                // Exponents from -1100 to 1099 go past both ends of the double range, so results
                // include subnormals, zeros from underflow and infinities.
                out.push_back(std::ldexp(static_cast<double>(rng() % 1000), static_cast<int>(rng() % 2200) - 1100));
        }
    }
    return out;
}

TEST(ConvertKeyText, FloatMatchesThePythonReferenceText) {
    // Without the variable the script is looked up from the working directory, which must then be
    // the source root.
    const char* src = std::getenv("ORVANEL_SOURCE_DIR");
    std::vector<double> values = sample_doubles(20260101, 1500);
    std::string cmd = "/usr/bin/python3 " + std::string(src ? src : ".") + "/tests/api/requests_random.py key_texts";
    for (double d : values) {
        // Passing the 64 bits as hex keeps decimal formatting on this side out of the comparison.
        // Sixteen digits and the closing NUL make 17.
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(std::bit_cast<uint64_t>(d)));
        cmd += " ";
        cmd += hex;
    }
    std::istringstream texts(orvanel::testing::run_command(cmd));
    size_t checked = 0;
    for (std::string text; std::getline(texts, text); ++checked) {
        // Surplus output lines must stop the test before values is indexed past its end.
        ASSERT_LT(checked, values.size());
        double d = values[checked];
        std::vector<TypedProperty> props = {{"f", TypedValue(d)}};
        EXPECT_TRUE(engine::property_matches_text(props, "f", text))
            << std::hexfloat << d << ": reference " << text << ", ours "
            << wire::property_value_key_text(TypedValue(d));
    }
    // Catches output that is too short. If the script printed nothing, the loop body would never
    // run and the test would otherwise pass.
    EXPECT_EQ(checked, values.size());
}

TEST(Convert, PropertyValues) {
    const double neg_zero = -0.0;
    const double nan = std::bit_cast<double>(uint64_t{0x7FF8000000000123});
    using V = wire::PropertyValue::Value;
    struct ValueCase {
        V wire;
        TypedValue typed;
    };
    const ValueCase cases[] = {
        {V(std::in_place_index<1>, "text"), TypedValue(std::string("text"))},
        {V(int64_t{-5}), TypedValue(int64_t{-5})},
        {V(std::numeric_limits<int64_t>::min()), TypedValue(std::numeric_limits<int64_t>::min())},
        {V(neg_zero), TypedValue(neg_zero)},
        {V(false), TypedValue(false)},
        {V(bytes(std::string_view("\x00\xff", 2))), TypedValue(bytes(std::string_view("\x00\xff", 2)))},
        {V(wire::PropertyNull{}), TypedValue(NullValue{})},
    };
    for (const auto& c : cases) {
        auto got = convert_property_value(pv(c.wire));
        ASSERT_TRUE(got.has_value()) << c.wire.index();
        EXPECT_EQ(*got, c.typed) << c.wire.index();
    }
    // A float keeps its exact bits (NaN payload and sign of zero included).
    auto n = convert_property_value(pv(V(nan)));
    // Bits are compared because a NaN is unequal even to itself.
    EXPECT_EQ(std::bit_cast<uint64_t>(std::get<double>(*n)), uint64_t{0x7FF8000000000123});
    // -0.0 == 0.0 holds for doubles, so only signbit shows that the sign survived.
    EXPECT_TRUE(std::signbit(std::get<double>(*convert_property_value(pv(V(neg_zero))))));
    EXPECT_EQ(convert_property_value(wire::PropertyValue{}).error(), "PropertyValue.v oneof was not set on the wire");

    EXPECT_EQ(convert_properties({}).value(), std::vector<TypedProperty>{});
    // The result keeps the order of the request, b before a, and a null stays in the list as a
    // property of its own.
    auto list = convert_properties({prop("b", pv(int64_t{1})), prop("a", pv(wire::PropertyNull{}))});
    EXPECT_EQ(list.value(),
              (std::vector<TypedProperty>{{"b", TypedValue(int64_t{1})}, {"a", TypedValue(NullValue{})}}));
}

TEST(Convert, PropertyMatchesText) {
    auto one = [](TypedValue v) { return std::vector<TypedProperty>{{"k", std::move(v)}}; };
    struct MatchCase {
        std::vector<TypedProperty> properties;
        std::string key;
        std::string text;
        bool matches;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Matching compares texts, not numbers: 1.0 has the text 1, so a request for 1.0 misses it.
    // Null has the empty text, but an absent key matches nothing, not even an empty text. When a
    // key occurs twice, a match on the second value is enough.
    const MatchCase cases[] = {
        {one(int64_t{-5}), "k", "-5", true},
        {one(int64_t{-5}), "k", "-05", false},
        {one(1.0), "k", "1", true},
        {one(1.0), "k", "1.0", false},
        {one(0.1), "k", "0.1", true},
        {one(1e20), "k", "100000000000000000000", true},
        {one(1e-7), "k", "0.0000001", true},
        {one(-0.0), "k", "-0", true},
        {one(std::nan("")), "k", "NaN", true},
        {one(inf), "k", "inf", true},
        {one(-inf), "k", "-inf", true},
        {one(true), "k", "true", true},
        {one(true), "k", "1", false},
        {one(NullValue{}), "k", "", true},
        {one(NullValue{}), "k", "null", false},
        {one(std::string("")), "k", "", true},
        {one(bytes("\x01\xff")), "k", "\x01\xff", true},
        {one(std::string("v")), "other", "v", false},
        {{{"k", TypedValue(int64_t{1})}, {"k", TypedValue(int64_t{2})}}, "k", "2", true},
        {{{"a", TypedValue(std::string("2"))}, {"k", TypedValue(int64_t{3})}}, "k", "2", false},
        {{}, "k", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(engine::property_matches_text(c.properties, c.key, c.text), c.matches) << c.key << " / " << c.text;
}

TEST(Convert, RecordToProto) {
    RecordHeader h{Rid((uint64_t{5} << 48) | 9), 100, kOpenInvalidAt, 7, 65535, RecordKind::VectorBlob, 0x07};
    std::vector<TypedProperty> props = {{"n", TypedValue(int64_t{-1})}, {"z", TypedValue(NullValue{})}};
    wire::GraphRecord rec = record_to_proto(h, bytes("body"), props);
    // The kind travels as its number, 5 for VectorBlob, and the open end kOpenInvalidAt is sent as
    // it is rather than being left out.
    EXPECT_EQ(rec.header, (wire::RecordHeaderMsg{(uint64_t{5} << 48) | 9, 100, kOpenInvalidAt, 7, 65535, 5, 7}));
    EXPECT_EQ(rec.body, bytes("body"));
    EXPECT_EQ(rec.properties,
              (std::vector<wire::Property>{prop("n", pv(int64_t{-1})), prop("z", pv(wire::PropertyNull{}))}));
    // The way back is the way in.
    std::vector<wire::Property> wire_props = rec.properties;
    EXPECT_EQ(convert_properties(wire_props).value(), props);
}

TEST(ReplyFill, ElapsedTimes) {
    struct Case {
        std::chrono::nanoseconds d;
        uint64_t micros;
    };
    // Part microseconds are cut off, not rounded: 1s + 999'999ns is 1'000'999.999 microseconds and
    // gives 1'000'999. A negative duration gives 0 instead of wrapping to a huge unsigned number.
    for (const Case& c : std::vector<Case>{
             {0ns, 0}, {999ns, 0}, {1'500ns, 1}, {1s + 999'999ns, 1'000'999}, {2'500ms, 2'500'000}, {-5us, 0}}) {
        EXPECT_EQ(elapsed_micros(c.d), c.micros) << c.d.count();
    }
    // The session time is cut the same way: 1'000'001.999 becomes 1'000'001.
    EXPECT_EQ(heartbeat_reply(0, 1s + 1'999ns).session_ttl_micros, 1'000'001u);
}

}  // namespace
}  // namespace orvanel::api
