// What a piece of code did to the process-wide metric set, read from the scrape text: the
// sample lines whose value changed, by how much. Histograms show through their _count lines
// (bucket and sum lines are left out), so an observation reads as its series' count moving by 1.
//
//   MovedSeries metrics;
//   ... run the code ...
//   metrics.moved()  // {{"vestrion_grpc_requests_total{rpc=\"AnnSearch\"}", 1}, ...}
#pragma once

#include <map>
#include <sstream>
#include <string>

#include "layers/metric_text.h"

namespace orvanel::testing {

// Every sample line of a scrape but the per-bucket and sum lines: "name{labels}" to its value text.
inline std::map<std::string, std::string> scrape_samples() {
    std::map<std::string, std::string> out;
    std::istringstream lines(layers::render_metrics_text());
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("#") || line.find("_bucket{") != std::string::npos ||
            line.find("_sum") != std::string::npos)
            continue;
        auto space = line.rfind(' ');
        out[line.substr(0, space)] = line.substr(space + 1);
    }
    return out;
}

class MovedSeries {
public:
    MovedSeries() : before_(scrape_samples()) {}

    // The series that changed since construction (or the last reset), with the change.
    std::map<std::string, double> moved() const {
        std::map<std::string, double> out;
        for (const auto& [series, value] : scrape_samples()) {
            auto it = before_.find(series);
            double was = it == before_.end() ? 0 : std::stod(it->second);
            if (double now = std::stod(value); now != was) out[series] = now - was;
        }
        return out;
    }
    void reset() { before_ = scrape_samples(); }

private:
    std::map<std::string, std::string> before_;
};

}  // namespace orvanel::testing
