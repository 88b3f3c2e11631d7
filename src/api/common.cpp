// The byte forms, checks, property conversions and reply shapes that several families share.
#include "api/common.h"

#include <algorithm>
#include <string>

#include "episode/ulid.h"
#include "wire/property_convert.h"

namespace orvanel::api {

using wire::field;
using wire::MessageTable;

Bytes u128_le_bytes(U128 v) {
    const auto bytes = episode::ulid_le_bytes(v);
    return Bytes(bytes.begin(), bytes.end());
}

// Reverses the little-endian form, so both orders rest on one encoder; the value 1 ends up with
// its 1 in the last byte.
Bytes u128_be_bytes(U128 v) {
    Bytes out = u128_le_bytes(v);
    return Bytes(out.rbegin(), out.rend());
}

// Shifting makes the result independent of the host's byte order. 0x0102 gives 02 01 followed by
// six zero bytes; the length is 8 even for 0.
Bytes u64_le_bytes(uint64_t v) {
    Bytes out(8);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
    return out;
}

std::string u128_hex32(U128 v) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(32, '0');
    // Each pass writes one digit per half, from the least significant up: high fills positions 15
    // down to 0, low 31 down to 16. For high 0 and low 0xab, position 31 gets b, position 30 gets
    // a, and the rest stay 0.
    for (int i = 0; i < 16; ++i) {
        out[15 - i] = digits[(v.high >> (4 * i)) & 15];
        out[31 - i] = digits[(v.low >> (4 * i)) & 15];
    }
    return out;
}

uint64_t elapsed_micros(std::chrono::nanoseconds d) {
    // Must come before the casts, since a negative count turned unsigned would become an enormous
    // duration.
    if (d.count() <= 0) return 0;
    // Seconds and remainder are scaled apart, and fractions of a microsecond are dropped:
    // 1,500,002,999 ns gives 1,000,000 + 500,002 = 1,500,002.
    auto secs = static_cast<uint64_t>(d.count() / 1'000'000'000);
    auto sub = static_cast<uint64_t>(d.count() % 1'000'000'000);
    return secs * 1'000'000 + sub / 1'000;
}

std::vector<uint64_t> raw_rids(std::span<const Rid> rids) {
    std::vector<uint64_t> out;
    out.reserve(rids.size());
    for (Rid rid : rids) out.push_back(rid.raw());
    return out;
}

// The range is tested on the full 32-bit value before the cast, so 257 refuses as "bad kind 257"
// and cannot be narrowed into a valid kind.
Converted<RecordKind> record_kind_from_wire(uint32_t kind) {
    if (kind < 1 || kind > 5) return std::unexpected("bad kind " + std::to_string(kind));
    return static_cast<RecordKind>(kind);
}

Converted<RecordHeader> convert_record_header(const std::optional<wire::RecordHeaderMsg>& header) {
    if (!header) return std::unexpected("header required");
    const wire::RecordHeaderMsg& h = *header;
    auto kind = record_kind_from_wire(h.kind);
    if (!kind) return std::unexpected(std::move(kind).error());
    // Designated initializers must follow the member order of RecordHeader. The explicit casts are
    // needed because braces reject narrowing; they wrap, so schema_ver 65537 becomes 1 and flags
    // 256 becomes 0.
    return RecordHeader{
        .rid = Rid(h.rid),
        .valid_at = h.valid_at,
        .invalid_at = h.invalid_at,
        .episode_id = h.episode_id,
        .schema_ver = static_cast<uint16_t>(h.schema_ver),
        .kind = *kind,
        .flags = static_cast<uint8_t>(h.flags),
    };
}

Converted<coord::SessionId> session_id_from_wire(const Bytes& bytes) {
    coord::SessionId id{};
    // Guards the copy below, which writes as many bytes as arrive into a fixed-size array. An
    // empty id is refused too.
    if (bytes.size() != id.size()) return std::unexpected("session_id must be 16 bytes");
    std::copy(bytes.begin(), bytes.end(), id.begin());
    return id;
}

// Builds only the refusal; the caller does the valid_intent test. The returned std::unexpected
// converts to a Converted of any value type.
std::unexpected<std::string> bad_intent(uint32_t intent) {
    return std::unexpected("bad intent " + std::to_string(intent));
}

// The reverse of raw_rids: no number is filtered or checked here, and duplicates stay.
std::vector<Rid> rids_from_wire(const std::vector<uint64_t>& raw) {
    std::vector<Rid> out;
    out.reserve(raw.size());
    for (uint64_t r : raw) out.emplace_back(r);
    return out;
}

// All or nothing: 3, 12, 0 refuses with "unknown intent discriminant 12", the 3 is discarded and
// the 0 is not reached. An empty list gives an empty result, not a refusal.
Converted<std::vector<uint8_t>> parse_intent_filters(std::span<const wire::Intent> intents) {
    std::vector<uint8_t> out;
    out.reserve(intents.size());
    for (const auto& i : intents) {
        if (!valid_intent(i.intent)) return std::unexpected("unknown intent discriminant " + std::to_string(i.intent));
        // Loses nothing, as the test above leaves only 1 to 9.
        out.push_back(static_cast<uint8_t>(i.intent));
    }
    return out;
}

// Property conversions over the wire layer's stored-property twins: the same checks and
// texts, handed out as refusal texts instead of Codec errors.
namespace {
// Turns a Result into a Converted. It takes the error's text(), whereas BulkCreateCollector
// reports display(), so the two wordings need not match.
template <typename T>
Converted<T> as_refusal(Result<T> r) {
    if (!r) return std::unexpected(r.error().text());
    return std::move(*r);
}
}  // namespace

Converted<TypedValue> convert_property_value(wire::PropertyValue value) {
    return as_refusal(wire::convert_pb_property_value(std::move(value)));
}

Converted<TypedProperty> convert_property(wire::Property property) {
    return as_refusal(wire::convert_pb_property(std::move(property)));
}

// The list is taken by value so that each property can be moved into its conversion. On a refusal
// the properties converted so far are dropped, so a caller never gets a partial list.
Converted<std::vector<TypedProperty>> convert_properties(std::vector<wire::Property> properties) {
    std::vector<TypedProperty> out;
    out.reserve(properties.size());
    for (auto& p : properties) {
        auto converted = convert_property(std::move(p));
        if (!converted) return std::unexpected(std::move(converted).error());
        out.push_back(std::move(*converted));
    }
    return out;
}

// The reverse of convert_record_header. Widening loses nothing, so a header with a valid kind
// comes back unchanged after both conversions.
wire::RecordHeaderMsg header_msg(const RecordHeader& h) {
    return wire::RecordHeaderMsg{
        .rid = h.rid.raw(),
        .valid_at = h.valid_at,
        .invalid_at = h.invalid_at,
        .episode_id = h.episode_id,
        .schema_ver = h.schema_ver,
        .kind = to_byte(h.kind),
        .flags = h.flags,
    };
}

std::vector<wire::Property> properties_to_proto(std::span<const TypedProperty> properties) {
    std::vector<wire::Property> out;
    out.reserve(properties.size());
    for (const auto& p : properties) out.push_back(wire::clone_domain_property(p));
    return out;
}

// The result owns copies of everything, so the header, body and properties passed in may be
// released once it returns.
wire::GraphRecord record_to_proto(const RecordHeader& header, std::span<const uint8_t> body,
                                  std::span<const TypedProperty> properties) {
    wire::GraphRecord out;
    out.header = header_msg(header);
    out.body.assign(body.begin(), body.end());
    out.properties = properties_to_proto(properties);
    return out;
}

const MessageTable& WriteAck::table() {
    static const MessageTable t("WriteAck", field<&WriteAck::ok>(1, "ok"), field<&WriteAck::message>(2, "message"));
    return t;
}

const MessageTable& CreateRecordResponse::table() {
    static const MessageTable t("CreateRecordResponse", field<&CreateRecordResponse::rid>(1, "rid"));
    return t;
}

const MessageTable& BatchResponse::table() {
    static const MessageTable t("BatchResponse", field<&BatchResponse::applied>(1, "applied"),
                                field<&BatchResponse::rejected_rids>(2, "rejected_rids"));
    return t;
}

// Lease replies, node state and change-feed events share this table, so a renumbered field changes
// all of them. It sets no length for the two byte fields.
const MessageTable& LeaseInfo::table() {
    static const MessageTable t(
        "LeaseInfo", field<&LeaseInfo::session_id>(1, "session_id"), field<&LeaseInfo::subject_rid>(2, "subject_rid"),
        field<&LeaseInfo::intent_kind>(3, "intent_kind"),
        field<&LeaseInfo::acquired_at_micros>(4, "acquired_at_micros"),
        field<&LeaseInfo::expires_at_micros>(5, "expires_at_micros"),
        field<&LeaseInfo::fencing_token>(6, "fencing_token"), field<&LeaseInfo::renewable>(7, "renewable"),
        field<&LeaseInfo::parent_intent_ulid>(8, "parent_intent_ulid"));
    return t;
}

// ok must be set here because WriteAck defaults it to false.
WriteAck write_ack() {
    return WriteAck{true, {}};
}

}  // namespace orvanel::api
