// Random bytes after the client preface into one server session, with the real router,
// dispatcher and handler (over the in-memory engine) behind it. Built on demand
// (-DORVANEL_FUZZ=ON, with -DORVANEL_SANITIZE=ON): a libFuzzer program with clang (`make fuzz`),
// or with g++ a standalone driver; both start from requests made by an nghttp2 client session.
#include <nghttp2/nghttp2.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/memory/mock_engine.h"
#include "handler/handler.h"
#include "rpc/service_dispatcher.h"
#include "rt/runtime.h"
#include "transport/h2_session.h"

namespace {

using namespace orvanel;

// Feeds one input at a time to a new HTTP/2 server session and lets it drive the router,
// dispatcher and handler. Both programs go through run_one: libFuzzer by its entry point, the
// standalone driver from a timed loop that mutates seeds. The runtime, handler and engine are
// built once and shared by all inputs, so state may carry over from one to the next. run_one sends
// the preface itself, which is why the seeds come without it.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The runtime is declared first and so destroyed last, after shared has let go of the handler that
// was given a pointer to it.
struct Fixture {
    rt::Runtime runtime = rt::Runtime::build().value();
    boost::asio::io_context io;
    std::shared_ptr<transport::H2Shared> shared;
    Fixture() {
        auto handler = std::make_shared<handler::Handler>(
            handler::Dependencies{.engine = std::make_shared<engine::MockEngine>(), .runtime = &runtime});
        auto dispatcher = std::make_shared<rpc::ServiceDispatcher>(handler, runtime, nullptr);
        shared = std::make_shared<transport::H2Shared>(std::move(dispatcher), transport::H2Limits{},
                                                       RequestMemory::process());
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void run_one(const uint8_t* data, size_t size) {
    auto& f = fixture();
    auto strand = boost::asio::make_strand(f.io);
    std::vector<uint8_t> out;
    {
        // The inner scope destroys the session before the drain below, so late answers find it
        // gone, as after a disconnect.
        transport::H2Session session(f.shared, strand, [] {});
        session.receive({reinterpret_cast<const uint8_t*>(kPreface.data()), kPreface.size()});
        for (size_t at = 0; at < size;) {  // in pieces, as a socket would deliver them
            // The byte at the cut sets the piece's length, 1 to 97, so an input splits the same
            // way on every run and mutations can move the cuts. For example, 96 gives 97 bytes and
            // 97 gives 1; min() keeps the last piece inside the input.
            const size_t n = std::min<size_t>(size - at, 1 + data[at] % 97);
            if (!session.receive({data + at, n})) break;
            at += n;
            // An io_context that runs out of work counts as stopped, and poll() would then do
            // nothing until restart().
            f.io.restart();
            f.io.poll();
            out.clear();
            session.produce(out, 1 << 20);
        }
    }
    // The calls are abandoned with the session; their operations answer onto the strand.
    while (f.shared->operations() > 0) {
        f.io.restart();
        // The wait is bounded so that the count is looked at again even when nothing is posted
        // here.
        f.io.run_one_for(std::chrono::milliseconds(10));
    }
    // Runs what is still queued, so it does not spill into the next input.
    f.io.restart();
    f.io.poll();
}

// Requests as a client session writes them: the seeds the driver mutates.
std::vector<uint8_t> client_bytes(const std::string& path, const std::vector<uint8_t>& body, bool trailers) {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session* client;
    nghttp2_session_client_new(&client, cbs, nullptr);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(client, NGHTTP2_FLAG_NONE, nullptr, 0);
    auto nv = [](const char* n, const std::string& v) {
        return nghttp2_nv{(uint8_t*)n, (uint8_t*)v.data(), strlen(n), v.size(), NGHTTP2_NV_FLAG_NONE};
    };
    // The header entries only point at these strings, so they need names that live until
    // nghttp2_submit_request copies them.
    const std::string post = "POST", http = "http", host = "x", ct = "application/grpc", te = "trailers", to = "5m";
    std::vector<nghttp2_nv> head = {nv(":method", post),    nv(":scheme", http),    nv(":path", path),
                                    nv(":authority", host), nv("content-type", ct), nv("te", te),
                                    nv("grpc-timeout", to)};
    struct Src {
        const std::vector<uint8_t>* body;
        size_t at = 0;
        bool trailers;
        int32_t id = 0;
    } src{&body, 0, trailers};
    nghttp2_data_provider prd{};
    prd.source.ptr = &src;
    prd.read_callback = [](nghttp2_session* s, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                           nghttp2_data_source* source, void*) -> ssize_t {
        auto* src = static_cast<Src*>(source->ptr);
        const size_t n = std::min(len, src->body->size() - src->at);
        memcpy(buf, src->body->data() + src->at, n);
        src->at += n;
        if (src->at == src->body->size()) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            // Trailers must end the stream in place of the data, so NO_END_STREAM goes with EOF
            // here.
            if (src->trailers) {
                static std::string k = "x-t", v = "1";
                nghttp2_nv t{(uint8_t*)k.data(), (uint8_t*)v.data(), k.size(), v.size(), NGHTTP2_NV_FLAG_NONE};
                *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
                nghttp2_submit_trailer(s, id, &t, 1);
            }
        }
        return ssize_t(n);
    };
    nghttp2_submit_request(client, nullptr, head.data(), head.size(), &prd, nullptr);
    std::vector<uint8_t> out;
    const uint8_t* p;
    // The bytes at p belong to the session and last only until the next call, so they are copied
    // at once. Zero means nothing is left to send, and a negative value is an error.
    for (ssize_t n; (n = nghttp2_session_mem_send(client, &p)) > 0;) out.insert(out.end(), p, p + n);
    nghttp2_session_del(client);
    return std::vector<uint8_t>(out.begin() + kPreface.size(), out.end());
}

// Adds the gRPC message prefix: one flag byte, then the length as four big-endian bytes. A 10-byte
// message gets 00 00 00 00 0a in front and becomes 15 bytes.
std::vector<uint8_t> framed(std::vector<uint8_t> m, uint8_t flag = 0) {
    std::vector<uint8_t> f = {flag, uint8_t(m.size() >> 24), uint8_t(m.size() >> 16), uint8_t(m.size() >> 8),
                              uint8_t(m.size())};
    f.insert(f.end(), m.begin(), m.end());
    return f;
}

std::vector<std::vector<uint8_t>> seed_inputs() {
    const std::string svc = "/orvanel.v1.Orvanel/";
    std::vector<uint8_t> create = {0x0a, 0x06, 0x08, 0x01, 0x10, 0xe8, 0x07, 0x12, 0x01, 'x'};
    return {
        client_bytes(svc + "Ping", framed({}), false),
        client_bytes(svc + "CreateRecord", framed(create), false),
        client_bytes(svc + "CreateRecord", framed(create), true),
        client_bytes(
            svc + "BulkInsert",
            [&] {
                // Two prefixed messages back to back make one streamed body.
                auto a = framed(create), b = framed(create);
                a.insert(a.end(), b.begin(), b.end());
                return a;
            }(),
            false),
        client_bytes(svc + "InsertStream", framed({0x0a, 0x01, 'y'}), false),
        client_bytes(svc + "FindByProperty", framed({0x0a, 0x01, 'k'}), false),
        client_bytes(svc + "Nope", framed({}), false),
    };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    run_one(data, size);
    return 0;
}

#ifdef ORVANEL_LIBFUZZER
// Puts the seeds into an empty corpus folder (the first folder argument): random bytes alone
// rarely make a header block that reaches the router.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    namespace fs = std::filesystem;
    for (int i = 1; i < *argc; ++i) {
        std::error_code ec;
        const fs::path dir = (*argv)[i];
        if (dir.string().starts_with("-") || !fs::is_directory(dir, ec)) continue;
        if (fs::is_empty(dir, ec)) {
            int n = 0;
            for (const auto& seed : seed_inputs())
                std::ofstream(dir / ("seed-" + std::to_string(n++)), std::ios::binary)
                    .write(reinterpret_cast<const char*>(seed.data()), std::streamsize(seed.size()));
        }
        // Only the first folder is considered, whether or not it was filled.
        break;
    }
    return 0;
}
#endif

#ifndef ORVANEL_LIBFUZZER
// orvanel_h2_fuzz [seconds] [seed]
int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
    // The fixed default seed repeats the same sequence of inputs; the time limit decides how far
    // it gets.
    std::mt19937_64 rng(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);
    const std::vector<std::vector<uint8_t>> seeds = seed_inputs();
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    uint64_t execs = 0;
    std::vector<uint8_t> input;
    while (std::chrono::steady_clock::now() < until) {
        input.clear();
        const int parts = 1 + int(rng() % 3);
        for (int i = 0; i < parts; ++i) {
            // Each seed comes from its own client session, so joining them repeats stream 1 and
            // the opening SETTINGS on one connection.
            const auto& s = seeds[rng() % seeds.size()];
            input.insert(input.end(), s.begin(), s.end());
        }
        switch (rng() % 4) {
            case 0:  // flip bytes
                // Counts down to 0 inclusive, so 1 to 8 bytes are written; a position may be hit
                // twice.
                for (int k = int(rng() % 8); k >= 0 && !input.empty(); --k)
                    input[rng() % input.size()] = uint8_t(rng());
                break;
            case 1:  // cut short
                // The + 1 allows the full length as well as 0, and avoids a remainder by zero.
                input.resize(rng() % (input.size() + 1));
                break;
            case 2: {  // splice random bytes in
                std::vector<uint8_t> junk(rng() % 64);
                for (auto& b : junk) b = uint8_t(rng());
                input.insert(input.begin() + std::ptrdiff_t(rng() % (input.size() + 1)), junk.begin(), junk.end());
                break;
            }
            default:  // pure noise
                // Drops the joined seeds for 0 to 511 random bytes.
                input.resize(rng() % 512);
                for (auto& b : input) b = uint8_t(rng());
        }
        run_one(input.data(), input.size());
        ++execs;
    }
    std::printf("execs: %llu in %.0f s\n", static_cast<unsigned long long>(execs), seconds);
    fixture().runtime.shutdown();
    return 0;
}
#endif
