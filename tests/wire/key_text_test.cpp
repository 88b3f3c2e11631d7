// Key texts of typed values; float texts are checked against Python's decimal rendering.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "support/temp_dir.h"
#include "wire/key_text.h"

namespace orvanel::wire {
namespace {

// Checks the text that property_value_key_text gives for each kind of typed value. The first test
// uses a fixed table. The second sends many doubles through a Python script and compares line by
// line, which covers magnitudes and digit counts that a table could not.
TEST(KeyText, EveryValueType) {
    struct Case {
        TypedValue value;
        std::string text;
    };
    std::vector<Case> cases = {
        {std::string("héllo"), "héllo"},
        {std::string(), ""},
        {int64_t{-5}, "-5"},
        {int64_t{0}, "0"},
        {int64_t{42}, "42"},
        {INT64_MIN, "-9223372036854775808"},
        {1.0, "1"},
        {3.0, "3"},
        {2.5, "2.5"},
        {0.1, "0.1"},
        {-0.0, "-0"},
        {1e20, "100000000000000000000"},
        {1e-7, "0.0000001"},
        {std::nan(""), "NaN"},
        {-std::nan(""), "NaN"},
        {INFINITY, "inf"},
        {-INFINITY, "-inf"},
        {true, "true"},
        {false, "false"},
        {Bytes{'a', 0, 'b'}, std::string("a\0b", 3)},
        {NullValue{}, ""},
    };
    // Empty text and null share the empty key text, so the text alone does not identify the type.
    // The same holds for the string and the bytes compared below.
    for (const auto& c : cases) EXPECT_EQ(property_value_key_text(c.value), c.text) << c.text;
    EXPECT_EQ(property_value_key_text(std::string("ab")), property_value_key_text(Bytes{'a', 'b'}));
}

TEST(KeyText, FloatsMatchPythonDecimalText) {
    // Edge values: the smallest subnormal, the smallest normal and the largest double, and 2^53 +
    // 1, which is not representable and rounds to 9007199254740992.
    std::vector<double> values = {0.0,
                                  5e-324,
                                  2.2250738585072014e-308,
                                  1.7976931348623157e308,
                                  0.3,
                                  1.0 / 3,
                                  123456789012345678.0,
                                  9007199254740993.0,
                                  1e15,
                                  1e16,
                                  1e-5,
                                  100.0,
                                  0.5};
    std::mt19937_64 rng(20261212);
    for (int i = 0; i < 1500; ++i) {
        uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, 8);
        // Python's decimal prints infinity as "Infinity" instead of "inf", so non-finite values
        // are left to the table test.
        if (std::isfinite(d)) values.push_back(d);
    }
    for (int e = -30; e <= 30; ++e) values.push_back(std::pow(10.0, e) * (1 + static_cast<double>(rng() % 1000)));
    // Gives thousandths from -1000 to 1000. The cast to a signed type comes before the
    // subtraction, which would otherwise wrap around for small draws.
    for (int i = 0; i < 500; ++i)
        values.push_back(static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000) / 1000);

    orvanel::testing::TempDir dir;
    {
        // The inner scope closes both files, and so flushes them, before Python reads them.
        std::ofstream in(dir / "in.txt");
        char buf[32];
        for (double d : values) {
            uint64_t bits;
            std::memcpy(&bits, &d, 8);
            // The bit pattern crosses over as 16 hex digits, so no decimal parsing can alter the
            // value. The most significant byte comes first, as the script's '>d' format expects.
            std::snprintf(buf, sizeof buf, "%016llx\n", static_cast<unsigned long long>(bits));
            in << buf;
        }
        std::ofstream py(dir / "ref.py");
        // repr gives the shortest digits that round-trip, and the 'f' format removes the exponent.
        // Zeros are stripped only after a decimal point: 3.0 becomes 3, while
        // 100000000000000000000 keeps its zeros.
        py << "import struct, sys\n"
              "from decimal import Decimal\n"
              "for line in open(sys.argv[1]):\n"
              "    x = struct.unpack('>d', bytes.fromhex(line.strip()))[0]\n"
              "    s = format(Decimal(repr(x)), 'f')\n"
              "    if '.' in s:\n"
              "        s = s.rstrip('0').rstrip('.')\n"
              "    print(s)\n";
    }
    std::string out = orvanel::testing::run_command("/usr/bin/python3 " + (dir / "ref.py").string() + " " +
                                                    (dir / "in.txt").string());
    std::istringstream lines(out);
    std::string expected;
    size_t i = 0;
    for (; i < values.size() && std::getline(lines, expected); ++i)
        ASSERT_EQ(property_value_key_text(values[i]), expected) << "value #" << i;
    // The loop also ends when the output runs out, so a script that failed early would otherwise
    // pass unnoticed.
    EXPECT_EQ(i, values.size()) << "python produced too few lines";
}

}  // namespace
}  // namespace orvanel::wire
