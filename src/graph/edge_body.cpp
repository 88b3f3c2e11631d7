// Edge body parsing. The JSON form is read through a SAX handler so that duplicated members can be
// told apart and nesting needs no recursion.
#include "graph/edge_body.h"

#include <nlohmann/json.hpp>

#include "core/bytes.h"
#include "core/utf8.h"
#include "wire/property_blob.h"

namespace orvanel::graph {
namespace {

// Reads an edge's type name and endpoints from its payload, which comes in two forms. A first
// non-space byte of '{' selects JSON, where a SAX handler gathers three top-level strings and the
// endpoints are uuids; anything else is read as the fixed form, whose endpoints are record ids. A
// payload that fails its chosen form gives nullopt and is not tried as the other.
bool is_json_space(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Collects the top-level string members "source", "target" and "kind" of one JSON object.
class EdgeBodySax : public nlohmann::json_sax<nlohmann::json> {
public:
    std::optional<std::string> member[3];
    // Counts keys rather than values, so a repeated member is noticed whatever its values are.
    int seen[3] = {0, 0, 0};
    bool top_is_object = false;

    bool null() override { return value(nullptr); }
    bool boolean(bool) override { return value(nullptr); }
    bool number_integer(number_integer_t) override { return value(nullptr); }
    bool number_unsigned(number_unsigned_t) override { return value(nullptr); }
    bool number_float(number_float_t, const string_t&) override { return value(nullptr); }
    bool string(string_t& s) override { return value(&s); }
    bool binary(binary_t&) override { return value(nullptr); }
    bool start_object(std::size_t) override {
        if (depth_ == 0) top_is_object = true;
        // Runs before the depth grows, so the object counts as the value of its own member:
        // {"source": {}} clears source instead of leaving it pending.
        value(nullptr);
        ++depth_;
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        value(nullptr);
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool key(string_t& k) override {
        pending_ = -1;
        // Keys of nested objects are passed over: in {"a": {"source": "x"}} the inner key arrives
        // at depth 2 and is not counted.
        if (depth_ != 1) return true;
        static constexpr const char* kNames[3] = {"source", "target", "kind"};
        for (int i = 0; i < 3; ++i) {
            if (k == kNames[i]) {
                pending_ = i;
                ++seen[i];
            }
        }
        return true;
    }
    // Returning false ends the parse, and parse_json then reports no body.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // A value at depth 1 belongs to the member named by the last key.
    bool value(std::string* s) {
        if (depth_ == 1 && pending_ >= 0) {
            if (s)
                member[pending_] = std::move(*s);
            else
                member[pending_].reset();
        }
        // The key is used up by its value, whether or not that was a string.
        if (depth_ == 1) pending_ = -1;
        return true;
    }

    int depth_ = 0;
    int pending_ = -1;
};

std::optional<EdgeBody> parse_json(std::span<const uint8_t> payload) {
    EdgeBodySax sax;
    const char* first = reinterpret_cast<const char*>(payload.data());
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(first, first + payload.size(), &sax, nlohmann::json::input_format_t::json,
                                       /*strict=*/true, /*ignore_comments=*/false);
    } catch (...) {
        // Anything thrown during the parse ends as an absent body, just like malformed text.
        ok = false;
    }
    if (!ok || !sax.top_is_object) return std::nullopt;
    for (int i = 0; i < 3; ++i) {
        // Each of the three members must occur exactly once and hold a non-empty string.
        if (sax.seen[i] != 1 || !sax.member[i] || sax.member[i]->empty()) return std::nullopt;
    }
    EdgeBody body;
    body.json = true;
    body.source_uuid = std::move(*sax.member[0]);
    body.target_uuid = std::move(*sax.member[1]);
    body.type_name = std::move(*sax.member[2]);
    return body;
}

std::optional<EdgeBody> parse_fixed(std::span<const uint8_t> payload) {
    if (payload.size() < 2) return std::nullopt;
    uint64_t len = get_u16(payload, 0);
    // The 18 bytes are the u16 length and two u64 record ids. A 5-byte name needs 23 bytes, with
    // the source at 7 and the target at 15; bytes after that are ignored.
    if (payload.size() < len + 18) return std::nullopt;
    std::string_view name(reinterpret_cast<const char*>(payload.data()) + 2, len);
    if (!is_valid_utf8(name)) return std::nullopt;
    EdgeBody body;
    body.type_name = std::string(name);
    body.source = Rid(get_u64(payload, 2 + len));
    body.target = Rid(get_u64(payload, 10 + len));
    return body;
}

}  // namespace

std::optional<EdgeBody> parse_edge_body(std::span<const uint8_t> payload) {
    size_t i = 0;
    while (i < payload.size() && is_json_space(payload[i])) ++i;
    if (payload.empty()) return std::nullopt;
    // The skipped spaces only help choose the form. Both parsers get the whole payload, because in
    // the fixed form such bytes may belong to the length.
    if (i < payload.size() && payload[i] == '{') return parse_json(payload);
    return parse_fixed(payload);
}

std::span<const uint8_t> edge_payload(std::span<const uint8_t> stored_body) {
    auto body = wire::stored_client_body(stored_body);
    // Without a client body inside, the stored bytes themselves are the payload, and the result is
    // then a view of the caller's memory.
    return body ? *body : stored_body;
}

}  // namespace orvanel::graph
