// Environment switches and numbers: how a variable's text becomes a boolean or a number.
// Everything reads through an Environment, so tests hand in a map instead of touching the
// process environment.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvanel::env {

class Environment {
public:
    virtual ~Environment() = default;
    // The variable's bytes as the operating system holds them; nullopt when unset.
    virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// The live process environment, read at each call.
class ProcessEnvironment final : public Environment {
public:
    std::optional<std::string> get(std::string_view name) const override;
};
const Environment& process();

// A fixed set of variables (tests, or a snapshot handed to a component).
class MapEnvironment final : public Environment {
public:
    MapEnvironment() = default;
    MapEnvironment(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}
    void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
    void unset(std::string_view name);
    std::optional<std::string> get(std::string_view name) const override;

private:
    std::map<std::string, std::string, std::less<>> vars_;
};

// --- Rules on text -------------------------------------------------------------------------

// Strips Unicode White_Space characters from both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view text);
// After trimming and ASCII lower-casing: one of "1", "true", "yes", "on".
bool is_true_word(std::string_view text);
// After trimming and ASCII lower-casing: one of "0", "false", "no", "off".
bool is_false_word(std::string_view text);
// An optional single "+" and one or more ASCII digits that fit in 64 bits; nothing else, no blanks.
std::optional<uint64_t> parse_u64(std::string_view text);
// An optional single "+" or "-" and one or more ASCII digits that fit in a signed 64-bit value.
std::optional<int64_t> parse_i64(std::string_view text);

// --- Rules on variables (unset and non-UTF-8 values count as unset) ------------------------

// The variable as text, or nullopt when it is unset or not valid UTF-8.
std::optional<std::string> read_text(const Environment& env, std::string_view name);
// Set to a true word (trimmed, any case).
bool env_true(const Environment& env, std::string_view name);
// Set to a false word (trimmed, any case).
bool env_false(const Environment& env, std::string_view name);
// The trimmed number, or `fallback` when unset or malformed.
uint64_t env_u64(const Environment& env, std::string_view name, uint64_t fallback);
// As env_u64 without trimming: a blank anywhere gives `fallback`.
uint64_t env_u64_untrimmed(const Environment& env, std::string_view name, uint64_t fallback);
// The legacy name alone decides when it is set (its number, or `fallback` when malformed);
// the current name is read only when the legacy one is unset.
uint64_t env_u64_legacy_first(const Environment& env, std::string_view legacy_name, std::string_view current_name,
                              uint64_t fallback);
// Exactly "1", or "true" in any ASCII case; no trimming.
bool env_strict_true(const Environment& env, std::string_view name);

}  // namespace orvanel::env
