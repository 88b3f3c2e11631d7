// Test fixture: the C++ twin of sample.proto's Sample, declared by a table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "wire/codec.h"

namespace orvanel::wire::testing {

// Declares one message that takes the codec through scalars, optionals, repeated fields, nested
// messages and a oneof. Inner is the nested type, used alone, repeated and as a oneof member. Each
// table ties members to field numbers, which must agree with sample.proto.
struct Inner {
    uint64_t a = 0;
    std::string s;
    std::vector<uint32_t> list;

    static const MessageTable& table() {
        static const MessageTable t("Inner", field<&Inner::a>(1, "a"), field<&Inner::s>(2, "s"),
                                    field<&Inner::list>(3, "list"));
        return t;
    }
    friend bool operator==(const Inner&, const Inner&) = default;
};

struct Sample {
    uint64_t u64 = 0;
    int64_t i64 = 0;
    // Has the same C++ type as i64, so the table names Kind::SInt64 explicitly. Zigzag coding
    // turns -1 into 1, a single byte, where a plain int64 varint takes ten.
    int64_t s64 = 0;
    uint32_t u32 = 0;
    int32_t i32 = 0;
    bool flag = false;
    float f32 = 0;
    double f64 = 0;
    std::string text;
    std::vector<uint8_t> data;
    std::optional<Inner> inner;
    // The optional keeps an absent field apart from one that is present with the value 0.
    std::optional<uint64_t> opt_u64;
    std::optional<std::string> opt_text;
    std::optional<std::vector<uint8_t>> opt_data;
    std::vector<uint64_t> r_u64;
    std::vector<uint32_t> r_u32;
    std::vector<int32_t> r_i32;
    std::vector<float> r_f32;
    std::vector<std::string> r_text;
    std::vector<std::vector<uint8_t>> r_data;
    std::vector<Inner> r_inner;
    // The table addresses alternatives by index: 1, 2 and 3 are fields 22, 23 and 24, and index 0
    // means none is set. Reordering the types would change which field each one is written to.
    std::variant<std::monostate, std::string, uint64_t, Inner> choice;
    // Field number 1000 gives the key 1000 * 8 + 0 = 8000, a two-byte varint.
    int32_t far = 0;

    static const MessageTable& table() {
        static const MessageTable t(
            "Sample", field<&Sample::u64>(1, "u64"), field<&Sample::i64>(2, "i64"),
            field<&Sample::s64, Kind::SInt64>(3, "s64"), field<&Sample::u32>(4, "u32"), field<&Sample::i32>(5, "i32"),
            field<&Sample::flag>(6, "flag"), field<&Sample::f32>(7, "f32"), field<&Sample::f64>(8, "f64"),
            field<&Sample::text>(9, "text"), field<&Sample::data>(10, "data"), field<&Sample::inner>(11, "inner"),
            field<&Sample::opt_u64>(12, "opt_u64"), field<&Sample::opt_text>(13, "opt_text"),
            field<&Sample::opt_data>(14, "opt_data"), field<&Sample::r_u64>(15, "r_u64"),
            field<&Sample::r_u32>(16, "r_u32"), field<&Sample::r_i32>(17, "r_i32"), field<&Sample::r_f32>(18, "r_f32"),
            field<&Sample::r_text>(19, "r_text"), field<&Sample::r_data>(20, "r_data"),
            field<&Sample::r_inner>(21, "r_inner"), oneof<&Sample::choice, 1>(22, "choice"),
            oneof<&Sample::choice, 2>(23, "choice"), oneof<&Sample::choice, 3>(24, "choice"),
            field<&Sample::far>(1000, "far"));
        return t;
    }
};

}  // namespace orvanel::wire::testing
