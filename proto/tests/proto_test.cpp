// Checks the generated orvanel.v1 code: the documented byte layouts of our messages, the
// method table of the service, and that the Python stubs read and write the same bytes.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "orvanel/v1/orvanel.grpc.pb.h"
#include "orvanel/v1/orvanel.pb.h"
#include "support/temp_dir.h"

namespace {

namespace pb = google::protobuf;
namespace v1 = orvanel::v1;

std::string to_hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string from_hex(const std::string& hex) {
    std::string out;
    std::string clean;
    for (char c : hex)
        if (c != ' ') clean.push_back(c);
    for (size_t i = 0; i + 1 < clean.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(clean.substr(i, 2), nullptr, 16)));
    return out;
}

std::unique_ptr<pb::Message> new_message(const std::string& name) {
    const pb::Descriptor* d =
        pb::DescriptorPool::generated_pool()->FindMessageTypeByName("orvanel.v1." + name);
    if (d == nullptr) return nullptr;
    return std::unique_ptr<pb::Message>(
        pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

struct WireCase {
    const char* message;
    const char* text;  // the message in protobuf text format
    const char* hex;   // the bytes our server writes (and reads) for it
    bool same_bytes;   // false where libprotobuf writes the same message differently
};

// Byte layouts that our wire layer produces; the generated code must agree on every
// field number, type and presence rule behind them.
const WireCase kWireCases[] = {
    {"PingResponse", R"(server_version: "0.1.0" git_sha: "unknown" server_protocol_major: 1)",
     "0a05302e312e30 1207756e6b6e6f776e 1801", true},
    {"GetServerInfoResponse", R"(version: "0.1.0" engine: "mock")", "0a05302e312e30 22046d6f636b",
     true},
    {"ListDatabasesResponse", R"(names: "default")", "0a0764656661756c74", true},
    {"WriteAck", "ok: true", "0801", true},
    {"CreateRecordResponse", "rid: 281474976710656", "08 80808080808040", true},
    {"BulkInsertResponse", "inserted: 3 acknowledged: 3", "0803 1003", true},
    {"BatchResponse", "rejected_rids: [5, 7]", "1202 0507", true},
    {"BulkCreateResponse", R"(failures { error: "x" })", "1a03 120178", true},
    {"CountRecordsResponse", "source: 1", "1801", true},
    // An empty-keyed property holding int 0; an all-zero header is still present.
    {"GraphRecord", R"(header {} properties { key: "a" value { int_value: 0 } })",
     "0a00 1a07 0a0161 1202 1000", true},
    {"GraphRecord", R"(properties { key: "k" value {} } properties {})", "1a05 0a016b 1200 1a00",
     true},
    {"PropertyValue", "int_value: -1", "1001", true},
    {"PropertyValue", "bool_value: false", "2000", true},
    {"PropertyValue", "null_value {}", "3200", true},
    {"PropertyValue", "double_value: 1.5", "19 000000000000f83f", true},
    {"Intent", R"(actor: "a" intent: 9 subject_rids: [5, 7] touched_properties: "x")",
     "0a0161 1009 1a020507 c2020178", true},
    {"RecordHeaderMsg", "rid: 1 valid_at: -1 invalid_at: 9223372036854775807 kind: 4294967295",
     "0801 10ffffffffffffffffff01 18ffffffffffffffff7f 30ffffffff0f", true},
    // Signed 32-bit fields travel sign-extended; unsigned ones in five bytes at most.
    {"CreateRequest", "durability: -1 fencing_token: 18446744073709551615",
     "a001ffffffffffffffffff01 b001ffffffffffffffffff01", true},
    {"TraversalRequest", "direction: -1 limit: 4294967295 edge_kind_discriminants: [3, 12]",
     "20ffffffff0f 28ffffffffffffffffff01 5a02030c", true},
    {"GetTimelineRequest", "rid: 7 from_micros: 0", "0807 1000", true},
    {"FindByPropertyRequest", "limit: 0 time_range { overlap { from_micros: 5 to_micros: 10 } }",
     "2800 3206 1204 0805100a", true},
    {"EpisodeChainRequest", R"(end_ulid: "")", "1200", true},
    {"AnnRequest", "query: [1.0]", "0a04 0000803f", true},
    {"AnnSearchResponse", "hits { rid: 0 score: 0 }", "0a00", true},
    {"TimelineEntry", "invalid_at: 9223372036854775807", "10ffffffffffffffff7f", true},
    {"LeaseResponse", "rejected { reason: 2 }", "1202 0802", true},
    {"LeaseResponse", "granted { fencing_token: 1 expires_at_micros: 1700000000000000 }",
     "0a0b 0801 108080f9c0c1c48203", true},
    {"SessionHandshakeResponse", "granted_caps { subscribe: true ydoc: true lease: true }",
     "1206 0801 1001 1801", true},
    {"FleetStatusResponse", "sessions {} sessions {} sessions {}", "0a00 0a00 0a00", true},
    {"NodeStateResponse", "current_lease {} marker {}", "0a00 1a00", true},
    {"EpisodeStreamItem", R"(episode_id: "ff" next_cursor: "\001")", "12026666 f2010101", true},
    {"EpisodeChainItem", "subject_rids: [5, 300]", "3203 05ac02", true},
    {"ResolveConflictResponse", "rebase {}", "1200", true},
    {"CoChangeResponse", "partners { rid: 1 score: 0.5 } symbol_event_count: 2",
     "0a07 0801 150000003f 1002", true},
    // The variant goes before the cursor on our wire; libprotobuf writes by number.
    {"SubscribeEvent",
     R"(record_created { rid: 5 kind: 1 rid_bytes: "\005\000\000\000\000\000\000\000" }
        cursor: "\005\000\000\000\000\000\000\000")",
     "5a0e 0805 1001 2a080500000000000000 5208 0500000000000000", false},
    {"SubscribeEvent", "episode_recorded { subject_rids: [1] conflict_class: -1 }",
     "0a0e 2a0101 38ffffffffffffffffff01", true},
};

TEST(ProtoWire, DocumentedLayoutsMatchTheGeneratedCode) {
    for (const WireCase& c : kWireCases) {
        SCOPED_TRACE(std::string(c.message) + " { " + c.text + " }");
        std::unique_ptr<pb::Message> want = new_message(c.message);
        ASSERT_NE(want, nullptr);
        ASSERT_TRUE(pb::TextFormat::ParseFromString(c.text, want.get()));

        std::unique_ptr<pb::Message> got(want->New());
        ASSERT_TRUE(got->ParseFromString(from_hex(c.hex)));
        EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*want, *got)) << got->ShortDebugString();

        if (c.same_bytes) {
            std::string clean = to_hex(from_hex(c.hex));
            EXPECT_EQ(to_hex(want->SerializeAsString()), clean);
        }
    }
}

TEST(ProtoWire, ReplyFormsSharedUnderTwoNames) {
    // The service names one message per wire form; the other names parse the same bytes.
    v1::CreateRecordResponse created;
    created.set_rid(42);
    v1::DeletedCountResponse deleted;
    v1::TxHandle tx;
    ASSERT_TRUE(deleted.ParseFromString(created.SerializeAsString()));
    ASSERT_TRUE(tx.ParseFromString(created.SerializeAsString()));
    EXPECT_EQ(deleted.deleted(), 42u);
    EXPECT_EQ(tx.tx_id(), 42u);

    v1::BulkInsertResponse bulk;
    bulk.set_inserted(1);
    bulk.set_acknowledged(77);
    v1::InsertStreamAck ack;
    ASSERT_TRUE(ack.ParseFromString(bulk.SerializeAsString()));
    EXPECT_EQ(ack.seq(), 1u);
    EXPECT_EQ(ack.rid(), 77u);
}

TEST(ProtoWire, NegativeZeroFloatIsWhereLibprotobufDiffers) {
    // Our replies leave a float of -0.0 out (it compares equal to 0.0); libprotobuf keys
    // presence on the bits and writes it. A differential test must allow for this.
    v1::CoChangePartner p;
    p.set_rid(1);
    p.set_score(-0.0f);
    EXPECT_EQ(to_hex(p.SerializeAsString()),
              "0801"
              "1500000080");
}

TEST(ProtoService, MethodTable) {
    const pb::ServiceDescriptor* s =
        pb::DescriptorPool::generated_pool()->FindServiceByName(v1::Orvanel::service_full_name());
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->method_count(), 47);

    int unary = 0, server_streaming = 0, client_streaming = 0, bidi = 0;
    size_t shortest = 1000, longest = 0;
    for (int i = 0; i < s->method_count(); ++i) {
        const pb::MethodDescriptor* m = s->method(i);
        bool cs = m->client_streaming(), ss = m->server_streaming();
        unary += !cs && !ss;
        server_streaming += !cs && ss;
        client_streaming += cs && !ss;
        bidi += cs && ss;
        size_t path = std::string("/orvanel.v1.Orvanel/").size() + m->name().size();
        shortest = std::min(shortest, path);
        longest = std::max(longest, path);
    }
    EXPECT_EQ(unary, 34);
    EXPECT_EQ(server_streaming, 6);
    EXPECT_EQ(client_streaming, 6);
    EXPECT_EQ(bidi, 1);
    EXPECT_EQ(shortest, 24u);  // Ping
    EXPECT_EQ(longest, 41u);   // BulkCreateVectorBlobs

    const pb::MethodDescriptor* insert = s->FindMethodByName("InsertStream");
    ASSERT_NE(insert, nullptr);
    EXPECT_EQ(insert->input_type()->name(), "GraphRecord");
    EXPECT_EQ(insert->output_type()->name(), "BulkInsertResponse");
    const pb::MethodDescriptor* publish = s->FindMethodByName("PublishIntent");
    ASSERT_NE(publish, nullptr);
    EXPECT_EQ(publish->input_type()->name(), "Intent");
}

// A request that uses every property variant, presence on an all-zero header and
// both signs of the 64- and 32-bit varints.
v1::CreateRequest rich_create_request() {
    v1::CreateRequest r;
    v1::RecordHeaderMsg* h = r.mutable_header();
    h->set_rid(std::numeric_limits<uint64_t>::max());
    h->set_valid_at(-5);
    h->set_invalid_at(std::numeric_limits<int64_t>::max());
    h->set_episode_id(4294967295u);
    h->set_schema_ver(70000);
    h->set_kind(1);
    h->set_flags(3);
    r.set_body(std::string("\xfe\xed\xbe\xef\x00 body", 10));
    auto add = [&](const std::string& key) {
        v1::Property* p = r.add_properties();
        p->set_key(key);
        return p->mutable_value();
    };
    add("s")->set_string_value("gr\xc3\xbc\xc3\x9f");
    add("i")->set_int_value(std::numeric_limits<int64_t>::min());
    add("d")->set_double_value(-0.0);
    add("b")->set_bool_value(false);
    add("y")->set_bytes_value(std::string("\x00\xff", 2));
    add("n")->mutable_null_value();
    add("unset");
    r.set_durability(-1);
    r.set_session_id(std::string(16, '\x01'));
    r.set_fencing_token(std::numeric_limits<uint64_t>::max());
    return r;
}

TEST(ProtoPython, SystemPythonReadsAndWritesTheSameBytes) {
    const std::string bytes = rich_create_request().SerializeAsString();
    const std::string cmd = std::string("/usr/bin/python3 ") + ORVANEL_PROTO_TEST_SCRIPT + " " +
                            ORVANEL_PYTHON_STUBS_DIR + " " + to_hex(bytes) + " 2>&1";
    const std::string out = orvanel::testing::run_command(cmd);
    // The script prints the bytes it re-encoded from ours, then the bytes of the same
    // request built by itself.
    EXPECT_EQ(out, to_hex(bytes) + "\n" + to_hex(bytes) + "\n");

    // And its bytes parse back here to the same request.
    v1::CreateRequest back;
    ASSERT_TRUE(back.ParseFromString(from_hex(out.substr(0, out.find('\n')))));
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(back, rich_create_request()));
}

}  // namespace
