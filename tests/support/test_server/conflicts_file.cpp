/*
 * Works in two passes: the whole JSON file is parsed into a local list, then the list is opened in
 * the registry in file order. A bad entry throws in the first pass, so the registry is still
 * untouched when the error text is returned.
 */
#include "test_server/conflicts_file.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

namespace orvanel::testing {
namespace {

episode::RegistryClass class_of(const std::string& letter) {
    if (letter == "A") return episode::RegistryClass::A;
    if (letter == "B") return episode::RegistryClass::B;
    if (letter == "C") return episode::RegistryClass::C;
    throw std::runtime_error("class must be A, B or C, got '" + letter + "'");
}

episode::SessionId session_of(const std::string& hex) {
    episode::SessionId id{};
    if (hex.size() != 32) throw std::runtime_error("a party is 32 hex digits, got '" + hex + "'");
    // Two digits make one byte, in text order: "0a1f..." gives id[0] = 10 and id[1] = 31.
    for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return id;
}

struct Entry {
    uint64_t subject;
    episode::RegistryClass cls;
    std::vector<episode::SessionId> parties;
    int64_t opened_at;
};

}  // namespace

std::optional<std::string> open_conflicts_from_file(const std::string& path, episode::ConflictRegistry& registry) {
    std::vector<Entry> entries;
    try {
        std::ifstream in(path);
        if (!in) throw std::runtime_error("cannot open the file");
        for (const auto& c : nlohmann::json::parse(in)) {
            Entry e{c.at("subject").get<uint64_t>(),
                    class_of(c.at("class").get<std::string>()),
                    {},
                    c.value("opened_at", int64_t{0})};
            // A party that is not a JSON string throws in the conversion and rejects the whole
            // file.
            for (const auto& p : c.value("parties", nlohmann::json::array())) e.parties.push_back(session_of(p));
            entries.push_back(std::move(e));
        }
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    // Stays outside the try block and after the loop, where every entry has already been parsed.
    for (auto& e : entries) registry.open(e.subject, e.cls, std::move(e.parties), episode::Micros{e.opened_at});
    return std::nullopt;
}

}  // namespace orvanel::testing
