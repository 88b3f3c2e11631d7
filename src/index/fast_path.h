// How a persisted index's open answers (FastPathOutcome), the freshness rule against the WAL
// high-water, the operator's force switch, and how a writer learns the WAL position it records.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/check.h"
#include "core/env.h"
#include "core/error.h"
#include "core/file.h"

namespace orvanel::index {

// The reason every index gives when core's force_index_rebuild(env) holds.
inline constexpr std::string_view kForcedReason =
    "forced via env PENDRAKE_FORCE_INDEX_REBUILD=1 (operator escape hatch)";

enum class FastPathKind : uint8_t { Trusted, Unavailable, Stale };

// Trusted carries the index's state (already installed in its log object) and the file's
// values; Unavailable (files unusable) and Stale (refused: forced, or behind the WAL) carry
// a reason text. Either of the last two means: rebuild from the live records.
template <typename T>
class FastPathOutcome {
public:
    static FastPathOutcome trusted(T value) { return FastPathOutcome(FastPathKind::Trusted, std::move(value), {}); }
    static FastPathOutcome unavailable(std::string reason) {
        return FastPathOutcome(FastPathKind::Unavailable, std::nullopt, std::move(reason));
    }
    static FastPathOutcome stale(std::string reason) {
        return FastPathOutcome(FastPathKind::Stale, std::nullopt, std::move(reason));
    }

    FastPathKind kind() const { return kind_; }
    bool is_trusted() const { return kind_ == FastPathKind::Trusted; }
    const std::string& reason() const { return reason_; }
    T& value() {
        ORVANEL_CHECK(value_.has_value(), "fast-path value read from a refused outcome");
        return *value_;
    }
    const T& value() const {
        ORVANEL_CHECK(value_.has_value(), "fast-path value read from a refused outcome");
        return *value_;
    }

private:
    FastPathOutcome(FastPathKind k, std::optional<T> v, std::string r)
        : kind_(k), value_(std::move(v)), reason_(std::move(r)) {}
    FastPathKind kind_;
    std::optional<T> value_;
    std::string reason_;
};

// A manifest as an open read it, once, for the WAL-tail read and the index's own open to share:
// nullopt when no file lies at its path, else what reading and decoding it gave.
template <typename M>
using ManifestOnDisk = std::optional<Result<M>>;

template <typename M, typename Read>
ManifestOnDisk<M> read_manifest_on_disk(const fs::Path& path, const Read& read) {
    if (!fs::path_exists(path)) return std::nullopt;
    return read(path);
}

// The WAL position a manifest on disk vouches for, when it could be read.
template <typename M>
std::optional<uint64_t> manifest_position(const ManifestOnDisk<M>& manifest) {
    if (!manifest || !*manifest) return std::nullopt;
    return (**manifest).last_wal_lsn;
}

// Freshness is exact: a file is trusted only when the WAL position it records equals the
// high-water now. The index logs sit in cached pages, so a file that lags the WAL at all may
// be missing appends that a kill lost; a clean close records the final high-water and keeps
// its fast path. Returns the stale reason, or nullopt when fresh. The entry count plays no
// part: an empty index written in a session that then crashed is as stale as any other.
std::optional<std::string> manifest_freshness_check(uint64_t recorded_wal_position, uint64_t wal_high_water);

// How a manifest or snapshot writer learns the WAL position it records. The source calls
// `capture(high_water)` once, while no committed write can still be missing its index appends
// (the engine: under its commit gate held exclusively, since writers hold it shared through
// their index appends); the writer copies its own state inside `capture`. It must not be
// called by a thread that holds the gate itself.
using CaptureFn = std::function<void(uint64_t wal_high_water)>;
using WalPositionSource = std::function<Status(const CaptureFn& capture)>;

// A source for a position already known with no writer running (open, self-heal, close, tests).
WalPositionSource at_wal_position(uint64_t wal_high_water);

// The owner's state, copied by `read_state` inside the capture, and the position it goes with.
template <typename State, typename ReadState>
Result<std::pair<State, uint64_t>> capture_state(const WalPositionSource& source, ReadState read_state) {
    State copied{};
    uint64_t wal = 0;
    bool captured = false;
    ORVANEL_TRY(source([&](uint64_t high_water) {
        copied = read_state();
        wal = high_water;
        captured = true;
    }));
    ORVANEL_CHECK(captured, "WAL position source did not capture");
    return std::pair<State, uint64_t>(std::move(copied), wal);
}

// A log that lost an append cannot vouch for its index until a rebuild: its manifest is
// removed and this error ends the write ("<name> log missing a failed append; ...", or the
// removal's own error).
EngineError withhold_manifest(const fs::Path& manifest, std::string_view index_name);

}  // namespace orvanel::index
