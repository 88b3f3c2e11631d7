/*
 * Prints the message and its source position to stderr, then ends the process with abort.
 */
#include "core/check.h"

#include <cstdio>
#include <cstdlib>

namespace orvanel {
void check_failed(const char* message, const char* file, int line) {
    std::fprintf(stderr, "%s (%s:%d)\n", message, file, line);
    std::fflush(stderr);
    std::abort();
}
}  // namespace orvanel
