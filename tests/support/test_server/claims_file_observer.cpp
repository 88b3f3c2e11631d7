/*
 * Answers each request for leader claims by parsing the file afresh and handing the result to the
 * reply callback, on failure as well as on success.
 */
#include "test_server/claims_file_observer.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/log.h"

namespace orvanel::testing {

void ClaimsFileObserver::leader_claims(coord::ClaimsReply reply) {
    std::vector<coord::LeaderClaim> claims;
    try {
        std::ifstream in(path_);
        if (!in) throw std::runtime_error("cannot open the file");
        for (const auto& c : nlohmann::json::parse(in))
            claims.push_back({c.at("node_id").get<uint64_t>(), c.at("term").get<uint64_t>(),
                              c.at("leader_id").get<uint64_t>(), c.at("standing").get<uint64_t>()});
    } catch (const std::exception& e) {
        log::warn("orvanel_test_server", "leader claims unreadable", {{"path", path_}, {"error", e.what()}});
        // Drops the entries read before the bad one too, so a half-read file does not pass as a
        // shorter list.
        claims.clear();
    }
    reply(std::move(claims));
}

}  // namespace orvanel::testing
