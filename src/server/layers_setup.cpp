/*
 * Builds the ServerLayersConfig from the command line in one pass. A token or policy file that
 * fails to load ends it with that error, before the audit log is made. Without their options the
 * policy and the rate limiter stay null, while the token store and the audit log are created
 * either way.
 */
#include "server/layers_setup.h"

#include "core/data_folder_names.h"
#include "core/log.h"
#include "server/startup.h"

namespace orvanel::server {

namespace {

constexpr size_t kAuditChannelCapacity = 256;

// Without --audit the folder stays empty but the object is still made. run_sync holds the runtime
// by reference, so the runtime must outlive the log's last sync.
std::shared_ptr<layers::AuditLog> make_audit_log(const Args& args, rt::Runtime& runtime) {
    std::optional<fs::Path> folder;
    if (args.audit) {
        folder =
            args.data_dir ? fs::Path(*args.data_dir) / data_folder::kAuditFolder : fs::Path(data_folder::kAuditFolder);
        log::info(kLogTarget, "audit log enabled", {{"dir", *folder}});
    }
    // A sync on the call's own thread would stall every call behind the disk.
    auto run_sync = [&runtime](std::function<void()> sync) {
        return runtime.post(rt::Lane::Blocking, std::move(sync));
    };
    return std::make_shared<layers::AuditLog>(kAuditChannelCapacity, std::make_shared<layers::SystemWallClock>(),
                                              std::move(folder), std::move(run_sync));
}

}  // namespace

Result<ServerLayersConfig> load_server_layers(const Args& args, rt::Runtime& runtime) {
    ServerLayersConfig config;
    if (args.auth_token_store) {
        log::info(kLogTarget, "loading token store", {{"path", *args.auth_token_store}});
        ORVANEL_ASSIGN(config.token_store, layers::load_token_store(*args.auth_token_store));
    } else {
        config.token_store = std::make_shared<layers::InMemoryTokenStore>();
    }
    config.require_auth = args.require_auth;
    if (args.policy) {
        log::info(kLogTarget, "loading RBAC policy", {{"path", *args.policy}});
        ORVANEL_ASSIGN(config.policy, layers::load_policy(*args.policy));
    }
    // A rate of 0 leaves the limiter null, which means no limit, whatever the burst says.
    if (args.rate_limit_rps > 0)
        config.rate_limiter = std::make_shared<layers::RateLimiter>(args.rate_limit_rps, args.rate_limit_burst);
    config.audit_log = make_audit_log(args, runtime);
    return config;
}

}  // namespace orvanel::server
