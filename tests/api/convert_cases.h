// The request conversions are tested as one table of cases per conversion, with the refusal
// texts and the order in which the checks rank; these are the table's pieces.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/common.h"

namespace orvanel::api {

template <typename T, typename F>
T make(F fill) {
    T t{};
    fill(t);
    return t;
}

template <typename T>
std::string show(const Converted<T>& r) {
    return r ? std::string("a value") : "refusal \"" + r.error() + "\"";
}

template <typename R, typename T>
struct Case {
    std::string name;
    R request;
    Converted<T> expected;
};

template <typename R, typename T, typename F>
void run(const std::vector<Case<R, T>>& cases, F convert) {
    for (const auto& c : cases) {
        Converted<T> got = convert(c.request);
        EXPECT_TRUE(got == c.expected) << c.name << ": got " << show(got) << ", expected " << show(c.expected);
    }
}

inline std::unexpected<std::string> refused(std::string text) {
    return std::unexpected(std::move(text));
}
inline Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

inline wire::PropertyValue pv(wire::PropertyValue::Value v) {
    return wire::PropertyValue{std::move(v)};
}
inline wire::Property prop(std::string key, std::optional<wire::PropertyValue> value) {
    return {std::move(key), std::move(value)};
}

}  // namespace orvanel::api
