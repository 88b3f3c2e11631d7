// Broken invariants abort with their message: they are bugs, never input errors.
#pragma once

namespace orvanel {
[[noreturn]] void check_failed(const char* message, const char* file, int line);
}

#define ORVANEL_CHECK(cond, message)                                       \
    do {                                                                   \
        if (!(cond)) ::orvanel::check_failed(message, __FILE__, __LINE__); \
    } while (0)
