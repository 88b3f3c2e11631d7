// The records of the TOML files the server reads: the token file, the policy file and each
// database's manifest.toml. They carry no behaviour; their readers give them meaning. Strings
// are kept exactly as written (no trimming, no case folding).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace orvanel {

struct RawToken {
    std::string hash;                // required
    std::string principal;           // required
    std::vector<std::string> roles;  // default: none
    friend bool operator==(const RawToken&, const RawToken&) = default;
};

struct RawTokens {
    std::vector<RawToken> token;  // default: none
    friend bool operator==(const RawTokens&, const RawTokens&) = default;
};

struct RawRule {
    std::string principal;             // required
    std::string database;              // required
    std::vector<std::string> actions;  // required, may be empty
    friend bool operator==(const RawRule&, const RawRule&) = default;
};

struct RawPolicy {
    std::vector<RawRule> rule;  // default: none
    friend bool operator==(const RawPolicy&, const RawPolicy&) = default;
};

struct DbManifest {
    uint32_t schema_version = 1;
    int64_t created_at_micros = 0;
    std::string node_id;
    friend bool operator==(const DbManifest&, const DbManifest&) = default;
};

// The reader's message; callers put their own prefix before it.
template <typename T>
using DecodeResult = std::expected<T, std::string>;

// Parse the whole text as TOML and decode its root table. A fault ends the decode: the first
// one in document order, else the first missing required key in declaration order.
DecodeResult<RawTokens> parse_raw_tokens(std::string_view text);
DecodeResult<RawPolicy> parse_raw_policy(std::string_view text);
DecodeResult<DbManifest> parse_db_manifest(std::string_view text);

}  // namespace orvanel
