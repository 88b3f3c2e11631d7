/*
 * Builds the test server's change feed from its options and, when files are given, supplies its
 * replay answers and events. Both files are parsed while the feed is built, but their events are
 * decoded later: published ones in a detached thread once a subscriber exists, replayed ones when
 * their cursor is asked for. Input rejected through fail() ends the process with status 2, even at
 * those later moments.
 */
#include "test_server/feed_fixture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/bytes.h"
#include "core/log.h"
#include "eventually.h"
#include "wire/codec.h"

namespace orvanel::testing {

namespace {

using Json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

// The helpers below rely on [[noreturn]]: they have no return statement after a failed check.
[[noreturn]] void fail(const std::string& text) {
    std::fprintf(stderr, "error: %s\n", text.c_str());
    std::exit(2);
}

Bytes unhex(const std::string& text) {
    auto digit = [&](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        fail("not hexadecimal: " + text);
    };
    // Checked before the loop, which reads two characters at a time and would otherwise index past
    // the last one. Empty text passes and gives no bytes.
    if (text.size() % 2) fail("odd hexadecimal length: " + text);
    Bytes out;
    // The first digit is the high half: "1f" gives 1 << 4 | 15 = 31.
    for (size_t i = 0; i < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
    return out;
}

Json read_json(const std::string& path) {
    std::ifstream in(path);
    if (!in) fail("cannot read " + path);
    try {
        return Json::parse(in);
    } catch (const std::exception& e) {
        fail(path + ": " + e.what());
    }
}

api::SubscribeEvent decode_event(const std::string& hex) {
    auto decoded = wire::decode<api::SubscribeEvent>(unhex(hex));
    if (!decoded) fail("not a SubscribeEvent: " + hex);
    return std::move(*decoded);
}

// Publishes one entry of the publish file through the publisher it names.
void publish(feed::ChangeFeed& feed, const Json& entry) {
    // The first key found decides, in the order hex, record_created, doc_update, episode; an entry
    // with two of them publishes only the first. Fields left out of the last three take the
    // defaults given here.
    if (entry.contains("hex")) {
        feed.publish(decode_event(entry["hex"]));
    } else if (entry.contains("record_created")) {
        const Json& r = entry["record_created"];
        api::SubscribeEvent event = api::record_created_event(Rid(r.value("rid", 0ull)), r.value("kind", uint8_t{0}),
                                                              static_cast<int64_t>(r.value("valid_at", 0ull)));
        // The builder call above does not carry the entry's "intent", so it is written into the
        // finished event before publishing.
        std::get<api::SubscribeEvent::kRecordCreated>(event.event).type_id = r.value("intent", 0u);
        feed.publish(std::move(event));
    } else if (entry.contains("doc_update")) {
        const Json& d = entry["doc_update"];
        feed.publish(api::doc_updated_event(unhex(d.value("doc_id", "")), d.value("client_id", 0ull),
                                            d.value("update_seq", 0ull), unhex(d.value("update", "")),
                                            d.value("published_at_micros", 0ull)));
    } else if (entry.contains("episode")) {
        const Json& e = entry["episode"];
        const Bytes ulid = unhex(e.value("ulid", ""));
        // Must come before the loads below, which read 16 bytes from the buffer whatever its size.
        // A missing ulid is empty and so fails here too.
        if (ulid.size() != 16) fail("an episode ulid is 16 bytes: " + entry.dump());
        api::RecordedEpisode episode;
        // Each half is read little-endian: a ulid starting with the bytes 01 02 and six zeros
        // makes the first argument 0x0201.
        episode.id = U128{load_le<uint64_t>(ulid.data()), load_le<uint64_t>(ulid.data() + 8)};
        episode.sequence = e.value("episode_id", 0u);
        episode.conflict_class = static_cast<ConflictClass>(e.value("conflict_class", 0));
        episode.actor = e.value("actor", "");
        episode.intent = e.value("intent", uint8_t{0});
        for (uint64_t rid : e.value("subject_rids", std::vector<uint64_t>{})) episode.subject_rids.push_back(Rid(rid));
        episode.payload = unhex(e.value("payload", ""));
        feed.publish(api::episode_recorded_event(std::move(episode), e.value("recorded_at_micros", 0ull)));
    } else {
        fail("unknown publish entry: " + entry.dump());
    }
}

// Looks up the answer by the cursor's payload in hex. Each path calls the callback exactly once,
// before replay() returns.
class FileReplay final : public feed::ReplaySource {
public:
    explicit FileReplay(Json answers) : answers_(std::move(answers)) {}
    void replay(const feed::ResumeCursorPayload& payload,
                std::move_only_function<void(feed::ReplayAnswer)> answer) override {
        static const char* digits = "0123456789abcdef";
        std::string key;
        // The keys of the file must be lower-case to match: the payload bytes 0a ff look for
        // "0aff", and "0AFF" is not found.
        for (uint8_t b : payload) key += {digits[b >> 4], digits[b & 15]};
        if (!answers_.contains(key)) {
            answer(std::unexpected(transport::RpcStatus::make(transport::Code::NotFound, "replay: unknown cursor")));
            return;
        }
        const Json& a = answers_[key];
        // An error takes precedence over events in the same answer; without a code it is sent as
        // 2.
        if (a.contains("error")) {
            answer(std::unexpected(transport::RpcStatus::make(static_cast<transport::Code>(a["error"].value("code", 2)),
                                                              a["error"].value("message", ""))));
            return;
        }
        std::vector<api::SubscribeEvent> events;
        for (const Json& e : a.value("events", Json::array())) events.push_back(decode_event(e["hex"]));
        answer(std::move(events));
    }

private:
    Json answers_;
};

}  // namespace

std::shared_ptr<feed::ChangeFeed> build_feed_fixture(const FeedFixtureOptions& options) {
    feed::ChangeFeedOptions feed_options;
    if (options.ring_capacity == 0) fail("--feed-capacity must be above 0");
    feed_options.ring_capacity = options.ring_capacity;
    if (options.cursor_key_hex) {
        Bytes key = unhex(*options.cursor_key_hex);
        // 64 digits decode to 32 bytes; the length is checked before the copy into the key below.
        if (key.size() != 32) fail("--cursor-key needs 64 hexadecimal digits");
        feed::ResumeCursorKey k;
        std::copy(key.begin(), key.end(), k.begin());
        feed_options.cursor_key = k;
    }
    if (options.replay_file) feed_options.replay_source = std::make_shared<FileReplay>(read_json(*options.replay_file));
    auto feed = std::make_shared<feed::ChangeFeed>(std::move(feed_options));
    if (options.publish_file) {
        // Read on the calling thread, so an unreadable file stops the start-up and not the
        // background thread.
        Json entries = read_json(*options.publish_file);
        // Holds the feed, so it never outlives what it touches; it ends after one round, or
        // when no subscriber comes.
        std::thread([feed, entries = std::move(entries)] {
            // Events wait for the first subscriber, for at most 60 seconds; on a timeout the
            // server keeps running with nothing published.
            if (!eventually([&] { return feed->registry().subscribers.size() > 0; }, std::chrono::seconds(60))) {
                log::error("orvanel::test_server", "no subscriber came; nothing published");
                return;
            }
            size_t published = 0;
            for (const Json& entry : entries) {
                int repeat = entry.value("repeat", 1);
                // Each repetition decodes and publishes the entry anew and counts once: one entry
                // with repeat 3 and one without give 4. A repeat of 0 skips the entry.
                for (int i = 0; i < repeat; ++i, ++published) publish(*feed, entry);
            }
            log::info("orvanel::test_server", "published events", {{"count", published}});
        }).detach();
    }
    // Returns without waiting for the thread, so the caller can go on to serve the subscriber it
    // waits for.
    return feed;
}

}  // namespace orvanel::testing
