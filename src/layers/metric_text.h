// The registry as Prometheus text, exposition format 0.0.4.
#pragma once

#include <span>
#include <string>

#include "layers/metric_registry.h"

namespace orvanel::layers {

// Families in the order given (the registry yields them in byte order of names), each with
// its HELP and TYPE lines and one line per series; histograms as cumulative `_bucket` lines
// up to "+Inf", then `_sum` and `_count`. A family without series is left out.
std::string encode_metrics_text(std::span<const FamilyReading> families);

// A sample value or bound: the shortest text that reads back as the same double, in
// exponent form below 1e-4 and from 1e6 on; "+Inf", "-Inf" and "NaN" for the rest.
std::string format_sample_float(double v);

// The default registry, whole.
std::string render_metrics_text();

}  // namespace orvanel::layers
