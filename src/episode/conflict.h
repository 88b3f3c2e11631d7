// The values of the conflict registry: conflict ids, the five states a conflict moves through,
// the decisions that move it, and the refusals. Each has the fixed debug text that error texts
// quote.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "episode/ulid.h"

namespace orvanel::episode {

// With the subject record id, identifies one conflict.
struct ConflictId {
    uint64_t value = 0;
    std::string debug_text() const;  // ConflictId(7)
    friend bool operator==(const ConflictId&, const ConflictId&) = default;
    template <typename H>
    friend H AbslHashValue(H h, const ConflictId& id) {
        return H::combine(std::move(h), id.value);
    }
};

// Signed microseconds since the Unix epoch.
struct Micros {
    int64_t value = 0;
    std::string debug_text() const;  // Micros(5)
    friend bool operator==(const Micros&, const Micros&) = default;
};

using SessionId = std::array<uint8_t, 16>;
std::string session_debug_text(const SessionId& id);  // SessionId([1, 2, ...])

// The registry's own class of a conflict; only B may be merged automatically. Not the
// four-valued class of episode records.
enum class RegistryClass : uint8_t { A = 0, B = 1, C = 2 };
std::string_view registry_class_text(RegistryClass c);  // the letter

enum class EscalationTarget : uint8_t { Human = 0, Rebase = 1 };
std::string_view escalation_target_text(EscalationTarget t);

// A property name that two parties touched; its debug text quotes the name.
struct TouchedProperty {
    std::string name;
    std::string debug_text() const;  // TouchedProperty("name")
    friend bool operator==(const TouchedProperty&, const TouchedProperty&) = default;
};

// The five states of a conflict, at namespace level so that each is complete (and default
// constructible) where ConflictState names them.
namespace conflict_states {
struct Open {
    RegistryClass conflict_class = RegistryClass::A;
    std::vector<SessionId> parties;
    Micros opened_at;
    friend bool operator==(const Open&, const Open&) = default;
};
struct AutoMerged {
    EpisodeUlid merge_episode;
    Micros at;
    friend bool operator==(const AutoMerged&, const AutoMerged&) = default;
};
struct Rejected {
    SessionId yielding_party{};
    Micros at;
    friend bool operator==(const Rejected&, const Rejected&) = default;
};
struct Escalated {
    EscalationTarget target = EscalationTarget::Human;
    Micros at;
    friend bool operator==(const Escalated&, const Escalated&) = default;
};
struct Resolved {
    SessionId winner{};
    Micros at;
    friend bool operator==(const Resolved&, const Resolved&) = default;
};

}  // namespace conflict_states

// Open is the only state anything moves out of; the other four are final.
struct ConflictState {
    using Open = conflict_states::Open;
    using AutoMerged = conflict_states::AutoMerged;
    using Rejected = conflict_states::Rejected;
    using Escalated = conflict_states::Escalated;
    using Resolved = conflict_states::Resolved;

    std::variant<Open, AutoMerged, Rejected, Escalated, Resolved> value;

    bool is_open() const { return std::holds_alternative<Open>(value); }
    // Escalated { target: Human, at: Micros(5) }
    std::string debug_text() const;
    friend bool operator==(const ConflictState&, const ConflictState&) = default;
};

// A decision handed to ConflictRegistry::resolve.
struct ConflictResolution {
    struct Prevail {
        SessionId session{};
    };
    struct Yield {
        SessionId session{};
    };
    struct AutoMerge {
        EpisodeUlid merge_episode;
    };
    struct Escalate {
        EscalationTarget target = EscalationTarget::Human;
    };
    struct ResolveFor {
        SessionId session{};
    };
    std::variant<Prevail, Yield, AutoMerge, Escalate, ResolveFor> value;
};

// What ConflictRegistry::transition adds to the new state.
struct EscalationDetail {
    struct Human {
        std::string reason;
        friend bool operator==(const Human&, const Human&) = default;
    };
    struct Rebase {
        uint64_t count = 0;  // the subject's rebase escalations, this one included
        friend bool operator==(const Rebase&, const Rebase&) = default;
    };
    std::variant<Human, Rebase> value;
    friend bool operator==(const EscalationDetail&, const EscalationDetail&) = default;
};

struct ConflictError {
    struct NotFound {
        ConflictId id;
    };
    struct AlreadyTerminal {
        ConflictState state;
        ConflictId id;
    };
    struct ClassBOverlap {
        std::vector<TouchedProperty> properties;
    };
    struct AutoMergeNotApplicable {
        RegistryClass conflict_class = RegistryClass::A;
    };
    struct AlreadyEscalated {
        ConflictId id;
    };
    std::variant<NotFound, AlreadyTerminal, ClassBOverlap, AutoMergeNotApplicable, AlreadyEscalated> value;

    // "conflict ConflictId(7) not found", "conflict ConflictId(7) already terminal: <state>",
    // "class-B overlap detected: [...]", "auto-merge not applicable: class is A",
    // "conflict ConflictId(7) already escalated".
    std::string text() const;
};

}  // namespace orvanel::episode
