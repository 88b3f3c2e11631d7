/*
 * Checks the logger from event to output: the JSON text of a line, the count of lines that could
 * not be written, the filter's directives, and the spans an event carries. Most events are built
 * by hand or caught by a capturing sink, so fields and spans can be examined without parsing
 * output. The span test formats captured events again to check how spans appear in JSON.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/log.h"

namespace orvanel::log {
namespace {

TEST(Log, JsonLineShape) {
    // The last value is microseconds since the Unix epoch: 1700000000 whole seconds give 22:13:20
    // on 2023-11-14, and the remaining 123456 become the fraction.
    Event e{Level::Info,
            "orvanel_server",
            "Tavix ready",
            {Field("ready_in_ms", uint64_t{12}), Field("bind", "0.0.0.0:50051"), Field("ok", true), Field("delta", -3)},
            1700000000123456};
    std::string line = format_json_line(e);
    // The message comes first among the fields, the others follow in the order given, and numbers
    // and booleans stay unquoted.
    EXPECT_EQ(line, R"({"timestamp":"2023-11-14T22:13:20.123456Z","level":"INFO","fields":{"message":"Tavix ready",)"
                    R"("ready_in_ms":12,"bind":"0.0.0.0:50051","ok":true,"delta":-3},"target":"orvanel_server"})");
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

// A line that cannot be written is dropped and counted; the writer goes on (with SIGPIPE
// ignored, as the server runs, a closed pipe is an error, not the end of the process).
TEST(Log, LinesThatCannotBeWrittenAreDroppedAndCounted) {
    // The earlier handler is kept so that it can be put back at the end.
    auto* previous = std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ::close(fds[0]);
    // With the read end closed, writes to this stream's pipe fail with EPIPE.
    std::FILE* out = fdopen(fds[1], "w");
    ASSERT_NE(out, nullptr);
    // The counter is not the sink's own, so only the difference is compared.
    const uint64_t before = dropped_lines();
    JsonLineSink sink(out);
    const Event e{Level::Info, "t", "gone", {}, 0};
    sink.write(e);
    sink.write(e);
    // Both losses are counted before fclose, so a line may not sit unnoticed in the stream's
    // buffer.
    EXPECT_EQ(dropped_lines() - before, 2u);
    std::fclose(out);
    std::signal(SIGPIPE, previous);
}

TEST(Log, FilterDirectives) {
    struct Case {
        const char* directives;
        Level level;
        const char* target;
        bool enabled;
    };
    // A directive for a target overrides the bare level and covers whole path segments:
    // orvanel_server matches orvanel_server::x but not orvanel_serverx. Without a bare level,
    // targets not named are off, even at Warn.
    std::vector<Case> cases = {
        {"info", Level::Info, "a", true},
        {"info", Level::Debug, "a", false},
        {"debug", Level::Debug, "a::b", true},
        {"warn,orvanel_server=debug", Level::Debug, "orvanel_server", true},
        {"warn,orvanel_server=debug", Level::Debug, "orvanel_server::x", true},
        {"warn,orvanel_server=debug", Level::Debug, "orvanel_serverx", false},
        {"warn,orvanel_server=debug", Level::Info, "other", false},
        {"orvanel_grpc=trace", Level::Trace, "orvanel_grpc::real_engine", true},
        {"orvanel_grpc=trace", Level::Warn, "other", false},
        {"info,noisy=off", Level::Error, "noisy", false},
    };
    for (const auto& c : cases) {
        auto f = Filter::parse(c.directives);
        ASSERT_TRUE(f) << c.directives;
        EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.directives << " " << c.target;
    }
    // One bad directive rejects the whole string, even beside a valid one such as "info".
    for (const char* bad : {"", "info,=debug", "a=loud", "bad target=info"}) {
        EXPECT_FALSE(Filter::parse(bad)) << bad;
    }
}

TEST(Log, CaptureKeepsFieldsInOrder) {
    ScopedCapture capture;
    warn("orvanel_grpc::real_engine", "edge_adj: insert append failed", {{"db", "default"}, {"rid", 42u}});
    auto events = capture.find("edge_adj: insert append failed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, Level::Warn);
    EXPECT_EQ(events[0].fields[0].name, "db");
    EXPECT_EQ(events[0].field("db"), "default");
    // Looking a field up by name gives its value as text, even for a number.
    EXPECT_EQ(events[0].field("rid"), "42");
    EXPECT_FALSE(events[0].field("absent"));
}

TEST(Log, SpansNestOnTheirThreadAndFollowTheTarget) {
    ScopedCapture capture;
    {
        Span outer(Level::Info, "orvanel_grpc::handler", "episode", {{"actor", "bot"}, {"intent", 4u}});
        {
            Span inner(Level::Info, "orvanel_grpc::handler", "engine", {{"db", "default"}});
            info("orvanel::episode", "nested");
            // Joined while both spans are open, so the missing spans in its event come from the
            // thread and not from timing.
            std::thread([] { info("orvanel::episode", "other thread"); }).join();
        }
        info("orvanel::episode", "outer only");
    }
    info("orvanel::episode", "outside");

    // Everything from "target" on: the keys after the event's own.
    auto tail = [&](std::string_view message) {
        auto events = capture.find(message);
        EXPECT_EQ(events.size(), 1u) << message;
        // EXPECT_EQ does not stop the lambda, so this keeps events[0] from being read when nothing
        // was found.
        if (events.empty()) return std::string();
        std::string line = format_json_line(events[0]);
        return line.substr(line.find(R"("target")"));
    };
    // "span" is the innermost open span; "spans" lists them all from the outermost in.
    EXPECT_EQ(tail("nested"),
              R"("target":"orvanel::episode","span":{"name":"engine","db":"default"},)"
              R"("spans":[{"name":"episode","actor":"bot","intent":4},{"name":"engine","db":"default"}]})");
    EXPECT_EQ(tail("outer only"), R"("target":"orvanel::episode","span":{"name":"episode","actor":"bot","intent":4},)"
                                  R"("spans":[{"name":"episode","actor":"bot","intent":4}]})");
    for (auto message : {"outside", "other thread"}) EXPECT_EQ(tail(message), R"("target":"orvanel::episode"})");

    // A span that the filter drops is not carried.
    auto sink = std::make_shared<CaptureSink>();
    // The span is Info under a target limited to warn, so it is dropped, while the event's own
    // target falls under the bare info level and passes.
    install(sink, *Filter::parse("info,orvanel_grpc=warn"));
    {
        Span dropped(Level::Info, "orvanel_grpc::handler", "episode");
        info("orvanel::episode", "inside a dropped span");
    }
    ASSERT_EQ(sink->events().size(), 1u);
    EXPECT_TRUE(sink->events()[0].spans.empty());
}

}  // namespace
}  // namespace orvanel::log
