// What an idle call costs the server end to end: a head opened, charged or held, given up (or
// refused) and answered. A child orvanel-server (its request memory at its stock 512 MiB) is held
// by kConnections connections that each keep kCallsPerConnection BulkInsert calls open with a head
// only, replacing each call the server ends at once (as a hostile client does); meanwhile a client
// makes 1 MB CreateRecords one after another, each of which needs room the idle calls give up.
// Per round of kCreates creates: the server's CPU (utime + stime), the idle calls it ended, and
// its CPU per call ended; the creates are the same work in every round, so what differs between
// builds is what the idle calls cost. ORVANEL_BENCH_BEFORE_SERVER names a second server binary
// (e.g. an older build's) run the same way in the same run, the two taking turns round by round;
// ORVANEL_BENCH_SERVER_CPUS pins the servers (one core shows the cost where it hurts).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grpcpp/generic/generic_stub.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/record.h"
#include "support/child_server.h"
#include "wire/codec.h"

namespace {

using namespace orvanel;
using Bytes = std::vector<uint8_t>;

constexpr int kConnections = 64;
constexpr int kCallsPerConnection = 1024;  // the server's SETTINGS_MAX_CONCURRENT_STREAMS
constexpr int kCreates = 20;
constexpr int kRounds = 3;
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
enum : uint8_t { kHeadersFrame = 1, kRstStreamFrame = 3, kSettingsFrame = 4, kGoAwayFrame = 7 };
enum : uint8_t { kEndStream = 1, kAck = 1, kEndHeaders = 4 };

void put_frame(Bytes& out, uint8_t type, uint8_t flags, uint32_t stream, const Bytes& payload = {}) {
    const size_t n = payload.size();
    out.insert(out.end(), {uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), type, flags, uint8_t(stream >> 24),
                           uint8_t(stream >> 16), uint8_t(stream >> 8), uint8_t(stream)});
    out.insert(out.end(), payload.begin(), payload.end());
}

// A BulkInsert request head, its fields as literals (no HPACK table, no Huffman).
Bytes head_block() {
    Bytes block;
    for (auto [name, value] : {std::pair<std::string_view, std::string_view>{":method", "POST"},
                               {":scheme", "http"},
                               {":path", "/orvanel.v1.Orvanel/BulkInsert"},
                               {":authority", "x"},
                               {"content-type", "application/grpc"},
                               {"te", "trailers"}}) {
        block.push_back(0);
        block.push_back(uint8_t(name.size()));
        block.insert(block.end(), name.begin(), name.end());
        block.push_back(uint8_t(value.size()));
        block.insert(block.end(), value.begin(), value.end());
    }
    return block;
}

// One holder connection: its heads, and the frames the server sent it not yet read whole.
struct Holder {
    int fd = -1;
    uint32_t next_stream = 1;
    Bytes in;
};

class Holders {
public:
    explicit Holders(int port) : port_(port), thread_([this] { run(); }) {}
    ~Holders() {
        stop_ = true;
        thread_.join();
    }
    uint64_t ended() const { return ended_.load(std::memory_order_relaxed); }

private:
    void open(Holder& h, int heads) {
        if (h.fd < 0) {
            h = Holder{};
            h.fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(uint16_t(port_));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(h.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                close(h.fd);
                h.fd = -1;
                return;
            }
            fcntl(h.fd, F_SETFL, O_NONBLOCK);
            Bytes out(kPreface.begin(), kPreface.end());
            put_frame(out, kSettingsFrame, 0, 0);
            send_all(h, out);
        }
        Bytes out;
        for (int i = 0; i < heads; ++i, h.next_stream += 2)
            put_frame(out, kHeadersFrame, kEndHeaders, h.next_stream, block_);
        send_all(h, out);
    }
    // A holder that cannot send (its socket full: the server reads no further) drops the rest:
    // its calls are replaced as the server ends them.
    void send_all(Holder& h, const Bytes& out) {
        for (size_t at = 0; at < out.size() && h.fd >= 0;) {
            const ssize_t n = send(h.fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
            if (n > 0) {
                at += size_t(n);
            } else if (n < 0 && errno == EAGAIN) {
                pollfd p{h.fd, POLLOUT, 0};
                if (poll(&p, 1, 50) <= 0 || stop_) return;
            } else {
                drop(h);
            }
        }
    }
    void drop(Holder& h) {
        close(h.fd);
        h.fd = -1;
    }
    // The calls the server ended (a final HEADERS or a reset) are counted and replaced.
    void read(Holder& h) {
        uint8_t buf[64 * 1024];
        const ssize_t n = recv(h.fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (n == 0 || errno != EAGAIN) drop(h);
            return;
        }
        h.in.insert(h.in.end(), buf, buf + n);
        int ended = 0;
        bool settings = false, gone = false;
        size_t at = 0;
        while (at + 9 <= h.in.size()) {
            const size_t len = size_t(h.in[at]) << 16 | size_t(h.in[at + 1]) << 8 | h.in[at + 2];
            if (at + 9 + len > h.in.size()) break;
            const uint8_t type = h.in[at + 3], flags = h.in[at + 4];
            if ((type == kHeadersFrame && (flags & kEndStream)) || type == kRstStreamFrame) ++ended;
            if (type == kSettingsFrame && !(flags & kAck)) settings = true;
            if (type == kGoAwayFrame) gone = true;
            at += 9 + len;
        }
        h.in.erase(h.in.begin(), h.in.begin() + long(at));
        ended_.fetch_add(uint64_t(ended), std::memory_order_relaxed);
        if (settings) {
            Bytes ack;
            put_frame(ack, kSettingsFrame, kAck, 0);
            send_all(h, ack);
        }
        if (gone) return drop(h);
        if (h.fd >= 0 && ended > 0) open(h, ended);
    }
    void run() {
        std::vector<Holder> holders(kConnections);
        while (!stop_) {
            std::vector<pollfd> fds;
            for (auto& h : holders) {
                if (h.fd < 0) open(h, kCallsPerConnection);
                if (h.fd >= 0) fds.push_back({h.fd, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), 100) <= 0) continue;
            for (size_t i = 0, k = 0; i < holders.size(); ++i) {
                if (holders[i].fd < 0) continue;
                if (fds[k++].revents != 0) read(holders[i]);
            }
        }
        for (auto& h : holders)
            if (h.fd >= 0) drop(h);
    }

    const int port_;
    const Bytes block_ = head_block();
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> ended_{0};
    std::thread thread_;
};

std::vector<uint8_t> large_create(uint64_t i) {
    api::CreateRequest r;
    r.header = wire::RecordHeaderMsg{};
    r.header->kind = 1;
    r.header->valid_at = static_cast<int64_t>(i);
    r.header->invalid_at = INT64_MAX;
    r.body.assign(1'000'000, static_cast<uint8_t>(i));
    return wire::encode(r);
}

// One build's figures over its rounds.
struct Figures {
    std::vector<double> cpu_ms, ended, us_per_ended;
    int refused = 0;
};

// One round on a fresh server of `binary`: the holders fill its request memory, then kCreates
// creates; what the server spent meanwhile and the idle calls it ended.
void round(const std::string& binary, uint64_t& i, Figures& f) {
    bench::ChildServer server(binary);
    grpc::GenericStub stub(server.channel());
    Holders holders(std::stoi(server.address().substr(server.address().rfind(':') + 1)));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double cpu0 = bench::process_cpu_ns(server.pid());
    const uint64_t ended0 = holders.ended();
    for (int k = 0; k < kCreates; ++k)
        if (!bench::unary(stub, "/orvanel.v1.Orvanel/CreateRecord", large_create(++i))) ++f.refused;
    const double cpu = bench::process_cpu_ns(server.pid()) - cpu0;
    const double ended = double(holders.ended() - ended0);
    f.cpu_ms.push_back(cpu / 1e6);
    f.ended.push_back(ended);
    f.us_per_ended.push_back(ended > 0 ? cpu / 1e3 / ended : 0);
}

void report(benchmark::State& state, const std::string& prefix, const Figures& f) {
    bench::put_spread(state, prefix + "cpu_ms", f.cpu_ms);
    bench::put_spread(state, prefix + "ended", f.ended);
    bench::put_spread(state, prefix + "us_per_ended", f.us_per_ended);
    state.counters[prefix + "creates_refused"] = f.refused;
}

void BM_IdleCallCost(benchmark::State& state) {
    const char* before = std::getenv("ORVANEL_BENCH_BEFORE_SERVER");
    Figures now, then;
    uint64_t i = 0;
    for (auto _ : state) {
        // One server at a time (each grows past its request memory), the two taking turns.
        if (before) round(before, i, then);
        round(ORVANEL_SERVER_BINARY, i, now);
    }
    report(state, "", now);
    if (before) report(state, "before_", then);
}
BENCHMARK(BM_IdleCallCost)->Iterations(kRounds)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
