/*
 * Writes metric readings as text by appending to a single string. `render_metrics_text` gathers
 * the default registry and passes the result to `encode_metrics_text`, which writes the head lines
 * of each family and leaves the sample lines to `append_series`. Nothing is kept between calls.
 */
#include "layers/metric_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace orvanel::layers {

namespace {

std::string_view type_name(MetricKind kind) {
    switch (kind) {
        case MetricKind::Counter:
            return "counter";
        case MetricKind::Gauge:
            return "gauge";
        case MetricKind::Histogram:
            return "histogram";
    }
    // Reached by a kind without a case above; "untyped" is the format's own word for that.
    return "untyped";
}

// A raw newline would end the HELP line early. Quotes need no escape here, unlike in label values.
void append_help(std::string& out, std::string_view help) {
    for (char c : help) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
}

void append_label_value(std::string& out, std::string_view value) {
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
}

// `{a="x",b="y"}`, with `le` last when given; nothing at all without labels.
void append_labels(std::string& out, const FamilyReading& family, const SeriesReading& series,
                   std::string_view le = {}) {
    // A histogram without labels still gets braces, for `le` alone.
    if (family.label_names.empty() && le.empty()) return;
    out += '{';
    for (size_t i = 0; i < family.label_names.size(); ++i) {
        if (i > 0) out += ',';
        out += family.label_names[i];
        out += "=\"";
        // `label_values` must hold at least as many entries as `label_names`; the index is not
        // checked.
        append_label_value(out, series.label_values[i]);
        out += '"';
    }
    if (!le.empty()) {
        if (!family.label_names.empty()) out += ',';
        out += "le=\"";
        out += le;
        out += '"';
    }
    out += '}';
}

void append_sample(std::string& out, const FamilyReading& family, const SeriesReading& series, std::string_view suffix,
                   std::string_view value, std::string_view le = {}) {
    out += family.name;
    out += suffix;
    append_labels(out, family, series, le);
    out += ' ';
    out += value;
    out += '\n';
}

void append_series(std::string& out, const FamilyReading& family, const SeriesReading& series) {
    // The type held in the variant picks the layout, while the TYPE line comes from `family.kind`,
    // so the two must agree.
    if (const auto* counter = std::get_if<uint64_t>(&series.value)) {
        append_sample(out, family, series, "", std::to_string(*counter));
    } else if (const auto* gauge = std::get_if<int64_t>(&series.value)) {
        append_sample(out, family, series, "", std::to_string(*gauge));
    } else {
        const auto& h = std::get<HistogramReading>(series.value);
        // `cumulative` already holds running totals, one per bound, so nothing is summed here.
        for (size_t i = 0; i < family.bounds.size(); ++i)
            append_sample(out, family, series, "_bucket", std::to_string(h.cumulative[i]),
                          format_sample_float(family.bounds[i]));
        // Uses the total count, so the "+Inf" bucket equals `_count`, as the format requires.
        append_sample(out, family, series, "_bucket", std::to_string(h.count), "+Inf");
        append_sample(out, family, series, "_sum", format_sample_float(h.sum));
        append_sample(out, family, series, "_count", std::to_string(h.count));
    }
}

}  // namespace

std::string format_sample_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char buf[64];
    // Without a precision `to_chars` gives the shortest digits that read back exactly; 64 bytes
    // are ample for any double, so the error code is not read.
    auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
    std::string_view sci(buf, static_cast<size_t>(end - buf));
    size_t e = sci.find('e');
    // The exponent is parsed within the written text: the buffer holds no terminating NUL.
    int exponent = 0;
    const char* exp_begin = sci.data() + e + 1;
    // `from_chars` rejects a leading plus and would leave the exponent at 0, turning "1e+01" into
    // 1.
    if (*exp_begin == '+') ++exp_begin;
    std::from_chars(exp_begin, sci.data() + sci.size(), exponent);
    if (exponent < -4 || exponent >= 6) return std::string(sci);
    bool negative = sci.front() == '-';
    std::string digits;
    // Drops sign and point: "-2.5e+00" leaves "25".
    for (char c : sci.substr(0, e))
        if (c >= '0' && c <= '9') digits += c;
    std::string out = negative ? "-" : "";
    if (exponent < 0) {
        out += "0.";
        // 0.025 is "2.5e-02": one zero, then "25", gives "0.025".
        out.append(static_cast<size_t>(-exponent - 1), '0');
        out += digits;
    } else {
        // Digits before the point. 10 has digits "1" and `whole` 2, so one zero is padded; 2.5 has
        // `whole` 1 and splits into "2" and "5".
        size_t whole = static_cast<size_t>(exponent) + 1;
        if (digits.size() <= whole) {
            out += digits;
            out.append(whole - digits.size(), '0');
        } else {
            out += digits.substr(0, whole);
            out += '.';
            out += digits.substr(whole);
        }
    }
    return out;
}

std::string encode_metrics_text(std::span<const FamilyReading> families) {
    std::string out;
    for (const auto& family : families) {
        if (family.series.empty()) continue;
        out += "# HELP ";
        out += family.name;
        out += ' ';
        append_help(out, family.help);
        out += "\n# TYPE ";
        out += family.name;
        out += ' ';
        out += type_name(family.kind);
        out += '\n';
        for (const auto& series : family.series) append_series(out, family, series);
    }
    return out;
}

std::string render_metrics_text() {
    // The local keeps the readings alive while the span refers to them.
    auto families = default_registry().gather();
    return encode_metrics_text(families);
}

}  // namespace orvanel::layers
