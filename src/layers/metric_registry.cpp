/*
 * Keeps the metric series and takes readings of them. A family finds or makes a series by its
 * label values under its own mutex and hands out a reference, through which updates run as atomics
 * without that lock. For a reading, the registry copies its family pointers under its mutex, lets
 * go of it, and then has each family walk its series. Updates go on meanwhile, so a reading is not
 * one instant across series.
 */
#include "layers/metric_registry.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <set>

#include "core/check.h"

namespace orvanel::layers {

HistogramSeries::HistogramSeries(std::span<const double> bounds) : bounds_(bounds) {}

void HistogramSeries::observe(double seconds) {
    // The first bound at or above the value; NaN is at or below none and lands in +Inf.
    auto first = std::partition_point(bounds_.begin(), bounds_.end(), [seconds](double b) { return !(b >= seconds); });
    // With bounds 0.1, 0.5 and 1, a value of 0.5 gives bucket 1 and 2.0 gives bucket 3, the +Inf
    // one, which is why counts_ has one slot more than the bounds allowed.
    size_t bucket = static_cast<size_t>(first - bounds_.begin());
    counts_[bucket].fetch_add(1, std::memory_order_relaxed);
    uint64_t old_bits = sum_bits_.load(std::memory_order_relaxed);
    // A failed exchange reloads old_bits, so the next round adds to the newest sum and no thread's
    // addition is lost.
    while (!sum_bits_.compare_exchange_weak(
        old_bits, std::bit_cast<uint64_t>(std::bit_cast<double>(old_bits) + seconds), std::memory_order_relaxed)) {
    }
}

HistogramReading HistogramSeries::read() const {
    HistogramReading r;
    r.cumulative.reserve(bounds_.size());
    uint64_t running = 0;
    for (size_t i = 0; i < bounds_.size(); ++i) {
        running += counts_[i].load(std::memory_order_relaxed);
        r.cumulative.push_back(running);
    }
    // Bucket counts 2, 3 and 1 over two bounds give cumulative 2 and 5, and a count of 6.
    r.count = running + counts_[bounds_.size()].load(std::memory_order_relaxed);
    r.sum = std::bit_cast<double>(sum_bits_.load(std::memory_order_relaxed));
    return r;
}

namespace {

template <typename A, typename B>
bool labels_less(std::span<const A> a, std::span<const B> b) {
    // Compared as views, so that stored strings and a look-up's views order alike, as the map's
    // find needs.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return std::string_view(x) < std::string_view(y);
    });
}

bool valid_metric_name(std::string_view n) {
    if (n.empty()) return false;
    for (size_t i = 0; i < n.size(); ++i) {
        char c = n[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
        if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

bool valid_label_name(std::string_view n) {
    // Prometheus reserves the prefix "__" for its own labels. A colon, fine in a metric name, is
    // refused below.
    if (n.empty() || n.starts_with("__")) return false;
    for (size_t i = 0; i < n.size(); ++i) {
        char c = n[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

}  // namespace

bool LabelValuesLess::operator()(std::span<const std::string> a, std::span<const std::string> b) const {
    return labels_less(a, b);
}
bool LabelValuesLess::operator()(std::span<const std::string> a, std::span<const std::string_view> b) const {
    return labels_less(a, b);
}
bool LabelValuesLess::operator()(std::span<const std::string_view> a, std::span<const std::string> b) const {
    return labels_less(a, b);
}

Family::Family(std::string name, std::string help, MetricKind kind, std::vector<std::string> label_names,
               std::vector<double> bounds)
    : name_(std::move(name)),
      help_(std::move(help)),
      kind_(kind),
      label_names_(std::move(label_names)),
      bounds_(std::move(bounds)) {}

// Gives the first broken rule only. Neither the constructor nor Registry::add asks for it, so the
// caller has to; the limit on bounds also keeps observe() inside counts_.
std::optional<std::string> Family::invalid() const {
    if (!valid_metric_name(name_)) return "invalid metric name \"" + name_ + "\"";
    std::set<std::string_view> seen;
    for (const auto& label : label_names_) {
        if (!valid_label_name(label)) return "invalid label name \"" + label + "\"";
        if (kind_ == MetricKind::Histogram && label == "le") return "label name \"le\" is reserved in histograms";
        if (!seen.insert(label).second) return "duplicate label name \"" + label + "\"";
    }
    if (kind_ == MetricKind::Histogram) {
        if (bounds_.empty()) return std::string("a histogram needs at least one bucket bound");
        if (bounds_.size() > kMaxHistogramBounds)
            return "a histogram takes at most " + std::to_string(kMaxHistogramBounds) + " bucket bounds";
        for (size_t i = 0; i < bounds_.size(); ++i) {
            if (!std::isfinite(bounds_[i])) return std::string("bucket bounds must be finite");
            // The binary search in observe() rests on this order; equal bounds fail too.
            if (i > 0 && !(bounds_[i - 1] < bounds_[i])) return std::string("bucket bounds must be strictly ascending");
        }
    }
    return std::nullopt;
}

void Family::check_arity(size_t given) const {
    if (given == label_names_.size()) return;
    std::string message = "metric " + name_ + " takes " + std::to_string(label_names_.size()) +
                          " label values, given " + std::to_string(given);
    check_failed(message.c_str(), __FILE__, __LINE__);
}

FamilyReading Family::read() const {
    FamilyReading r{name_, help_, kind_, label_names_, bounds_, {}};
    read_series(r);
    return r;
}

template <typename Series>
Series& SeriesFamily<Series>::with_labels(std::span<const std::string_view> values) {
    check_arity(values.size());
    // Held from the look-up to the insertion, so two threads asking for the same values cannot
    // both make a series.
    std::lock_guard lock(mu_);
    auto it = series_.find(values);
    if (it != series_.end()) return *it->second;
    std::unique_ptr<Series> made;
    if constexpr (std::is_same_v<Series, HistogramSeries>) {
        // The series keeps a view of bounds_, so the family has to outlive it and leave its bounds
        // unchanged.
        made = std::make_unique<Series>(std::span<const double>(bounds_));
    } else {
        made = std::make_unique<Series>();
    }
    // Taken before the pointer moves into the map. The map owns the series by pointer and nothing
    // here removes one, so callers may keep the reference as long as the family lives.
    Series& s = *made;
    series_.emplace(std::vector<std::string>(values.begin(), values.end()), std::move(made));
    return s;
}

template <typename Series>
size_t SeriesFamily<Series>::series_count() const {
    std::lock_guard lock(mu_);
    return series_.size();
}

template <typename Series>
bool SeriesFamily<Series>::has_series(std::initializer_list<std::string_view> values) const {
    std::lock_guard lock(mu_);
    return series_.contains(std::span<const std::string_view>(values.begin(), values.size()));
}

template <typename Series>
void SeriesFamily<Series>::read_series(FamilyReading& into) const {
    std::lock_guard lock(mu_);
    into.series.reserve(series_.size());
    for (const auto& [labels, series] : series_) into.series.push_back(SeriesReading{labels, series->read()});
}

// The member templates are defined in this source file, so other sources can link only to the
// series types named here; a new type needs its own line.
template class SeriesFamily<CounterSeries>;
template class SeriesFamily<GaugeSeries>;
template class SeriesFamily<HistogramSeries>;

std::optional<std::string> Registry::add(std::shared_ptr<Family> family) {
    std::lock_guard lock(mu_);
    // Copied first, since the pointer is moved from below and the message still needs the name. On
    // a clash the family registered first stays.
    std::string name = family->name();
    if (!families_.emplace(name, std::move(family)).second)
        return "a metric named \"" + name + "\" is already registered";
    return std::nullopt;
}

std::vector<FamilyReading> Registry::gather() const {
    std::vector<std::shared_ptr<Family>> families;
    {
        // The copied pointers keep the families alive, and add() need not wait while they are
        // read.
        std::lock_guard lock(mu_);
        for (const auto& [name, family] : families_) families.push_back(family);
    }
    std::vector<FamilyReading> out;
    out.reserve(families.size());
    for (const auto& family : families) out.push_back(family->read());
    return out;
}

std::optional<FamilyReading> Registry::gather_one(std::string_view name) const {
    std::shared_ptr<Family> family;
    {
        std::lock_guard lock(mu_);
        auto it = families_.find(name);
        if (it == families_.end()) return std::nullopt;
        family = it->second;
    }
    return family->read();
}

Registry& default_registry() {
    // A local static is made once even if threads race for the first call, and is ready for
    // callers that run during static initialisation.
    static Registry registry;
    return registry;
}

}  // namespace orvanel::layers
