/*
 * Filters log events by level and target and hands those that pass to one process-wide sink, which
 * writes them as JSON lines or keeps them in memory. emit checks the filter and takes the sink
 * under a shared lock, then builds the event with the calling thread's open spans and writes it
 * with that lock released. Spans sit on a per-thread stack, so they must close in reverse order on
 * the thread that opened them. install and ScopedCapture swap sink and filter together under the
 * exclusive lock.
 */
#include "core/log.h"

#include <stdio_ext.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <shared_mutex>

namespace orvanel::log {

namespace {

// mu guards both sink and filter. Until install is called, events from Info up go to stdout.
struct Global {
    std::shared_mutex mu;
    std::shared_ptr<Sink> sink = std::make_shared<JsonLineSink>(stdout);
    Filter filter = Filter::at(Level::Info);
};

// Shared by all JsonLineSink objects. Relaxed order is enough, as no other data is published
// through it.
std::atomic<uint64_t> dropped_line_count{0};

Global& global() {
    // Leaked on purpose: detached threads may log while static destructors run.
    static Global* g = new Global();
    return *g;
}

// Ignores case. An empty result has two meanings, told apart by `off`: true for the word "off",
// false for text that is no level at all.
std::optional<Level> parse_level(std::string_view s, bool& off) {
    std::string l;
    for (char c : s) l.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    off = false;
    if (l == "trace") return Level::Trace;
    if (l == "debug") return Level::Debug;
    if (l == "info") return Level::Info;
    if (l == "warn") return Level::Warn;
    if (l == "error") return Level::Error;
    if (l == "off") {
        off = true;
        return std::nullopt;
    }
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
    return true;
}

// Matches whole path segments only: "net" covers "net" and "net::tcp" but not "network", because
// what follows the prefix must be "::". The empty prefix covers every target.
bool target_matches(std::string_view prefix, std::string_view target) {
    if (prefix.empty()) return true;
    if (target.size() < prefix.size() || target.compare(0, prefix.size(), prefix) != 0) return false;
    return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

// The spans open on this thread, outermost first.
thread_local std::vector<SpanRecord> open_spans;

// Visiting the variant stores each value under its own JSON type, so numbers and booleans are not
// turned into strings.
nlohmann::ordered_json span_json(const SpanRecord& span) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["name"] = span.name;
    for (const auto& f : span.fields) std::visit([&](const auto& v) { out[f.name] = v; }, f.value);
    return out;
}

std::string timestamp(int64_t micros) {
    std::time_t secs = static_cast<std::time_t>(micros / 1000000);
    int64_t frac = micros % 1000000;
    // Division truncates toward zero, so times before 1970 need a borrow: -1 gives 0 seconds and
    // -1 micros, corrected to second -1 and 999999, printed as 1969-12-31T23:59:59.999999Z.
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(frac));
    return buf;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
    }
    return "INFO";
}

// The first field of that name wins. Strings come back bare, without the quotes a JSON dump would
// add; other values are given as their JSON text.
std::optional<std::string> Event::field(std::string_view name) const {
    for (const auto& f : fields) {
        if (f.name != name) continue;
        return std::visit(
            [](const auto& v) -> std::string {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::string>)
                    return v;
                else if constexpr (std::is_same_v<T, bool>)
                    return v ? "true" : "false";
                else
                    return nlohmann::json(v).dump();
            },
            f.value);
    }
    return std::nullopt;
}

// The empty target matches everything, so this single directive decides for all events.
Filter Filter::at(Level level) {
    Filter f;
    f.directives_.push_back({"", level});
    return f;
}

// Reads a comma-separated list of levels, targets and target=level pairs. "info,net=debug" gives
// Info everywhere but Debug for "net" and the targets below it. One malformed part rejects the
// whole text, as does text with no parts.
std::optional<Filter> Filter::parse(std::string_view text) {
    Filter f;
    bool any = false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string_view part = trim(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
        // Past the last comma, start goes one beyond the size to end the loop; a trailing comma
        // yields one more, empty part, which is skipped.
        start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
        if (part.empty()) continue;
        Directive d;
        bool off = false;
        size_t eq = part.find('=');
        if (eq == std::string_view::npos) {
            d.level = parse_level(part, off);
            // A level or "off" standing alone leaves the target empty and so becomes the default.
            // Level words are tried first, so a target called "debug" can't be named bare.
            if (!d.level && !off) {
                // A bare target enables everything for it.
                if (!valid_target(part)) return std::nullopt;
                d.target = std::string(part);
                d.level = Level::Trace;
            }
        } else {
            std::string_view target = trim(part.substr(0, eq));
            if (!valid_target(target)) return std::nullopt;
            d.target = std::string(target);
            d.level = parse_level(trim(part.substr(eq + 1)), off);
            if (!d.level && !off) return std::nullopt;
        }
        f.directives_.push_back(std::move(d));
        any = true;
    }
    if (!any) return std::nullopt;
    bool has_default = false;
    for (const auto& d : f.directives_) has_default |= d.target.empty();
    // Targets that no directive names still log errors: "net=debug" alone acts as
    // "error,net=debug".
    if (!has_default) f.directives_.insert(f.directives_.begin(), Directive{"", Level::Error});
    return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        if (!target_matches(d.target, target)) continue;
        // The longest matching target wins wherever it stands in the list. With >=, the later of
        // two equal targets wins, so "info,warn" means Warn.
        if (!best || d.target.size() >= best->target.size()) best = &d;
    }
    // A directive without a level is "off": "info,net=off" silences "net" although the default
    // would let it through.
    if (!best || !best->level) return false;
    return level >= *best->level;
}

// ordered_json keeps keys in the order they are inserted, which fixes the layout of the line.
// "span" repeats the innermost open span, while "spans" lists them all, outermost first; both are
// left out when no span is open.
std::string format_json_line(const Event& e) {
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    fields["message"] = e.message;
    for (const auto& f : e.fields) {
        std::visit([&](const auto& v) { fields[f.name] = v; }, f.value);
    }
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["timestamp"] = timestamp(e.unix_micros);
    line["level"] = level_name(e.level);
    line["fields"] = std::move(fields);
    line["target"] = e.target;
    if (!e.spans.empty()) {
        line["span"] = span_json(e.spans.back());
        nlohmann::ordered_json spans = nlohmann::ordered_json::array();
        for (const auto& span : e.spans) spans.push_back(span_json(span));
        line["spans"] = std::move(spans);
    }
    // Invalid UTF-8 in a field is replaced rather than aborting the process.
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void JsonLineSink::write(const Event& event) {
    // Formatted before the lock is taken, so threads wait for one another only during output. The
    // lock then covers write, flush and cleanup, which keeps lines whole.
    std::string line = format_json_line(event);
    line.push_back('\n');
    std::lock_guard lock(mu_);
    const bool written = std::fwrite(line.data(), 1, line.size(), out_) == line.size();
    // The flush runs even after a short write, and both must succeed: fwrite may only have filled
    // the stream's buffer, so a failing device can show up first in fflush.
    if (std::fflush(out_) == 0 && written) return;
    // Nothing of the line may go out later glued to another one.
    __fpurge(out_);
    // The error flag stays set until cleared, and would otherwise outlast the line that caused it.
    std::clearerr(out_);
    dropped_line_count.fetch_add(1, std::memory_order_relaxed);
}

uint64_t dropped_lines() {
    return dropped_line_count.load(std::memory_order_relaxed);
}

void CaptureSink::write(const Event& event) {
    std::lock_guard lock(mu_);
    events_.push_back(event);
}
// Returns a copy, so the caller can walk it while other threads go on logging.
std::vector<Event> CaptureSink::events() const {
    std::lock_guard lock(mu_);
    return events_;
}
std::vector<Event> CaptureSink::find(std::string_view message) const {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (const auto& e : events_)
        if (e.message == message) out.push_back(e);
    return out;
}
void CaptureSink::clear() {
    std::lock_guard lock(mu_);
    events_.clear();
}

// An emit already past its filter check holds its own reference to the old sink and may still
// write to it after this returns.
void install(std::shared_ptr<Sink> sink, Filter filter) {
    auto& g = global();
    std::unique_lock lock(g.mu);
    g.sink = std::move(sink);
    g.filter = std::move(filter);
}

bool enabled(Level level, std::string_view target) {
    auto& g = global();
    std::shared_lock lock(g.mu);
    return g.filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    auto& g = global();
    std::shared_ptr<Sink> sink;
    {
        std::shared_lock lock(g.mu);
        if (!g.filter.enabled(level, target)) return;
        // The copied pointer keeps the sink alive if it is replaced meanwhile, and lets the write
        // run unlocked, so a slow sink doesn't hold up install.
        sink = g.sink;
    }
    // Copies the open spans, so the event stays complete after they close. The 0 is the time,
    // filled in just below.
    Event e{level, std::string(target), std::string(message), std::vector<Field>(fields), 0, open_spans};
    e.unix_micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    sink->write(e);
}

Span::Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields) {
    // A span filtered out here is never pushed. entered_ remembers that, so the destructor pops
    // only what was pushed, even if the filter has changed since.
    if (!enabled(level, target)) return;
    open_spans.push_back(SpanRecord{std::string(name), std::vector<Field>(fields)});
    entered_ = true;
}

Span::~Span() {
    if (entered_) open_spans.pop_back();
}

// Saves and replaces sink and filter under one exclusive lock, so no emit sees the capture sink
// with the old filter. The capture is process-wide: events from other threads land in it too.
ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()) {
    auto& g = global();
    std::unique_lock lock(g.mu);
    previous_sink_ = g.sink;
    previous_filter_ = g.filter;
    g.sink = sink_;
    g.filter = Filter::at(Level::Trace);
}

// Puts back what was in place at construction, so nested captures must end in reverse order, and
// an install made during the capture is undone.
ScopedCapture::~ScopedCapture() {
    install(previous_sink_, previous_filter_);
}

}  // namespace orvanel::log
