/*
 * Checks the state the capture threads share: the bounded queues and their common budget, the
 * rejection counts, the health and admission flags, the newest capture and the GUI queue. Refused
 * work comes back as false, while broken accounting throws a CaptureError. The Shared fixture
 * holds a CaptureShared over a fake environment and a guard that tests can switch; Logged adds a
 * log in its own folder, and Gui adds a queue of three places over a fake ledger. Two tests race a
 * fatal code against a recovery, because the code, health and admission must change as one.
 */
#include "capture/capture_state.h"

#include <gtest/gtest.h>

#include <barrier>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_error.h"
#include "capture/gui_queue.h"
#include "capture/loaded_popups.h"
#include "capture/pending_queue.h"
#include "capture/rejections.h"
#include "foundation/log.h"
#include "foundation/log_record.h"
#include "platform/process_probe.h"
#include "platform/std_streams.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace tarnwick::capture {
namespace {

using base::json::OrderedJson;
using namespace std::chrono_literals;

// Fails when fn returns normally. An exception of another type is not caught here and reaches the
// test framework, which fails the test as well.
void expect_code(const std::function<void()>& fn, std::string_view code) {
    try {
        fn();
        ADD_FAILURE() << "no error, expected " << code;
    } catch (const CaptureError& e) {
        EXPECT_EQ(e.code(), code);
        EXPECT_EQ(e.kind(), "CaptureError");
    }
}

// A place is held from put until task_done, not until get. After 64 puts and 64 gets nothing
// waits, yet 64 items are unfinished and the queue is full. One task_done leaves 63, and the next
// put brings it back to 64.
TEST(PendingQueue, ItemsInProgressKeepTheirPlace) {
    PendingQueue<int> queue(CAPTURE_QUEUE_LIMIT);
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(queue.put(i));
    // Taken out but not finished: still counted.
    for (int i = 0; i < 64; ++i) ASSERT_EQ(queue.get(0ms), i);
    EXPECT_EQ(queue.waiting(), 0u);
    EXPECT_EQ(queue.unfinished(), 64u);
    EXPECT_TRUE(queue.full());
    EXPECT_FALSE(queue.put(64)) << "the 65th item is refused while 64 are in progress";
    queue.task_done();
    EXPECT_FALSE(queue.full());
    EXPECT_TRUE(queue.put(65));
    EXPECT_EQ(queue.unfinished(), 64u);
}

TEST(PendingQueue, GetTimesOutWhenEmpty) {
    PendingQueue<int> queue;
    EXPECT_FALSE(queue.get(5ms).has_value());
}

// A worker's wait without a time limit: it must end on an item or on its stop flag, set from
// another thread at any moment (a missed wake-up would leave the worker asleep for good).
TEST(PendingQueue, AWaitWithoutLimitEndsOnAnItemOrTheStopFlag) {
    using namespace std::chrono_literals;
    // Turns a lost wake-up into a failure with its round number; a wait that ends as it should
    // does not use this time up.
    constexpr auto NEVER_HANGS = 30s;
    // The put or the stop may come before or after the worker has begun to wait, and both orders
    // must work. Many short rounds, each with a new queue, give both a chance to occur; even
    // rounds end on an item, odd ones on the flag.
    for (int round = 0; round < 50; ++round) {
        PendingQueue<int> queue;
        foundation::ThreadEvent stop;
        // The async policy forces a real thread. A deferred call would not start until get(), and
        // wait_for would report it as deferred and never as ready.
        auto got = std::async(std::launch::async, [&] { return queue.get(stop); });
        if (round % 2 == 0) {
            ASSERT_TRUE(queue.put(7));
            ASSERT_EQ(got.wait_for(NEVER_HANGS), std::future_status::ready) << "round " << round;
            EXPECT_EQ(got.get(), 7);
        } else {
            stop.set();
            ASSERT_EQ(got.wait_for(NEVER_HANGS), std::future_status::ready) << "round " << round;
            EXPECT_FALSE(got.get().has_value());
        }
    }
    PendingQueue<int> queue;
    foundation::ThreadEvent stop;
    EXPECT_FALSE(queue.get(stop, 5ms).has_value()) << "a given limit still times out";
    ASSERT_TRUE(queue.put(1));
    // The item is already waiting when the flag is set, so this shows that the flag is looked at
    // before the queue.
    stop.set();
    EXPECT_FALSE(queue.get(stop).has_value()) << "once stopped, items left are not taken";
    EXPECT_EQ(queue.waiting(), 1u);
}

// Each queue has 64 places of its own, but the budget allows 16 for both: 10 and 6 use it up. That
// is why upload_queue reports full while it holds 6 items.
TEST(PendingQueue, TitleQueuesShareOneBudget) {
    auto budget = std::make_shared<PendingBudget>(TITLE_BUDGET_LIMIT);
    PendingQueue<std::string> cache_queue(64, budget), upload_queue(64, budget);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(cache_queue.put("c"));
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(upload_queue.put("u"));
    EXPECT_FALSE(cache_queue.put("c")) << "17th into either queue";
    EXPECT_FALSE(upload_queue.put("u"));
    EXPECT_TRUE(upload_queue.full());
    EXPECT_EQ(budget->used(), 16u);
    // Taking the item out does not free its place in the budget; the task_done after it does.
    ASSERT_TRUE(upload_queue.get(0ms));
    upload_queue.task_done();
    EXPECT_TRUE(cache_queue.put("c")) << "a place freed by one queue serves the other";
}

// The budget still has 14 places when the queue's own limit of 2 refuses the third item. If that
// put kept the place it took, the count would read 3, and repeated refusals would use up the
// budget for the other queues sharing it.
TEST(PendingQueue, FullQueueGivesItsBudgetPlaceBack) {
    auto budget = std::make_shared<PendingBudget>(16);
    PendingQueue<int> small(2, budget);
    ASSERT_TRUE(small.put(1));
    ASSERT_TRUE(small.put(2));
    EXPECT_FALSE(small.put(3));
    EXPECT_EQ(budget->used(), 2u) << "the refused put released the place it took";
}

// Releasing more than was taken must raise an error and leave the count alone, since a count that
// went below zero would break the limit from then on.
TEST(PendingQueue, DoneWithoutPutIsRaised) {
    PendingBudget budget(4);
    expect_code([&] { budget.release(); }, capture_code::PENDING_ACCOUNTING_UNDERFLOW);

    // With a shared budget, a queue's task_done without its own put must not take another
    // queue's place.
    auto shared = std::make_shared<PendingBudget>(16);
    PendingQueue<int> a(64, shared), b(64, shared);
    ASSERT_TRUE(a.put(1));
    // The budget holds one place, taken by a, so the budget alone could not notice the mistake.
    // Queue b has to check its own unfinished count before it touches the budget.
    expect_code([&] { b.task_done(); }, capture_code::PENDING_ACCOUNTING_UNDERFLOW);
    EXPECT_EQ(shared->used(), 1u);
}

// Reasons are matched exactly, case included: the lower-case name is refused just like an unknown
// one, and neither changes a count.
TEST(Rejections, CountedByStageUnknownNowhere) {
    RejectionCounts counts;
    EXPECT_TRUE(counts.record("CAPTURE_CAPACITY"));
    EXPECT_TRUE(counts.record("CAPTURE_CAPACITY"));
    EXPECT_TRUE(counts.record("GUI_CAPACITY"));
    EXPECT_FALSE(counts.record("capture_capacity"));
    EXPECT_FALSE(counts.record("SOMETHING_ELSE"));
    // Compared as text, so the order of stages and reasons is fixed too, and reasons that never
    // occurred must appear with 0.
    auto json = counts.snapshot().to_json();
    EXPECT_EQ(json.dump(),
              R"({"capture":{"CAPTURE_CAPACITY":2,"COPY_IDENTITY_OR_DEADLINE":0},"lookup":{"LOOKUP_CAPACITY":0},)"
              R"("save":{"SAVE_CAPACITY":0,"SAVE_ADMISSION_CLOSED_OR_FULL":0},)"
              R"("display":{"POPUP_CAPACITY":0,"GUI_CAPACITY":1}})");
}

// A record with all stages and reasons at zero, which the cases below change in one respect each.
OrderedJson valid_record() { return RejectionSnapshot{}.to_json(); }

// One bad value anywhere refuses the whole record, so a reader never gets a partly filled one.
// Unknown stages and reasons are no error; they are left out of the result.
TEST(Rejections, ProjectionRefusesTheWholeRecord) {
    struct Case {
        const char* name;
        std::function<void(OrderedJson&)> change;
        bool valid;
    };
    // The limit lies at 2^53 - 1: that value passes and the next one is refused. A boolean, a
    // fraction and a number given as text are refused as well, with no conversion tried.
    const Case cases[] = {
        {"all zero", [](OrderedJson&) {}, true},
        {"largest exact integer", [](OrderedJson& r) { r["save"]["SAVE_CAPACITY"] = MAX_REJECTION_COUNT; }, true},
        {"extra stage and reason dropped",
         [](OrderedJson& r) {
             r["other"] = 5;
             r["lookup"]["MORE"] = "x";
         },
         true},
        {"minus one", [](OrderedJson& r) { r["capture"]["CAPTURE_CAPACITY"] = -1; }, false},
        {"2^53", [](OrderedJson& r) { r["lookup"]["LOOKUP_CAPACITY"] = MAX_REJECTION_COUNT + 1; }, false},
        {"text", [](OrderedJson& r) { r["display"]["GUI_CAPACITY"] = "3"; }, false},
        {"boolean", [](OrderedJson& r) { r["display"]["GUI_CAPACITY"] = true; }, false},
        {"fraction", [](OrderedJson& r) { r["display"]["GUI_CAPACITY"] = 1.5; }, false},
        {"stage not an object", [](OrderedJson& r) { r["save"] = 0; }, false},
        {"stage missing", [](OrderedJson& r) { r.erase("display"); }, false},
        {"reason missing", [](OrderedJson& r) { r["capture"].erase("COPY_IDENTITY_OR_DEADLINE"); }, false},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so that one change does not carry over into the next.
        OrderedJson record = valid_record();
        c.change(record);
        auto projected = project_rejections(record);
        EXPECT_EQ(projected.has_value(), c.valid) << c.name;
        if (projected) {
            EXPECT_FALSE(projected->contains("other")) << c.name;
            EXPECT_FALSE((*projected)["lookup"].contains("MORE")) << c.name;
            // The four stages are capture, lookup, save and display.
            EXPECT_EQ(projected->size(), 4u) << c.name;
        }
    }
    // A value that is not an object at all gives no result, and no error is thrown.
    EXPECT_FALSE(project_rejections(OrderedJson::array()).has_value());
}

// Watching follows the watch variable alone. Detection is enabled for a start by hand in any case,
// but for a start by the window only when watching was asked for: "1" with "0" gives both off,
// while no spawn variable and no watch variable gives enabled and not watching.
TEST(CaptureState, InitialValuesFromTheLauncher) {
    struct Case {
        const char* name;
        std::optional<std::string> spawned, watch_on;
        bool requested, enabled, watching;
    };
    const Case cases[] = {
        {"started by the window, watching", "1", "1", true, true, true},
        {"started by the window, not watching", "1", "0", false, false, false},
        {"started by the window, no watch variable", "1", std::nullopt, false, false, false},
        {"started by hand, watching", std::nullopt, "1", true, true, true},
        {"started by hand, not watching", std::nullopt, std::nullopt, false, true, false},
        {"spawned value other than 1 counts as by hand", "yes", "0", false, true, false},
    };
    for (const auto& c : cases) {
        platform::FakeEnv env;
        // A variable is set only where the case has a value, so an absent variable is tested as
        // absent and not as an empty string.
        if (c.spawned) env.set(std::string(QZ_SPAWNED_BY_UI), *c.spawned);
        if (c.watch_on) env.set(std::string(QZ_WATCH_ON), *c.watch_on);
        CaptureState state(env);
        auto f = state.flags();
        EXPECT_EQ(f.requested, c.requested) << c.name;
        EXPECT_EQ(f.enabled, c.enabled) << c.name;
        EXPECT_EQ(f.watching, c.watching) << c.name;
        EXPECT_FALSE(f.ready) << c.name;
        EXPECT_TRUE(f.healthy) << c.name;
        EXPECT_TRUE(f.admission) << c.name;
        EXPECT_FALSE(state.fatal()) << c.name;
    }
}

struct Shared : ::testing::Test {
    platform::FakeEnv env{{std::string(QZ_WATCH_ON), "1"}};
    // Read by the guard at each call, so a test can open or close it after shared has been built.
    bool guard_allows = true;
    CaptureShared shared{env, [this] { return guard_allows; }};
};

// The gate opens when all five conditions hold. Each case after the first turns off a single one,
// so a condition left out of the gate shows up under its own name.
TEST_F(Shared, CapturingNeedsEveryFlagAndTheGuard) {
    struct Case {
        const char* name;
        bool enabled, watching, healthy, admission, guard, expected;
    };
    const Case cases[] = {
        {"all on", true, true, true, true, true, true},
        {"detection off", false, true, true, true, true, false},
        {"paused", true, false, true, true, true, false},
        {"unhealthy", true, true, false, true, true, false},
        {"not admitting", true, true, true, false, true, false},
        {"guard closed", true, true, true, true, false, false},
    };
    for (const auto& c : cases) {
        shared.state.enabled = c.enabled;
        shared.state.watching = c.watching;
        shared.state.healthy = c.healthy;
        shared.state.admission = c.admission;
        guard_allows = c.guard;
        EXPECT_EQ(shared.capturing(), c.expected) << c.name;
    }
}

// An exception from the guard must not leave capturing(); it counts as a refusal, so an unreadable
// guard stops capture.
TEST_F(Shared, GuardFailureClosesTheGate) {
    CaptureShared throwing(env, []() -> bool { throw std::runtime_error("guard unreadable"); });
    EXPECT_FALSE(throwing.capturing());
}

// A recovery names the code it lifts. The save worker's code stands here, so a recovery for the
// heartbeat changes nothing, and raising the same code twice leaves the state as it was after the
// first time.
TEST_F(Shared, FatalStandsOnlyTheHeartbeatLifts) {
    shared.worker_fatal(FatalCode::save_worker_died);
    shared.worker_fatal(FatalCode::save_worker_died);
    EXPECT_FALSE(shared.state.healthy);
    EXPECT_FALSE(shared.state.admission);
    EXPECT_EQ(shared.state.fatal(), FatalCode::save_worker_died);
    EXPECT_FALSE(shared.capturing());

    shared.worker_recovered(FatalCode::gui_heartbeat_stale);
    EXPECT_FALSE(shared.state.healthy) << "another code stands";
    EXPECT_EQ(shared.state.fatal(), FatalCode::save_worker_died);
}

// Lifting the heartbeat code makes the process healthy again in both rounds, but admission is
// taken from the guard: with the guard closed the process is healthy and still admits nothing.
TEST_F(Shared, HeartbeatRecoveryFollowsTheGuard) {
    for (bool guard : {true, false}) {
        guard_allows = guard;
        shared.worker_fatal(FatalCode::gui_heartbeat_stale);
        EXPECT_FALSE(shared.state.healthy);
        shared.worker_recovered(FatalCode::gui_heartbeat_stale);
        EXPECT_TRUE(shared.state.healthy);
        EXPECT_EQ(shared.state.admission.load(), guard);
        EXPECT_FALSE(shared.state.fatal());
    }
}

// A standing fatal code means unhealthy and not admitting; none standing after a lift means healthy.
void expect_consistent(const CaptureState& state, const char* when) {
    // Admission is checked on this side only. With no code standing it may be either value,
    // because a recovery sets it from the guard.
    if (state.fatal()) {
        EXPECT_FALSE(state.healthy) << when;
        EXPECT_FALSE(state.admission) << when;
    } else {
        EXPECT_TRUE(state.healthy) << when;
    }
}

// Forces the bad order on purpose. The heartbeat code already stands, so a recovery that got in
// between the writes could lift it and set the process healthy while the new code is being stored.
// If it waits for the whole write, it finds the save worker's code and lifts nothing.
TEST_F(Shared, RecoveryCannotSlipBetweenTheFatalWrites) {
    shared.worker_fatal(FatalCode::gui_heartbeat_stale);
    std::thread recovery;
    std::promise<void> recovered;
    auto finished = recovered.get_future();
    bool once = false;
    // Called by worker_fatal between its writes. The once flag keeps a further call from assigning
    // to a thread that is still joinable, which would end the program.
    shared.between_fatal_writes = [&] {
        if (once) return;
        once = true;
        recovery = std::thread([&] {
            shared.worker_recovered(FatalCode::gui_heartbeat_stale);
            recovered.set_value();
        });
        // Room for the heartbeat's recovery to run inside the gap; it must wait for the whole write.
        EXPECT_EQ(finished.wait_for(200ms), std::future_status::timeout);
    };
    shared.worker_fatal(FatalCode::save_worker_died);
    // The recovery can finish only after worker_fatal has returned, so the state is read after
    // both are done.
    recovery.join();
    EXPECT_EQ(shared.state.fatal(), FatalCode::save_worker_died);
    expect_consistent(shared.state, "after the race");
}

// Tries the same race many times without a forced order, to catch orders that the test above does
// not set up.
TEST(SharedRace, FatalAgainstRecoveryFromTwoThreads) {
    platform::FakeEnv env{{std::string(QZ_WATCH_ON), "1"}};
    constexpr int kRounds = 20'000;
    std::unique_ptr<CaptureShared> shared;
    // Met twice in each round. The first meeting lets both threads go at once; the second holds
    // the main thread until the recovery is over, so that it can read the result and replace
    // shared without the other thread using it.
    std::barrier sync(2);
    auto recoverer = std::thread([&] {
        for (int i = 0; i < kRounds; ++i) {
            sync.arrive_and_wait();
            shared->worker_recovered(FatalCode::gui_heartbeat_stale);
            sync.arrive_and_wait();
        }
    });
    // Counted and checked once after the loop, so a failure gives one message with the number of
    // bad rounds, and the other thread is always joined.
    int inconsistent = 0;
    for (int i = 0; i < kRounds; ++i) {
        shared = std::make_unique<CaptureShared>(env, [] { return true; });
        shared->worker_fatal(FatalCode::gui_heartbeat_stale);
        // A yield in the gap makes the bad interleaving common where it is possible at all.
        shared->between_fatal_writes = [] { std::this_thread::yield(); };
        sync.arrive_and_wait();
        shared->worker_fatal(FatalCode::save_worker_died);
        sync.arrive_and_wait();
        // The save worker's code stands whatever the order, so the process must be unhealthy.
        if (shared->state.fatal() != FatalCode::save_worker_died || shared->state.healthy || shared->state.admission)
            ++inconsistent;
    }
    recoverer.join();
    EXPECT_EQ(inconsistent, 0) << "rounds left healthy with a fatal code standing";
}

// An unknown reason is accepted without an error but added to no count, so the total over all
// reasons stays at 1.
TEST_F(Shared, RejectionsCountedInTheirStage) {
    shared.reject_input("LOOKUP_CAPACITY", "timeout", 12.5);
    shared.reject_input("NOT_A_REASON");
    auto snap = shared.rejections.snapshot();
    EXPECT_EQ(snap.counts[*rejection_index("LOOKUP_CAPACITY")], 1u);
    std::uint64_t total = 0;
    for (auto n : snap.counts) total += n;
    EXPECT_EQ(total, 1u);
}

// The callback gets the same id that is returned. Making a second id takes the place of the first,
// and after clear_newest no id counts as newest, not even the last one made.
TEST_F(Shared, NewestCaptureWins) {
    std::string seen;
    auto first = shared.ids.make_newest([&](const std::string& id) { seen = id; });
    EXPECT_EQ(seen, first);
    EXPECT_EQ(first.size(), 32u);
    auto second = shared.ids.make_newest();
    EXPECT_NE(first, second);
    EXPECT_FALSE(shared.ids.is_newest(first));
    EXPECT_TRUE(shared.ids.is_newest(second));
    shared.ids.clear_newest();
    EXPECT_FALSE(shared.ids.is_newest(second));
    EXPECT_FALSE(shared.ids.newest());
}

// The reason can be read before an exit was asked for and then gives the default, so a reader has
// to look at exit_requested to tell the two apart.
TEST_F(Shared, ExitReasonDefaultsToMainloopEnd) {
    EXPECT_EQ(shared.stops.exit_reason(), "mainloop_end");
    EXPECT_FALSE(shared.stops.exit_requested.is_set());
    shared.stops.request_exit("logged_out");
    EXPECT_TRUE(shared.stops.exit_requested.is_set());
    EXPECT_EQ(shared.stops.exit_reason(), "logged_out");
}

// Four threads of 1000 steps must give exactly 4000; a lower number would mean that two workers
// had drawn the same one.
TEST_F(Shared, CardCounterIsSharedByWorkers) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) shared.cards.next();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(shared.cards.current(), 4000);
}

// The log of this test process on a folder of its own, to see what the operations record.
struct Logged : Shared {
    testing::TempDir dir;
    std::optional<testing::TestLog> log;
    void SetUp() override {
        log.emplace(dir / "logs", "capture");
        ASSERT_TRUE(log->ready());
    }
    // Closes the log while its folder still exists; dir is destroyed later, with the fixture.
    void TearDown() override { log.reset(); }
    std::vector<base::json::Json> records() { return log->records(); }
    int count_event(std::string_view name) { return static_cast<int>(log->events(name).size()); }
};

// The same code raised twice is logged once, and a change to another code is logged again. The
// first recovery lifts the heartbeat code and is logged; the second finds no code standing and
// writes nothing.
TEST_F(Logged, FatalCodeIsLoggedOncePerChange) {
    shared.worker_fatal(FatalCode::save_worker_died);
    shared.worker_fatal(FatalCode::save_worker_died);
    EXPECT_EQ(count_event("save_worker_died"), 1);
    shared.worker_fatal(FatalCode::gui_heartbeat_stale);
    EXPECT_EQ(count_event("gui_heartbeat_stale"), 1);
    shared.worker_recovered(FatalCode::gui_heartbeat_stale);
    shared.worker_recovered(FatalCode::gui_heartbeat_stale);
    EXPECT_EQ(count_event("capture_health_recovered"), 1) << "only the standing code is lifted";
}

// The reason given by the caller is not written when it is unknown; the record says "UNKNOWN" in
// its place, so free text does not reach the reason field.
TEST_F(Logged, RejectionLogKeepsOnlyTheFixedCode) {
    shared.reject_input("CAPTURE_CAPACITY", "window_changed", 3);
    shared.reject_input("made up reason");
    std::vector<std::string> reasons;
    // Records carry the event name as a hash, so the name is hashed before it is compared.
    for (const auto& r : records())
        if (r.value("event_id", "") == foundation::log::hash_text("capture_rejected")) reasons.push_back(r.value("reason", ""));
    EXPECT_EQ(reasons, (std::vector<std::string>{"CAPTURE_CAPACITY", "UNKNOWN"}));
}

// A ledger that admits a given number of cards and remembers failed rows.
struct FakeLedger : CardLedger {
    std::size_t capacity = 5;
    std::set<CardKey> rows, failed;
    bool requested(const CardKey& key) override {
        // Checked before the key is looked up, so a full ledger refuses a key it already has as
        // well.
        if (rows.size() >= capacity) return false;
        rows.insert(key);
        return true;
    }
    void mark_failed(const CardKey& key) override { failed.insert(key); }
};

struct Gui : Shared {
    FakeLedger ledger;
    // The contexts that count as current, compared by address. A test makes an account current by
    // inserting its pointer.
    std::set<const backend::AuthContext*> current;
    GuiQueue queue{shared, ledger, [this](const backend::ContextPtr& c) { return current.count(c.get()) > 0; }, 3};
    std::uint64_t count(std::string_view reason) {
        return shared.rejections.snapshot().counts[*rejection_index(reason)];
    }
};

// The ledger is asked before the message is queued. A refusal there is counted as POPUP_CAPACITY
// and leaves nothing behind, though the queue itself had room.
TEST_F(Gui, SpawnRefusedByTheLedgerMakesNoRow) {
    ledger.capacity = 0;
    EXPECT_FALSE(queue.put(SpawnCard{{1, "단어"}, "serendipity", "단어", std::nullopt}));
    EXPECT_EQ(count("POPUP_CAPACITY"), 1u);
    EXPECT_TRUE(ledger.rows.empty());
    EXPECT_EQ(queue.size(), 0u);
}

// The three fills take all the places, so the retitle is refused, counted as GUI_CAPACITY, and its
// card's row is marked failed. Messages already waiting are not pushed out: the first one taken is
// still that of key 0.
TEST_F(Gui, FullQueueFailsTheRow) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.put(FillCard{{i, "p"}, {}}));
    EXPECT_FALSE(queue.put(RetitleCard{{7, "p"}, "run", "running"}));
    EXPECT_EQ(count("GUI_CAPACITY"), 1u);
    EXPECT_EQ(ledger.failed, (std::set<CardKey>{{7, "p"}}));
    auto first = queue.get(0ms);
    ASSERT_TRUE(first);
    EXPECT_EQ(card_key(first->message), (CardKey{0, "p"}));
}

// A message put without a context skips this check, as the other tests show with no account
// current. With a context that is not current the message is dropped and no reason is counted;
// once the same context is current the put succeeds, and the item carries it on to the receiver.
TEST_F(Gui, MessageOfAnAccountNoLongerCurrentIsDropped) {
    auto ctx = std::make_shared<const backend::AuthContext>();
    EXPECT_FALSE(queue.put(FillCard{{1, "p"}, {}}, ctx));
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(count("GUI_CAPACITY") + count("POPUP_CAPACITY"), 0u) << "dropped, not rejected";
    current.insert(ctx.get());
    EXPECT_TRUE(queue.put(FillCard{{1, "p"}, {}}, ctx));
    auto item = queue.get(0ms);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->context, ctx);
}

TEST(LoadedPopups, NormalisedAndCopied) {
    LoadedPopups popups;
    // An unknown kind of content is dropped and the rest keep their order.
    popups.replace({normalise_popup("단어장", {"definition", "nonsense", "example"}, true, {{"duration", 999}})});
    auto copy = popups.copy();
    // Replaces the list after the copy was taken; the copy must keep its entry, so a reader can go
    // on using it while the settings change.
    popups.replace({});
    ASSERT_EQ(copy.size(), 1u);
    EXPECT_EQ(copy[0].contents, (std::vector<std::string>{"definition", "example"}));
    EXPECT_TRUE(copy[0].save);
    EXPECT_EQ(copy[0].options["duration"], 999) << "kept as stored";
    // The resolved options stand beside the stored ones, so an odd stored value such as 999 is
    // kept while users of resolved get what resolve_options makes of it.
    EXPECT_EQ(copy[0].resolved, lookup::resolve_options({{"duration", 999}}));
    EXPECT_TRUE(popups.copy().empty());
}

}  // namespace
}  // namespace tarnwick::capture
