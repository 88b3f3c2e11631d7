#include "server/startup.h"

#include <cstdlib>
#include <future>

#include "coord/metric_hooks.h"
#include "core/clock.h"
#include "core/env.h"
#include "core/log.h"
#include "core/storage_metrics.h"
#include "engine/file/real_engine.h"
#include "engine/memory/mock_engine.h"
#include "layers/metric_hooks.h"
#include "layers/metric_set.h"
#include "server/banner.h"
#include "server/data_dir_lock.h"
#include "server/layers_setup.h"
#include "server/metrics_endpoint.h"
#include "server/serve.h"

namespace orvanel::server {

namespace {

engine::EngineOptions engine_options(const Args& args) {
    engine::EngineOptions options;
    options.data_dir = *args.data_dir;
    options.default_db = args.default_db;
    if (auto name = env::read_text(env::process(), "ORVANEL_DEFAULT_DB")) {
        auto trimmed = env::trim_white_space(*name);
        if (!trimmed.empty()) options.default_db = std::string(trimmed);
    }
    if (args.vector_dims) options.vector_dims = *args.vector_dims;
    options.wal_segment_bytes = args.wal_segment_bytes;
    return options;
}

// Closes every database once (engine/file/close.h). The success line only when every file was
// written; else an ERROR naming the files that were not. Either way the stop succeeds: nothing
// acknowledged is lost, and the next start rebuilds what those files would have held, as after a
// kill.
void flush_and_close(const engine::RealEngine& engine) {
    auto started = MonoClock::now();
    const std::vector<engine::UnwrittenFile> unwritten = engine.close_for_stop();
    // A deferred job (a checkpoint begun at boot) may still be writing: it finishes, or stops,
    // before the stop says the files are written.
    engine.end_databases();
    if (unwritten.empty()) {
        log::info(kLogTarget, "graceful shutdown: index manifests + WAL committed",
                  {{"flush_ms", elapsed_ms(started)}});
        return;
    }
    std::string files;
    for (const engine::UnwrittenFile& u : unwritten) files += (files.empty() ? "" : ", ") + u.file.string();
    log::error(kLogTarget, "graceful shutdown: files not written; the next start rebuilds what they hold",
               {{"files", files}, {"flush_ms", elapsed_ms(started)}});
}

// Without a data folder: the same request layers; the stop signals are not watched, so they
// end the process by their default, and nothing is flushed. Engine options are not read.
std::expected<void, StartupError> serve_in_memory(const Args& args, MonoClock::time_point started, rt::Runtime& runtime,
                                                  ServerLayersConfig layers, handler::Dependencies attached) {
    auto engine = std::make_shared<engine::MockEngine>();
    log::info(kLogTarget, "Tavix ready", {{"ready_in_ms", elapsed_ms(started)}, {"bind", args.bind.to_string()}});
    std::promise<void> never;
    auto served =
        serve_grpc(engine, args.bind, runtime, never.get_future().share(), std::move(layers), std::move(attached));
    if (!served) return std::unexpected(StartupError::from(served.error()));
    return {};
}

}  // namespace

std::expected<void, StartupError> async_main(int argc, char** argv, rt::Runtime& runtime, const Attachments& attach) {
    Args args = parse_args(argc, argv);
    auto started = MonoClock::now();
    print_banner(args);
    install_log_output(env::read_text(env::process(), kLogFilterVariable));
    std::string bind = args.bind.to_string();
    log::info(kLogTarget, "Tavix starting",
              {{"version", kServerVersion},
               {"git_sha", "unknown"},
               {"bind", bind},
               {"engine", args.data_dir ? "real" : "mock"},
               {"require_auth", args.require_auth}});
    auto layers = load_server_layers(args, runtime);
    if (!layers) return std::unexpected(StartupError::from(layers.error()));
    layers::metrics_init();
    // The lease sweep and the storage layers sit below the metric set and report through hooks.
    coord::metric_hooks::install({layers::count_leases_expired});
    storage_metrics::install(layers::count_storage);
    if (args.metrics_bind) {
        // Bound before any database opens, so /healthz answers while they do.
        auto bound = start_metrics_endpoint(runtime.io(), *args.metrics_bind);
        if (!bound)
            return std::unexpected(StartupError::from(
                std::move(bound).error().within("metrics endpoint " + args.metrics_bind->to_string())));
        log::info(kLogTarget, "metrics endpoint enabled", {{"addr", args.metrics_bind->to_string()}});
        layers->descriptors_kept_back = MetricsEndpointLimits{}.max_connections;
    }
    if (args.follower_reads) log::info(kLogTarget, "follower reads enabled");
    handler::Dependencies attached;
    if (attach) attach(*layers, attached);
    if (!args.data_dir) return serve_in_memory(args, started, runtime, std::move(*layers), std::move(attached));

    // Before anything in the data folder is made or opened: a second server on it fails here.
    if (auto refused = lock_data_folder(*args.data_dir)) return std::unexpected(*refused);
    // Ctrl-C and SIGTERM are watched from before the databases open, so either from here on
    // ends in the flush below; a handler that cannot be installed ends start-up.
    if (auto watched = runtime.watch_stop_signals(); !watched)
        return std::unexpected(StartupError::from(watched.error()));
    // The runtime carries the engine's deferred work (vector compaction, checkpoints).
    auto opened = engine::open_database_registry(engine_options(args), engine::OpenContext{nullptr, &runtime});
    if (!opened) return std::unexpected(StartupError::from(opened.error()));
    std::shared_ptr<engine::RealEngine> engine = std::move(*opened);
    log::info(kLogTarget, "Tavix ready", {{"ready_in_ms", elapsed_ms(started)}, {"bind", bind}});

    auto served =
        serve_grpc(engine, args.bind, runtime, runtime.stop_signal(), std::move(*layers), std::move(attached));
    if (!served) return std::unexpected(StartupError::from(served.error()));
    flush_and_close(*engine);
    return {};
}

}  // namespace orvanel::server
