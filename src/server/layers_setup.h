// Start-up's request layers from the command line: the token store, the policy, the rate
// limiter and the audit log, each logged as it is loaded or enabled.
#pragma once

#include "core/error.h"
#include "rt/runtime.h"
#include "server/args.h"
#include "server/layers_config.h"

namespace orvanel::server {

// The token file's or policy file's error as the loader gives it ("tokens.toml: ...",
// "policy.toml: ...", or the read's own); nothing else fails. The audit log writes into
// `audit` inside the data folder, else `audit` under the working folder, and only with
// --audit; its syncs run on the runtime's blocking lane.
Result<ServerLayersConfig> load_server_layers(const Args& args, rt::Runtime& runtime);

}  // namespace orvanel::server
