// The metrics registry: integer counters and gauges and fixed-bound histograms, each family
// holding its series by positional label values. An update on a series a caller already
// holds is a few relaxed atomics and takes no lock; finding or creating a series by its
// label values takes its family's mutex, so hot callers keep the series they found.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvanel::layers {

enum class MetricKind : uint8_t { Counter, Gauge, Histogram };

// Series live on cache lines of their own: distinct series updated by different threads
// must not contend.
class alignas(64) CounterSeries {
public:
    void inc(uint64_t by = 1) { value_.fetch_add(by, std::memory_order_relaxed); }
    uint64_t value() const { return value_.load(std::memory_order_relaxed); }
    uint64_t read() const { return value(); }

private:
    std::atomic<uint64_t> value_{0};
};

class alignas(64) GaugeSeries {
public:
    void set(int64_t v) { value_.store(v, std::memory_order_relaxed); }
    int64_t value() const { return value_.load(std::memory_order_relaxed); }
    int64_t read() const { return value(); }

private:
    std::atomic<int64_t> value_{0};
};

// Enough for every bucket list of the metric set, and keeps a series within a few cache lines.
inline constexpr size_t kMaxHistogramBounds = 16;

struct HistogramReading {
    std::vector<uint64_t> cumulative;  // one per bound, ascending; +Inf is `count`
    uint64_t count = 0;
    double sum = 0.0;
};

class alignas(64) HistogramSeries {
public:
    explicit HistogramSeries(std::span<const double> bounds);  // the family's, outliving the series

    void observe(double seconds);
    // The count is derived from the bucket counts read here, so no bucket ever exceeds it
    // and +Inf always equals it; only the sum may lag by observations still in flight.
    HistogramReading read() const;

private:
    // The sum beside the counts of the low buckets, where most observations land: an
    // observation then touches one cache line.
    std::atomic<uint64_t> sum_bits_{0};  // the sum's double, added by compare-and-swap
    // Per bucket, not cumulative; the one after the last bound is +Inf.
    std::atomic<uint64_t> counts_[kMaxHistogramBounds + 1] = {};
    std::span<const double> bounds_;
};

// Observes the seconds from its start on its series once: when stopped, or when dropped, as
// when the call it times ends by an exception.
class [[nodiscard]] DurationTimer {
public:
    explicit DurationTimer(HistogramSeries& series) : series_(&series), started_(std::chrono::steady_clock::now()) {}
    DurationTimer(DurationTimer&& other) noexcept
        : series_(std::exchange(other.series_, nullptr)), started_(other.started_) {}
    DurationTimer& operator=(DurationTimer&&) = delete;
    ~DurationTimer() { stop(); }

    void stop() {
        if (series_ == nullptr) return;
        series_->observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count());
        series_ = nullptr;
    }

private:
    HistogramSeries* series_;
    std::chrono::steady_clock::time_point started_;
};

using SeriesValue = std::variant<uint64_t, int64_t, HistogramReading>;

struct SeriesReading {
    std::vector<std::string> label_values;
    SeriesValue value;
};

struct FamilyReading {
    std::string name;
    std::string help;
    MetricKind kind = MetricKind::Counter;
    std::vector<std::string> label_names;
    std::vector<double> bounds;         // histograms only
    std::vector<SeriesReading> series;  // ordered by label values
};

// Orders series by their label values; also compares against the views a look-up is given.
struct LabelValuesLess {
    using is_transparent = void;
    bool operator()(std::span<const std::string> a, std::span<const std::string> b) const;
    bool operator()(std::span<const std::string> a, std::span<const std::string_view> b) const;
    bool operator()(std::span<const std::string_view> a, std::span<const std::string> b) const;
};

class Family {
public:
    virtual ~Family() = default;
    const std::string& name() const { return name_; }
    // Why the name, label names or bounds break the Prometheus model, if they do.
    std::optional<std::string> invalid() const;
    FamilyReading read() const;

protected:
    Family(std::string name, std::string help, MetricKind kind, std::vector<std::string> label_names,
           std::vector<double> bounds = {});
    // Aborts unless the number of values equals the number of label names: callers pass a fixed
    // number, so a mismatch is a bug.
    void check_arity(size_t given) const;
    virtual void read_series(FamilyReading& into) const = 0;

    std::string name_;
    std::string help_;
    MetricKind kind_;
    std::vector<std::string> label_names_;
    std::vector<double> bounds_;
};

// A family of series of one type, each made at its first use and never removed.
template <typename Series>
class SeriesFamily : public Family {
public:
    Series& with_labels(std::span<const std::string_view> values);
    Series& with_labels(std::initializer_list<std::string_view> values) {
        return with_labels(std::span<const std::string_view>(values.begin(), values.size()));
    }
    size_t series_count() const;
    bool has_series(std::initializer_list<std::string_view> values) const;

protected:
    using Family::Family;
    void read_series(FamilyReading& into) const override;

private:
    mutable std::mutex mu_;
    std::map<std::vector<std::string>, std::unique_ptr<Series>, LabelValuesLess> series_;
};

class CounterVec : public SeriesFamily<CounterSeries> {
public:
    CounterVec(std::string name, std::string help, std::vector<std::string> label_names)
        : SeriesFamily(std::move(name), std::move(help), MetricKind::Counter, std::move(label_names)) {}
};

// A counter without labels: its one series exists, at 0, from the start.
class Counter : public CounterVec {
public:
    Counter(std::string name, std::string help)
        : CounterVec(std::move(name), std::move(help), {}), series_(with_labels({})) {}
    void inc(uint64_t by = 1) { series_.inc(by); }
    uint64_t value() const { return series_.value(); }

private:
    CounterSeries& series_;
};

class GaugeVec : public SeriesFamily<GaugeSeries> {
public:
    GaugeVec(std::string name, std::string help, std::vector<std::string> label_names)
        : SeriesFamily(std::move(name), std::move(help), MetricKind::Gauge, std::move(label_names)) {}
};

class HistogramVec : public SeriesFamily<HistogramSeries> {
public:
    HistogramVec(std::string name, std::string help, std::vector<std::string> label_names, std::vector<double> bounds)
        : SeriesFamily(std::move(name), std::move(help), MetricKind::Histogram, std::move(label_names),
                       std::move(bounds)) {}
    std::span<const double> bounds() const { return bounds_; }
};

class Registry {
public:
    // The reason when the family's name is already registered.
    std::optional<std::string> add(std::shared_ptr<Family> family);
    // Every family, in byte order of names.
    std::vector<FamilyReading> gather() const;
    std::optional<FamilyReading> gather_one(std::string_view name) const;

private:
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<Family>, std::less<>> families_;
};

// The process-wide registry, made on first use.
Registry& default_registry();

// Caches the series of a closed set of label combinations by index, so hot paths find theirs
// with one atomic load and no lock; a missing one is looked up once in its family. Two
// threads that miss at once find the same series.
template <typename Series, size_t N>
class SeriesCache {
public:
    template <typename Find>
    Series& get(size_t index, Find find) {
        Series* s = slots_[index].load(std::memory_order_acquire);
        if (s == nullptr) {
            s = &find();
            slots_[index].store(s, std::memory_order_release);
        }
        return *s;
    }

private:
    std::atomic<Series*> slots_[N] = {};
};

}  // namespace orvanel::layers
