#include "capture/capture_boot.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "backend/auth_sessions.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace tarnwick::capture {
namespace {

using base::json::Json;
namespace state = backend::auth_state;

std::system_error connection_refused() { return std::system_error(std::make_error_code(std::errc::connection_refused)); }

// A scripted boot: every call is recorded in order; sleeps and waits move a fake clock.
struct BootFixture : ::testing::Test {
    testing::TempDir dir;
    testing::TestLog log{dir.path(), "capture"};
    platform::FakeEnv env{{"QZ_WATCH_ON", "1"}};
    CaptureShared shared{env, [] { return true; }};
    platform::FakeClock clock;
    std::vector<std::string> calls;
    std::vector<double> sleeps, waits;

    // Scripts.
    std::vector<std::optional<std::string>> restores;  // one per try; none afterwards
    std::vector<std::string> states;                   // the state after each try; the last repeats
    double backoff = 0;
    double first_wait = 12.0;
    bool exit_during_wait = false;
    std::vector<std::function<bool()>> profiles;  // per try; the last repeats
    long long assistant_count = 0;
    std::function<void()> seed = [] {};
    Json rows = Json::array({{{"name", "단어"}, {"contents", {"korean", "no-such"}}, {"save", true}, {"options", nullptr}}});
    std::function<void()> keys_and_hook = [] {};
    std::vector<LoadedPopup> stored;
    std::vector<bool> published;
    int restore_tries = 0;

    BootSeam seam() {
        BootSeam s;
        s.restore = [this]() -> std::optional<std::string> {
            calls.push_back("restore");
            auto i = static_cast<std::size_t>(restore_tries++);
            return i < restores.size() ? restores[i] : std::nullopt;
        };
        s.auth_state = [this] {
            if (states.empty()) return std::string(state::NEED_LOGIN);
            auto i = std::min(static_cast<std::size_t>(std::max(restore_tries - 1, 0)), states.size() - 1);
            return states[i];
        };
        s.backoff_remaining = [this] { return backoff; };
        s.install_logged_out_handler = [this] { calls.push_back("logged_out_handler"); };
        s.start_keeper = [this] { calls.push_back("keeper"); };
        s.open_main_window = [this] { calls.push_back("open_main"); };
        s.has_profile = [this] {
            calls.push_back("profile");
            if (profiles.empty()) return true;
            auto fn = profiles.front();
            if (profiles.size() > 1) profiles.erase(profiles.begin());
            return fn();
        };
        s.count_assistants = [this] {
            calls.push_back("count");
            return assistant_count;
        };
        s.seed_default_assistants = [this] {
            calls.push_back("seed");
            seed();
        };
        s.get_assistants = [this] {
            calls.push_back("assistants");
            return rows;
        };
        s.store_popups = [this](std::vector<LoadedPopup> p) { stored = std::move(p); };
        s.start_snapshot_worker = [this] { calls.push_back("snapshot"); };
        s.start_workers = [this] { calls.push_back("workers"); };
        s.start_keys_and_hook = [this] {
            calls.push_back("keys_and_hook");
            keys_and_hook();
        };
        s.context_generation = [] { return 7LL; };
        s.set_health_generation = [this](long long g) { calls.push_back("generation " + std::to_string(g)); };
        s.publish_ready = [this](bool ready) { published.push_back(ready); };
        s.sleep = [this](double seconds) {
            sleeps.push_back(seconds);
            clock.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
        };
        s.wait_exit = [this](double seconds) {
            waits.push_back(seconds);
            if (exit_during_wait) request_exit(shared, exit_reason::SIGNAL);
            return exit_during_wait;
        };
        s.first_rate_limit_wait = [this] { return first_wait; };
        s.clock = &clock;
        return s;
    }

    // Between two boots of one test.
    void again() {
        calls.clear();
        sleeps.clear();
        waits.clear();
        published.clear();
        restore_tries = 0;
        shared.state.ready = false;
        shared.state.admission = true;
        shared.stops.exit_requested.clear();
    }

    BootOutcome boot(bool spawned_by_ui = false) {
        auto s = seam();
        s.spawned_by_ui = spawned_by_ui;
        return run_boot(shared, s, clock.monotonic());
    }
    std::optional<Json> failure_event() {
        auto found = log.events("capture_boot_failed");
        if (found.empty()) return std::nullopt;
        return found.back();
    }
    void expect_failed(const BootOutcome& out, std::string_view stage) {
        EXPECT_EQ(out.failed_stage, std::string(stage));
        EXPECT_FALSE(out.ready);
        EXPECT_FALSE(shared.state.ready);
        EXPECT_TRUE(published.empty());
        EXPECT_TRUE(shared.stops.exit_requested.is_set()) << "a failed boot always ends in an exit request";
        EXPECT_EQ(shared.stops.exit_reason(), "boot_failed");
        EXPECT_FALSE(shared.state.admission);
        auto event = failure_event();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->value("stage", ""), stage);
    }
};

TEST_F(BootFixture, ReadyAfterLoginProfileCustomPopupsWorkersAndHookInOrder) {
    restores = {"user-1"};
    states = {std::string(state::AUTHENTICATED)};
    assistant_count = 2;
    auto out = boot();
    EXPECT_TRUE(out.ready);
    EXPECT_FALSE(out.failed_stage);
    EXPECT_EQ(calls, (std::vector<std::string>{"restore", "logged_out_handler", "keeper", "profile", "count",
                                               "assistants", "snapshot", "workers", "keys_and_hook", "generation 7"}));
    EXPECT_TRUE(shared.state.ready);
    EXPECT_EQ(published, std::vector<bool>{true});
    EXPECT_FALSE(shared.stops.exit_requested.is_set());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name, "단어");
    EXPECT_EQ(stored[0].contents, std::vector<std::string>{"korean"}) << "unknown content ids are dropped";
    EXPECT_TRUE(stored[0].save);
    EXPECT_EQ(log.events("capture_ready").size(), 1u);
}

TEST_F(BootFixture, OfflineRestoreTriesThreeTimesThenFailsOffline) {
    states = {std::string(state::OFFLINE_OR_UNAVAILABLE)};
    auto out = boot();
    EXPECT_EQ(out.restore_tries, 3);
    EXPECT_EQ(sleeps, (std::vector<double>{0.3, 0.6}));
    EXPECT_EQ(log.events("capture_restore_retry").size(), 2u);
    expect_failed(out, "offline");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "open_main"), 0);
}

TEST_F(BootFixture, OfflineThenRestoredGoesOn) {
    restores = {std::nullopt, "user-1"};
    states = {std::string(state::OFFLINE_OR_UNAVAILABLE), std::string(state::AUTHENTICATED)};
    EXPECT_TRUE(boot().ready);
    EXPECT_EQ(sleeps, std::vector<double>{0.3});
}

TEST_F(BootFixture, RateLimitWaitsAtLeastTheBackoffAndGivesUpAfterFiveTries) {
    states = {std::string(state::RATE_LIMITED)};
    backoff = 20.0;  // longer than the random first wait
    first_wait = 12.0;
    auto out = boot();
    EXPECT_EQ(out.restore_tries, 1 + AUTH_RATE_LIMIT_TRIES);
    EXPECT_EQ(waits, (std::vector<double>{20.0, 20.0, 20.0, 20.0, 20.0}));
    expect_failed(out, "auth_rate_limited");

    // The random first wait when the back-off is shorter.
    again();
    backoff = 0.0;
    first_wait = 17.5;
    restores = {std::nullopt, "user-1"};
    states = {std::string(state::RATE_LIMITED), std::string(state::AUTHENTICATED)};
    EXPECT_TRUE(boot().ready);
    EXPECT_EQ(waits, std::vector<double>{17.5});
}

TEST_F(BootFixture, ACloseDuringTheRateLimitWaitEndsTheBootAtOnce) {
    states = {std::string(state::RATE_LIMITED)};
    exit_during_wait = true;
    auto out = boot();
    EXPECT_EQ(out.restore_tries, 1);
    EXPECT_EQ(waits.size(), 1u);
    EXPECT_FALSE(out.ready);
    EXPECT_TRUE(shared.stops.exit_requested.is_set());
}

// An exit asked for while the boot waits makes it give up; the exit keeps the first reason.
TEST_F(BootFixture, ABootThatGivesUpAfterASignalKeepsTheSignalsReason) {
    struct Case {
        const char* name;
        std::function<void(BootFixture&)> script;
        std::string_view stage;
    };
    const Case cases[] = {
        {"during the rate-limit wait",
         [](BootFixture& f) {
             f.states = {std::string(state::RATE_LIMITED)};
             f.exit_during_wait = true;
         },
         "auth_rate_limited"},
        {"during the profile read",
         [](BootFixture& f) {
             f.restores = {"user-1"};
             f.states = {std::string(state::AUTHENTICATED)};
             f.profiles = {[&f]() -> bool {
                 request_exit(f.shared, exit_reason::SIGNAL);
                 throw connection_refused();  // a network failure, not tried again once exit is asked
             }};
         },
         "profile_read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        again();
        c.script(*this);
        auto out = boot();
        EXPECT_EQ(out.failed_stage, std::string(c.stage));
        EXPECT_FALSE(out.ready);
        EXPECT_TRUE(published.empty());
        EXPECT_EQ(shared.stops.exit_reason(), "signal");
        EXPECT_FALSE(shared.state.admission);
        auto event = failure_event();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->value("stage", ""), c.stage);
    }
}

// The cleanup stops the session keeper while a slow restore still runs on the boot thread: the
// restore then succeeds, and the boot's step, as the process wires it, starts no keeper that
// nothing would ever stop. Before the cleanup the step starts it, and the stop gives the runtime's
// answer.
TEST_F(BootFixture, ABootWhoseRestoreOutlivedTheCloseStartsNoKeeper) {
    int started = 0, stopped = 0;
    CaptureKeeper keeper([&] { ++started; },
                         [&] {
                             ++stopped;
                             return true;
                         });
    auto s = seam();
    keeper.wire(s);
    s.restore = [&]() -> std::optional<std::string> {
        EXPECT_TRUE(keeper.stop());  // the cleanup, on its own thread, while the restore runs
        return std::string("user-1");
    };
    run_boot(shared, s, clock.monotonic());
    EXPECT_EQ(stopped, 1);
    EXPECT_EQ(started, 0) << "a keeper started after the cleanup stopped it";

    CaptureKeeper open([&] { ++started; }, [] { return false; });
    auto t = seam();
    open.wire(t);
    t.start_keeper();
    EXPECT_EQ(started, 1) << "before the stop the boot starts it";
    EXPECT_FALSE(open.stop()) << "the stop's own answer";
    t.start_keeper();
    EXPECT_EQ(started, 1);
}

TEST(BootRateLimit, FirstWaitIsWithinItsBounds) {
    for (int i = 0; i < 500; ++i) {
        double w = random_first_rate_limit_wait();
        EXPECT_GE(w, AUTH_RATE_LIMIT_FIRST_WAIT_MIN_S);
        EXPECT_LE(w, AUTH_RATE_LIMIT_FIRST_WAIT_MAX_S);
    }
}

TEST_F(BootFixture, NoLoginOpensTheManagementWindowOnlyWhenStartedByHand) {
    states = {std::string(state::NEED_LOGIN)};
    auto out = boot(false);
    EXPECT_TRUE(out.opened_main);
    EXPECT_EQ(out.restore_tries, 1) << "a missing login is not retried";
    expect_failed(out, "login");

    again();
    out = boot(true);
    EXPECT_FALSE(out.opened_main);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "open_main"), 0);
    expect_failed(out, "login");
}

TEST_F(BootFixture, FailureInTheLoginStepFailsLogin) {
    restores = {"user-1"};
    auto s = seam();
    s.start_keeper = [] { throw backend::AuthError(backend::auth_code::AUTH_FAMILY_INVALID); };
    auto out = run_boot(shared, s, clock.monotonic());
    expect_failed(out, "login");
    EXPECT_EQ(failure_event()->value("exc", ""), "AuthError");
}

TEST_F(BootFixture, ProfileReadRetriesNetworkFailuresOnly) {
    restores = {"user-1"};
    states = {std::string(state::AUTHENTICATED)};
    auto refuse = []() -> bool { throw connection_refused(); };
    profiles = {refuse, refuse, [] { return true; }};
    EXPECT_TRUE(boot().ready);
    EXPECT_EQ(sleeps, (std::vector<double>{0.3, 0.6}));

    // Three network failures: profile_read.
    again();
    profiles = {refuse};
    auto out = boot();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "profile"), 3);
    EXPECT_EQ(sleeps, (std::vector<double>{0.3, 0.6}));
    expect_failed(out, "profile_read");
}

TEST_F(BootFixture, ProfileRefusedAtOnceAndMissingProfile) {
    restores = {"user-1"};
    states = {std::string(state::AUTHENTICATED)};
    profiles = {[]() -> bool { throw std::invalid_argument("4xx"); }};
    auto out = boot();
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "profile"), 1);
    expect_failed(out, "profile_read");

    again();
    profiles = {[] { return false; }};
    expect_failed(boot(), "profile");
}

TEST_F(BootFixture, AnAccountWithoutCustomPopupsIsSeededOnceEvenWhenSeedingFails) {
    restores = {"user-1"};
    states = {std::string(state::AUTHENTICATED)};
    assistant_count = 0;
    EXPECT_TRUE(boot().ready);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "seed"), 1);

    again();
    seed = [] { throw connection_refused(); };  // never retried: a repeated insert could double them
    auto out = boot();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "seed"), 1);
    EXPECT_TRUE(sleeps.empty());
    expect_failed(out, "assistants");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "snapshot"), 0);
}

TEST_F(BootFixture, ABootThatEndsUnhealthyRequestsExitUnexpected) {
    restores = {"user-1"};
    states = {std::string(state::AUTHENTICATED)};
    keys_and_hook = [this] { shared.worker_fatal(FatalCode::key_hook_lost); };
    auto out = boot();
    expect_failed(out, "unexpected");
}

TEST_F(BootFixture, AnExitRequestedWhileTheWorkersStartStopsWithoutReady) {
    restores = {"user-1"};
    states = {std::string(state::AUTHENTICATED)};
    auto s = seam();
    s.start_workers = [this] { request_exit(shared, exit_reason::SIGNAL); };
    auto out = run_boot(shared, s, clock.monotonic());
    EXPECT_FALSE(out.ready);
    EXPECT_FALSE(out.failed_stage);
    EXPECT_TRUE(published.empty());
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "keys_and_hook"), 0);
    EXPECT_EQ(shared.stops.exit_reason(), "signal");
}

TEST_F(BootFixture, AnyOtherFailureIsUnexpected) {
    restores = {"user-1"};
    states = {std::string(state::AUTHENTICATED)};
    auto s = seam();
    s.start_snapshot_worker = [] { throw std::runtime_error("thread"); };
    expect_failed(run_boot(shared, s, clock.monotonic()), "unexpected");
}

}  // namespace
}  // namespace tarnwick::capture
