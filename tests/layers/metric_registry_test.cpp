/*
 * Checks the metric types, the registry that holds them and the text form they are read in.
 * Families are built directly where only their own rules matter, and added to a local Registry
 * where gathering or rendering is tested, so no test here depends on the process-wide one. Values
 * go in through with_labels and come back either from the series itself or through gather and
 * encode_metrics_text. The last test does both at once from several threads, and relies on the
 * bucket rules that the first one fixes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "layers/metric_registry.h"
#include "layers/metric_text.h"
#include "support/eventually.h"

namespace orvanel::layers {
namespace {

// Builds a family that belongs to no registry yet; a test that wants it gathered adds it itself.
// The default bounds put 0.5 on the first bound and 1.0 on the second, which the concurrency test
// counts on.
std::shared_ptr<HistogramVec> histogram(std::vector<double> bounds = {0.5, 1, 2.5}) {
    return std::make_shared<HistogramVec>("h_seconds", "h", std::vector<std::string>{"op"}, std::move(bounds));
}

TEST(HistogramSeries, BucketsAreCumulativeAndInfEqualsCount) {
    auto h = histogram();
    auto& s = h->with_labels({"x"});
    // On a bound counts in that bucket; above the last and NaN count in +Inf only.
    for (double v : {0.0, 0.5, 0.75, 1.0, 3.0, std::numeric_limits<double>::quiet_NaN()}) s.observe(v);
    auto r = s.read();
    // 0.0 and 0.5 are within the first bound, which gives 2; 0.75 and 1.0 raise the second to 4;
    // nothing lies between 1 and 2.5, so the third stays at 4. The count of 6 adds 3.0 and the
    // NaN.
    EXPECT_EQ(r.cumulative, (std::vector<uint64_t>{2, 4, 4}));
    EXPECT_EQ(r.count, 6u);
    // One NaN makes the sum NaN from then on, so the sum is checked on a second series that never
    // saw one.
    EXPECT_TRUE(std::isnan(r.sum));

    auto& t = h->with_labels({"y"});
    t.observe(0.25);
    t.observe(2.0);
    // 0.25, 2.0 and their sum are exact in binary, so plain equality holds.
    EXPECT_EQ(t.read().sum, 2.25);
    // Compares addresses: a second look-up must hand back the same object, or updates made through
    // different look-ups would be split.
    EXPECT_EQ(&h->with_labels({"y"}), &t) << "one series per label values";
}

// A constructor accepts anything and invalid() tells what is wrong, as a text, or nothing for a
// good family. The exact texts are compared, so changing a message means changing its row.
TEST(Family, RefusesWhatThePrometheusModelDoesNotAllow) {
    struct Case {
        std::string name;
        std::vector<std::string> labels;
        std::vector<double> bounds;
        const char* reason;  // nullptr: valid
    };
    // Each refused row has a single defect, so its text shows which check answered. The colon is
    // allowed in a metric name, as in "ok_name:sub", but not in a label name, as in "a:b". Equal
    // bounds are refused just like descending ones, and 17 bounds are one more than the limit.
    std::vector<Case> cases = {
        {"ok_name:sub", {"a", "b_2"}, {1, 2}, nullptr},
        {"2bad", {}, {1}, "invalid metric name \"2bad\""},
        {"bad-name", {}, {1}, "invalid metric name \"bad-name\""},
        {"", {}, {1}, "invalid metric name \"\""},
        {"m", {"__x"}, {1}, "invalid label name \"__x\""},
        {"m", {"a:b"}, {1}, "invalid label name \"a:b\""},
        {"m", {"a", "a"}, {1}, "duplicate label name \"a\""},
        {"m", {"le"}, {1}, "label name \"le\" is reserved in histograms"},
        {"m", {}, {1, 1}, "bucket bounds must be strictly ascending"},
        {"m", {}, {2, 1}, "bucket bounds must be strictly ascending"},
        {"m", {}, {}, "a histogram needs at least one bucket bound"},
        {"m",
         {},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17},
         "a histogram takes at most 16 bucket bounds"},
        {"m", {}, {std::numeric_limits<double>::infinity()}, "bucket bounds must be finite"},
    };
    for (const auto& c : cases) {
        HistogramVec h(c.name, "help", c.labels, c.bounds);
        auto why = h.invalid();
        if (c.reason == nullptr) {
            // The message is only evaluated when the expectation fails, that is when a reason is
            // present, so the dereference never meets an empty optional.
            EXPECT_FALSE(why) << c.name << ": " << *why;
        } else {
            // A defect that goes unnoticed shows up as "(valid)" in the failure output instead of
            // reading an empty optional.
            EXPECT_EQ(why.value_or("(valid)"), c.reason) << c.name;
        }
    }
    EXPECT_FALSE(CounterVec("m", "h", {"le"}).invalid()) << "le is only reserved in histograms";
}

TEST(Family, WrongNumberOfLabelValuesAborts) {
    CounterVec c("two_labels_total", "h", {"a", "b"});
    // The statement runs in a child process, which must die with this text on its stderr; the test
    // program itself goes on.
    EXPECT_DEATH(c.with_labels({"x"}), "metric two_labels_total takes 2 label values, given 1");
}

TEST(Registry, ANameRegistersOnce) {
    Registry r;
    // add returns nothing on success and the reason on refusal. The second counter differs in its
    // help text, which does not help it: the name alone decides.
    EXPECT_FALSE(r.add(std::make_shared<Counter>("c_total", "h")));
    EXPECT_EQ(r.add(std::make_shared<Counter>("c_total", "other")).value_or(""),
              "a metric named \"c_total\" is already registered");
    EXPECT_FALSE(r.gather_one("missing"));
}

TEST(MetricText, RendersFamiliesInNameOrderWithEscapesAndCumulativeBuckets) {
    Registry r;
    auto counter = std::make_shared<Counter>("b_total", "plain");
    auto vec = std::make_shared<CounterVec>("a_total", "back\\slash\nnew \"line\"", std::vector<std::string>{"k"});
    auto gauge = std::make_shared<GaugeVec>("c_bytes", "g", std::vector<std::string>{"db", "kind"});
    // Has a label but never gets a series, so not even its HELP and TYPE lines may appear in the
    // output.
    auto empty = std::make_shared<CounterVec>("aa_total", "never used", std::vector<std::string>{"k"});
    auto h = histogram({0.0001, 1, 2.5});
    // Added in the order b, a, c, aa, h, so the order of names in the output cannot come from the
    // order of registration.
    for (auto f : std::vector<std::shared_ptr<Family>>{counter, vec, gauge, empty, h}) ASSERT_FALSE(r.add(f));

    counter->inc(3);
    vec->with_labels({"z"}).inc();
    // Created after "z" but rendered before it, as series are ordered by label value too. The
    // value holds a quote, a backslash and a newline, all three escaped in a label, whereas the
    // help text above keeps its quotes as they are.
    vec->with_labels({"a\"b\\c\nd"}).inc(2);
    gauge->with_labels({"db1", "x"}).set(-7);
    // Neither 0.5 nor 7 is within 0.0001; 0.5 is within 1 and so also within 2.5; 7 is only in
    // +Inf. That gives 0, 1, 1, 2 and a sum of 7.5.
    h->with_labels({"w"}).observe(0.5);
    h->with_labels({"w"}).observe(7);

    EXPECT_EQ(encode_metrics_text(r.gather()),
              "# HELP a_total back\\\\slash\\nnew \"line\"\n"
              "# TYPE a_total counter\n"
              "a_total{k=\"a\\\"b\\\\c\\nd\"} 2\n"
              "a_total{k=\"z\"} 1\n"
              "# HELP b_total plain\n"
              "# TYPE b_total counter\n"
              "b_total 3\n"
              "# HELP c_bytes g\n"
              "# TYPE c_bytes gauge\n"
              "c_bytes{db=\"db1\",kind=\"x\"} -7\n"
              "# HELP h_seconds h\n"
              "# TYPE h_seconds histogram\n"
              "h_seconds_bucket{op=\"w\",le=\"0.0001\"} 0\n"
              "h_seconds_bucket{op=\"w\",le=\"1\"} 1\n"
              "h_seconds_bucket{op=\"w\",le=\"2.5\"} 1\n"
              "h_seconds_bucket{op=\"w\",le=\"+Inf\"} 2\n"
              "h_seconds_sum{op=\"w\"} 7.5\n"
              "h_seconds_count{op=\"w\"} 2\n");
}

// The text must be short and still give back the same double: 0.005 stays as written, while 0.1 +
// 0.2 needs all 17 digits to differ from 0.3. 1e6 turns to an exponent although 123456.5 does not,
// and infinities and NaN use the spellings of the Prometheus text format.
TEST(MetricText, FloatsReadBackExactly) {
    struct Case {
        double v;
        const char* text;
    };
    std::vector<Case> cases = {
        {0, "0"},
        {1, "1"},
        {10, "10"},
        {0.005, "0.005"},
        {0.0001, "0.0001"},
        {0.00002, "2e-05"},
        {2.5, "2.5"},
        {123456.5, "123456.5"},
        {1e6, "1e+06"},
        {-0.25, "-0.25"},
        {0.1 + 0.2, "0.30000000000000004"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_sample_float(c.v), c.text) << c.v;
}

// Eight threads update one shared and one own series of each family while another thread
// renders in a loop: every count comes out exact, and a rendering never shows a bucket
// above its count.
TEST(MetricConcurrency, UpdatesWhileRenderingStayExact) {
    Registry r;
    auto counters = std::make_shared<CounterVec>("c_total", "h", std::vector<std::string>{"t"});
    auto h = histogram();
    ASSERT_FALSE(r.add(counters));
    ASSERT_FALSE(r.add(h));
    constexpr int kThreads = 8;
    constexpr int kUpdates = 20'000;
    std::atomic<bool> done{false};
    std::atomic<int> renders{0};
    std::thread renderer([&] {
        while (!done.load()) {
            for (const auto& family : r.gather()) {
                for (const auto& series : family.series) {
                    if (const auto* reading = std::get_if<HistogramReading>(&series.value)) {
                        // Checked on live readings, where an observation may be half way through
                        // its updates; a bucket above the count would make the histogram
                        // inconsistent for whoever reads it.
                        for (uint64_t c : reading->cumulative) EXPECT_LE(c, reading->count);
                    }
                }
            }
            (void)encode_metrics_text(r.gather());
            // Counted only after a full pass of gathering and encoding, so a value above 0 proves
            // that at least one rendering was finished.
            renders.fetch_add(1);
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            // Each worker has one series that only it writes and shares the other with all the
            // rest, so both the contended and the uncontended path are counted.
            std::string own = "t" + std::to_string(t);
            for (int i = 0; i < kUpdates; ++i) {
                // Looked up every time: creation and look-up race with each other too.
                counters->with_labels({"shared"}).inc();
                counters->with_labels({own}).inc();
                h->with_labels({"shared"}).observe(1.0);
                h->with_labels({own}).observe(0.5);
            }
        });
    }
    for (auto& w : workers) w.join();
    // The workers may be done before the renderer completes its first pass; stopping it at once
    // could leave the rendering half of the test unexercised.
    ASSERT_TRUE(orvanel::testing::eventually([&] { return renders.load() > 0; }));
    done = true;
    renderer.join();

    // 8 threads with 20,000 updates each make 160,000; a single lost update fails the test.
    EXPECT_EQ(counters->with_labels({"shared"}).value(), uint64_t{kThreads} * kUpdates);
    auto shared = h->with_labels({"shared"}).read();
    EXPECT_EQ(shared.count, uint64_t{kThreads} * kUpdates);
    // Every shared observation is 1.0, so the sum is a whole number that a double holds exactly,
    // whatever order the additions ran in.
    EXPECT_EQ(shared.sum, double{kThreads} * kUpdates);
    // 1.0 is above the first bound of 0.5, so this bucket stays empty, while the 0.5 in each own
    // series lies on the bound and counts there.
    EXPECT_EQ(shared.cumulative[0], 0u);
    for (int t = 0; t < kThreads; ++t) {
        std::string own = "t" + std::to_string(t);
        EXPECT_EQ(counters->with_labels({own}).value(), uint64_t{kUpdates});
        EXPECT_EQ(h->with_labels({own}).read().cumulative[0], uint64_t{kUpdates});
    }
    // One series for each thread and the shared one, 9 in all: racing look-ups must not create a
    // label value twice.
    EXPECT_EQ(counters->series_count(), size_t{kThreads} + 1);
}

}  // namespace
}  // namespace orvanel::layers
