/*
 * Finds the principal for a bearer token by hashing the token and looking the digest text up in a
 * map keyed by such texts. Both stores share the same lookup and fingerprint helpers; the
 * in-memory one wraps them in a shared lock. load_token_store fills the map before the file store
 * is built around it.
 */
#include "layers/token_store.h"

#include <algorithm>
#include <vector>

#include "core/blake3.h"
#include "core/config_records.h"
#include "core/hex.h"
#include "layers/config_file.h"

namespace orvanel::layers {
namespace {

std::optional<Principal> find(const TokenMap& tokens, std::string_view digest) {
    auto it = tokens.find(absl::string_view(digest.data(), digest.size()));
    if (it == tokens.end()) return std::nullopt;
    return it->second;
}

std::string fingerprint_of(const TokenMap& tokens) {
    std::vector<std::string_view> digests;
    digests.reserve(tokens.size());
    for (const auto& [digest, principal] : tokens) digests.push_back(digest);
    // The map's iteration order is unspecified; sorting makes equal sets give equal fingerprints.
    // Principals and roles are not hashed, so changing only those leaves the fingerprint as it
    // was.
    std::sort(digests.begin(), digests.end());
    Blake3Hasher hasher;
    for (std::string_view d : digests) hasher.update({reinterpret_cast<const uint8_t*>(d.data()), d.size()});
    Blake3Digest sum = hasher.finalize();
    return hex_lower(std::span(sum).first(8));
}

// The view borrows the array. In FileTokenStore::lookup the temporary digest lives until the full
// expression ends, after find has copied the principal out.
std::string_view view(const TokenDigest& digest) {
    return {digest.data(), digest.size()};
}

}  // namespace

TokenDigest token_digest(std::string_view token) {
    Blake3Digest sum = blake3({reinterpret_cast<const uint8_t*>(token.data()), token.size()});
    TokenDigest text;
    hex_lower_into(sum, text.data());
    return text;
}

std::optional<Principal> FileTokenStore::lookup(std::string_view token) const {
    return find(tokens_, view(token_digest(token)));
}

std::string FileTokenStore::fingerprint() const {
    return fingerprint_of(tokens_);
}

std::optional<Principal> InMemoryTokenStore::lookup(std::string_view token) const {
    const TokenDigest digest = token_digest(token);  // before the lock
    std::shared_lock lock(mutex_);
    return find(tokens_, view(digest));
}

std::string InMemoryTokenStore::fingerprint() const {
    // Held through the sort and the hashing, which work on views of the map's keys.
    std::shared_lock lock(mutex_);
    return fingerprint_of(tokens_);
}

uint64_t InMemoryTokenStore::len() const {
    std::shared_lock lock(mutex_);
    return tokens_.size();
}

Result<std::shared_ptr<FileTokenStore>> load_token_store(const fs::Path& path) {
    ORVANEL_ASSIGN(std::optional<RawTokens> raw, load_config_file(path, "tokens.toml: ", parse_raw_tokens));
    TokenMap tokens;
    if (raw) {
        // The hash is kept as written: lookup searches for lowercase hex, so an entry with
        // uppercase digits is stored and counted but not matched.
        for (RawToken& entry : raw->token)
            tokens.insert_or_assign(std::move(entry.hash),
                                    Principal{std::move(entry.principal), std::move(entry.roles)});
    }
    return std::make_shared<FileTokenStore>(std::move(tokens));
}

}  // namespace orvanel::layers
