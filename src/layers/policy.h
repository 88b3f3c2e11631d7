// Role-based permissions: whether a principal may read, write or administer a database. Built
// once from the policy file and read-only afterwards; `check` may run from any thread.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/file.h"
#include "core/principal.h"

namespace orvanel::layers {

// An action grants only itself: write does not imply read, admin implies neither.
enum class Action : uint8_t { Read = 0, Write = 1, Admin = 2 };

// "read", "write", "admin", byte for byte; any other text (another case included) is none.
std::optional<Action> parse_action(std::string_view text);

class Policy {
public:
    virtual ~Policy() = default;
    virtual bool check(const Principal& principal, std::string_view database, Action action) const = 0;
};

// (principal, database) -> the granted actions in file order. Looked up by a pair of views,
// so a check builds no key.
using RuleKeyView = std::pair<std::string_view, std::string_view>;
struct RuleKeyHash {
    using is_transparent = void;
    size_t operator()(RuleKeyView key) const { return absl::Hash<RuleKeyView>{}(key); }
};
struct RuleKeyEq {
    using is_transparent = void;
    bool operator()(RuleKeyView a, RuleKeyView b) const { return a == b; }
};
using RuleMap = absl::flat_hash_map<std::pair<std::string, std::string>, std::vector<Action>, RuleKeyHash, RuleKeyEq>;

struct PolicyRule {
    std::string principal;  // "*" applies to every principal
    std::string database;
    std::vector<Action> actions;
};

// Rules for the same (principal, database) add up, in file order.
RuleMap build_rule_map(std::vector<PolicyRule> rules);

class RbacPolicy final : public Policy {
public:
    explicit RbacPolicy(RuleMap rules = {}) : rules_(std::move(rules)) {}
    // The role "admin" passes; else a grant for (name, database), else for ("*", database).
    bool check(const Principal& principal, std::string_view database, Action action) const override;

private:
    RuleMap rules_;
};

// No file (or no metadata) at `path`: a policy without rules. The read's Io error as it is
// when the file cannot be read or is not UTF-8. A file that does not decode: Io (no os code)
// "policy.toml: " and the reader's text. Unknown action texts are dropped silently.
Result<std::shared_ptr<RbacPolicy>> load_policy(const fs::Path& path);

}  // namespace orvanel::layers
