/*
 * Derives a connection cap from the open-file soft limit by counting the entries of /proc/self/fd.
 */
#include "server/descriptor_room.h"

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace orvanel::server {

size_t connections_within_descriptors(size_t most, size_t kept_back) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return most;
    size_t open = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::end(it);
         it.increment(ec))
        ++open;
    const size_t taken = open + kept_back;
    // Compared before subtracting, as the unsigned difference would wrap below zero.
    const size_t free = limit.rlim_cur > taken ? size_t(limit.rlim_cur) - taken : 0;
    // A limit of 1024 with 20 open and 100 kept back leaves 904, so 678. The inner max keeps
    // clamp's bounds in order when `most` is 0.
    return std::clamp<size_t>(free / 4 * 3, 1, std::max<size_t>(most, 1));
}

}  // namespace orvanel::server
