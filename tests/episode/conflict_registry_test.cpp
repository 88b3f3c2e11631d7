// Conflict registry: debug texts, the state machine, rebase counts and the newest open conflict.
#include "episode/conflict_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orvanel::episode {
namespace {

using State = ConflictState;
using Res = ConflictResolution;

// Builds a recognisable id from sixteen consecutive byte values: session(1) holds 1 to 16 and
// session(40) holds 40 to 55, so the two share no byte and a mixed-up winner and loser shows in
// the failure text.
SessionId session(uint8_t first) {
    SessionId s{};
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(first + i);
    return s;
}

// Compares the texts character for character, so a changed field name, order or bracket fails
// here.
TEST(ConflictTexts, DebugFormsAndErrorTexts) {
    EXPECT_EQ(ConflictId{7}.debug_text(), "ConflictId(7)");
    EXPECT_EQ(session_debug_text(session(1)), "SessionId([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16])");
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping:
    // a comma inside them would otherwise split the macro's arguments.
    EXPECT_EQ((State{State::Resolved{session(1), Micros{5}}}).debug_text(),
              "Resolved { winner: SessionId([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, "
              "16]), at: Micros(5) }");
    EXPECT_EQ((State{State::Escalated{EscalationTarget::Rebase, Micros{-3}}}).debug_text(),
              "Escalated { target: Rebase, at: Micros(-3) }");
    EXPECT_EQ((State{State::AutoMerged{EpisodeUlid{12345, 0}, Micros{1}}}).debug_text(),
              "AutoMerged { merge_episode: EpisodeUlid(12345), at: Micros(1) }");
    // SessionId{} is value-initialised, so its sixteen zero bytes are all printed; the case after
    // it covers an empty party list, which prints as a bare pair of brackets.
    EXPECT_EQ((State{State::Open{RegistryClass::C, {SessionId{}}, Micros{2}}}).debug_text(),
              "Open { class: C, parties: [SessionId([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0])], "
              "opened_at: Micros(2) }");
    EXPECT_EQ((State{State::Open{RegistryClass::A, {}, Micros{0}}}).debug_text(),
              "Open { class: A, parties: [], opened_at: Micros(0) }");

    EXPECT_EQ(ConflictError{ConflictError::NotFound{{7}}}.text(), "conflict ConflictId(7) not found");
    EXPECT_EQ(ConflictError{ConflictError::AlreadyEscalated{{7}}}.text(), "conflict ConflictId(7) already escalated");
    EXPECT_EQ(ConflictError{ConflictError::AutoMergeNotApplicable{RegistryClass::A}}.text(),
              "auto-merge not applicable: class is A");
    // The first property name contains a double quote, so the expected text shows it escaped with
    // a backslash, while the plain name is only quoted.
    const ConflictError overlap{ConflictError::ClassBOverlap{{{"a\"b"}, {"c"}}}};
    EXPECT_EQ(overlap.text(), "class-B overlap detected: [TouchedProperty(\"a\\\"b\"), TouchedProperty(\"c\")]");
    // The error holds the state first and the id second, but its text names the id first.
    EXPECT_EQ((ConflictError{
                   ConflictError::AlreadyTerminal{State{State::Escalated{EscalationTarget::Human, Micros{5}}}, {3}}})
                  .text(),
              "conflict ConflictId(3) already terminal: Escalated { target: Human, at: Micros(5) }");
}

// Takes one conflict from open to decided for each row and checks the result three ways: the
// returned state, the stored state and the open listing.
TEST(ConflictRegistry, EachDecisionFromOpen) {
    const SessionId s = session(1), t = session(40);
    // Rejected names the losing session. With parties s and t, Prevail{s} rejects t; with s alone
    // or no parties there is no other side to name, so s itself is expected. Yield{t} names t
    // directly.
    struct Case {
        const char* name;
        std::vector<SessionId> parties;
        RegistryClass cls;
        Res resolution;
        State expected;
    } cases[] = {
        {"prevail yields the other party", {s, t}, RegistryClass::A, {Res::Prevail{s}}, {State::Rejected{t, {9}}}},
        {"prevail alone yields itself", {s}, RegistryClass::A, {Res::Prevail{s}}, {State::Rejected{s, {9}}}},
        {"prevail with no parties", {}, RegistryClass::A, {Res::Prevail{s}}, {State::Rejected{s, {9}}}},
        {"yield", {s, t}, RegistryClass::C, {Res::Yield{t}}, {State::Rejected{t, {9}}}},
        {"auto-merge on B", {}, RegistryClass::B, {Res::AutoMerge{{5, 6}}}, {State::AutoMerged{{5, 6}, {9}}}},
        {"escalate",
         {},
         RegistryClass::A,
         {Res::Escalate{EscalationTarget::Rebase}},
         {State::Escalated{EscalationTarget::Rebase, {9}}}},
        {"resolve for", {s}, RegistryClass::A, {Res::ResolveFor{s}}, {State::Resolved{s, {9}}}},
    };
    for (const auto& c : cases) {
        // A new registry for each row leaves its conflict the only one, so the any_open check
        // below cannot be answered by a conflict from an earlier row.
        ConflictRegistry reg;
        ConflictId id = reg.open(4, c.cls, c.parties, Micros{1});
        // The conflict opens at 1 and is decided at 9, so a state that wrongly kept the opening
        // time would not equal the expected one.
        auto out = reg.resolve(4, id, c.resolution, Micros{9});
        ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().text();
        EXPECT_EQ(*out, c.expected) << c.name;
        // The callback tests the pointer before using it, so a lost conflict fails the expectation
        // instead of crashing.
        EXPECT_TRUE(reg.get(4, id, [&](State* st) { return st && *st == c.expected; })) << c.name;
        EXPECT_EQ(reg.any_open(4), std::nullopt) << c.name;
    }
}

TEST(ConflictRegistry, RefusalsLeaveTheStateAlone) {
    ConflictRegistry reg;
    // Auto-merge is accepted for class B in the table above; the two remaining classes here must
    // refuse it and stay open.
    for (RegistryClass cls : {RegistryClass::A, RegistryClass::C}) {
        ConflictId id = reg.open(1, cls, {}, Micros{1});
        auto out = reg.resolve(1, id, {Res::AutoMerge{{1, 0}}}, Micros{2});
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().text(), "auto-merge not applicable: class is " + std::string(registry_class_text(cls)));
        EXPECT_TRUE(reg.get(1, id, [](State* st) { return st->is_open(); }));
    }

    ConflictId escalated = reg.open(2, RegistryClass::B, {}, Micros{1});
    // Time 5 is the one that must survive: the later attempts at 6 are refused, and the resolve
    // error still quotes 5. The wording depends on the call: resolve reports the conflict as
    // terminal, while escalate and transition report it as escalated.
    ASSERT_TRUE(reg.escalate(2, escalated, EscalationTarget::Human, Micros{5}));
    EXPECT_EQ(reg.resolve(2, escalated, {Res::Yield{}}, Micros{6}).error().text(),
              "conflict " + escalated.debug_text() + " already terminal: Escalated { target: Human, at: Micros(5) }");
    EXPECT_EQ(reg.escalate(2, escalated, EscalationTarget::Rebase, Micros{6}).error().text(),
              "conflict " + escalated.debug_text() + " already escalated");
    EXPECT_EQ(reg.transition(2, escalated, EscalationTarget::Rebase, "", Micros{6}).error().text(),
              "conflict " + escalated.debug_text() + " already escalated");

    ConflictId resolved = reg.open(2, RegistryClass::B, {}, Micros{1});
    ASSERT_TRUE(reg.resolve(2, resolved, {Res::ResolveFor{}}, Micros{3}));
    // On a resolved conflict both calls give the same terminal error, still with the winner and
    // time 3 of the first decision.
    for (auto text : {reg.escalate(2, resolved, EscalationTarget::Human, Micros{7}).error().text(),
                      reg.resolve(2, resolved, {Res::Yield{}}, Micros{7}).error().text()})
        EXPECT_EQ(text, "conflict " + resolved.debug_text() +
                            " already terminal: Resolved { winner: " + session_debug_text({}) + ", at: Micros(3) }");

    // Absent: the subject matters as much as the id.
    for (auto text : {reg.resolve(3, resolved, {Res::Yield{}}, Micros{1}).error().text(),
                      reg.escalate(3, resolved, EscalationTarget::Human, Micros{1}).error().text(),
                      reg.transition(3, resolved, EscalationTarget::Human, "r", Micros{1}).error().text()})
        EXPECT_EQ(text, "conflict " + resolved.debug_text() + " not found");
    // The id exists under subject 2 only, so a lookup under subject 3 must not hand the callback a
    // state.
    EXPECT_FALSE(reg.get(3, resolved, [](State* st) { return st != nullptr; }));
}

// A transition returns a pair: the new state, and a detail holding the given reason for a human
// target or a running count for a rebase.
TEST(ConflictRegistry, TransitionsCarryTheReasonOrTheSubjectsRebaseCount) {
    ConflictRegistry reg;
    ConflictId human = reg.open(8, RegistryClass::A, {}, Micros{1});
    auto h = reg.transition(8, human, EscalationTarget::Human, "why", Micros{2});
    ASSERT_TRUE(h);
    EXPECT_EQ(h->first, (State{State::Escalated{EscalationTarget::Human, Micros{2}}}));
    EXPECT_EQ(h->second, (EscalationDetail{EscalationDetail::Human{"why"}}));

    // The count belongs to the subject: it grows across its conflicts, and not on others.
    ConflictId a = reg.open(8, RegistryClass::A, {}, Micros{1});
    ConflictId b = reg.open(8, RegistryClass::C, {}, Micros{1});
    ConflictId other = reg.open(9, RegistryClass::C, {}, Micros{1});
    // The count starts at 1 although this subject already had a human escalation, so only rebases
    // are counted. It then reaches 2 on a conflict of another class, while subject 9 starts at 1.
    EXPECT_EQ(reg.transition(8, a, EscalationTarget::Rebase, "", Micros{3})->second,
              (EscalationDetail{EscalationDetail::Rebase{1}}));
    EXPECT_EQ(reg.transition(8, b, EscalationTarget::Rebase, "", Micros{3})->second,
              (EscalationDetail{EscalationDetail::Rebase{2}}));
    EXPECT_EQ(reg.transition(9, other, EscalationTarget::Rebase, "", Micros{3})->second,
              (EscalationDetail{EscalationDetail::Rebase{1}}));
    // A refused rebase counts nothing.
    EXPECT_FALSE(reg.transition(8, a, EscalationTarget::Rebase, "", Micros{4}));
    // Two rebases succeeded on subject 8 and one was refused, so this one must be the third;
    // counting the refusal would give 4.
    ConflictId c = reg.open(8, RegistryClass::A, {}, Micros{1});
    EXPECT_EQ(reg.transition(8, c, EscalationTarget::Rebase, "", Micros{5})->second,
              (EscalationDetail{EscalationDetail::Rebase{3}}));
}

TEST(ConflictRegistry, AnyOpenNamesTheNewestOpenConflict) {
    ConflictRegistry reg;
    EXPECT_EQ(reg.any_open(1), std::nullopt);
    ConflictId at10 = reg.open(1, RegistryClass::A, {}, Micros{10});
    ConflictId at20 = reg.open(1, RegistryClass::A, {}, Micros{20});
    ConflictId tie = reg.open(1, RegistryClass::A, {}, Micros{20});
    // Opened last but with the earliest time, so it must come up last: the choice follows the
    // opening time, not the order of the calls. The conflict of subject 2 at 99 must not show up
    // at all.
    ConflictId negative = reg.open(1, RegistryClass::A, {}, Micros{-50});
    reg.open(2, RegistryClass::A, {}, Micros{99});
    EXPECT_EQ(reg.any_open(1), at20);  // of two at 20, the first opened
    ASSERT_TRUE(reg.resolve(1, at20, {Res::Yield{}}, Micros{30}));
    EXPECT_EQ(reg.any_open(1), tie);
    ASSERT_TRUE(reg.escalate(1, tie, EscalationTarget::Human, Micros{30}));
    EXPECT_EQ(reg.any_open(1), at10);
    ASSERT_TRUE(reg.resolve(1, at10, {Res::Yield{}}, Micros{30}));
    // A time below zero still counts as open and is not mistaken for having none.
    EXPECT_EQ(reg.any_open(1), negative);
    ASSERT_TRUE(reg.resolve(1, negative, {Res::Yield{}}, Micros{30}));
    EXPECT_EQ(reg.any_open(1), std::nullopt);
    // A failed decision keeps the conflict listed.
    ConflictId a = reg.open(1, RegistryClass::A, {}, Micros{1});
    EXPECT_FALSE(reg.resolve(1, a, {Res::AutoMerge{}}, Micros{2}));
    EXPECT_EQ(reg.any_open(1), a);
}

// Two threads auto-merge and two escalate the same conflict. Class B is required: on another class
// the auto-merge would be refused for its class, and that error is not counted below.
TEST(ConflictRegistry, RacingDecisionsOnOneConflictLetExactlyOneWin) {
    ConflictRegistry reg;
    for (int round = 0; round < 20; ++round) {
        ConflictId id = reg.open(7, RegistryClass::B, {}, Micros{round});
        std::atomic<int> wins{0}, terminal{0};
        std::vector<std::thread> threads;
        // The thread number is captured by value because the loop changes it while the threads
        // run; the rest can be captured by reference since they are joined within the round.
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                // The two calls return different result types, so each error is copied into one
                // optional for a shared check.
                std::optional<ConflictError> refused;
                if (t % 2) {
                    auto out = reg.resolve(7, id, {Res::AutoMerge{{1, 0}}}, Micros{1});
                    if (!out) refused = out.error();
                } else {
                    auto out = reg.transition(7, id, EscalationTarget::Rebase, "", Micros{1});
                    if (!out) refused = out.error();
                }
                // Which refusal a loser gets depends on the winner and on its own call, so both
                // kinds count. Another error adds to neither counter, and the total then falls
                // short of four.
                if (!refused) {
                    ++wins;
                } else if (std::holds_alternative<ConflictError::AlreadyTerminal>(refused->value) ||
                           std::holds_alternative<ConflictError::AlreadyEscalated>(refused->value)) {
                    ++terminal;
                }
            });
        for (auto& th : threads) th.join();
        EXPECT_EQ(wins.load(), 1);
        EXPECT_EQ(terminal.load(), 3);
        // The registry is shared by all rounds, so this also fails if a conflict from an earlier
        // round is still listed.
        EXPECT_EQ(reg.any_open(7), std::nullopt);
    }
}

}  // namespace
}  // namespace orvanel::episode
