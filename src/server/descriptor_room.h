// How many connections the process's open-file limit leaves room for: each holds a descriptor,
// and the databases, their new files and the metrics endpoint need theirs too.
#pragma once

#include <cstddef>

namespace orvanel::server {

// `most`, or three quarters of the descriptors still free under RLIMIT_NOFILE (its soft limit
// less those open now and the `kept_back` that others may open), whichever is lower; at least one.
size_t connections_within_descriptors(size_t most, size_t kept_back = 0);

}  // namespace orvanel::server
