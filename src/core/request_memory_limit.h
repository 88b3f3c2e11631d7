// The limit of the process's request memory (RequestMemory::process()), for a test server
// that runs with a small one. Apart from the rest of the budget's face, so that what includes
// that does not depend on this.
#pragma once

#include <cstddef>

namespace orvanel {

// Only before anything has taken from the process's budget.
void set_process_request_memory_limit(size_t limit);
size_t process_request_memory_limit();

}  // namespace orvanel
