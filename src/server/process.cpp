#include "server/process.h"

#include <cstdio>
#include <exception>

namespace orvanel::server {

int server_main(int argc, char** argv, const Attachments& attach) {
    auto runtime = rt::Runtime::build();
    if (!runtime) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", runtime.error().debug().c_str());
        return 101;
    }
    std::expected<void, StartupError> outcome;
    try {
        outcome = async_main(argc, argv, *runtime, attach);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "internal failure: %s\n", e.what());
        runtime->shutdown();
        return 101;
    }
    runtime->shutdown();
    if (!outcome) {
        std::fprintf(stderr, "Error: %s\n", outcome.error().debug.c_str());
        return 1;
    }
    return 0;
}

}  // namespace orvanel::server
