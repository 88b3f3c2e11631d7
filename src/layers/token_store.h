// Bearer tokens to principals. The server never keeps a token, only its digest: BLAKE3 of the
// token's bytes as 64 lowercase hex characters. Both stores may be used from any thread.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/file.h"
#include "core/principal.h"

namespace orvanel::layers {

// The token digest text, without allocating.
using TokenDigest = std::array<char, 64>;
TokenDigest token_digest(std::string_view token);

// Digest text (exactly as written in the token file) to the principal it authenticates.
using TokenMap = absl::flat_hash_map<std::string, Principal>;

class TokenStore {
public:
    virtual ~TokenStore() = default;
    // A copy of the principal stored under the token's digest.
    virtual std::optional<Principal> lookup(std::string_view token) const = 0;
    // 16 hex characters over the sorted digest texts: the set, not the file order, decides.
    virtual std::string fingerprint() const = 0;
    virtual uint64_t len() const = 0;
};

// Filled once when loaded and read-only afterwards: no lock.
class FileTokenStore final : public TokenStore {
public:
    explicit FileTokenStore(TokenMap tokens = {}) : tokens_(std::move(tokens)) {}
    std::optional<Principal> lookup(std::string_view token) const override;
    std::string fingerprint() const override;
    uint64_t len() const override { return tokens_.size(); }

private:
    TokenMap tokens_;
};

// Guarded by a reader-writer lock taken shared by every operation; the digest is made before
// the lock. Nothing in the server adds to it: it stays empty.
class InMemoryTokenStore final : public TokenStore {
public:
    std::optional<Principal> lookup(std::string_view token) const override;
    std::string fingerprint() const override;
    uint64_t len() const override;

private:
    mutable std::shared_mutex mutex_;
    TokenMap tokens_;
};

// No file (or no metadata) at `path`: an empty store. The read's Io error as it is when the
// file cannot be read or is not UTF-8. A file that does not decode: Io (no os code)
// "tokens.toml: " and the reader's text. A later entry with the same hash replaces the earlier.
Result<std::shared_ptr<FileTokenStore>> load_token_store(const fs::Path& path);

}  // namespace orvanel::layers
