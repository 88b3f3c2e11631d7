/*
 * Checks which principals a policy file lets through. Rules are written as TOML text, loaded from
 * a temporary file through load_policy, and then asked with check for a principal, a database and
 * an action. One test walks through a table of grants and refusals, the other loads a path where
 * no file exists.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "layers/policy.h"
#include "support/temp_dir.h"

namespace orvanel::layers {
namespace {

// Returns null after recording the failure, since an ASSERT cannot be used in a function that
// returns a value; callers have to test the pointer.
std::shared_ptr<RbacPolicy> load(const std::string& text) {
    testing::TempDir dir;
    // The stream is a temporary, closed at the end of this statement, so the text is in the file
    // before load_policy opens it.
    std::ofstream(dir / "policy.toml", std::ios::binary) << text;
    auto policy = load_policy(dir / "policy.toml");
    EXPECT_TRUE(policy.has_value()) << policy.error().display();
    return policy ? *policy : nullptr;
}

// The actions go in unquoted as a ready TOML array, such as ["read"]; the other two are put
// between quotes without escaping.
std::string rule(const std::string& principal, const std::string& database, const std::string& actions) {
    return "[[rule]]\nprincipal = \"" + principal + "\"\ndatabase = \"" + database + "\"\nactions = " + actions + "\n";
}

TEST(RbacPolicy, GrantsByRoleNameAndWildcard) {
    const std::string named = rule("ingest", "default", "[\"read\", \"write\"]") + rule("writer", "*", "[\"write\"]") +
                              rule("cased", "*", "[\"Read\", \"WRITE\", \"Admin\"]") + rule("both", "*", "[\"read\"]") +
                              rule("both", "*", "[\"write\"]") + rule("ops", "*", "[\"admin\"]");
    // Both policies share the named rules, and only open adds a read grant for every principal.
    // The same caller can then be asked with and without it, as "writer" is for Read.
    auto open = load(rule("*", "*", "[\"read\"]") + named);
    auto closed = load(named);
    ASSERT_TRUE(open && closed);

    struct Case {
        // A reference, so the two loaded policies have to outlive the table.
        const RbacPolicy& policy;
        Principal who;
        std::string_view database;
        Action action;
        bool allowed;
    };
    const Principal anonymous{"anonymous", {}};
    // "*" matches any caller as a principal, but not any database: the rule of "writer" for "*"
    // does not cover "other". The admin action and the admin role differ as well: "ops" is granted
    // the action and can neither read nor write, while "nobody" has no rule and passes through its
    // role, if that is spelled exactly "admin".
    std::vector<Case> cases = {
        {*open, anonymous, "*", Action::Read, true},  // the wildcard rule
        {*open, anonymous, "*", Action::Write, false},
        {*open, {"writer", {}}, "*", Action::Read, true},
        {*closed, {"writer", {}}, "*", Action::Read, false},  // write-only: no count of records
        {*closed, {"writer", {}}, "*", Action::Write, true},
        {*closed, {"writer", {}}, "other", Action::Write, false},
        {*closed, {"ingest", {}}, "*", Action::Read, false},  // its rule names "default", checks ask "*"
        {*closed, {"ingest", {}}, "default", Action::Write, true},
        {*closed, {"cased", {}}, "*", Action::Read, false},  // other cases dropped, the rule stays empty
        {*closed, {"cased", {}}, "*", Action::Write, false},
        {*closed, {"cased", {}}, "*", Action::Admin, false},
        {*closed, {"both", {}}, "*", Action::Read, true},  // two rules for one pair add up
        {*closed, {"both", {}}, "*", Action::Write, true},
        {*closed, {"ops", {}}, "*", Action::Admin, true},  // admin implies nothing else
        {*closed, {"ops", {}}, "*", Action::Write, false},
        {*closed, {"ops", {}}, "*", Action::Read, false},
        {*closed, {"nobody", {"admin"}}, "*", Action::Write, true},  // the role passes everything
        {*closed, {"nobody", {"reader", "admin"}}, "x", Action::Admin, true},
        {*closed, {"nobody", {"Admin", "admin "}}, "*", Action::Read, false},
        {*closed, {"Writer", {}}, "*", Action::Write, false},  // names byte for byte
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.policy.check(c.who, c.database, c.action), c.allowed)
            << c.who.name << " " << c.database << " " << static_cast<int>(c.action);
    }
}

TEST(RbacPolicy, WithoutRulesOnlyTheAdminRolePasses) {
    testing::TempDir dir;
    // A missing file is not an error: it gives a policy without rules, which refuses everyone who
    // lacks the admin role.
    auto none = load_policy(dir / "absent.toml");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE((*none)->check({"anonymous", {}}, "*", Action::Read));
    EXPECT_TRUE((*none)->check({"root", {"admin"}}, "*", Action::Read));
}

}  // namespace
}  // namespace orvanel::layers
