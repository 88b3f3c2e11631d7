#include "server/process.h"

#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <exception>

#include "core/allocator.h"
#include "core/log.h"

// jemalloc, where the server links it, reads its settings here before the first allocation. Its
// background threads give dirty pages back after about a second unused (muzzy ones at
// once: a second state to decay through only keeps them resident longer), so a return of free pages
// never runs on, nor holds, a thread that serves calls. Four arenas, as glibc's below: more keep
// more partly used pages apart, and each thread's cache already spares them most of the contention.
extern "C" {
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0,narenas:4";
}

namespace orvanel::server {

namespace {

// Without jemalloc, glibc's malloc serves, set up as follows. Blocks of this size and more are
// mapped on their own and unmapped when freed. A request's buffers (decoded messages, bulk items,
// batches of records) come and go on many threads; with glibc's sliding threshold they would be
// carved from per-thread arenas that keep them once freed, where another thread cannot reuse them,
// and the resident size would drift well past the request memory budget that charged them.
constexpr int kUnpooledBlockBytes = 1 << 20;
// glibc gives threads that meet in malloc arenas of their own, up to eight per processor, each
// reserving 64 MiB of address space and keeping what is freed in it for its own threads: under
// many streams served on many lane threads the address space grew by hundreds of MiB to a GiB
// from run to run, and freed memory sat where the threads that needed it could not reach it.
// Four arenas (and each thread's cache) keep the lane threads' allocations apart enough.
constexpr int kMostArenas = 4;

// The log goes to standard output, often a pipe into another program: when that program ends,
// a write would raise SIGPIPE and end the server with every call in flight. Ignored, the write
// fails with EPIPE instead, and the logger drops the line and counts it (the sockets send with
// MSG_NOSIGNAL already).
void ignore_broken_pipes() {
    std::signal(SIGPIPE, SIG_IGN);
}

// Said on standard error once the server is done, as the log itself may be what cannot be
// written.
void report_dropped_log_lines() {
    if (const uint64_t dropped = log::dropped_lines(); dropped > 0)
        std::fprintf(stderr, "log: %llu lines could not be written to standard output and were dropped\n",
                     static_cast<unsigned long long>(dropped));
}

}  // namespace

int server_main(int argc, char** argv, const Attachments& attach) {
    if (!allocator::is_jemalloc()) {
        mallopt(M_MMAP_THRESHOLD, kUnpooledBlockBytes);
        mallopt(M_ARENA_MAX, kMostArenas);
    }
    ignore_broken_pipes();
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
    report_dropped_log_lines();
    if (!outcome) {
        std::fprintf(stderr, "Error: %s\n", outcome.error().debug.c_str());
        return 1;
    }
    return 0;
}

}  // namespace orvanel::server
