// Every request message decoded from bytes that the system python3 encodes from random field
// values (libprotobuf's Python runtime as an independent encoder): our decoded values equal
// those that libprotobuf's generated C++ code reads from the same bytes.
#include <gtest/gtest.h>

#include <google/protobuf/stubs/logging.h>

#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/messages.h"
#include "request_catalogue.h"
#include "request_compare.h"
#include "support/temp_dir.h"
#include "wire/hex.h"

namespace orvanel::api {
namespace {

using testing::Cmp;
using testing::RefOf;
using wire::testing::to_hex;

// CTest sets ORVANEL_SOURCE_DIR (the script) and ORVANEL_BUILD_DIR (the generated Python stubs).
std::string script() {
    const char* src = std::getenv("ORVANEL_SOURCE_DIR");
    return std::string(src ? src : ".") + "/tests/api/requests_random.py";
}

std::string all_request_names() {
    std::string names;
    for_each_request_type([&]<typename M>() { names += " " + std::string(M::table().name()); });
    return names;
}

// (message name, bytes) per line that the python encoder prints.
std::vector<std::pair<std::string, std::vector<uint8_t>>> python_messages(int seed, int per_message) {
    std::string out =
        orvanel::testing::run_command("/usr/bin/python3 " + script() + " messages " + std::to_string(seed) + " " +
                                      std::to_string(per_message) + all_request_names());
    std::vector<std::pair<std::string, std::vector<uint8_t>>> messages;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        std::string name = line.substr(0, line.find(' '));
        messages.emplace_back(name, wire::testing::hex(line.substr(name.size() + 1)));
    }
    return messages;
}

TEST(RequestsRandom, EveryRequestMessageDecodesEqualToTheReference) {
    size_t kinds = 0;
    for_each_request_type([&]<typename M>() { ++kinds; });
    constexpr int kPerMessage = 60;
    for (int seed : {1, 2}) {
        auto messages = python_messages(seed, kPerMessage);
        for (const auto& [name, bytes] : messages) {
            std::string hex = to_hex(bytes);
            bool known = with_request_type(name, [&]<typename M>() {
                using Ref = typename RefOf<M>::type;
                Ref ref;
                ASSERT_TRUE(ref.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) << name << " " << hex;
                auto ours = decode_request<M>(bytes);
                ASSERT_TRUE(ours.has_value()) << name << " " << hex << ": " << ours.error().text();
                Cmp<M, Ref>::run(*ours, ref, name + " " + hex);
            });
            EXPECT_TRUE(known) << name;
        }
        EXPECT_EQ(messages.size(), kinds * kPerMessage);
    }
}

// The same messages damaged (bytes changed, inserted or cut): a request that ours still decodes
// is one that libprotobuf reads too, with equal values; ours is the stricter reader (wrong wire
// types, a 10th varint byte above 1), never the more lenient one.
TEST(RequestsRandom, DamagedRequestsDecodeOnlyAsLibprotobufReadsThem) {
    google::protobuf::LogHandler* previous = google::protobuf::SetLogHandler(nullptr);
    std::mt19937_64 rng(3);
    size_t accepted = 0, refused = 0;
    for (auto [name, bytes] : python_messages(3, 20)) {
        for (int round = 0; round < 4 && !bytes.empty(); ++round) {
            std::vector<uint8_t> damaged = bytes;
            size_t at = rng() % damaged.size();
            switch (rng() % 3) {
                case 0:
                    damaged[at] = static_cast<uint8_t>(rng());
                    break;
                case 1:
                    damaged.insert(damaged.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng()));
                    break;
                default:
                    damaged.resize(at);
                    break;
            }
            with_request_type(name, [&]<typename M>() {
                auto ours = decode_request<M>(damaged);
                if (!ours) {
                    ++refused;
                    return;
                }
                ++accepted;
                typename RefOf<M>::type ref;
                ASSERT_TRUE(ref.ParseFromArray(damaged.data(), static_cast<int>(damaged.size())))
                    << name << " " << to_hex(damaged);
                Cmp<M, typename RefOf<M>::type>::run(*ours, ref, name + " " + to_hex(damaged));
            });
        }
    }
    google::protobuf::SetLogHandler(previous);
    EXPECT_GT(accepted, 300u);
    EXPECT_GT(refused, 300u);
}

// The catalogue names exactly the request messages of the service definition, so every
// method can be bound to a decoder by its request message's name.
TEST(RequestsRandom, CatalogueCoversEveryMethodOfTheService) {
    const auto* service = ::orvanel::v1::PingRequest::descriptor()->file()->FindServiceByName("Orvanel");
    ASSERT_NE(service, nullptr);
    ASSERT_EQ(service->method_count(), 47);
    std::set<std::string> inputs;
    for (int i = 0; i < service->method_count(); ++i) {
        const std::string& input = service->method(i)->input_type()->name();
        inputs.insert(input);
        EXPECT_TRUE(with_request_type(input, []<typename M>() {})) << service->method(i)->name();
    }
    std::set<std::string> catalogue;
    for_each_request_type([&]<typename M>() { catalogue.insert(std::string(M::table().name())); });
    EXPECT_EQ(catalogue, inputs);
    EXPECT_FALSE(with_request_type("TombstoneAtBatchItem", []<typename M>() {}));
}

}  // namespace
}  // namespace orvanel::api
