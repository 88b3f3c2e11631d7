/*
 * Renders the conflict values as text, from the bottom up: ids, times, sessions and class letters
 * have their own functions, ConflictState composes them by visiting its variant, and ConflictError
 * quotes a state's text in turn. Nothing here changes a value or keeps anything between calls.
 * Both visits name each alternative without a catch-all, so a new state or error does not compile
 * until it is given a text here.
 */
#include "episode/conflict.h"

#include "core/debug_text.h"
#include "core/overloaded.h"

namespace orvanel::episode {
namespace {

// Joins the items as [a, b]; an empty vector gives []. `text` is called once per item, in order,
// and its result must be appendable to a string.
template <typename T, typename F>
std::string list_text(const std::vector<T>& items, F&& text) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += text(items[i]);
    }
    return out + "]";
}

}  // namespace

std::string ConflictId::debug_text() const {
    return "ConflictId(" + std::to_string(value) + ")";
}

std::string Micros::debug_text() const {
    return "Micros(" + std::to_string(value) + ")";
}

std::string session_debug_text(const SessionId& id) {
    std::string out = "SessionId([";
    for (size_t i = 0; i < id.size(); ++i) {
        if (i) out += ", ";
        // to_string widens the byte to an int and prints it in decimal; appending the byte itself
        // would add a raw character.
        out += std::to_string(id[i]);
    }
    return out + "])";
}

std::string_view registry_class_text(RegistryClass c) {
    switch (c) {
        case RegistryClass::A:
            return "A";
        case RegistryClass::B:
            return "B";
        case RegistryClass::C:
            return "C";
    }
    // Reached only by a value outside the three enumerators, such as one cast from another number.
    return "?";
}

std::string_view escalation_target_text(EscalationTarget t) {
    return t == EscalationTarget::Human ? "Human" : "Rebase";
}

std::string TouchedProperty::debug_text() const {
    return "TouchedProperty(" + debug_quote(name) + ")";
}

std::string ConflictState::debug_text() const {
    return std::visit(Overloaded{
                          [](const Open& s) {
                              // The class letter is a string_view, which cannot be added to a
                              // literal directly, hence the std::string around it.
                              return "Open { class: " + std::string(registry_class_text(s.conflict_class)) +
                                     ", parties: " + list_text(s.parties, session_debug_text) +
                                     ", opened_at: " + s.opened_at.debug_text() + " }";
                          },
                          [](const AutoMerged& s) {
                              return "AutoMerged { merge_episode: " + ulid_debug_string(s.merge_episode) +
                                     ", at: " + s.at.debug_text() + " }";
                          },
                          [](const Rejected& s) {
                              return "Rejected { yielding_party: " + session_debug_text(s.yielding_party) +
                                     ", at: " + s.at.debug_text() + " }";
                          },
                          [](const Escalated& s) {
                              return "Escalated { target: " + std::string(escalation_target_text(s.target)) +
                                     ", at: " + s.at.debug_text() + " }";
                          },
                          [](const Resolved& s) {
                              return "Resolved { winner: " + session_debug_text(s.winner) +
                                     ", at: " + s.at.debug_text() + " }";
                          },
                      },
                      value);
}

std::string ConflictError::text() const {
    return std::visit(
        Overloaded{
            [](const NotFound& e) { return "conflict " + e.id.debug_text() + " not found"; },
            [](const AlreadyTerminal& e) {
                // Quotes the whole final state: id 7, escalated to a human at 5, ends in "already
                // terminal: Escalated { target: Human, at: Micros(5) }".
                return "conflict " + e.id.debug_text() + " already terminal: " + e.state.debug_text();
            },
            [](const ClassBOverlap& e) {
                // Properties a and b read [TouchedProperty("a"), TouchedProperty("b")]; the lambda
                // is there because list_text calls its argument as a plain function of the item.
                return "class-B overlap detected: " +
                       list_text(e.properties, [](const TouchedProperty& p) { return p.debug_text(); });
            },
            [](const AutoMergeNotApplicable& e) {
                return "auto-merge not applicable: class is " + std::string(registry_class_text(e.conflict_class));
            },
            [](const AlreadyEscalated& e) { return "conflict " + e.id.debug_text() + " already escalated"; },
        },
        value);
}

}  // namespace orvanel::episode
