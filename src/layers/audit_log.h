// The audit log: every admitted call leaves an event, stamped with the wall clock, offered on
// an in-process broadcast channel and, with a folder, appended as one JSON line to the file of
// its UTC day ("audit-YYYY-MM-DD.jsonl"). No failure of the file ever reaches the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/file.h"
#include "rt/broadcast.h"

namespace orvanel::layers {

enum class AuditOutcome : uint8_t { Ok = 0, Denied = 1, Error = 2 };

struct AuditEvent {
    int64_t ts_micros = 0;  // 0: stamped with the log's clock when recorded
    std::string principal;
    std::string db;
    std::string rpc;
    uint64_t rid = 0;
    AuditOutcome outcome = AuditOutcome::Ok;
    uint64_t duration_us = 0;
};

class WallClock {
public:
    virtual ~WallClock() = default;
    // Microseconds since 1970-01-01T00:00:00Z; 0 for any instant before.
    virtual int64_t now_micros() const = 0;
};

class SystemWallClock final : public WallClock {
public:
    int64_t now_micros() const override;
};

// The event as its file line, without the line feed: compact JSON, keys in field order.
std::string audit_json(const AuditEvent& event);
// The UTC day of an instant as YYYY-MM-DD (days before 1970 for negative instants).
std::string audit_day(int64_t ts_micros);

// Runs a sync away from the recording thread; false when it cannot be run (the sync then
// counts as failed and is tried again after the next line).
using SyncRunner = std::function<bool(std::function<void()>)>;

class AuditLog {
public:
    static constexpr uint32_t kSyncEvery = 100;

    // Touches no file or folder. Without `run_sync`, syncs run on the recording thread.
    AuditLog(size_t capacity, std::shared_ptr<const WallClock> clock, std::optional<fs::Path> directory,
             SyncRunner run_sync = nullptr);

    // The line is written (one write) before this returns, so lines follow the order in which
    // calls reach the log; every 100th line since the last sync asks for a sync, one at a time.
    void record(AuditEvent event);

    rt::BroadcastReceiver<AuditEvent> subscribe() const { return events_.subscribe(); }
    const std::optional<fs::Path>& directory() const { return directory_; }

private:
    struct Sink;  // the day file and its counts, under its own mutex; shared with a sync in flight

    rt::BroadcastSender<AuditEvent> events_;
    std::shared_ptr<const WallClock> clock_;
    std::optional<fs::Path> directory_;
    SyncRunner run_sync_;
    std::shared_ptr<Sink> sink_;
};

}  // namespace orvanel::layers
