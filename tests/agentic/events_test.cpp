/*
 * Exercises the event type and the publish/subscribe bus: which events are accepted, who receives
 * them and in what order, and what stays in the in-memory history and the history file. Handlers
 * append to local lists or set flags, which the tests compare with history() and with the lines on
 * disk. Together the cases pin the sequence inside publish: validate, record in memory and in the
 * file, then call the handlers in subscription order. A failure at one step therefore skips the
 * later ones but leaves the earlier ones done.
 */
#include "agentic/agentic.h"
#include "agentic/errors.h"
#include "platform/regex.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

using namespace agentic;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps a carriage return in the line, so a changed line ending fails the exact
// comparisons. A file that cannot be opened gives an empty vector, which the size checks then
// report.
std::vector<std::string> file_lines(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

std::vector<std::string> types_of(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.type);
    return out;
}

}  // namespace

TEST(Event, ValidationAndStamps) {
    // An empty type is accepted, an empty source falls back to "system", and a timestamp passed in
    // is kept instead of being generated.
    Event e("id1", "", "", Json::object(), "2020-01-01T00:00:00Z");
    EXPECT_EQ(e.source, "system");
    EXPECT_EQ(e.ts, "2020-01-01T00:00:00Z");
    EXPECT_EQ(Event("x", "t", EventSource::DEVICE).source, "device_event");
    regex::Regex ts(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?Z$)");
    EXPECT_TRUE(ts.test(Event("x", "t", "chat").ts));
    // Near misses of accepted names: matching is exact, with no case folding or trimming, and the
    // message quotes the input unchanged.
    for (const char* bad : {"device", "mail", "Chat", " chat"}) {
        try {
            Event("x", "t", bad);
            ADD_FAILURE() << bad;
        } catch (const ValueError& err) {
            EXPECT_EQ(std::string(err.what()), std::string("invalid event source: '") + bad + "'");
        }
    }
    EXPECT_EQ(VALID_EVENT_SOURCES.size(), 9u);
}

TEST(EventBus, DeliversByExactTypeAndKeepsHistory) {
    EventBus bus;
    EXPECT_FALSE(bus.history_path());
    std::vector<std::string> got;
    bus.subscribe("x", [&](const Event& e) { got.push_back("h1:" + e.source); });
    bus.subscribe("x", [&](const Event& e) { got.push_back("h2:" + e.source); });
    // One callable subscribed twice runs twice per event, since the bus does not merge duplicates.
    auto counted = [&](const Event&) { got.push_back("twice"); };
    bus.subscribe("b", counted);
    bus.subscribe("b", counted);

    Json payload = {{"k", "v"}};
    Event first = bus.publish("x", "email", payload);
    // Changing the caller's payload after publishing must not reach the recorded event, which is
    // checked below to still hold "v".
    payload["k"] = "changed";
    bus.publish("X", "chat");
    bus.publish("x", "", nullptr);
    bus.publish("b", "user");
    bus.publish("nobody", "user");

    // "X" and "nobody" match no subscription and so add nothing here, yet both appear in the
    // history below.
    EXPECT_EQ(got, (std::vector<std::string>{"h1:email", "h2:email", "h1:system", "h2:system", "twice", "twice"}));
    EXPECT_EQ(first.id.size(), 32u);
    EXPECT_EQ(first.id.find_first_not_of("0123456789abcdef"), std::string::npos);
    auto all = bus.history();
    EXPECT_EQ(types_of(all), (std::vector<std::string>{"x", "X", "x", "b", "nobody"}));
    EXPECT_EQ(all[0].payload, (Json{{"k", "v"}}));
    EXPECT_EQ(all[2].payload, Json::object());
    EXPECT_EQ(all[2].source, "system");
    EXPECT_EQ(bus.history("x").size(), 2u);
    EXPECT_TRUE(bus.history("c").empty());
}

TEST(EventBus, InvalidSourceRecordsNothing) {
    EventBus bus;
    int calls = 0;
    bus.subscribe("t", [&](const Event&) { ++calls; });
    EXPECT_THROW(bus.publish("t", "device"), ValueError);
    // The source is valid here, so the array payload alone causes the TypeError; a payload has to
    // be an object, with null taken as an empty one.
    EXPECT_THROW(bus.publish("t", "system", Json::array({1})), TypeError);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(bus.history().empty());
}

TEST(EventBus, FailingHandlerStopsDeliveryButNotRecording) {
    EventBus bus;
    bool second = false;
    bus.subscribe("t", [](const Event&) { throw std::runtime_error("handler broke"); });
    bus.subscribe("t", [&](const Event&) { second = true; });
    // The handler's exception reaches the publisher. The event was recorded before delivery began,
    // so the history still has it.
    EXPECT_THROW(bus.publish("t", "system"), std::runtime_error);
    EXPECT_FALSE(second);
    EXPECT_EQ(bus.history().size(), 1u);
    EXPECT_NO_THROW(bus.publish("other", "system"));
}

TEST(EventBus, HandlersMayUseTheBusReentrantly) {
    EventBus bus;
    std::vector<std::string> order;
    // Subscribing, publishing and reading history from inside a handler would deadlock if publish
    // held a non-recursive lock during delivery. The nested publish finishes before "outer-2"
    // runs, and both events are already recorded, hence "history=2".
    bus.subscribe("outer", [&](const Event&) {
        order.push_back("outer-1");
        bus.subscribe("outer", [&](const Event&) { order.push_back("late"); });
        bus.publish("inner", "system");
        order.push_back("history=" + std::to_string(bus.history().size()));
    });
    bus.subscribe("outer", [&](const Event&) { order.push_back("outer-2"); });
    bus.subscribe("inner", [&](const Event&) { order.push_back("inner"); });
    bus.publish("outer", "system");
    EXPECT_EQ(order, (std::vector<std::string>{"outer-1", "inner", "history=2", "outer-2"}));
    EXPECT_EQ(types_of(bus.history()), (std::vector<std::string>{"outer", "inner"}));
    order.clear();
    // This round adds yet another "late" handler, but a delivery keeps to the handlers present
    // when it began, so "late" runs once.
    bus.publish("outer", "system");
    // The handler added during the first delivery now runs (after the first two).
    EXPECT_EQ(order.back(), "late");
}

TEST(EventBus, HistoryFileLines) {
    TempDir dir;
    fs::path path = dir / "a" / "b" / "events.jsonl";
    {
        EventBus bus(path);
        // The constructor creates the missing parent folders; the file itself appears only with
        // the first publish.
        EXPECT_TRUE(fs::is_directory(path.parent_path()));
        EXPECT_FALSE(fs::exists(path));
        bus.publish("mail.new", "email", {{"z", 1}, {"a", {{"y", "Grüße \U0001F600"}, {"b", 1.5}}}});
    }
    // A second bus on the same path appends to the file but does not load the old lines into its
    // history.
    EventBus again(path);
    EXPECT_TRUE(again.history().empty());
    Event e = again.publish("t", "user");
    auto lines = file_lines(path);
    ASSERT_EQ(lines.size(), 2u);
    Json first = Json::parse(lines[0]);
    // The id and timestamp vary per run, so they are taken from the parsed line. Everything else
    // is compared byte for byte: sorted keys at each level, a space after colons and commas, and
    // non-ASCII text escaped, with U+1F600 as a surrogate pair.
    std::string expected = "{\"id\": \"" + first["id"].get<std::string>() +
                           "\", \"payload\": {\"a\": {\"b\": 1.5, \"y\": \"Gr\\u00fc\\u00dfe \\ud83d\\ude00\"}, \"z\": 1}, "
                           "\"source\": \"email\", \"ts\": \"" + first["ts"].get<std::string>() +
                           "\", \"type\": \"mail.new\"}";
    EXPECT_EQ(lines[0], expected);
    EXPECT_EQ(lines[1], event_history_line(e));
    EXPECT_EQ(EventBus(std::filesystem::path()).history_path(), std::nullopt);
}

TEST(EventBus, UnwritableHistoryFailsThePublishButKeepsTheEvent) {
    TempDir dir;
    fs::create_directories(dir / "events.jsonl");  // a folder where the file should be
    EventBus bus(dir / "events.jsonl");
    bool called = false;
    bus.subscribe("t", [&](const Event&) { called = true; });
    // The failed write surfaces before any handler is called, while the event stays in memory, so
    // after an error the history can hold more than the file.
    EXPECT_THROW(bus.publish("t", "system"), std::exception);
    EXPECT_FALSE(called);
    EXPECT_EQ(bus.history().size(), 1u);
}

TEST(EventBus, ConcurrentPublishersKeepFileAndHistoryInOneOrder) {
    TempDir dir;
    EventBus bus(dir / "events.jsonl");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&bus, t] {
            for (int i = 0; i < 50; ++i) bus.publish("tick", "automation", {{"t", t}, {"i", i}});
        });
    for (auto& th : threads) th.join();
    auto events = bus.history();
    auto lines = file_lines(dir / "events.jsonl");
    ASSERT_EQ(events.size(), 200u);
    ASSERT_EQ(lines.size(), 200u);
    // Each line must match the event at the same index, which holds only if the memory append and
    // the file write happen as one step across the 4 x 50 publishes.
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(lines[i], event_history_line(events[i]));
}

TEST(PackageSurface, OffersTheFrameworkTypes) {
    TempDir dir;
    AuditLog log(dir / "audit.jsonl");
    TokenService tokens;
    TaskTokenPtr token = tokens.issue("t", {CapabilityGrant("mail.read")});
    Capability cap("mail.read");
    EventBus bus;
    EXPECT_TRUE(token->allows(cap.name()));
    EXPECT_EQ(log.append("a", "b")["seq"], 1);
    EXPECT_EQ(bus.publish("t", "system").type, "t");
}
