// Conflicts for the test server to open at start-up, read from a JSON file: an array of
//   {"subject": 5, "class": "A"|"B"|"C", "parties": ["<32 hex digits>", ...], "opened_at": 10}
// ("parties" and "opened_at" may be left out: none, and 0). Ids follow the file's order from 1.
#pragma once

#include <string>

#include "episode/conflict_registry.h"

namespace orvanel::testing {

// Opens every conflict of the file in `registry`; the error's text when the file is unreadable
// or malformed (then nothing is opened).
std::optional<std::string> open_conflicts_from_file(const std::string& path, episode::ConflictRegistry& registry);

}  // namespace orvanel::testing
