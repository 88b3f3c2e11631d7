// Finds and deletes by property compare a requested text with the key text of a stored Float:
// checked for random doubles against an independent reference in the system python3, which
// writes the shortest round-trip digits positionally (Decimal of repr, formatted 'f').
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "api/common.h"
#include "engine/property_match.h"
#include "support/temp_dir.h"
#include "wire/key_text.h"

namespace orvanel::api {
namespace {

std::vector<double> sample_doubles(uint64_t seed, size_t n) {
    std::mt19937_64 rng(seed);
    std::vector<double> out = {0.0, -0.0, 1.0, 0.1, 1e20, 1e-7, 5e-324, 1.7976931348623157e308, 123456789012345680.0,
                               std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                               std::nan(""), 9007199254740993.0, 0.30000000000000004};
    while (out.size() < n) {
        switch (rng() % 4) {
            case 0: out.push_back(std::bit_cast<double>(rng())); break;  // any bits, NaNs included
            case 1: out.push_back(static_cast<double>(static_cast<int64_t>(rng()) >> (rng() % 64))); break;
            case 2: {  // short decimals at every scale
                double mantissa = static_cast<double>(rng() % 100000) / 1000.0;
                out.push_back((rng() & 1 ? -1 : 1) * mantissa * std::pow(10.0, static_cast<int>(rng() % 60) - 30));
                break;
            }
            default: out.push_back(std::ldexp(static_cast<double>(rng() % 1000), static_cast<int>(rng() % 2200) - 1100));
        }
    }
    return out;
}

TEST(ConvertKeyText, FloatMatchesThePythonReferenceText) {
    const char* src = std::getenv("ORVANEL_SOURCE_DIR");
    std::vector<double> values = sample_doubles(20260101, 1500);
    std::string cmd = "/usr/bin/python3 " + std::string(src ? src : ".") + "/tests/api/requests_random.py key_texts";
    for (double d : values) {
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(std::bit_cast<uint64_t>(d)));
        cmd += " ";
        cmd += hex;
    }
    std::istringstream texts(orvanel::testing::run_command(cmd));
    size_t checked = 0;
    for (std::string text; std::getline(texts, text); ++checked) {
        ASSERT_LT(checked, values.size());
        double d = values[checked];
        std::vector<TypedProperty> props = {{"f", TypedValue(d)}};
        EXPECT_TRUE(engine::property_matches_text(props, "f", text))
            << std::hexfloat << d << ": reference " << text << ", ours " << wire::property_value_key_text(TypedValue(d));
    }
    EXPECT_EQ(checked, values.size());
}

}  // namespace
}  // namespace orvanel::api
