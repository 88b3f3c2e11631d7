// Episode and intent request conversions.
#include "api/convert_episodes.h"

#include <string>

namespace orvanel::api {

namespace {

// Zero fails, so an intent number left at 0 is refused. The upper bound also keeps the later casts
// to uint8_t lossless.
bool valid_intent(uint32_t intent) { return intent >= 1 && intent <= kMaxIntentKind; }

std::unexpected<std::string> bad_intent(uint32_t intent) {
    return std::unexpected("bad intent " + std::to_string(intent));
}

// Order and repeated ids are kept, and an empty list gives an empty list.
std::vector<Rid> to_rids(const std::vector<uint64_t>& raw) {
    std::vector<Rid> out;
    out.reserve(raw.size());
    for (uint64_t r : raw) out.emplace_back(r);
    return out;
}

}  // namespace

Converted<EpisodeInput> convert_record_episode_request(RecordEpisodeRequest request) {
    if (!valid_intent(request.intent)) return bad_intent(request.intent);
    // An empty parent_ulid is no refusal: it converts to id 0. Any other length than 16 is
    // refused.
    auto parent = episode_id_from_wire(request.parent_ulid);
    if (!parent) return std::unexpected(std::move(parent).error());
    return EpisodeInput{
        .parent = *parent,
        .actor = std::move(request.actor),
        .subject_rids = to_rids(request.subject_rids),
        .propagation_rids = to_rids(request.propagation_rids),
        .payload = std::move(request.payload),
        .touched_properties = std::move(request.touched_properties),
        .compress_payload = request.compress_payload,
        .intent = static_cast<uint8_t>(request.intent),
    };
}

Converted<EpisodeChainQuery> convert_episode_chain_request(EpisodeChainRequest request) {
    auto start = episode_id_from_wire(request.start_ulid);
    if (!start) return std::unexpected(std::move(start).error());
    EpisodeChainQuery out{.start = *start, .end = std::nullopt, .limit = request.limit};
    // Presence decides here, not length: an absent end_ulid leaves end as nullopt, while one that
    // is present but empty sets it to id 0.
    if (request.end_ulid) {
        auto end = episode_id_from_wire(*request.end_ulid);
        if (!end) return std::unexpected(std::move(end).error());
        out.end = *end;
    }
    return out;
}

Converted<IntentInput> convert_intent(wire::Intent intent) {
    if (!valid_intent(intent.intent)) return bad_intent(intent.intent);
    return IntentInput{
        .actor = std::move(intent.actor),
        .subject_rids = to_rids(intent.subject_rids),
        .intent = static_cast<uint8_t>(intent.intent),
    };
}

std::string episode_id_text(U128 id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // Walks the 32 hexadecimal digits from the top. Shifts 124 to 64 read the high half and 60 to
    // 0 the low one, with shift % 64 as the position inside the half. Shift 124, for example,
    // reads bits 60 to 63 of high.
    for (int shift = 124; shift >= 0; shift -= 4) {
        uint64_t half = shift >= 64 ? id.high : id.low;
        unsigned digit = static_cast<unsigned>(half >> (shift % 64)) & 0xF;
        // Zeros are skipped only until the first other digit: 0x1a0 gives "1a0", with its last
        // zero kept. Id 0 pushes nothing, which the return below turns into "0".
        if (digit != 0 || !out.empty()) out.push_back(kDigits[digit]);
    }
    return out.empty() ? "0" : out;
}

// Kinds come out in request order with duplicates kept. An empty list succeeds with an empty
// result.
Converted<std::vector<uint8_t>> parse_intent_filters(std::span<const wire::Intent> intents) {
    std::vector<uint8_t> out;
    out.reserve(intents.size());
    for (const auto& i : intents) {
        if (!valid_intent(i.intent)) return std::unexpected("unknown intent discriminant " + std::to_string(i.intent));
        out.push_back(static_cast<uint8_t>(i.intent));
    }
    return out;
}

Converted<std::vector<ConflictClass>> parse_conflict_classes(std::span<const int32_t> classes) {
    std::vector<ConflictClass> out;
    out.reserve(classes.size());
    for (int32_t c : classes) {
        // The range is tested on the signed number before the cast, so -1 is refused as "-1" and
        // no enum value outside 0 to 3 is made.
        if (c < 0 || c > 3) return std::unexpected("unknown conflict class " + std::to_string(c));
        out.push_back(static_cast<ConflictClass>(c));
    }
    return out;
}

// The row is taken by value so that its actor text can be moved into the item instead of copied.
EpisodeStreamItem episode_to_proto(EpisodeRow row) {
    EpisodeStreamItem item;
    item.sequence = row.sequence;
    item.episode_id = episode_id_text(row.id);
    item.intent = row.intent;
    item.conflict_class = static_cast<uint32_t>(row.conflict_class);
    item.valid_from = row.valid_from;
    item.actor = std::move(row.actor);
    return item;
}

}  // namespace orvanel::api
