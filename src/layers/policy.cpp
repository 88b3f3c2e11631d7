/*
 * Decides whether a principal may act on a database. `load_policy` reads the rules,
 * `build_rule_map` merges them by principal and database, and `RbacPolicy::check` looks them up.
 * Rules only grant; none can deny.
 */
#include "layers/policy.h"

#include <algorithm>

#include "core/config_records.h"
#include "layers/config_file.h"

namespace orvanel::layers {

std::optional<Action> parse_action(std::string_view text) {
    if (text == "read") return Action::Read;
    if (text == "write") return Action::Write;
    if (text == "admin") return Action::Admin;
    return std::nullopt;
}

RuleMap build_rule_map(std::vector<PolicyRule> rules) {
    RuleMap map;
    for (PolicyRule& rule : rules) {
        // Rules for the same pair add up; a repeated action is harmless, since `check` only
        // searches the list.
        std::vector<Action>& granted = map[std::pair(std::move(rule.principal), std::move(rule.database))];
        granted.insert(granted.end(), rule.actions.begin(), rule.actions.end());
    }
    return map;
}

bool RbacPolicy::check(const Principal& principal, std::string_view database, Action action) const {
    // The admin role passes before any rule is read.
    for (const std::string& role : principal.roles)
        if (role == "admin") return true;
    auto grants = [&](std::string_view who) {
        auto it = rules_.find(RuleKeyView{who, database});
        return it != rules_.end() && std::find(it->second.begin(), it->second.end(), action) != it->second.end();
    };
    // "*" matches any principal, but the database is compared literally. Write does not imply
    // read.
    return grants(principal.name) || grants("*");
}

Result<std::shared_ptr<RbacPolicy>> load_policy(const fs::Path& path) {
    ORVANEL_ASSIGN(std::optional<RawPolicy> raw, load_config_file(path, "policy.toml: ", parse_raw_policy));
    std::vector<PolicyRule> rules;
    // Without a parsed policy the map stays empty, and only the admin role passes.
    if (raw) {
        rules.reserve(raw->rule.size());
        for (RawRule& r : raw->rule) {
            PolicyRule rule{std::move(r.principal), std::move(r.database), {}};
            for (const std::string& text : r.actions)
                if (auto action = parse_action(text)) rule.actions.push_back(*action);
            rules.push_back(std::move(rule));
        }
    }
    return std::make_shared<RbacPolicy>(build_rule_map(std::move(rules)));
}

}  // namespace orvanel::layers
