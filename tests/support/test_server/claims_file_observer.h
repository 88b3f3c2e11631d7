// A scripted leader observer for the test server: the claims are the JSON array in a file,
// read again at every audit cycle, so a test changes the group's story by rewriting the file.
#pragma once

#include <filesystem>

#include "coord/split_brain_audit.h"

namespace orvanel::testing {

// File format: [{"node_id": 1, "term": 5, "leader_id": 1, "standing": 10}, ...]. A missing or
// malformed file answers no claims and logs a warning.
class ClaimsFileObserver : public coord::LeaderObserver {
public:
    explicit ClaimsFileObserver(std::filesystem::path path) : path_(std::move(path)) {}
    void leader_claims(coord::ClaimsReply reply) override;

private:
    const std::filesystem::path path_;
};

}  // namespace orvanel::testing
