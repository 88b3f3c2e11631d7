// What the read handlers' tests share: a Handler over the recording engine, the metric series
// a call moved, and the names of the two series every read may move.
#pragma once

#include <memory>
#include <string>

#include "handler/handler.h"
#include "support/handler_outcome.h"
#include "support/moved_series.h"
#include "support/recording_engine.h"

namespace orvanel::testing {

inline std::string requests_series(std::string_view rpc) {
    return "vestrion_grpc_requests_total{rpc=\"" + std::string(rpc) + "\"}";
}
inline std::string shape_series(std::string_view kind, std::string_view as_of, std::string_view size) {
    return "orvanel_query_shape_latency_seconds_count{kind=\"" + std::string(kind) + "\",as_of_bucket=\"" +
           std::string(as_of) + "\",result_size_bucket=\"" + std::string(size) + "\"}";
}
using Moved = std::map<std::string, double>;

struct ReadFixture {
    std::shared_ptr<RecordingEngine> engine = std::make_shared<RecordingEngine>();
    handler::Handler handler{{.engine = engine}};
    transport::CallContext call;
    MovedSeries metrics;
};

inline engine::StoredRecord stored(uint64_t rid, Bytes body = {}, std::vector<TypedProperty> properties = {}) {
    engine::StoredRecord r;
    r.header.rid = Rid(rid);
    r.header.valid_at = 10;
    r.header.kind = RecordKind::Edge;
    r.body = std::move(body);
    r.properties = std::move(properties);
    return r;
}

}  // namespace orvanel::testing
