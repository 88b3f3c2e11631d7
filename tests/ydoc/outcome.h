// Checks a decoder's outcome against a table row: accepted (empty text) or refused with the text.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace orvanel::ydoc::test {

template <typename R>
void expect_outcome(const R& r, const std::string& refusal, const char* name) {
    if (refusal.empty()) {
        EXPECT_TRUE(r.has_value()) << name << ": " << r.error().text();
    } else if (r.has_value()) {
        ADD_FAILURE() << name << ": accepted, expected " << refusal;
    } else {
        EXPECT_EQ(r.error().text(), refusal) << name;
    }
}

}  // namespace orvanel::ydoc::test
