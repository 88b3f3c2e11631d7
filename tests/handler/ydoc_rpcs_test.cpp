// The document RPCs' frames: the order of their refusals, what each refusal leaves behind
// (sequence numbers, room in the journal), the acknowledgement text, the merged read-back and
// the live stream of one document's updates.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "feed/change_feed.h"
#include "handler/handler.h"
#include "layers/metric_set.h"
#include "layers/policy.h"
#include "support/recording_engine.h"
#include "wire/messages.h"
#include "ydoc/doc_journal.h"

namespace orvanel::handler {
namespace {

using Bytes = std::vector<uint8_t>;

// Client 7 writes "hi" into the root text "t"; then "!" after it (which alone needs clock 2 of
// client 7, so its lone state vector is empty).
const Bytes kHi = {0x01, 0x01, 0x07, 0x00, 0x04, 0x01, 0x01, 't', 0x02, 'h', 'i', 0x00};
// Stored alone, under another client's number and ahead of kHi in the tests below, to show how an
// update is treated whose predecessor is not there.
const Bytes kBang = {0x01, 0x01, 0x07, 0x02, 0x84, 0x07, 0x01, 0x01, '!', 0x00};
// Exactly the 16 bytes that a document id must have. The tests vary the length to provoke the id
// refusal.
const Bytes kDoc(16, 0xab);

// The counter is global and keeps the calls of earlier tests, so compare it with a value read
// beforehand, never with a fixed number.
uint64_t counted(const char* rpc) {
    return layers::vestrion_grpc_requests_total().with_labels({rpc}).value();
}

// "<seq>/<size>" of an acknowledgement "ydoc_apply_update: blob_ulid=<32 hex digits>
// update_seq=<digits> state_vector_bytes=<digits>"; nothing when the text has another shape.
// A plain parse: std::regex costs this program more to compile than all its other checks.
std::optional<std::string> ack_seq_and_size(std::string_view text) {
    // Removes the literal from the front of text on a match and leaves text untouched otherwise,
    // so the checks below must run in the order of the message.
    auto take = [&](std::string_view literal) {
        if (!text.starts_with(literal)) return false;
        text.remove_prefix(literal.size());
        return true;
    };
    // Takes the longest run of matching characters, which may be empty. Callers have to check the
    // length themselves.
    auto take_run = [&](bool (*in_run)(char)) {
        size_t n = 0;
        while (n < text.size() && in_run(text[n])) ++n;
        std::string_view run = text.substr(0, n);
        text.remove_prefix(n);
        return run;
    };
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // The run is greedy, so a key of 33 hex digits fails the size check instead of being cut to
    // 32.
    if (!take("ydoc_apply_update: blob_ulid=") || take_run(hex).size() != 32 || !take(" update_seq="))
        return std::nullopt;
    std::string_view seq = take_run(digit);
    if (seq.empty() || !take(" state_vector_bytes=")) return std::nullopt;
    std::string_view size = take_run(digit);
    // Anything left after the last number means a different message shape and is rejected.
    if (size.empty() || !text.empty()) return std::nullopt;
    return std::string(seq) + "/" + std::string(size);
}

// An outcome that is not a status yields a default RpcStatus, so a call accepted by mistake shows
// up as a mismatch in the code or message the test compares.
template <typename R>
transport::RpcStatus rpc_status_of(const rpc::Outcome<R>& outcome) {
    auto* status = std::get_if<transport::RpcStatus>(&outcome);
    return status ? *status : transport::RpcStatus{};
}
transport::RpcStatus rpc_status_of(const transport::StreamOutcome& outcome) {
    auto* status = std::get_if<transport::RpcStatus>(&outcome);
    return status ? *status : transport::RpcStatus{};
}

// Bundles a handler with the journal and feed it works on, so a test can act through the calls and
// then inspect what was stored or published.
struct Docs {
    std::shared_ptr<ydoc::DocJournal> journal;
    std::shared_ptr<feed::ChangeFeed> feed;
    Handler handler;
    transport::CallContext call;

    // The default is a journal without a feed. Passing nullptr for the journal gives a handler
    // without one. The pointers are copied, not moved, as members and handler both need them.
    explicit Docs(std::shared_ptr<ydoc::DocJournal> j = std::make_shared<ydoc::DocJournal>(),
                  std::shared_ptr<feed::ChangeFeed> f = nullptr)
        : journal(j),
          feed(f),
          handler({.engine = std::make_shared<testing::RecordingEngine>(), .doc_journal = j, .change_feed = f}) {}

    rpc::Outcome<api::WriteAck> apply(Bytes update, uint64_t client = 7, Bytes doc = kDoc) {
        return handler.ydoc_apply_update(call, {std::move(doc), client, std::move(update), {}});
    }
    // Reports a refusal as a test failure and returns an empty text. EXPECT is used because the
    // ASSERT macros return without a value and cannot stand in a function that returns a string.
    std::string ack(Bytes update, uint64_t client = 7) {
        auto outcome = apply(std::move(update), client);
        auto* replied = std::get_if<rpc::Replied<api::WriteAck>>(&outcome);
        EXPECT_TRUE(replied) << rpc_status_of(outcome).message;
        return replied ? replied->message.message : "";
    }
    // On a refusal the EXPECT prints the status message first, then std::get throws and ends the
    // test.
    api::YDocGetResponse get() {
        auto outcome = handler.ydoc_get(call, {kDoc, {}});
        EXPECT_TRUE(std::holds_alternative<rpc::Replied<api::YDocGetResponse>>(outcome))
            << rpc_status_of(outcome).message;
        return std::get<rpc::Replied<api::YDocGetResponse>>(outcome).message;
    }
};

TEST(YDocApplyUpdate, RefusalsComeInOrderAndSpendNoSequenceNumber) {
    struct Case {
        const char* name;
        // False builds the handler without a journal.
        bool journal;
        Bytes doc;
        uint64_t client;
        Bytes update;
        transport::Code code;
        // Compared as a prefix, since the message for an unreadable update goes on with details
        // after the colon.
        std::string text;
    };
    // A case meant to show order breaks later rules too: the first has no journal, a 3-byte id,
    // client 0 and an empty update, and must still report the journal.
    const std::vector<Case> cases = {
        {"no journal before any field",
         false,
         Bytes(3),
         0,
         {},
         transport::Code::Internal,
         "ydoc_apply_update: doc_journal not configured"},
        {"doc_id before client_id", true, Bytes(15), 0, kHi, transport::Code::InvalidArgument,
         "doc_id must be exactly 16 bytes (u128 LE)"},
        {"client_id before the update",
         true,
         kDoc,
         0,
         {0xff},
         transport::Code::InvalidArgument,
         "client_id must be non-zero"},
        {"empty update",
         true,
         kDoc,
         7,
         {},
         transport::Code::InvalidArgument,
         "ydoc_apply_update: invalid Y-CRDT v1 update: "},
        {"truncated update", true, kDoc, 7, Bytes(kHi.begin(), kHi.begin() + 6), transport::Code::InvalidArgument,
         "ydoc_apply_update: invalid Y-CRDT v1 update: "},
    };
    for (const Case& c : cases) {
        Docs docs(c.journal ? std::make_shared<ydoc::DocJournal>() : nullptr);
        uint64_t before = counted("YDocApplyUpdate");
        transport::RpcStatus refused = rpc_status_of(docs.apply(c.update, c.client, c.doc));
        EXPECT_EQ(refused.code, c.code) << c.name;
        EXPECT_TRUE(refused.message.starts_with(c.text)) << c.name << ": " << refused.message;
        // These refusals are counted as requests, unlike the permission refusal in the next test.
        EXPECT_EQ(counted("YDocApplyUpdate"), before + 1) << c.name;
        if (c.journal) {
            // The next valid update on the same journal must get number 1; had the refused one
            // used a number, it would be 2. Without a journal no update can be acknowledged, hence
            // the condition.
            EXPECT_NE(docs.ack(kHi).find(" update_seq=1 "), std::string::npos) << c.name;
        }
    }
}

TEST(YDocFrames, PermissionComesFirstAndIsNotCounted) {
    auto policy = std::make_shared<layers::RbacPolicy>(layers::build_rule_map({{"r", "*", {layers::Action::Read}}}));
    // Neither journal nor feed is configured. A write that slipped past the policy would meet the
    // missing journal and answer Internal instead of PermissionDenied.
    Handler handler({.engine = std::make_shared<testing::RecordingEngine>(), .policy = policy});
    transport::CallContext call;
    call.principal = Principal{"r", {}};
    uint64_t before = counted("YDocApplyUpdate");
    EXPECT_EQ(rpc_status_of(handler.ydoc_apply_update(call, {kDoc, 7, kHi, {}})).code,
              transport::Code::PermissionDenied);
    EXPECT_EQ(counted("YDocApplyUpdate"), before);
    // Reading is allowed: the reads reach their own missing-component answers.
    EXPECT_EQ(rpc_status_of(handler.ydoc_get(call, {kDoc, {}})).code, transport::Code::Unimplemented);
    EXPECT_EQ(rpc_status_of(handler.ydoc_subscribe(call, {kDoc, {}})).code, transport::Code::Unimplemented);
}

TEST(YDocApplyUpdate, AcknowledgesKeySequenceAndLoneStateVectorSize) {
    Docs docs;
    auto seq_and_size = [&](const std::string& text) {
        std::optional<std::string> parsed = ack_seq_and_size(text);
        EXPECT_TRUE(parsed) << text;
        return parsed.value_or(text);
    };
    std::string first = docs.ack(kHi);
    std::string again = docs.ack(kHi);
    EXPECT_EQ(seq_and_size(first), "1/3");
    EXPECT_EQ(seq_and_size(again), "2/3") << "the same update twice is stored twice";
    EXPECT_NE(first.substr(0, 60), again.substr(0, 60)) << "under different keys";
    // Numbers follow the client id of the request, not the client inside the update: kBang was
    // written by client 7 but is sent as 12, and starts at 1 although 7 has reached 2.
    EXPECT_EQ(seq_and_size(docs.ack(kBang, 12)), "1/1") << "another client starts at 1; a dangling update has V = 1";

    auto entries = docs.journal->entries(ydoc::doc_id_from_bytes(std::span<const uint8_t, 16>(kDoc.data(), 16)));
    // The repeated update is kept as an entry of its own, so three applies leave three entries.
    // The assertion also guards entries[0] below.
    ASSERT_EQ(entries.size(), 3u);
    // Room for 32 hex digits and the terminating zero.
    char hex[33];
    const U128 key = ydoc::blob_key_value(entries[0].key);
    // The high half comes first and each half is padded to 16 digits; without the padding a key
    // with leading zeros would come out too short. The casts match the type that %llx expects.
    std::snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(key.high),
                  static_cast<unsigned long long>(key.low));
    // The fixed text before the key has 29 characters, and 29 + 32 digits = 61.
    EXPECT_EQ(first.substr(0, 61), std::string("ydoc_apply_update: blob_ulid=") + hex);
}

TEST(YDocApplyUpdate, AFullJournalRefusesBeforeSpendingASequenceNumber) {
    auto journal = std::make_shared<ydoc::DocJournal>(100);  // room for one 56 + 12 byte blob
    Docs docs(journal);
    docs.ack(kHi);
    // One blob takes 56 + 12 = 68 bytes, so a second would bring the total to 136, above the limit
    // of 100.
    transport::RpcStatus full = rpc_status_of(docs.apply(kHi));
    EXPECT_EQ(full.code, transport::Code::ResourceExhausted);
    EXPECT_EQ(full.message, "ydoc_apply_update: document journal full (100 bytes)");
    // The accepted update used number 1, so 2 is still next after the refusal.
    EXPECT_EQ(journal->next_update_seq(ydoc::doc_id_from_bytes(std::span<const uint8_t, 16>(kDoc.data(), 16)), 7), 2u);
}

TEST(YDocGet, ReadsBackTheMergedDocument) {
    Docs docs;
    api::YDocGetResponse empty = docs.get();
    EXPECT_EQ(empty.doc_id, kDoc);
    // A document without updates is answered, not refused: an empty merge, with count and time
    // both 0. Comparing the encodings covers all encoded fields at once.
    EXPECT_EQ(wire::encode(empty), wire::encode(api::ydoc_get_reply(kDoc, {0x00, 0x00}, 0, 0)));

    docs.ack(kBang);  // stored first, yet merged after what it builds on
    docs.ack(kHi);
    api::YDocGetResponse got = docs.get();
    const Bytes merged = {0x01, 0x02, 0x07, 0x00, 0x04, 0x01, 0x01, 't', 0x02,
                          'h',  'i',  0x84, 0x07, 0x01, 0x01, '!',  0x00};
    // The time comes from the clock and cannot be predicted, so the expected reply borrows it from
    // the actual one. The next line checks separately that it was set.
    EXPECT_EQ(wire::encode(got), wire::encode(api::ydoc_get_reply(kDoc, merged, 2, got.latest_blob_time_micros)));
    EXPECT_GT(got.latest_blob_time_micros, 0u);
}

TEST(YDocGet, RefusalsAndABadStoredUpdate) {
    transport::CallContext call;
    Handler bare({.engine = std::make_shared<testing::RecordingEngine>()});
    // The id is too short as well, so the answer shows that a missing journal is reported before
    // the id is checked. Subscribing checks in the opposite order.
    transport::RpcStatus none = rpc_status_of(bare.ydoc_get(call, {Bytes(3), {}}));
    EXPECT_EQ(none.code, transport::Code::Unimplemented);
    EXPECT_EQ(none.message, "ydoc_get: doc_journal not configured");

    Docs docs;
    // 17 bytes: an id that is too long is refused like one that is too short.
    transport::RpcStatus short_id = rpc_status_of(docs.handler.ydoc_get(call, {Bytes(17), {}}));
    EXPECT_EQ(short_id.message, "doc_id must be exactly 16 bytes (u128 LE)");

    // A payload the journal stored without the handler's check.
    docs.ack(kHi);
    const U128 id = ydoc::doc_id_from_bytes(std::span<const uint8_t, 16>(kDoc.data(), 16));
    // Appending directly bypasses the check in ydoc_apply_update, which would refuse this payload.
    // The number is still taken from the journal, for a client that kHi does not use.
    ASSERT_TRUE(docs.journal->append(ydoc::UpdateBlob{id, 3, docs.journal->next_update_seq(id, 3), {0x01}}));
    transport::RpcStatus bad = rpc_status_of(docs.handler.ydoc_get(call, {kDoc, {}}));
    // The request itself is valid and the stored data is not, so the code is Internal and not
    // InvalidArgument.
    EXPECT_EQ(bad.code, transport::Code::Internal);
    EXPECT_TRUE(bad.message.starts_with("ydoc_get: invalid update bytes: ")) << bad.message;
}

TEST(YDocSubscribe, ChecksTheIdBeforeTheFeedThenStreamsAppliedUpdates) {
    transport::CallContext call;
    Handler bare({.engine = std::make_shared<testing::RecordingEngine>()});
    EXPECT_EQ(rpc_status_of(bare.ydoc_subscribe(call, {Bytes(15), {}})).message,
              "doc_id must be exactly 16 bytes (u128 LE)");
    EXPECT_EQ(rpc_status_of(bare.ydoc_subscribe(call, {kDoc, {}})).message,
              "ydoc_subscribe: change_feed not configured");

    // Both parts are needed here: the journal accepts the updates and the feed carries them to the
    // subscriber.
    Docs docs(std::make_shared<ydoc::DocJournal>(), std::make_shared<feed::ChangeFeed>());
    uint64_t before = counted("YDocSubscribe");
    auto outcome = docs.handler.ydoc_subscribe(docs.call, {kDoc, Bytes{1, 2}});
    ASSERT_TRUE(std::holds_alternative<transport::ReplyStream>(outcome));
    EXPECT_EQ(counted("YDocSubscribe"), before + 1);
    EXPECT_EQ(docs.feed->registry().subscribers.size(), 0u) << "nothing registered";
    // Refers into outcome, which must therefore outlive every read from the stream.
    auto& items = std::get<transport::ReplyStream>(outcome).items;

    // Applied first on purpose: a stream that did not filter by document would deliver this update
    // ahead of the expected one, with client 5 instead of 9.
    docs.apply(kBang, 5, Bytes(16, 1));  // another document
    docs.ack(kHi, 9);
    auto r = items.try_recv();  // forwarding runs inline without a runtime
    ASSERT_EQ(r.status, rt::RecvStatus::Item);
    // Shared with the published event, not copied per subscriber.
    ASSERT_TRUE(std::holds_alternative<transport::SharedBytes>(*r.item));
    auto event = wire::decode<api::YDocUpdateEvent>(std::get<transport::SharedBytes>(*r.item).bytes);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->doc_id, kDoc);
    EXPECT_EQ(event->client_id, 9u);
    // The first update of client 9, so its numbering starts at 1.
    EXPECT_EQ(event->update_seq, 1u);
    EXPECT_EQ(event->update, kHi);
    EXPECT_GT(event->published_at_micros, 0u);
    // Exactly one event: the update to the other document does not arrive late either.
    EXPECT_EQ(items.try_recv().status, rt::RecvStatus::Empty);
}

}  // namespace
}  // namespace orvanel::handler
