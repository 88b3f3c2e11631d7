// Every request message decoded from bytes that the system python3 encodes from random field
// values (libprotobuf's Python runtime as an independent encoder): our decoded values equal
// those that libprotobuf's generated C++ code reads from the same bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/requests.h"
#include "request_compare.h"
#include "support/temp_dir.h"

namespace orvanel::api {
namespace {

using testing::Cmp;
using testing::RefOf;

// CTest sets ORVANEL_SOURCE_DIR (the script) and ORVANEL_BUILD_DIR (the generated Python stubs).
std::string script() {
    const char* src = std::getenv("ORVANEL_SOURCE_DIR");
    return std::string(src ? src : ".") + "/tests/api/requests_random.py";
}

std::vector<uint8_t> from_hex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(RequestsRandom, EveryRequestMessageDecodesEqualToTheReference) {
    std::string names;
    size_t kinds = 0;
    for_each_request_type([&]<typename M>() {
        names += " " + std::string(M::table().name());
        ++kinds;
    });
    constexpr int kPerMessage = 60;
    for (int seed : {1, 2}) {
        std::string out = orvanel::testing::run_command("/usr/bin/python3 " + script() + " messages " +
                                                        std::to_string(seed) + " " + std::to_string(kPerMessage) + names);
        std::istringstream lines(out);
        std::string line;
        size_t decoded = 0;
        while (std::getline(lines, line)) {
            if (line.empty()) continue;
            std::string name = line.substr(0, line.find(' '));
            std::string hex = line.substr(name.size() + 1);
            std::vector<uint8_t> bytes = from_hex(hex);
            bool known = with_request_type(name, [&]<typename M>() {
                using Ref = typename RefOf<M>::type;
                Ref ref;
                ASSERT_TRUE(ref.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) << name << " " << hex;
                auto ours = decode_request<M>(bytes);
                ASSERT_TRUE(ours.has_value()) << name << " " << hex << ": " << ours.error().text();
                Cmp<M, Ref>::run(*ours, ref, name + " " + hex);
            });
            EXPECT_TRUE(known) << name;
            ++decoded;
        }
        EXPECT_EQ(decoded, kinds * kPerMessage) << "python output: " << out.substr(0, 200);
    }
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
