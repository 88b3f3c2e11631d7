// orvanel-test-server: the stock server with every optional component attached, for tests
// only (never installed). It takes the stock command line plus its own switches (kSwitches),
// which it removes before the stock parser sees the rest; --help prints both.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "coord/lease_manager.h"
#include "coord/sessions.h"
#include "core/request_memory_limit.h"
#include "episode/conflict_registry.h"
#include "server/args.h"
#include "server/process.h"
#include "test_server/claims_file_observer.h"
#include "test_server/conflicts_file.h"
#include "test_server/feed_fixture.h"
#include "ydoc/doc_journal.h"

namespace {

using namespace orvanel;
using std::chrono::milliseconds;

// One entry drives both parsing and help. The name is kept without its leading dashes, and every
// switch here takes a value; there is no form for a bare flag.
struct Switch {
    std::string name;
    const char* value;  // the value's name in the help
    const char* help;
};

// The defaults quoted in these texts are only words for the help. The fallbacks in force are those
// main passes to number(), so change the two together. A name listed here is removed from the
// command line even if main never looks it up, and the entries print in this order.
const std::vector<Switch> kSwitches = {
    {"fence-node-id", "N", "this node's id in the leader fence [default: 1]"},
    {"fence-term", "N", "the leader fence's current term [default: 0]"},
    {"leader-claims", "FILE", "JSON leader claims read at every split-brain audit cycle; starts the audit"},
    {"split-brain-audit-period-ms", "N", "the split-brain audit's period [default: 500]"},
    {"lease-sweep-tick-ms", "N", "the lease expiry wheel's tick, also the lease sweep period [default: 1000]"},
    {"lease-expiry-grace-ms", "N", "how long an expired lease stays before the sweep removes it [default: 60000]"},
    {"session-timeout-ms", "N", "silence after which a session is swept [default: 90000]"},
    {"session-sweep-period-ms", "N", "the session sweep's period [default: 5000]"},
    {"cursor-key", "HEX", "the change feed's resume-cursor key (64 hex digits)"},
    {"replay", "FILE", "the change feed's replay answers (see feed_fixture.h)"},
    {"feed-capacity", "N", "the change feed's ring, in events [default: 1024]"},
    {"publish", "FILE", "events published once the first Subscribe is registered"},
    {"doc-journal-cap", "N", "the document journal's byte cap [default: 1 GiB]"},
    {"open-conflicts", "FILE", "conflicts opened in the registry at start-up (see conflicts_file.h)"},
    {"request-memory", "N", "the request memory budget, in bytes [default: 536870912]"},
};

// What the stock help cannot say: printed after it.
std::string attached_help() {
    std::string out =
        "\nTest server: the stock server above with every optional component attached: a lease manager, a\n"
        "session registry, a change feed, a document journal, a conflict registry and a leader fence\n"
        "(with the split-brain audit when --leader-claims is given). For tests only.\n\nTest server "
        "options:\n";
    // The first entry, for example, gives a line with --fence-node-id <N> and its help on the next
    // line, indented further.
    for (const Switch& s : kSwitches) out += "      --" + s.name + " <" + s.value + ">\n          " + s.help + "\n";
    return out;
}

// Being noreturn, it lets number() end on a call to it without a return value.
[[noreturn]] void usage_error(const std::string& text) {
    std::fprintf(stderr, "error: %s\n", text.c_str());
    std::exit(2);
}

// Takes this program's switches ("--name value" or "--name=value") out of argv.
std::map<std::string, std::string> take_switches(int& argc, char** argv) {
    std::map<std::string, std::string> found;
    // The program name in argv[0] stays, so kept arguments go from index 1 on. kept never passes
    // i, so moving an argument forward cannot overwrite one not yet read: from "prog --replay f
    // --x", "--x" moves to index 1 and argc becomes 2.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool taken = false;
        for (const Switch& known : kSwitches) {
            const std::string& name = known.name;
            std::string flag = "--" + name;
            if (arg == flag) {
                // Whatever follows the flag is its value, even if it begins with dashes: "--replay
                // --help" takes "--help" as the file name. Only the end of the command line counts
                // as a missing value.
                if (i + 1 >= argc) usage_error(flag + " needs a value");
                found[name] = argv[++i];
                taken = true;
            } else if (arg.starts_with(flag + "=")) {
                // Skips the flag and its "=", so "--replay=" stores an empty value, which still
                // counts as given. A switch given twice keeps its last value, in either form.
                found[name] = arg.substr(flag.size() + 1);
                taken = true;
            }
            if (taken) break;
        }
        if (!taken) argv[kept++] = argv[i];
    }
    argc = kept;
    // Puts the null that ends argv at its new end, for code that walks the array without argc.
    argv[argc] = nullptr;
    return found;
}

// The fallback serves only an absent switch; a value that is given but malformed ends the program
// instead of quietly becoming the default.
uint64_t number(const std::map<std::string, std::string>& switches, const std::string& name, uint64_t fallback) {
    auto it = switches.find(name);
    if (it == switches.end()) return fallback;
    try {
        size_t used = 0;
        uint64_t value = std::stoull(it->second, &used);
        // stoull stops at the first character that is not a digit, so "10x" leaves used at 2 of 3
        // and is refused. It also accepts a minus sign and wraps, turning "-1" into
        // 18446744073709551615, hence the look at the first character.
        if (used == it->second.size() && it->second[0] != '-') return value;
    } catch (const std::exception&) {
    }
    // Reached by a failed check above and by stoull's exceptions, which it throws for text without
    // digits, the empty string included, and for numbers past 64 bits.
    usage_error("--" + name + ": expected a whole number, got '" + it->second + "'");
}

// Help as the stock parser would give it, followed by what this program adds; false for any
// other command line.
bool printed_help(int argc, char** argv) {
    const std::string program = std::filesystem::path(argv[0]).filename().string();
    auto parsed = server::parse_command_line(std::vector<std::string>(argv + 1, argv + argc), program);
    const auto* ended = std::get_if<server::ParseExit>(&parsed);
    // Help is told from the parser's other early exits by its text alone, so both calls must get
    // the same program name. Any other outcome prints nothing here and is left to server_main,
    // which gets the same arguments.
    if (!ended || ended->out != server::help_text(program)) return false;
    std::fputs((ended->out + attached_help()).c_str(), stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    auto switches = take_switches(argc, argv);
    // Comes before the numbers are read, so --help works even beside a malformed value such as
    // "--fence-term x". The argc test guards the use of argv[0].
    if (argc > 0 && printed_help(argc, argv)) return 0;
    const uint64_t node_id = number(switches, "fence-node-id", 1);
    const uint64_t term = number(switches, "fence-term", 0);
    const uint64_t audit_ms = number(switches, "split-brain-audit-period-ms", 500);
    const uint64_t tick_ms = number(switches, "lease-sweep-tick-ms", 1000);
    const uint64_t grace_ms = number(switches, "lease-expiry-grace-ms", 60'000);
    const uint64_t session_timeout_ms = number(switches, "session-timeout-ms", 90'000);
    const uint64_t session_sweep_ms = number(switches, "session-sweep-period-ms", 5000);
    // Only these three are refused at 0; the expiry grace and the session timeout may be 0. The
    // audit period is checked even when no claims file is given.
    if (audit_ms == 0 || tick_ms == 0 || session_sweep_ms == 0) usage_error("periods must be above 0");
    std::optional<std::string> claims;
    if (auto it = switches.find("leader-claims"); it != switches.end()) claims = it->second;
    // Keeps an absent switch (nullopt) apart from one given an empty value.
    auto optional_switch = [&](const std::string& name) -> std::optional<std::string> {
        auto it = switches.find(name);
        return it == switches.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    // Without the switch the process keeps the limit it already has; the fallback of 0 is never
    // used, since the switch is known to be there.
    if (switches.contains("request-memory")) set_process_request_memory_limit(number(switches, "request-memory", 0));
    const uint64_t doc_journal_cap = number(switches, "doc-journal-cap", ydoc::DocJournal::kDefaultByteCap);
    // Designated initializers must follow the order in which FeedFixtureOptions declares its
    // fields.
    const testing::FeedFixtureOptions feed{.cursor_key_hex = optional_switch("cursor-key"),
                                           .replay_file = optional_switch("replay"),
                                           .publish_file = optional_switch("publish"),
                                           .ring_capacity = number(switches, "feed-capacity", 1024)};
    // Filled before the server runs, so an error from the conflicts file ends the program as a
    // usage error; attach later hands over this same registry.
    auto conflicts = std::make_shared<episode::ConflictRegistry>();
    if (auto it = switches.find("open-conflicts"); it != switches.end())
        if (auto error = testing::open_conflicts_from_file(it->second, *conflicts))
            usage_error("--open-conflicts " + it->second + ": " + *error);

    // Captures main's locals by reference, which holds because server_main is called while they
    // are still in scope.
    auto attach = [&](server::ServerLayersConfig& layers, handler::Dependencies& attached) {
        layers.fence_state = std::make_shared<coord::FenceState>(node_id, term);
        layers.split_brain_audit_period = milliseconds(audit_ms);
        if (claims) layers.leader_observer = std::make_shared<testing::ClaimsFileObserver>(*claims);
        // The switches are in milliseconds and these options in signed microseconds: the default
        // tick of 1000 becomes 1'000'000.
        attached.lease_manager = std::make_shared<coord::LeaseManager>(
            coord::LeaseManagerOptions{.wheel_tick_micros = static_cast<int64_t>(tick_ms) * 1000,
                                       .expiry_grace_micros = static_cast<int64_t>(grace_ms) * 1000,
                                       .events = nullptr});
        attached.session_registry = std::make_shared<coord::SessionRegistry>(coord::SessionRegistryOptions{
            .timeout = milliseconds(session_timeout_ms), .sweep_period = milliseconds(session_sweep_ms)});
        // The feed's files and key are judged here, when attach is called, and not while the
        // switches are read.
        attached.change_feed = testing::build_feed_fixture(feed);
        attached.doc_journal = std::make_shared<ydoc::DocJournal>(doc_journal_cap);
        attached.conflict_registry = conflicts;
    };
    // By now argc and argv hold only what take_switches left for the stock parser.
    return server::server_main(argc, argv, attach);
}
