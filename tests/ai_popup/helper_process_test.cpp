// test-labels: process
// HelperProcess against a stand-in helper (tests/helpers/ai_helper_standin.cpp): the ready
// handshake and its failures, the event queue with its final "exited", the stop, lines that stay
// whole and ASCII when several threads send at once, and a helper whose lines are hostile.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include "ai_popup/helper_process.h"
#include "support/child_process.h"

namespace tarnwick::ai_popup {
namespace {

HelperOptions standin(const std::string& mode, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    HelperOptions o;
    o.program = testing::helper_path("ai_helper_standin");
    o.args = {mode};
    o.start_timeout = timeout;
    return o;
}

// The events up to and including "exited" (bounded).
std::vector<Json> drain(HelperProcess& helper) {
    std::vector<Json> out;
    while (auto e = helper.next_event(std::chrono::seconds(10))) {
        out.push_back(*e);
        if ((*e)["ev"] == "exited") break;
    }
    return out;
}

TEST(HelperProcessStart, FailuresAnswerFalseWithTheirReason) {
    struct Case {
        std::string mode;
        std::chrono::milliseconds timeout;
        std::string reason;
    };
    const Case cases[] = {
        {"no_ready", std::chrono::milliseconds(400), "timeout"},
        {"fatal", std::chrono::seconds(15), "start:GtkError"},
        {"exit", std::chrono::seconds(15), "exited"},
        // Its page's web process ended before the page was ready: no ready will come.
        {"web_ends_early", std::chrono::seconds(15), "web_process:crashed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        HelperProcess helper(standin(c.mode, c.timeout));
        auto began = std::chrono::steady_clock::now();
        EXPECT_FALSE(helper.start());
        EXPECT_EQ(helper.failed(), c.reason);
        EXPECT_FALSE(helper.alive());
        EXPECT_FALSE(helper.send(OrderedJson{{"cmd", "show"}}));
        // The child is gone: its output ends and the queue closes with "exited".
        auto events = drain(helper);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["ev"], "exited");
        if (c.mode != "no_ready") {
            EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
        }
    }
}

TEST(HelperProcessStart, SpawnFailureIsRecorded) {
    HelperOptions o;
    o.program = "/nonexistent/tarnwick-helper";
    HelperProcess helper(o);
    EXPECT_FALSE(helper.start());
    EXPECT_EQ(helper.failed().rfind("spawn:", 0), 0u) << helper.failed();
    EXPECT_FALSE(helper.alive());
}

TEST(HelperProcessPipe, ReadySendEventsAndStop) {
    HelperProcess helper(standin("noisy"));
    ASSERT_TRUE(helper.start());  // lines that are not objects are skipped
    EXPECT_TRUE(helper.alive());
    EXPECT_GT(helper.pid(), 0);
    const std::string selection = "\xED\x95\x9C\xEA\xB8\x80 \xF0\x9F\x98\x80 \"q\"";
    ASSERT_TRUE(helper.send(OrderedJson{{"cmd", "show"}, {"selection", selection}}));
    auto echo = helper.next_event(std::chrono::seconds(10));
    ASSERT_TRUE(echo);
    // What crossed the pipe: the exact line form, ASCII only.
    EXPECT_EQ((*echo)["line"], "{\"cmd\": \"show\", \"selection\": \"\\ud55c\\uae00 \\ud83d\\ude00 \\\"q\\\"\"}");
    helper.stop();
    auto rest = drain(helper);
    ASSERT_GE(rest.size(), 2u);
    EXPECT_EQ(rest[rest.size() - 2]["ev"], "bye");
    EXPECT_EQ(rest.back()["ev"], "exited");
    EXPECT_FALSE(helper.alive());
    EXPECT_FALSE(helper.send(OrderedJson{{"cmd", "show"}}));
}

TEST(HelperProcessPipe, EndOfInputEndsTheHelperAndKillEndsOneThatWontStop) {
    HelperProcess helper(standin("ready"));
    ASSERT_TRUE(helper.start());
    helper.kill();
    auto events = drain(helper);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["ev"], "exited");
    EXPECT_FALSE(helper.alive());
}

TEST(HelperProcessPipe, LinesFromSeveralThreadsNeverInterleave) {
    HelperProcess helper(standin("ready"));
    ASSERT_TRUE(helper.start());
    constexpr int THREADS = 6, EACH = 60;
    const std::string payload(3000, 'x');  // long lines: a torn write would show
    std::vector<std::thread> senders;
    for (int t = 0; t < THREADS; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i)
                EXPECT_TRUE(helper.send(OrderedJson{{"cmd", "fill"}, {"t", t}, {"i", i}, {"text", "\xEC\x95\x88" + payload}}));
        });
    for (auto& s : senders) s.join();
    std::set<std::pair<int, int>> seen;
    for (int n = 0; n < THREADS * EACH; ++n) {
        auto e = helper.next_event(std::chrono::seconds(10));
        ASSERT_TRUE(e);
        auto line = base::json::parse((*e)["line"].get<std::string>());
        ASSERT_TRUE(line) << "torn line";
        EXPECT_EQ((*line)["text"], "\xEC\x95\x88" + payload);
        seen.insert({(*line)["t"].get<int>(), (*line)["i"].get<int>()});
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(THREADS * EACH));
    helper.stop();
}

// This process's resident memory in KiB (VmRSS).
long resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST(HelperProcessPipe, HostileLinesAreSkippedWithBoundedMemory) {
    // A line 100,000 levels deep, an event holding a value as deep, and 64 MiB without a line feed:
    // the reader skips all three, stays within its line bound, and the next event still arrives.
    HelperProcess helper(standin("hostile"));
    const long before = resident_kib();
    ASSERT_TRUE(helper.start());
    auto next = helper.next_event(std::chrono::seconds(120));  // generous: only "does not hang"
    ASSERT_TRUE(next) << "the reader never got past the long line";
    EXPECT_EQ((*next)["ev"], "after");
    EXPECT_TRUE(helper.alive());
    // The line's bytes were never held: far below the 64 MiB the line had.
    EXPECT_LT(resident_kib() - before, 32 * 1024);
    ASSERT_TRUE(helper.send(OrderedJson{{"cmd", "show"}}));
    auto echo = helper.next_event(std::chrono::seconds(10));
    ASSERT_TRUE(echo);
    EXPECT_EQ((*echo)["ev"], "echo");
    helper.stop();
}

// A helper that writes 400 events of 256 KiB that nobody takes (100 MiB): what waits is bounded
// by its lines' bytes, and the helper's end still comes through after what was kept.
TEST(HelperProcessPipe, EventsNobodyTakesAreBounded) {
    HelperProcess helper(standin("spill"));
    const long before = resident_kib();
    ASSERT_TRUE(helper.start());
    const std::string comm_path = "/proc/" + std::to_string(helper.pid()) + "/stat";
    // The stand-in has written everything once it ended (a zombie until reaped, or gone).
    for (int i = 0; i < 600; ++i) {
        std::ifstream stat(comm_path);
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z')) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the reader takes the last lines
    EXPECT_LT(resident_kib() - before, 64 * 1024) << "the waiting events were held whole";
    const std::vector<Json> events = drain(helper);
    ASSERT_GE(events.size(), 3u);
    EXPECT_LE(events.size(), EVENTS_KEEP_BYTES / (256 * 1024) + 2);
    EXPECT_EQ(events[0]["ev"], "size");
    EXPECT_EQ(events[events.size() - 2]["ev"], "web_ended") << "the end of the page always comes";
    EXPECT_EQ(events.back()["ev"], "exited");
}

}  // namespace
}  // namespace tarnwick::ai_popup
