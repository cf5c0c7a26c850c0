/*
 * Checks the life of a save from creation to its final state, and the functions that judge errors,
 * word replies and lookup results. A registry accepts a work, may wait for its source to be
 * pinned, and hands it on step to a driver thread that calls a sender; the sender's outcome
 * confirms it, fails it, schedules a retry or leaves it unknown. The senders here are scripted or
 * held open, so no request is made. Retry waits and caller deadlines run on a fake clock that the
 * tests advance, while polling and short sleeps use real time to let the driver threads catch up.
 */
#include "backend/save_lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "backend/auth_error.h"
#include "backend/backend_error.h"
#include "foundation/threads.h"
#include "platform/http.h"
#include "support/eventually.h"

namespace tarnwick::backend {
namespace {

using namespace std::chrono_literals;

using testing::eventually;

// Each call makes a new object. The registry tests compare contexts by pointer, so two contexts
// for the same user still count as different ones.
ContextPtr make_ctx(const std::string& user = "user-1") {
    return std::make_shared<const AuthContext>(AuthContext{user, 1, nullptr, "ui"});
}

Json review_payload() { return Json{{"is_known", true}, {"word_id", "w"}, {"sentence_id", nullptr}}; }

// A sender that answers from a script and counts its calls.
struct ScriptedSender {
    std::mutex mutex;
    std::vector<Outcome> script;
    // Atomic because tests read it without taking the mutex while a driver may be calling the
    // sender.
    std::atomic<int> calls{0};
    std::vector<std::string> threads;
    // The returned function holds `this`, so the ScriptedSender must outlive every driver that may
    // still call it.
    SaveSender fn() {
        return [this](const SaveWork&) {
            std::lock_guard lock(mutex);
            threads.push_back(foundation::current_thread_name());
            int n = calls++;
            return script.at(std::min<std::size_t>(n, script.size() - 1));
        };
    }
};

// A sender held until release(), then answering its outcome.
struct HeldSender {
    std::promise<void> released;
    std::shared_future<void> gate = released.get_future().share();
    // Call it once; a second set_value on the same promise throws. If it is never called,
    // destroying the promise also makes the future ready, so a waiting driver is not stuck.
    void release() { released.set_value(); }
    SaveSender fn(Outcome outcome) {
        return [g = gate, outcome](const SaveWork&) {
            g.wait();
            return outcome;
        };
    }
};

struct RegistryTest : ::testing::Test {
    // Declared before the registry, which is built on it: members are destroyed in reverse order,
    // so the clock is still there while the registry shuts down.
    platform::FakeClock clock;
    SaveRegistry reg{clock};
    ContextPtr ctx = make_ctx();
    // Compares pointers, not user ids, so a context made later for the same user is not current.
    ContextTest current = [this](const ContextPtr& c) { return c == ctx; };

    // Every call yields a work with a new operation id, so repeated calls fill separate rows.
    SaveWork review() { return SaveWork::create("review", ctx, review_payload()); }
    // Carries no source id, so it is not due until pin_source supplies one.
    SaveWork word() {
        return SaveWork::create("word", ctx, Json{{"lemma", "run"}, {"senses", Json::array()}});
    }
    SaveResult settle(const std::string& id) {
        EXPECT_TRUE(eventually([&] {
            auto r = reg.result(id);
            return !r.transport_active && r.state != "in_flight";
        }));
        return reg.result(id);
    }
    int attempts(const std::string& id) { return reg.result(id).attempt_count; }
};

// An operation id is normalized, the payload is frozen as canonical text, and equality covers
// these but not the context. Bad input is refused at creation and never becomes a work.
TEST(SaveWorkTest, IdentityPayloadAndEquality) {
    auto ctx = make_ctx();
    auto w = SaveWork::create("sentence", ctx, Json{{"original", "Hi"}, {"korean", "안녕"}}, std::nullopt, std::nullopt,
                              "6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
    EXPECT_EQ(w.operation_id(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    // Keys are in alphabetical order whatever the order given, and Korean text stays unescaped, so
    // equal payloads have equal frozen text.
    EXPECT_EQ(w.frozen_payload(), R"({"korean":"안녕","original":"Hi"})");
    EXPECT_EQ(w.user_id(), "user-1");
    // Rebuilt from the first work's own payload and id under another context object, as a repeated
    // request would be.
    auto again = SaveWork::create("sentence", make_ctx(), w.payload(), std::nullopt, std::nullopt, w.operation_id());
    EXPECT_TRUE(w == again);  // the context is not part of equality
    // Without an id one is generated in UUID text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(SaveWork::create("review", ctx, review_payload()).operation_id().size(), 36u);

    // An unknown kind, a null context and a malformed id share the identity code. NaN has its own
    // payload code, since JSON has no way to write it and the frozen text could not represent it.
    struct Bad { const char* name; std::string kind; ContextPtr ctx; std::optional<std::string> id; Json payload; std::string code; };
    const Bad cases[] = {
        {"unknown kind", "folder", ctx, std::nullopt, Json::object(), "SAVE_INVALID_IDENTITY"},
        {"no context", "word", nullptr, std::nullopt, Json::object(), "SAVE_INVALID_IDENTITY"},
        {"bad id", "word", ctx, "not-a-uuid", Json::object(), "SAVE_INVALID_IDENTITY"},
        {"nan", "word", ctx, std::nullopt, Json{{"x", std::nan("")}}, "SAVE_INVALID_PAYLOAD"},
    };
    for (const auto& c : cases) {
        try {
            SaveWork::create(c.kind, c.ctx, c.payload, std::nullopt, std::nullopt, c.id);
            ADD_FAILURE() << c.name;
        } catch (const SaveError& e) {
            EXPECT_EQ(e.code(), c.code) << c.name;
        }
    }
}

// Accepting is idempotent for the same work, so a caller may repeat it. The same id with another
// payload or another context is a conflict.
TEST_F(RegistryTest, AcceptTwiceAndConflicts) {
    auto w = review();
    reg.accept(w);
    EXPECT_TRUE(reg.accept(w) == w);
    auto changed = SaveWork::create("review", ctx, Json{{"is_known", false}, {"word_id", "w"}, {"sentence_id", nullptr}},
                                    std::nullopt, std::nullopt, w.operation_id());
    // This work equals the first under ==, which ignores the context, and is still refused: the
    // registry compares the context as well, so a row cannot pass to another sign-in.
    auto other_ctx = SaveWork::create("review", make_ctx(), review_payload(), std::nullopt, std::nullopt, w.operation_id());
    for (const auto* bad : {&changed, &other_ctx}) {
        try {
            reg.accept(*bad);
            ADD_FAILURE();
        } catch (const SaveError& e) {
            EXPECT_EQ(e.code(), "OPERATION_CONFLICT");
        }
    }
    // Neither the repeated accept nor the two conflicts added a row.
    EXPECT_EQ(reg.stats().accepted, 1);
}

// The registry is limited to 64 rows. A cancelled row gives its place back, but a row that may
// have been written keeps it, even after the user has acknowledged it.
TEST_F(RegistryTest, CapacityCountsAcknowledgedUnknowns) {
    // One attempt each, so every unproven write settles as "commit_unknown" at once.
    SaveRegistry small(clock, 64, 1);
    ScriptedSender s;
    s.script = {Outcome::unknown("transport_or_response_unknown")};
    std::vector<std::string> ids;
    for (int i = 0; i < 63; ++i) ids.push_back(small.accept(review()).operation_id());
    // The 64th row, which fills the registry. Cancelling it makes room for exactly one more, so
    // the next accept also shows that a final row is not counted.
    auto spare = small.accept(review()).operation_id();
    small.cancel(spare);  // final: frees its place
    ids.push_back(small.accept(review()).operation_id());
    for (const auto& id : ids) small.step(id, s.fn(), current);
    // Both conditions are needed: a row whose write is still running cannot be acknowledged, and
    // the count below would fall short of 64.
    ASSERT_TRUE(eventually([&] { return small.stats().commit_unknown == 64 && small.stats().transport_active == 0; }));
    EXPECT_EQ(small.acknowledge_unknown(), 64);
    // Acknowledged unknowns no longer block completion, yet the next accept fails with
    // SAVE_CAPACITY because they still occupy all 64 places.
    EXPECT_TRUE(small.stats().complete);
    EXPECT_FALSE(small.stats().settling);
    try {
        small.accept(review());
        ADD_FAILURE();
    } catch (const SaveError& e) {
        EXPECT_EQ(e.code(), "SAVE_CAPACITY");
    }
}

// Freeze can be undone and lets through works flagged as upstream, those that come from something
// already under way. Stop is final: it refuses both sorts, and resume does not reopen it.
TEST_F(RegistryTest, FreezeTakesUpstreamWorkStopTakesNone) {
    reg.freeze();
    try {
        reg.accept(review());
        ADD_FAILURE();
    } catch (const SaveError& e) {
        EXPECT_EQ(e.code(), "SAVE_ADMISSION_CLOSED");
    }
    reg.accept(review(), true);
    reg.resume();
    reg.accept(review());
    auto stats = reg.stop();
    EXPECT_TRUE(stats.stopped);
    // The upstream work and the one accepted after resume; neither was ever stepped, so both can
    // be reported as not sent.
    EXPECT_EQ(stats.cancelled_not_sent, 2);
    reg.resume();
    EXPECT_FALSE(reg.stats().admission);
    for (bool upstream : {false, true}) {
        try {
            reg.accept(review(), upstream);
            ADD_FAILURE();
        } catch (const SaveError& e) {
            EXPECT_EQ(e.code(), "SAVE_ADMISSION_CLOSED");
        }
    }
}

// A word needs its source before it may be written. Until the source is pinned the work is not
// due, and stepping it does not call the sender.
TEST_F(RegistryTest, UnpinnedWordIsNeverStarted) {
    ScriptedSender s;
    s.script = {Outcome::confirmed(Json::object())};
    auto w = reg.accept(word());
    reg.resolving(w.operation_id());
    EXPECT_TRUE(reg.due().empty());
    reg.step(w.operation_id(), s.fn(), current);
    ASSERT_TRUE(eventually([&] { return reg.stats().states["resolving"] == 1 && reg.due().empty(); }));
    // Real time, to give a driver started by mistake the chance to call the sender before the
    // count is checked.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(s.calls, 0);
    reg.pin_source(w.operation_id(), "src-1");
    ASSERT_EQ(reg.due().size(), 1u);
    EXPECT_EQ(reg.due()[0].source_id(), "src-1");
    try {
        // The source can be set once only. Changing it afterwards would alter what a write in
        // progress is supposed to have saved.
        reg.pin_source(w.operation_id(), "src-2");
        ADD_FAILURE();
    } catch (const SaveError& e) {
        EXPECT_EQ(e.code(), "OPERATION_CONFLICT");
    }
    // step returns whether it took the work. It is repeated until it does, in case the earlier
    // step has not let go of it yet.
    ASSERT_TRUE(eventually([&] { return reg.step(w.operation_id(), s.fn(), current); }));
    EXPECT_EQ(reg.wait(w.operation_id(), 5).state, "confirmed");
}

// The wait before a retry is the server's retry-after held between 3 and 30 s, and 3 s when there
// is none: 10 stays 10, 120 becomes 30, 1 becomes 3.
TEST_F(RegistryTest, RetryWaits) {
    struct Case { std::optional<double> retry_after; double wait; };
    const Case cases[] = {{std::nullopt, 3}, {10, 10}, {120, 30}, {1, 3}};
    for (const auto& c : cases) {
        ScriptedSender s;
        s.script = {Outcome::retry("rate_limited", c.retry_after), Outcome::confirmed(Json{{"ok", 1}})};
        auto id = reg.accept(review()).operation_id();
        reg.step(id, s.fn(), current);
        // The clock must not move before the retry is scheduled, or the wait would start from the
        // later time and the checks below would be off.
        ASSERT_TRUE(eventually([&] { return reg.result(id).state == "retry_scheduled"; }));
        // Stops 100 ms short of the expected wait, and the later 200 ms passes it: for 3 s the
        // clock stands at 2.9 s and then 3.1 s. This catches waits that are too short as well as
        // too long.
        clock.advance(std::chrono::milliseconds(static_cast<int>(c.wait * 1000) - 100));
        std::this_thread::sleep_for(40ms);
        EXPECT_EQ(s.calls, 1) << c.wait;
        // A row that is waiting for its retry is not offered as due, so no one else starts it in
        // the meantime.
        EXPECT_TRUE(reg.due().empty());
        clock.advance(200ms);
        ASSERT_TRUE(eventually([&] { return reg.result(id).state == "confirmed"; })) << c.wait;
        EXPECT_EQ(attempts(id), 2);
        EXPECT_EQ(*reg.result(id).commit_evidence, (Json{{"ok", 1}}));
    }
}

// After the last attempt the row fails only if every attempt is known to have saved nothing. One
// ambiguous attempt is enough to end it as commit_unknown, whatever came after, and the error code
// is that of the latest attempt.
TEST_F(RegistryTest, ThirdAttemptEndsFailedOrUnknown) {
    struct Case { std::vector<Outcome> script; std::string state; std::string code; };
    // The first script repeats its retry three times and fails. The second is unknown, retry,
    // retry and ends unknown. The third is refused on its second attempt, but the first may have
    // committed, so it ends unknown as well.
    const Case cases[] = {
        {{Outcome::retry("transaction_rolled_back")}, "failed_terminal", "transaction_rolled_back"},
        {{Outcome::unknown("transport_or_response_unknown"), Outcome::retry("rate_limited")}, "commit_unknown", "rate_limited"},
        {{Outcome::unknown("word_response_unknown"), Outcome::terminal("contract_or_permission_rejected")},
         "commit_unknown", "contract_or_permission_rejected"},
    };
    for (const auto& c : cases) {
        ScriptedSender s;
        s.script = c.script;
        auto id = reg.accept(review()).operation_id();
        reg.step(id, s.fn(), current);
        for (int k = 1; k <= 3; ++k) {
            ASSERT_TRUE(eventually([&] {
                auto r = reg.result(id);
                return r.attempt_count == k && !r.transport_active;
            }));
            // The third case is over after attempt 2; waiting for attempt 3 would time out. For
            // the same reason the sender's calls are checked as at most 3.
            if (reg.result(id).state != "retry_scheduled") break;
            clock.advance(3100ms);
        }
        ASSERT_TRUE(eventually([&] { return reg.result(id).state == c.state; })) << c.state;
        EXPECT_EQ(reg.result(id).error_code, c.code);
        EXPECT_LE(s.calls, 3);
    }
}

// An authentication failure gets one recovery and, if that works, one more attempt after the usual
// wait. A second such failure ends the work although the limit of three attempts is not reached.
TEST_F(RegistryTest, AuthRecoveryOnlyOnce) {
    ScriptedSender s;
    s.script = {Outcome::auth("request_authentication")};
    std::atomic<int> recoveries{0};
    // Counts its calls and reports success each time, so a second failure cannot be blamed on the
    // recovery.
    ContextTest recover = [&](const ContextPtr&) { return ++recoveries > 0; };
    auto id = reg.accept(review()).operation_id();
    reg.step(id, s.fn(), current, recover);
    ASSERT_TRUE(eventually([&] { return reg.result(id).state == "retry_scheduled"; }));
    EXPECT_EQ(reg.result(id).error_code, "authentication_unavailable");
    clock.advance(3100ms);
    ASSERT_TRUE(eventually([&] { return reg.result(id).state == "failed_terminal"; }));
    EXPECT_EQ(reg.result(id).error_code, "authentication_unavailable");
    EXPECT_EQ(s.calls, 2);
    EXPECT_EQ(recoveries, 1);

    // A recovery that fails (or raises) ends the work at once.
    ScriptedSender s2;
    s2.script = {Outcome::auth("request_authentication")};
    auto id2 = reg.accept(review()).operation_id();
    // An exception from the recovery is treated as a failed recovery: no retry is scheduled and
    // the sender is not called again.
    reg.step(id2, s2.fn(), current, [](const ContextPtr&) -> bool { throw std::runtime_error("x"); });
    ASSERT_TRUE(eventually([&] { return reg.result(id2).state == "failed_terminal"; }));
}

// The deadline limits how long a caller waits, not the write. The caller is told commit_unknown
// while the write goes on, and a later proof still confirms the row.
TEST_F(RegistryTest, CallerDeadlineThenLaterProof) {
    HeldSender held;
    std::atomic<int> terminal_calls{0};
    std::string terminal_state;
    reg.set_on_terminal([&](const SaveWork&, const SaveResult& r) {
        // Written before the atomic counter is raised, so a thread that sees the new count also
        // sees the state.
        terminal_state = r.state;
        ++terminal_calls;
    });
    auto id = reg.accept(review()).operation_id();
    reg.step(id, held.fn(Outcome::confirmed(Json{{"review_id", "r"}})), current);
    ASSERT_TRUE(eventually([&] { return reg.result(id).transport_active; }));
    auto waited = std::async(std::launch::async, [&] { return reg.wait(id, 5); });
    // Gives the other thread time to enter wait. Its 5 s count from that moment, so a wait that
    // began after the clock moved would not end.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(waited.wait_for(0ms), std::future_status::timeout);
    clock.advance(5s);
    SaveResult r = waited.get();
    EXPECT_EQ(r.state, "commit_unknown");
    EXPECT_EQ(r.error_code, "caller_deadline");
    // This flag tells a caller that the unknown is provisional: the write is still running and may
    // yet be confirmed.
    EXPECT_TRUE(r.transport_active);
    EXPECT_FALSE(r.commit_evidence);
    EXPECT_EQ(reg.acknowledge_unknown(), 0);  // a running write is not settled
    EXPECT_TRUE(reg.stats().settling);
    held.release();
    ASSERT_TRUE(eventually([&] { return reg.result(id).state == "confirmed"; }));
    // The hook ran once, for the confirmation. The caller's time-out did not count as an end of
    // the work.
    EXPECT_EQ(terminal_calls, 1);
    EXPECT_EQ(terminal_state, "confirmed");
    EXPECT_EQ(reg.stats().confirmed, 1);
}

// What cancelling can claim depends on whether a write has started: an idle work was certainly not
// sent, a running one may have been saved.
TEST_F(RegistryTest, CancelAndAcknowledge) {
    auto idle = reg.accept(review()).operation_id();
    reg.cancel(idle);
    EXPECT_EQ(reg.result(idle).state, "cancelled_not_sent");

    HeldSender held;
    auto busy = reg.accept(review()).operation_id();
    // A retry outcome would normally schedule another attempt. Here it arrives after the cancel
    // and must not revive the row.
    reg.step(busy, held.fn(Outcome::retry("rate_limited")), current);
    ASSERT_TRUE(eventually([&] { return reg.result(busy).transport_active; }));
    reg.cancel(busy);
    EXPECT_EQ(reg.result(busy).state, "commit_unknown");
    held.release();
    // The write came back but proved nothing: it stays unknown and is never retried.
    ASSERT_TRUE(eventually([&] { return !reg.result(busy).transport_active; }));
    EXPECT_EQ(reg.result(busy).state, "commit_unknown");
    EXPECT_FALSE(reg.stats().complete);
    // Acknowledging counts the row as dealt with, which makes the registry complete, but does not
    // change its state: nothing new is known about the write.
    EXPECT_EQ(reg.acknowledge_unknown(), 1);
    auto st = reg.stats();
    EXPECT_TRUE(st.complete);
    EXPECT_EQ(st.acknowledged_unknown, 1);
    EXPECT_EQ(reg.result(busy).state, "commit_unknown");
    // Well beyond the 3 s retry wait, so a retry that was still pending would show up as a second
    // attempt.
    clock.advance(10s);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(reg.result(busy).attempt_count, 1);
}

// reject_unsent ends only a work without a running write; one that may have committed stays unknown.
TEST_F(RegistryTest, RejectUnsentSparesRunningAndAmbiguousWrites) {
    std::vector<std::string> terminal;
    reg.set_on_terminal([&](const SaveWork&, const SaveResult& r) { terminal.push_back(r.state); });

    // Never sent: ends failed with the caller's code.
    auto idle = reg.accept(word()).operation_id();
    reg.resolving(idle);
    reg.reject_unsent(idle, "STALE_SOURCE");
    // The hook has already run when reject_unsent returns, since the change is made on the calling
    // thread.
    EXPECT_EQ(reg.result(idle).state, "failed_terminal");
    EXPECT_EQ(reg.result(idle).error_code, "STALE_SOURCE");
    EXPECT_EQ(terminal, std::vector<std::string>{"failed_terminal"});

    // A write in transport: nothing changes, and its proof still lands.
    HeldSender held;
    auto running = reg.accept(review()).operation_id();
    reg.step(running, held.fn(Outcome::confirmed(Json{{"review_id", "r"}})), current);
    ASSERT_TRUE(eventually([&] { return reg.result(running).transport_active; }));
    reg.reject_unsent(running, "STALE_SOURCE");
    EXPECT_EQ(reg.result(running).state, "in_flight");
    // The refused reject leaves no trace, not even its code, so the later confirmation is not
    // mixed with an error.
    EXPECT_FALSE(reg.result(running).error_code);
    held.release();
    ASSERT_TRUE(eventually([&] { return reg.result(running).state == "confirmed"; }));
    EXPECT_EQ(reg.stats().failed_terminal, 1);

    // An earlier attempt may have committed: the row ends unknown with the code, never failed, and
    // is not retried.
    ScriptedSender s;
    s.script = {Outcome::unknown("transport_or_response_unknown")};
    auto ambiguous = reg.accept(review()).operation_id();
    reg.step(ambiguous, s.fn(), current);
    // The attempt must be over as well as rescheduled; with a write still in transport the reject
    // would do nothing.
    ASSERT_TRUE(eventually([&] { return reg.result(ambiguous).state == "retry_scheduled" && !reg.result(ambiguous).transport_active; }));
    reg.reject_unsent(ambiguous, "STALE_SOURCE");
    auto st = reg.stats();
    EXPECT_EQ(reg.result(ambiguous).state, "commit_unknown");
    EXPECT_EQ(reg.result(ambiguous).error_code, "STALE_SOURCE");
    EXPECT_EQ(st.failed_terminal, 1);
    EXPECT_EQ(st.commit_unknown, 1);
    EXPECT_FALSE(st.complete);
    clock.advance(3100ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(s.calls, 1);
    EXPECT_TRUE(reg.due().empty());
    // The row that ended commit_unknown is missing here: on_terminal reports only states that are
    // certain, and an unknown one can still be open to the user's acknowledgement.
    EXPECT_EQ(terminal, (std::vector<std::string>{"failed_terminal", "confirmed"}));

    // A final row never changes again.
    reg.reject_unsent(running, "STALE_SOURCE");
    EXPECT_EQ(reg.result(running).state, "confirmed");
    EXPECT_TRUE(reg.result(running).commit_evidence);
    // The hook refers to a local vector, and the fixture's registry lives longer than this
    // function.
    reg.set_on_terminal({});
}

// on_change reports every change with the stats after it, on the thread that made the change and
// under the registry's (re-entrant) lock; on_terminal follows the final report. A callback that
// throws changes nothing.
TEST_F(RegistryTest, OnChangeReportsEveryChangeOnTheChangingThread) {
    struct Seen {
        std::string event, thread;
        long long accepted, confirmed;
        std::map<std::string, long long> states;
        // Whether stats() called inside the callback gave the same values as the stats it was
        // handed.
        bool reads_back;
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    // Takes the test's mutex while the registry's lock is held. Test code must therefore not hold
    // the mutex while calling the registry, or the two locks could be taken in opposite orders and
    // deadlock.
    reg.set_on_change([&](const SaveStats& st) {
        bool same = reg.stats().to_json() == st.to_json();  // the lock is held and re-entrant
        std::lock_guard lock(mutex);
        seen.push_back({"change", foundation::current_thread_name(), st.accepted, st.confirmed, st.states, same});
    });
    reg.set_on_terminal([&](const SaveWork&, const SaveResult& r) {
        std::lock_guard lock(mutex);
        seen.push_back({"terminal:" + r.state, foundation::current_thread_name(), 0, 0, {}, true});
    });
    auto id = reg.accept(word()).operation_id();
    reg.resolving(id);
    reg.pin_source(id, "src-1");
    ScriptedSender s;
    s.script = {Outcome::confirmed(Json{{"word_id", "w"}})};
    reg.step(id, s.fn(), current);
    ASSERT_TRUE(eventually([&] { return reg.result(id).state == "confirmed" && !reg.stats().transport_active; }));
    // A confirmed row is not yet the end: the driver still reports that it has finished. Waiting
    // for eight entries with a change from a transport thread last makes the trail complete before
    // it is compared.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !seen.empty() && seen.back().event == "change" && seen.back().thread.rfind("save-transport-", 0) == 0 &&
               seen.size() >= 8;
    }));
    reg.set_on_change({});  // the fixture's registry outlives what the callbacks use
    reg.set_on_terminal({});
    std::lock_guard lock(mutex);
    // Names the state that holds the single work. Final states are not in this map, so a report
    // made after confirmation gives "none".
    auto live = [](const Seen& x) {
        for (const auto& [state, n] : x.states)
            if (n == 1) return state;
        return std::string("none");
    };
    // accept, resolving, pin, step (driver handed over), begin (in flight), confirmed, terminal,
    // driver ended.
    std::vector<std::string> trail;
    for (const auto& x : seen) trail.push_back(x.event == "change" ? live(x) : x.event);
    EXPECT_EQ(trail, (std::vector<std::string>{"accepted", "resolving", "ready", "ready", "in_flight", "none",
                                               "terminal:confirmed", "none"}));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_TRUE(seen[i].reads_back) << i;
        bool on_pool = seen[i].thread.rfind("save-transport-", 0) == 0;
        // Entries 0 to 3 come from accept, resolving, pin_source and step on the test's thread;
        // entry 4 is the first one made by the driver.
        EXPECT_EQ(on_pool, i >= 4) << i << " " << seen[i].thread;  // from "in_flight" on, the driver's thread
    }
    EXPECT_EQ(seen[0].accepted, 1);
    // Entry 5 is the confirmation, and it already carries the raised total, before the terminal
    // hook runs at entry 6.
    EXPECT_EQ(seen[5].confirmed, 1);

    SaveRegistry other(clock);
    other.set_on_change([](const SaveStats&) { throw std::runtime_error("callback"); });
    other.set_on_terminal([](const SaveWork&, const SaveResult&) { throw std::runtime_error("callback"); });
    auto w = other.accept(review()).operation_id();
    other.cancel(w);
    EXPECT_EQ(other.result(w).state, "cancelled_not_sent");
    EXPECT_EQ(other.stats().cancelled_not_sent, 1);
}

// Stop does not wait for retries. A row whose attempt certainly saved nothing becomes
// cancelled_not_sent, even though the sender was called, and one with an ambiguous attempt becomes
// commit_unknown.
TEST_F(RegistryTest, StopWakesWaitingDriversAndEndsRows) {
    ScriptedSender s;
    s.script = {Outcome::retry("rate_limited", 30.0)};
    auto retrying = reg.accept(review()).operation_id();
    auto ambiguous = reg.accept(review()).operation_id();
    reg.step(retrying, s.fn(), current);
    ScriptedSender u;
    u.script = {Outcome::unknown("transport_or_response_unknown")};
    reg.step(ambiguous, u.fn(), current);
    ASSERT_TRUE(eventually([&] {
        return reg.result(retrying).state == "retry_scheduled" && reg.result(ambiguous).state == "retry_scheduled";
    }));
    auto stats = reg.stop();
    EXPECT_EQ(reg.result(retrying).state, "cancelled_not_sent");
    EXPECT_EQ(reg.result(ambiguous).state, "commit_unknown");
    EXPECT_EQ(stats.commit_unknown, 1);
    // Drivers end without waiting for the 30 s (the clock never moves).
    ASSERT_TRUE(eventually([&] { return reg.wait(retrying, 0).state == "cancelled_not_sent" && reg.stats().transport_active == 0; }));
    // A stopped registry starts no new driver, and the sender's count stays at the single call
    // made before the stop.
    EXPECT_FALSE(reg.step(retrying, s.fn(), current));
    EXPECT_EQ(s.calls, 1);
    EXPECT_TRUE(reg.due().empty());
}

// The context test runs before the sender, so a work from an account that is no longer current
// fails without a write and is not retried.
TEST_F(RegistryTest, StaleContextEndsWithoutSending) {
    ScriptedSender s;
    s.script = {Outcome::confirmed(Json::object())};
    auto id = reg.accept(review()).operation_id();
    reg.step(id, s.fn(), [](const ContextPtr&) { return false; });
    ASSERT_TRUE(eventually([&] { return reg.result(id).state == "failed_terminal"; }));
    EXPECT_EQ(reg.result(id).error_code, "stale_account");
    EXPECT_EQ(s.calls, 0);
}

// A sender may report failure by throwing: the exception is classified into an outcome, here 409
// with 23505 into a terminal conflict. An outcome with a state the registry does not know is
// handled as well.
TEST_F(RegistryTest, SenderRunsOnTransportThreadsAndFailuresAreClassified) {
    auto id = reg.accept(review()).operation_id();
    std::string thread;
    reg.step(id, [&](const SaveWork&) -> Outcome {
        thread = foundation::current_thread_name();
        throw BackendError("BACKEND_HTTP_STATUS", BackendError::Service::rest, 409, Json{{"code", "23505"}}, {});
    }, current);
    // The wait ends by the result alone, as the clock does not move. After it the thread name
    // written by the sender can be read.
    EXPECT_EQ(reg.wait(id, 5).state, "failed_terminal");
    EXPECT_EQ(reg.result(id).error_code, "operation_conflict");
    EXPECT_EQ(thread.rfind("save-transport-", 0), 0u);
    auto bad = reg.accept(review()).operation_id();
    // "maybe" is no valid state. It says nothing about the write, so the row is scheduled for
    // another attempt under its own code and not taken as failed or saved.
    reg.step(bad, [](const SaveWork&) { return Outcome{"maybe", "x", nullptr, std::nullopt}; }, current);
    ASSERT_TRUE(eventually([&] { return reg.result(bad).state == "retry_scheduled"; }));
    EXPECT_EQ(reg.result(bad).error_code, "malformed_adapter_result");
}

BackendError rest_error(std::optional<int> status, Json body) {
    return BackendError("BACKEND_HTTP_STATUS", BackendError::Service::rest, status, body, {});
}

// Sorts failures by what they say about the write. Terminal and retry mean that nothing was saved;
// unknown means that it may have been, and the registry remembers this for the row's final state.
TEST(ClassifyError, ByCodeAndStatus) {
    struct Case { const char* name; std::exception_ptr error; std::string state, code; };
    // PostgreSQL codes decide where present: a deadlock (40P01) was rolled back and may be
    // retried, while P0001 is retried for a paused service but terminal for another message. With
    // no code the status is used, so 429 is a retry. A 502, a reset or a read time-out leaves open
    // whether the write went through.
    const Case cases[] = {
        {"unique", std::make_exception_ptr(rest_error(409, {{"code", "23505"}})), "terminal", "operation_conflict"},
        {"401", std::make_exception_ptr(rest_error(401, {{"code", "PGRST301"}})), "auth", "request_authentication"},
        {"deadlock", std::make_exception_ptr(rest_error(500, {{"code", "40P01"}})), "retry", "transaction_rolled_back"},
        {"foreign key", std::make_exception_ptr(rest_error(409, {{"code", "23503"}})), "terminal", "stale_source"},
        {"paused", std::make_exception_ptr(rest_error(503, {{"code", "P0001"}, {"message", "service_paused"}})), "retry",
         "server_busy"},
        {"raise", std::make_exception_ptr(rest_error(400, {{"code", "P0001"}, {"message", "boom"}})), "terminal",
         "contract_or_permission_rejected"},
        {"no function", std::make_exception_ptr(rest_error(404, {{"code", "PGRST202"}})), "terminal",
         "server_contract_unavailable"},
        {"update", std::make_exception_ptr(rest_error(426, {{"code", "PT426"}, {"message", "app_update_required"}})),
         "terminal", "app_update_required"},
        {"429", std::make_exception_ptr(rest_error(429, Json::object())), "retry", "rate_limited"},
        {"read timeout", std::make_exception_ptr(platform::HttpError(platform::HttpErrorKind::read_timeout)), "unknown",
         "transport_or_response_unknown"},
        {"reset", std::make_exception_ptr(platform::HttpError(platform::HttpErrorKind::read)), "unknown",
         "transport_or_response_unknown"},
        {"stale", std::make_exception_ptr(AuthError(auth_code::AUTH_ADMISSION_CLOSED)), "terminal", "stale_account"},
        {"stale source", std::make_exception_ptr(SaveError(save_code::STALE_SOURCE)), "terminal", "stale_source"},
        {"gateway 502", std::make_exception_ptr(rest_error(502, nullptr)), "unknown", "transport_or_response_unknown"},
    };
    for (const auto& c : cases) {
        Outcome o = classify_error(c.error);
        EXPECT_EQ(o.state, c.state) << c.name;
        EXPECT_EQ(o.code, c.code) << c.name;
    }
}

// Decides whether the reply to a word save proves it. The number of saved senses is compared with
// the payload's usable definitions, so the same reply can prove one payload and not another.
TEST(WordEvidence, Proofs) {
    Json two = {{"senses", {{{"definition", "to move fast"}}, {{"definition", "to manage"}}}}};
    // One sense with a blank definition, which counts as no usable sense at all.
    Json none = {{"senses", {{{"definition", " "}}}}};
    // Takes Json values so that a case can put a wrong type into a field of an otherwise valid
    // reply.
    auto reply = [](Json state, Json count, Json created = false) {
        return Json{{"status", "ok"}, {"word_id", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"}, {"created", created},
                    {"resurrected", false}, {"snapshot_state", state}, {"sense_count", count}};
    };
    struct Case { const char* name; Json reply; Json payload; bool proof; };
    // "inserted" needs the exact count, so 1 of 2 is no proof. "preserved" needs at least one: 1
    // passes with two sent, 0 does not. "empty" passes only with count 0 and nothing usable sent.
    // Types are strict: 1 is no boolean and true is no count.
    const Case cases[] = {
        {"inserted 2 of 2", reply("inserted", 2), two, true},
        {"inserted 1 of 2", reply("inserted", 1), two, false},
        {"created as number", reply("inserted", 2, 1), two, false},
        {"preserved 0", reply("preserved", 0), two, false},
        {"preserved 1", reply("preserved", 1), two, true},
        {"empty with none", reply("empty", 0), none, true},
        {"empty with some", reply("empty", 0), two, false},
        {"count as bool", reply("inserted", true), two, false},
        {"bad word id", [&] { Json r = reply("inserted", 2); r["word_id"] = "x"; return r; }(), two, false},
        {"status error", [&] { Json r = reply("inserted", 2); r["status"] = "error"; return r; }(), two, false},
        {"not a map", Json::array(), two, false},
    };
    for (const auto& c : cases) EXPECT_EQ(word_evidence(c.reply, c.payload), c.proof) << c.name;
}

// Turns a lookup result into a save, or into nothing when the result is not worth saving or comes
// too late. A kind that cannot come from a lookup is an error and not an empty result.
TEST(WorkFromLookup, Rules) {
    platform::FakeClock clock;
    auto ctx = make_ctx();
    // Builds an input that passes every check on context, route and time, so that each case fails
    // or passes by its result alone. The deadline is 12 s from the clock's time at the call.
    auto input = [&](std::string kind, Json result) {
        LookupSaveInput in;
        in.ctx = ctx;
        in.kind = std::move(kind);
        in.captured_text = "Running";
        in.result = std::move(result);
        in.hwnd = 42;
        in.raw_title = "Page";
        in.is_current = [&](const ContextPtr& c) { return c == ctx; };
        in.route_current = [] { return true; };
        in.deadline = clock.monotonic() + 12s;
        return in;
    };
    Json sense = {{"korean", "달리다"}, {"definition", "to move fast"}, {"example", "He runs."}, {"pos", "verb"}, {"extra", 1}};
    Json dash = sense;
    // A dash between spaces stands for a missing definition, so this sense counts as unusable.
    dash["definition"] = " - ";
    auto one = work_from_lookup(input("word", {{"status", "ok"}, {"lemma", "run"}, {"senses", {sense}}}), clock);
    ASSERT_TRUE(one);
    Json p = one->payload();
    EXPECT_EQ(p["lemma"], "run");
    EXPECT_EQ(p["senses"].size(), 1u);
    // Only known members of a sense are kept; anything else in the lookup result stays out of the
    // frozen payload.
    EXPECT_FALSE(p["senses"][0].contains("extra"));
    EXPECT_EQ(p["capture"], (Json{{"hwnd", 42}, {"raw_title", "Page"}}));
    // The source is not known at this point. The work is accepted without one and pinned later.
    EXPECT_FALSE(one->source_id());
    // One usable sense out of two is not enough and nothing is saved. Below, two out of three are,
    // and only those two go into the payload.
    EXPECT_FALSE(work_from_lookup(input("word", {{"status", "ok"}, {"senses", {sense, dash}}}), clock));
    auto three = work_from_lookup(input("word", {{"status", "ok"}, {"senses", {sense, sense, dash}}}), clock);
    ASSERT_TRUE(three);
    // Without a lemma in the result the captured text is used, with its capital letter unchanged.
    EXPECT_EQ(three->payload()["lemma"], "Running");
    EXPECT_EQ(three->payload()["senses"].size(), 2u);
    EXPECT_FALSE(work_from_lookup(input("sentence", {{"status", "ok"}, {"korean", "  "}}), clock));
    auto sentence = work_from_lookup(input("sentence", {{"status", "ok"}, {"korean", "달린다"}}), clock);
    ASSERT_TRUE(sentence);
    EXPECT_EQ(sentence->payload()["original"], "Running");
    EXPECT_FALSE(work_from_lookup(input("word", {{"status", "error"}, {"senses", {sense}}}), clock));
    // Built before the clock moves, so its deadline is exactly the time reached after 12 s. It is
    // refused, which shows that the deadline itself is already too late.
    auto late = input("word", {{"status", "ok"}, {"senses", {sense}}});
    clock.advance(12s);
    EXPECT_FALSE(work_from_lookup(late, clock));
    // This input is made after the move and has a fresh deadline, so the exception comes from the
    // kind and not from the time.
    EXPECT_THROW(work_from_lookup(input("review", {{"status", "ok"}}), clock), SaveError);
}

}  // namespace
}  // namespace tarnwick::backend
