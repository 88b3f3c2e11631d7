// Structured logging: events with a level, a target, a message and ordered named fields,
// written by one process-wide sink (JSON lines on standard output, or a capture in tests).
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvanel::log {

enum class Level : uint8_t { Trace, Debug, Info, Warn, Error };
std::string_view level_name(Level level);  // "INFO", ...

using Value = std::variant<bool, int64_t, uint64_t, double, std::string>;

struct Field {
    std::string name;
    Value value;

    Field(std::string_view n, bool v) : name(n), value(v) {}
    template <std::signed_integral T>
    Field(std::string_view n, T v) : name(n), value(static_cast<int64_t>(v)) {}
    template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>) Field(std::string_view n, T v) : name(n), value(static_cast<uint64_t>(v)) {}
    template <std::floating_point T>
    Field(std::string_view n, T v) : name(n), value(static_cast<double>(v)) {}
    Field(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
    Field(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
    Field(std::string_view n, const std::string& v) : name(n), value(v) {}
    Field(std::string_view n, const std::filesystem::path& v) : name(n), value(v.string()) {}
};

// An open span as events inside it carry it: its name and its fields in order.
struct SpanRecord {
    std::string name;
    std::vector<Field> fields;
};

struct Event {
    Level level;
    std::string target;
    std::string message;
    std::vector<Field> fields;
    int64_t unix_micros = 0;
    std::vector<SpanRecord> spans;  // the spans open on the emitting thread, outermost first

    // The field's value as text (numbers in decimal), or nullopt when absent.
    std::optional<std::string> field(std::string_view name) const;
};

// Directives "level" or "target=level", comma-separated; a target matches itself and its
// "::" children, the longest matching target wins.
class Filter {
public:
    static std::optional<Filter> parse(std::string_view directives);
    static Filter at(Level level);
    bool enabled(Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target;          // empty: every target
        std::optional<Level> level;  // nullopt: off
    };
    std::vector<Directive> directives_;
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Event& event) = 0;
};

// One JSON object per line: timestamp, level, fields (message first), target, and inside a
// span "span" (the innermost: name, then its fields) and "spans" (outermost first).
std::string format_json_line(const Event& event);

// A line that cannot be written whole (a pipe whose reader has gone, a full disk) is dropped:
// what the stream still buffers of it is discarded, and dropped_lines() counts it.
class JsonLineSink : public Sink {
public:
    explicit JsonLineSink(std::FILE* out) : out_(out) {}
    void write(const Event& event) override;

private:
    std::FILE* out_;
    std::mutex mu_;
};

class CaptureSink : public Sink {
public:
    void write(const Event& event) override;
    std::vector<Event> events() const;
    // Events whose message equals `message`.
    std::vector<Event> find(std::string_view message) const;
    void clear();

private:
    mutable std::mutex mu_;
    std::vector<Event> events_;
};

// Lines that a JsonLineSink of this process has dropped so far.
uint64_t dropped_lines();

// Replaces the process-wide sink and filter (the default is JSON on stdout at "info").
void install(std::shared_ptr<Sink> sink, Filter filter);
bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    emit(Level::Trace, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    emit(Level::Debug, t, m, f);
}
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    emit(Level::Info, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    emit(Level::Warn, t, m, f);
}
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    emit(Level::Error, t, m, f);
}

// A span: current on the constructing thread until it is destroyed, so that the events logged
// meanwhile on that thread (the synchronous work it wraps) carry it. Like an event it passes the
// filter by its level and target; a span the filter drops is not recorded. Destroy spans in the
// reverse order of their construction, on the same thread.
class Span {
public:
    Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields = {});
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

private:
    bool entered_ = false;
};

// Test helper: captures every event (trace and up) while alive, then restores the previous sink.
class ScopedCapture {
public:
    ScopedCapture();
    ~ScopedCapture();
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;
    CaptureSink& sink() { return *sink_; }
    std::vector<Event> events() const { return sink_->events(); }
    std::vector<Event> find(std::string_view message) const { return sink_->find(message); }

private:
    std::shared_ptr<CaptureSink> sink_;
    std::shared_ptr<Sink> previous_sink_;
    Filter previous_filter_;
};

}  // namespace orvanel::log
