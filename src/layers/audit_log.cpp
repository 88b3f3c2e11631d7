#include "layers/audit_log.h"

#include <cstdio>

#include "core/clock.h"
#include "core/data_folder_names.h"
#include "core/debug_text.h"

namespace orvanel::layers {

namespace {

std::string_view outcome_text(AuditOutcome outcome) {
    switch (outcome) {
        case AuditOutcome::Ok:
            return "ok";
        case AuditOutcome::Denied:
            return "denied";
        case AuditOutcome::Error:
            return "error";
    }
    return "error";
}

}  // namespace

int64_t SystemWallClock::now_micros() const {
    return unix_micros_now();
}

std::string audit_json(const AuditEvent& e) {
    std::string out;
    out.reserve(128);
    out += "{\"ts_micros\":";
    out += std::to_string(e.ts_micros);
    out += ",\"principal\":";
    append_quoted(out, e.principal, kJsonQuote);
    out += ",\"db\":";
    append_quoted(out, e.db, kJsonQuote);
    out += ",\"rpc\":";
    append_quoted(out, e.rpc, kJsonQuote);
    out += ",\"rid\":";
    out += std::to_string(e.rid);
    out += ",\"outcome\":\"";
    out += outcome_text(e.outcome);
    out += "\",\"duration_us\":";
    out += std::to_string(e.duration_us);
    out += '}';
    return out;
}

// Days since 1970-01-01 to the proleptic Gregorian date, in 64 bits over the whole range of
// the instant (std::chrono's year stops at 32767).
std::string audit_day(int64_t ts_micros) {
    int64_t days = ts_micros / kMicrosPerDay - (ts_micros % kMicrosPerDay < 0 ? 1 : 0);
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;                                       // [0, 146096]
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
    int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
    int64_t day = doy - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char text[40];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day));
    return text;
}

// The open day file. Its handle is shared with a sync in flight, so switching days drops
// only the sink's reference: the file closes when that sync is done with it.
struct AuditLog::Sink {
    std::mutex mu;
    std::optional<std::string> day;
    std::shared_ptr<fs::File> file;
    uint32_t lines = 0;      // written since the file was opened or last synced
    bool check_tail = true;  // after an open or a failed write: does the file end in a line feed?
    bool sync_running = false;

    // Makes the event's day file current; false leaves the previous one current.
    bool open_day(const fs::Path& directory, const std::string& event_day) {
        if (file && day == event_day) return true;
        if (!fs::create_dirs(directory)) return false;
        auto opened = fs::File::open(directory / (std::string(data_folder::kAuditFilePrefix) + event_day +
                                                  std::string(data_folder::kAuditFileSuffix)),
                                     fs::OpenMode::Append);
        if (!opened) return false;
        file = std::make_shared<fs::File>(std::move(*opened));  // the old one closes unsynced
        day = event_day;
        lines = 0;
        check_tail = true;
        return true;
    }

    // A line never continues a cut one: after an open or a failed write the file's last byte
    // decides whether the line starts with a line feed.
    bool needs_line_feed() const {
        auto size = file->size();
        if (!size) return true;
        if (*size == 0) return false;
        uint8_t last = 0;
        return !file->read_exact_at({&last, 1}, *size - 1) || last != '\n';
    }

    bool write(const AuditEvent& event) {
        std::string line;
        line.reserve(128);
        if (check_tail && needs_line_feed()) line += '\n';
        line += audit_json(event);
        line += '\n';
        check_tail = true;
        if (!file->write_all_at({reinterpret_cast<const uint8_t*>(line.data()), line.size()}, 0)) return false;
        check_tail = false;
        ++lines;
        return true;
    }

    // A sync covers the lines written before it started; lines written meanwhile still count.
    void synced(const std::shared_ptr<fs::File>& synced_file, uint32_t covered, bool ok) {
        sync_running = false;
        if (ok && synced_file == file) lines = lines > covered ? lines - covered : 0;
    }
};

AuditLog::AuditLog(size_t capacity, std::shared_ptr<const WallClock> clock, std::optional<fs::Path> directory,
                   SyncRunner run_sync)
    : events_(capacity),
      clock_(std::move(clock)),
      directory_(std::move(directory)),
      run_sync_(std::move(run_sync)),
      sink_(std::make_shared<Sink>()) {}

void AuditLog::record(AuditEvent event) {
    if (event.ts_micros == 0) event.ts_micros = clock_->now_micros();
    if (!directory_) {
        events_.send(std::move(event));
        return;
    }
    events_.send(event);
    std::string day = audit_day(event.ts_micros);

    std::shared_ptr<fs::File> file;
    uint32_t covered = 0;
    {
        Sink& sink = *sink_;
        std::lock_guard lock(sink.mu);
        if (!sink.open_day(*directory_, day) || !sink.write(event)) return;
        if (sink.lines < kSyncEvery || sink.sync_running) return;
        // A failed sync leaves the count at 100 or more: the next line asks again.
        file = sink.file;
        covered = sink.lines;
        if (!run_sync_) return sink.synced(file, covered, file->sync().has_value());
        sink.sync_running = true;
    }
    bool started = run_sync_([weak = std::weak_ptr<Sink>(sink_), file, covered] {
        bool ok = file->sync().has_value();
        if (auto sink = weak.lock()) {
            std::lock_guard lock(sink->mu);
            sink->synced(file, covered, ok);
        }
    });
    if (!started) {
        std::lock_guard lock(sink_->mu);
        sink_->synced(file, covered, false);
    }
}

}  // namespace orvanel::layers
