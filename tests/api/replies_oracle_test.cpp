// libprotobuf, the Python runtime and protoc as independent readers of the reply bytes: our
// tables name the fields the service definition declares, random replies that libprotobuf
// writes come back byte for byte from our decoder and encoder, and the other readers parse
// what we write into the same values.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>

#include "api/messages.h"
#include "orvanel/v1/orvanel.pb.h"
#include "support/temp_dir.h"
#include "wire/hex.h"

namespace orvanel::api {
namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;
using wire::testing::to_hex;

// libprotobuf takes and returns bytes as std::string. Building from a range keeps zero bytes,
// which a C string conversion would cut off at.
std::string as_str(const std::vector<uint8_t>& v) {
    return {v.begin(), v.end()};
}
std::vector<uint8_t> as_vec(const std::string& s) {
    return {s.begin(), s.end()};
}
// One unbroken lower-case run, so that a message fits in a single word of the input file for
// Python and can be compared with the line it prints.
std::string lower_hex(const std::vector<uint8_t>& v) {
    std::string h = to_hex(v);
    std::erase(h, ' ');
    for (auto& c : h) c = static_cast<char>(std::tolower(c));
    return h;
}

// One reply type: its name in the service definition, its table, and our decode + encode.
struct ReplyType {
    std::string name;
    // The static table function of the message type, called when a test needs the field list.
    const wire::MessageTable& (*table)();
    // Gives nullopt if our decoder refuses the bytes, so that a test can tell a refusal from a
    // wrong result.
    std::function<std::optional<std::vector<uint8_t>>(const std::string&)> reencode;
};

// Ties a message type to its name in the service definition. The name is passed by hand because
// the two can differ in C++, as with wire::GraphRecord, and the table test checks that the
// descriptor of that name fits.
template <typename M>
ReplyType reply(std::string name) {
    return {std::move(name), &M::table, [](const std::string& bytes) -> std::optional<std::vector<uint8_t>> {
                auto m = wire::decode<M>(bytes);
                if (!m) return std::nullopt;
                return wire::encode(*m);
            }};
}

// The list that drives the table test, the random round trips and the Python comparison. A new
// reply type has to be added here to be covered; if a service method returns it, the table test
// fails until it is listed.
const std::vector<ReplyType>& reply_types() {
    static const std::vector<ReplyType> all = {
        reply<WriteAck>("WriteAck"),
        reply<CreateRecordResponse>("CreateRecordResponse"),
        reply<DeletedCountResponse>("DeletedCountResponse"),
        reply<TxHandle>("TxHandle"),
        reply<BulkInsertResponse>("BulkInsertResponse"),
        reply<InsertStreamAck>("InsertStreamAck"),
        reply<BulkCreateFailure>("BulkCreateFailure"),
        reply<BulkCreateResponse>("BulkCreateResponse"),
        reply<BatchResponse>("BatchResponse"),
        reply<CountRecordsResponse>("CountRecordsResponse"),
        reply<PingResponse>("PingResponse"),
        reply<GetServerInfoResponse>("GetServerInfoResponse"),
        reply<ListDatabasesResponse>("ListDatabasesResponse"),
        reply<wire::GraphRecord>("GraphRecord"),
        reply<AnnHitMsg>("AnnHitMsg"),
        reply<AnnSearchResponse>("AnnSearchResponse"),
        reply<TraversedRecord>("TraversedRecord"),
        reply<TraversalStep>("TraversalStep"),
        reply<TraversalExplain>("TraversalExplain"),
        reply<TraverseResponse>("TraverseResponse"),
        reply<TimelineEntry>("TimelineEntry"),
        reply<GetTimelineResponse>("GetTimelineResponse"),
        reply<LeaseInfo>("LeaseInfo"),
        reply<LeaseGranted>("LeaseGranted"),
        reply<LeaseRejected>("LeaseRejected"),
        reply<LeaseResponse>("LeaseResponse"),
        reply<SessionHandshakeResponse>("SessionHandshakeResponse"),
        reply<HeartbeatResponse>("HeartbeatResponse"),
        reply<FleetSessionEntry>("FleetSessionEntry"),
        reply<FleetStatusResponse>("FleetStatusResponse"),
        reply<PublishIntentResponse>("PublishIntentResponse"),
        reply<NodeStateMarker>("NodeStateMarker"),
        reply<NodeStateSummary>("NodeStateSummary"),
        reply<NodeStateResponse>("NodeStateResponse"),
        reply<EpisodeStreamItem>("EpisodeStreamItem"),
        reply<EpisodeChainItem>("EpisodeChainItem"),
        reply<RecordEpisodeResponse>("RecordEpisodeResponse"),
        reply<CoChangePartner>("CoChangePartner"),
        reply<CoChangeResponse>("CoChangeResponse"),
        reply<AutoMergedOutcome>("AutoMergedOutcome"),
        reply<RebaseOutcome>("RebaseOutcome"),
        reply<YieldedOutcome>("YieldedOutcome"),
        reply<EscalatedOutcome>("EscalatedOutcome"),
        reply<ResolvedOutcome>("ResolvedOutcome"),
        reply<ResolveConflictResponse>("ResolveConflictResponse"),
        reply<EpisodeRecordedEvent>("EpisodeRecordedEvent"),
        reply<YDocUpdateEvent>("YDocUpdateEvent"),
        reply<ConflictResolvedEvent>("ConflictResolvedEvent"),
        reply<RecordCreatedEvent>("RecordCreatedEvent"),
        reply<LeaseEventBody>("LeaseEventBody"),
        reply<Event2Body>("Event2Body"),
        reply<Event6Body>("Event6Body"),
        reply<Event9Body>("Event9Body"),
        reply<SubscribeEvent>("SubscribeEvent"),
        reply<YDocGetResponse>("YDocGetResponse"),
    };
    return all;
}

const pb::Descriptor* descriptor(const std::string& name) {
    (void)v1::SubscribeEvent::descriptor();  // links the generated file, which registers every type
    // Returns null for a name that the definition doesn't have. The table test checks for that;
    // new_message below relies on the name being known.
    return pb::DescriptorPool::generated_pool()->FindMessageTypeByName("orvanel.v1." + name);
}

// Maps a declared field type to how its bytes are framed. Integers, bools and enums share the
// default, since they are written as varints unless declared as one of the fixed-size types above.
wire::WireType wire_type_of(const FD* f) {
    switch (f->type()) {
        case FD::TYPE_FLOAT:
        case FD::TYPE_FIXED32:
        case FD::TYPE_SFIXED32:
            return wire::WireType::ThirtyTwoBit;
        case FD::TYPE_DOUBLE:
        case FD::TYPE_FIXED64:
        case FD::TYPE_SFIXED64:
            return wire::WireType::SixtyFourBit;
        case FD::TYPE_STRING:
        case FD::TYPE_BYTES:
        case FD::TYPE_MESSAGE:
            return wire::WireType::LengthDelimited;
        default:
            return wire::WireType::Varint;
    }
}

TEST(ReplyOracle, TablesMatchTheServiceDefinition) {
    for (const auto& t : reply_types()) {
        const pb::Descriptor* d = descriptor(t.name);
        ASSERT_NE(d, nullptr) << t.name;
        const wire::MessageTable& table = t.table();
        EXPECT_EQ(table.name(), t.name);
        // Equal counts are needed as well as the lookup by number below: the loop runs over our
        // fields, so it would not notice a declared field that our table lacks.
        EXPECT_EQ(table.fields().size(), static_cast<size_t>(d->field_count())) << t.name;
        for (const auto& f : table.fields()) {
            const FD* fd = d->FindFieldByNumber(static_cast<int>(f.number));
            ASSERT_NE(fd, nullptr) << t.name << " field " << f.number;
            // Our table gives the members of a oneof the name of the oneof, while the numbers
            // still tell them apart. Other fields go by their own name.
            std::string expected = fd->containing_oneof() ? fd->containing_oneof()->name() : fd->name();
            EXPECT_EQ(f.name, expected) << t.name << " field " << f.number;
            EXPECT_EQ(f.wire_type, wire_type_of(fd)) << t.name << "." << fd->name();
            // Packable means repeated and of a numeric kind. Strings, bytes and messages can't be
            // packed even when they are repeated.
            EXPECT_EQ(f.packable, fd->is_repeated() && fd->is_packable()) << t.name << "." << fd->name();
        }
    }
    // a reply type that the service returns or streams is in the list
    const pb::ServiceDescriptor* service = descriptor("WriteAck")->file()->FindServiceByName("Orvanel");
    ASSERT_NE(service, nullptr);
    // A streaming method names the type of one streamed item as its output, so this loop covers
    // single replies and streams alike. EXPECT instead of ASSERT lets one run report each missing
    // type.
    for (int i = 0; i < service->method_count(); ++i) {
        std::string out = service->method(i)->output_type()->name();
        bool listed =
            std::any_of(reply_types().begin(), reply_types().end(), [&](const ReplyType& t) { return t.name == out; });
        EXPECT_TRUE(listed) << out;
    }
}

// Random field values through reflection: every field, every oneof member, nested messages.
class Filler {
public:
    // A fixed seed gives the same messages on every run, so a failure can be repeated. The values
    // depend on the order of draws: adding a reply type in the middle of the list changes what
    // later types receive.
    explicit Filler(uint64_t seed) : rng_(seed) {}

    void fill(pb::Message* m, int depth) {
        const pb::Descriptor* d = m->GetDescriptor();
        const pb::Reflection* r = m->GetReflection();
        for (int i = 0; i < d->oneof_decl_count(); ++i) {
            const pb::OneofDescriptor* o = d->oneof_decl(i);
            // One more choice than there are members: with 3 members the pick is 0 to 3, and 3
            // leaves the oneof unset.
            size_t pick = below(o->field_count() + 1);
            if (pick < static_cast<size_t>(o->field_count())) set(m, r, o->field(static_cast<int>(pick)), depth, true);
        }
        for (int i = 0; i < d->field_count(); ++i) {
            const FD* f = d->field(i);
            // Oneofs were settled in the loop above. Setting another member here would clear the
            // one already picked.
            if (f->containing_oneof()) continue;
            if (f->is_repeated()) {
                // Zero to three elements, so the empty list is tried too. A singular field is set
                // about half the time.
                for (size_t n = below(4); n > 0; --n) add(m, r, f, depth);
            } else if (coin()) {
                set(m, r, f, depth, false);
            }
        }
    }

private:
    bool coin() { return rng_() & 1; }
    // n must not be 0. The small bias of the remainder doesn't matter for picking test values.
    size_t below(size_t n) { return rng_() % n; }
    // The random shift of 0 to 63 bits spreads the sizes. Unshifted 64-bit draws would nearly
    // always be huge; a shift of 60 leaves 0 to 15. Short and long varints both turn up this way.
    uint64_t u64() { return rng_() >> below(64); }
    float f32() {
        static const float pool[] = {1.5f, -2.0f, 1e-30f, 3.4e38f, -INFINITY};
        if (coin()) return pool[below(5)];
        // Arbitrary bit patterns reach subnormals and infinities that the small pool doesn't list.
        // memcpy reads the bits as a float without breaking the aliasing rules.
        uint32_t bits = static_cast<uint32_t>(rng_());
        float f;
        std::memcpy(&f, &bits, 4);
        return f == 0 || std::isnan(f) ? 0.25f : f;  // -0.0 is left out by us; NaN never compares equal
    }
    double f64() {
        uint64_t bits = rng_();
        double d;
        std::memcpy(&d, &bits, 8);
        // Zero of either sign and NaN are replaced for the same reasons as in f32.
        return d == 0 || std::isnan(d) ? -0.5 : d;
    }
    std::string text() {
        // Whole characters of one to four bytes keep the text valid UTF-8, which proto3 requires
        // of string fields. The zero byte has to be built with a length, because the literal "\0"
        // would convert to an empty string.
        static const std::string chars[] = {"a", "Z", "0", " ", "é", "€", "😀", std::string(1, '\0')};
        std::string s;
        for (size_t n = below(6); n > 0; --n) s += chars[below(8)];
        return s;
    }
    // Unlike text, this may hold any byte values, since bytes fields have no encoding rule.
    std::string bytes() {
        std::string s(below(20), '\0');
        for (auto& c : s) c = static_cast<char>(rng_());
        return s;
    }

    void set(pb::Message* m, const pb::Reflection* r, const FD* f, int depth, bool in_oneof) {
        switch (f->cpp_type()) {
            case FD::CPPTYPE_UINT64:
                r->SetUInt64(m, f, u64());
                break;
            case FD::CPPTYPE_INT64:
                r->SetInt64(m, f, static_cast<int64_t>(u64()));
                // Negative values appear when the top bit survives, which needs a shift of 0. The
                // 32-bit cases keep the low half of the number.
                break;
            case FD::CPPTYPE_UINT32:
                r->SetUInt32(m, f, static_cast<uint32_t>(u64()));
                break;
            case FD::CPPTYPE_INT32:
                r->SetInt32(m, f, static_cast<int32_t>(u64()));
                break;
            case FD::CPPTYPE_BOOL:
                r->SetBool(m, f, coin());
                break;
            case FD::CPPTYPE_FLOAT:
                r->SetFloat(m, f, f32());
                break;
            case FD::CPPTYPE_DOUBLE:
                r->SetDouble(m, f, f64());
                break;
            case FD::CPPTYPE_STRING:
                // Reflection treats string and bytes as one C++ type, so the declared type decides
                // between valid UTF-8 and arbitrary bytes.
                r->SetString(m, f, f->type() == FD::TYPE_STRING ? text() : bytes());
                break;
            case FD::CPPTYPE_MESSAGE: {
                // Asking for the mutable message already marks it as present. If it isn't filled,
                // the parent holds an empty submessage, which must be written and not be mistaken
                // for an absent one.
                pb::Message* sub = r->MutableMessage(m, f);
                // The depth limit ends the recursion for types that contain themselves or nest
                // deeply. A message picked in a oneof is filled without a coin toss while the
                // limit allows.
                if (depth < 4 && (in_oneof || coin())) fill(sub, depth + 1);
                break;
            }
            default:
                // FAIL records the failure and returns from this function alone, which is why set
                // and add return void. A field type that the generator can't produce thus shows up
                // instead of being left untested.
                FAIL() << "unexpected field type " << f->full_name();
        }
    }
    void add(pb::Message* m, const pb::Reflection* r, const FD* f, int depth) {
        switch (f->cpp_type()) {
            case FD::CPPTYPE_UINT64:
                r->AddUInt64(m, f, u64());
                break;
            case FD::CPPTYPE_UINT32:
                r->AddUInt32(m, f, static_cast<uint32_t>(u64()));
                break;
            case FD::CPPTYPE_STRING:
                r->AddString(m, f, f->type() == FD::TYPE_STRING ? text() : bytes());
                break;
            case FD::CPPTYPE_MESSAGE: {
                // The element is in the list from here on, filled or not, so lists with empty
                // messages among their elements are covered too.
                pb::Message* sub = r->AddMessage(m, f);
                if (depth < 4 && coin()) fill(sub, depth + 1);
                break;
            }
            default:
                FAIL() << "unexpected repeated type " << f->full_name();
        }
    }

    std::mt19937_64 rng_;
};

std::unique_ptr<pb::Message> new_message(const std::string& name) {
    // The prototype belongs to the factory and must not be deleted. New makes a separate object on
    // the heap, which the unique_ptr owns.
    const pb::Message* proto = pb::MessageFactory::generated_factory()->GetPrototype(descriptor(name));
    return std::unique_ptr<pb::Message>(proto->New());
}

// The bytes libprotobuf writes for what it reads from ours: field-number order.
std::string canonical(const std::string& name, const std::vector<uint8_t>& ours) {
    auto m = new_message(name);
    // Bytes that libprotobuf can't read become this word, so a comparison with the expected bytes
    // fails and shows why.
    if (!m->ParseFromString(as_str(ours))) return "unparsable";
    return m->SerializeAsString();
}

TEST(ReplyOracle, RandomRepliesComeBackByteForByte) {
    Filler filler(20261212);
    for (const auto& t : reply_types()) {
        for (int i = 0; i < 200; ++i) {
            auto m = new_message(t.name);
            filler.fill(m.get(), 0);
            // Our encoder has to reproduce these bytes exactly, so field order, packing and the
            // omission of defaults are all under test here, not just the values.
            std::string theirs = m->SerializeAsString();
            auto ours = t.reencode(theirs);
            // ASSERT, because ours is dereferenced below and holds nothing if our decoder refused
            // the message.
            ASSERT_TRUE(ours) << t.name << " " << m->ShortDebugString();
            if (t.name == "SubscribeEvent") {
                // the variant goes before field 10, so only the values must agree
                auto back = new_message(t.name);
                ASSERT_TRUE(back->ParseFromString(as_str(*ours)));
                EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*m, *back)) << m->ShortDebugString();
            } else {
                // Compared as spaced hex, so a failure prints bytes that can be read next to the
                // message text.
                EXPECT_EQ(to_hex(*ours), to_hex(as_vec(theirs))) << t.name << " " << m->ShortDebugString();
            }
        }
    }
}

// Replies as the filling rules build them, each with its type name.
std::vector<std::pair<std::string, std::vector<uint8_t>>> built_replies() {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    // Takes any message type and encodes it at once, so the result holds plain bytes next to the
    // name that readers need to parse them. The name must match the message's type.
    auto add = [&](std::string name, const auto& msg) { out.emplace_back(std::move(name), wire::encode(msg)); };

    BulkCreateCollector loop;
    loop.add(Rid(1));
    loop.add(std::unexpected(EngineError::codec("bad")));
    add("BulkCreateResponse", bulk_create_reply(loop.finish(std::chrono::microseconds(3))));
    add("WriteAck", ydoc_apply_update_ack(U128{1, 2}, 3, 4));
    add("PingResponse", ping_reply(1));
    add("CountRecordsResponse", count_records_reply({9, 1, CountSource::Scan}));
    add("BatchResponse", tombstone_batch_reply(4, std::vector<Rid>{Rid(5), Rid(7)}));

    StoredRecord rec;
    rec.header = RecordHeader{Rid::make(1, 2), -5, kOpenInvalidAt, 3, 4, RecordKind::Node, 1};
    rec.body = {0, 1};
    // Values that are easy to lose: a negative zero, an empty byte string and a null. Each has to
    // reach the other side as a value of its type and not as a missing one.
    rec.properties = {{"d", TypedValue(-0.0)}, {"b", TypedValue(Bytes{})}, {"n", TypedValue(NullValue{})}};
    // as_of 0 with an open end makes the record visible, so the lookup holds a value and can be
    // dereferenced.
    add("GraphRecord", *lookup_by_rid_reply(1, 0, &rec));
    add("TraverseResponse", traverse_walk_reply(1, {{rec, 0, std::nullopt}, {rec, 1, Rid(4)}},
                                                WalkReport{0, Direction::Incoming, {"", "x"}, 5, 1, 2}));
    add("TraverseResponse", traverse_one_hop_reply({rec}));
    add("AnnSearchResponse", ann_search_reply(std::vector<AnnHit>{{1, 0.5f}, {0, -0.0f}}));
    add("GetTimelineResponse", timeline_reply(7, {timeline_entry(rec.header, rec.body)}));

    coord::Lease lease;
    lease.session_id.fill(3);
    lease.subject_rid = 9;
    lease.intent_kind = 9;
    lease.parent_intent_ulid = U128{1, 2};
    add("LeaseResponse", lease_conflict_reply(lease));
    add("LeaseResponse", lease_granted_reply(1, 2));
    add("SessionHandshakeResponse", session_handshake_reply(Id16{1}, std::nullopt));
    add("FleetStatusResponse", fleet_status_reply(2, 5));
    coord::NodeStateSnapshot snap;
    snap.lease = coord::NodeStateSnapshot::Lease{};
    snap.intents = {{"a", 4, {"p"}}};
    snap.anchor = coord::NodeStateSnapshot::Anchor{{1}, 0};
    snap.code = 255;
    snap.ids = {Id16{7}};
    snap.summary = coord::NodeStateSnapshot::Summary{2, -1.5f, 0, 0};
    add("NodeStateResponse", node_state_reply(5, &snap));
    // A null snapshot also has to yield a reply that can be encoded and parsed.
    add("NodeStateResponse", node_state_reply(5, nullptr));

    ChainEpisode ep;
    // As a varint 5 takes one byte and 300 takes two, AC 02, so a reader that assumed equal
    // element sizes would go wrong on this list.
    ep.subject_rids = {Rid(5), Rid(300)};
    add("EpisodeChainItem", episode_chain_item(ep));
    add("CoChangeResponse", co_change_reply(std::vector<CoChangeEntry>{{Rid(1), 3, 4}}, 2));
    add("ResolveConflictResponse", escalated_reply(U128{5, 6}));
    add("ResolveConflictResponse", rebase_reply(0));

    RecordedEpisode re{U128{1, 1}, 2, ConflictClass::A, "act", 3, {Rid(1)}, {9}};
    add("SubscribeEvent", episode_recorded_event(re, 100));
    add("SubscribeEvent", record_created_event(Rid(5), 1, 0));
    add("SubscribeEvent", doc_updated_event(Bytes(16, 1), 2, 3, {4}, 5));
    add("SubscribeEvent", conflict_resolved_event(Bytes(16, 2), 3, 1, U128{4, 0}));
    SubscribeEvent lease_event;
    // The 4 is the position of the alternative in the variant, not a field number. emplace builds
    // that body in place and makes it the active one.
    lease_event.event.emplace<4>().lease = lease_reply_from_lease(lease);
    add("SubscribeEvent", lease_event);
    add("YDocGetResponse", ydoc_get_reply(Bytes(16, 9), {0, 0}, 3, 4));
    return out;
}

TEST(ReplyOracle, PythonReadsWhatWeWrite) {
    const char* build = std::getenv("ORVANEL_BUILD_DIR");
    // A skip, not a failure, when the test program is started by hand without the variables that
    // ctest sets.
    if (!build) GTEST_SKIP() << "ORVANEL_BUILD_DIR is set by ctest";
    testing::TempDir dir;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> cases = built_replies();
    // A seed of its own, so these random cases differ from those of the round-trip test. Ten per
    // type keep the input for the single Python run small.
    Filler filler(7);
    for (const auto& t : reply_types()) {
        for (int i = 0; i < 10; ++i) {
            auto m = new_message(t.name);
            filler.fill(m.get(), 0);
            cases.emplace_back(t.name, *t.reencode(m->SerializeAsString()));
        }
    }
    {
        // The inner block closes the file before the command reads it. A line holds the type name,
        // a space and the hex bytes; for an empty message the part after the space is empty.
        std::ofstream f(dir / "in.txt");
        for (const auto& [name, bytes] : cases) f << name << ' ' << lower_hex(bytes) << '\n';
    }
    std::string cmd = "/usr/bin/python3 " + std::string(std::getenv("ORVANEL_SOURCE_DIR")) +
                      "/tests/api/replies_reparse.py " + build + "/python " + (dir / "in.txt").string();
    std::istringstream lines(testing::run_command(cmd));
    // The script's output is matched by position, so it has to print one line per case in the
    // order of the input.
    for (const auto& [name, bytes] : cases) {
        std::string line;
        // Stops at the first missing line. Going on would report a mismatch for each remaining
        // case and hide the real cause, such as a script that broke off.
        ASSERT_TRUE(std::getline(lines, line)) << "python gave fewer lines";
        // Python's line is compared with what libprotobuf writes after reading our bytes, not with
        // our bytes directly, because our order in SubscribeEvent isn't field-number order.
        EXPECT_EQ(line, lower_hex(as_vec(canonical(name, bytes)))) << name << " " << lower_hex(bytes);
    }
}

TEST(ReplyOracle, BuiltRepliesAreCanonical) {
    // field-number order and proto3 omission, except where we differ on purpose: the variant
    // of SubscribeEvent before its cursor, and -0.0 left out
    for (const auto& [name, bytes] : built_replies()) {
        std::string c = canonical(name, bytes);
        if (name == "SubscribeEvent" || name == "AnnSearchResponse") continue;
        // If reading and writing again changes nothing, our bytes already have libprotobuf's order
        // and leave out the same defaults.
        EXPECT_EQ(to_hex(as_vec(c)), to_hex(bytes)) << name;
    }
}

std::string protoc(const std::string& args, const std::vector<uint8_t>& bytes) {
    testing::TempDir dir;
    {
        // Binary mode and an explicit length keep the bytes as they are, and the inner block
        // flushes the file before protoc opens it.
        std::ofstream f(dir / "msg.bin", std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Error output is merged into the result, so a message from protoc appears in the failed
    // comparison instead of being lost.
    return testing::run_command("protoc " + args + " < " + (dir / "msg.bin").string() + " 2>&1");
}

// In the raw text 1 is the rid 5, 2 is the type argument 1, and 5 holds the eight rid bytes with
// \005 in octal. The time and the type id are 0 and therefore missing from the output.
TEST(ReplyOracle, ProtocDecodesOurBytes) {
    // the raw reader shows the wire order: variant 11 before the cursor
    EXPECT_EQ(protoc("--decode_raw", wire::encode(record_created_event(Rid(5), 1, 0))),
              "11 {\n  1: 5\n  2: 1\n  5: \"\\005\\000\\000\\000\\000\\000\\000\\000\"\n}\n"
              "10: \"\\005\\000\\000\\000\\000\\000\\000\\000\"\n");

    const char* src = std::getenv("ORVANEL_SOURCE_DIR");
    // The skip comes after the raw check, which needs no definition file and so runs without the
    // variable too.
    if (!src) GTEST_SKIP() << "ORVANEL_SOURCE_DIR is set by ctest";
    // Ends in the package prefix on purpose: each call below appends the message name.
    std::string typed = "-I " + std::string(src) + "/proto orvanel/v1/orvanel.proto --decode=orvanel.v1.";

    coord::NodeStateSnapshot snap;
    snap.lease = coord::NodeStateSnapshot::Lease{{}, 1, 0, 4};
    snap.intents = {{"ag", 0, {"p"}}};
    snap.code = 3;
    snap.summary = coord::NodeStateSnapshot::Summary{1, 0.5f, 0, 0};
    // The zero times don't appear, and intent kind 0 prints as 2 after mapping. The snapshot has
    // no anchor, yet an empty marker is printed, because the reply always carries one.
    EXPECT_EQ(protoc(typed + "NodeStateResponse", wire::encode(node_state_reply(6, &snap))),
              "current_lease {\n"
              "  session_id: \"\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\"\n"
              "  subject_rid: 6\n  intent_kind: 1\n  fencing_token: 4\n}\n"
              "intents {\n  actor: \"ag\"\n  intent: 2\n  touched_properties: \"p\"\n}\n"
              "marker {\n}\n"
              "kind_code: 3\n"
              "summary {\n  summary_kind: 1\n  summary_score: 0.5\n}\n");

    // Both zero counts are left out, and the negative source has to come back with its sign.
    EXPECT_EQ(protoc(typed + "CountRecordsResponse", wire::encode(CountRecordsResponse{0, 0, -2})), "source: -2\n");
    // Neither a holder nor the detail code of 0 may show up here; the reason is the whole content
    // of the rejection.
    EXPECT_EQ(protoc(typed + "LeaseResponse", wire::encode(lease_rejected_reply(LeaseRejectReason::StateStale))),
              "rejected {\n  reason: 3\n}\n");
}

}  // namespace
}  // namespace orvanel::api
