// The page result envelope: success in both modes, stale results of a signed-out or switched
// account, the one authentication retry, and every failure class without the failure's text.
#include "app/page_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "backend/auth_error.h"
#include "backend/backend_error.h"
#include "backend/save_lifecycle.h"
#include "platform/page_calls.h"
#include "support/signed_in.h"

namespace tarnwick::app::page_api {
namespace {

using backend::AuthError;
using backend::BackendError;
using backend::SaveError;

// The failure that makes wrap try a session recovery when retry_auth is on. The tests throw it as
// an ordinary exception from inside the operation, so no network is involved.
BackendError expired_token() {
    return BackendError("jwt_expired", BackendError::Service::rest, 401, Json{{"code", "PGRST301"}}, {});
}

class PageApi : public ::testing::Test {
protected:
    // Handed to wrap through the seam in place of the real transition lock, so a test can hold it
    // or probe it. Because it is recursive, the owning thread can lock it again; only another
    // thread can tell whether it is held.
    std::recursive_mutex transition;
    std::atomic<int> recoveries{0};
    bool recover_result = true;

    // The auth runtime is shared by the whole process, so each test first drops whatever account
    // an earlier one left. A test that needs an account signs in itself; one that does not starts
    // signed out.
    void SetUp() override {
        backend::auth_runtime().invalidate();
        set_seams_for_tests({[this]() -> std::recursive_mutex& { return transition; },
                             [this](const backend::ContextPtr&) {
                                 ++recoveries;
                                 return recover_result;
                             }});
    }
    void TearDown() override {
        // The seams hold a pointer to this fixture, so they are cleared before it is destroyed.
        set_seams_for_tests({});
        backend::auth_runtime().invalidate();
    }
};

TEST_F(PageApi, SuccessCarriesDataAndTheGenerationInOrder) {
    auto ctx = testing::signed_in_context();
    auto env = wrap("list_words", [] { return Json{{"words", Json::array({1, 2})}}; });
    // Comparing the dumped text rather than single members also pins the member order: ok, data,
    // account_generation.
    EXPECT_EQ(env.dump(), R"({"ok":true,"data":{"words":[1,2]},"account_generation":)" +
                              std::to_string(ctx->generation) + "}");
}

TEST_F(PageApi, SignedOutReadIsAdmissionClosedAndNeverRuns) {
    bool ran = false;
    // No sign-in comes before this call, so wrap has to refuse before it calls the operation; the
    // flag shows that the body was not entered.
    auto env = wrap("list_words", [&] {
        ran = true;
        return Json::array();
    });
    EXPECT_FALSE(ran);
    EXPECT_EQ(env.dump(), R"({"ok":false,"msg":"AUTH_ADMISSION_CLOSED","error_class":"auth"})");
}

TEST_F(PageApi, ResultOfAnAccountNoLongerCurrentIsStale) {
    struct Case {
        const char* name;
        std::function<void()> during;
    };
    // Each row changes the account state from inside the operation, after wrap has let it start.
    // The operation itself then succeeds, so only a check made after it returns can reject the
    // result.
    const Case cases[] = {
        {"sign-out", [] { backend::auth_runtime().invalidate(); }},
        {"switch", [] { testing::signed_in_context("https://client-test.invalid", "user-2"); }},
        {"admission closed", [] { backend::auth_runtime().close_admission(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Signs in anew for each row, because the row before left the runtime signed out, on
        // another user or closed to admission.
        testing::signed_in_context();
        auto env = wrap("list_words", [&] {
            c.during();
            return Json{{"secret", "old account data"}};
        });
        // The returned data must not reach the page: the stale envelope has neither data nor a
        // generation, and it carries a stale flag instead of an error_class.
        EXPECT_EQ(env.dump(), R"({"ok":false,"msg":"AUTH_STALE_COMPLETION","stale":true})");
    }
}

TEST_F(PageApi, OneSessionRecoveryAndOneRetryAfterAnAuthFailure) {
    struct Case {
        const char* name;
        bool retry_auth;
        bool recovered;
        std::function<void()> first;   // the first run's failure
        bool second_fails;             // the second run fails again
        int runs, recoveries;
        const char* expected;          // envelope without the generation; "" = success
    };
    // In the first row run 1 throws, the recovery answers true and run 2 returns, giving 2 runs
    // and 1 recovery. When the recovery answers false, the first failure is reported after 1 run.
    // An AuthError raised locally starts no recovery although retry_auth is on; its code goes to
    // the page as msg.
    const Case cases[] = {
        {"recovered", true, true, [] { throw expired_token(); }, false, 2, 1, ""},
        {"recovery failed", true, false, [] { throw expired_token(); }, false, 1, 1,
         R"({"ok":false,"msg":"REQUEST_FAILED","error_class":"request"})"},
        {"second run fails: no third", true, true, [] { throw expired_token(); }, true, 2, 1,
         R"({"ok":false,"msg":"REQUEST_FAILED","error_class":"request"})"},
        {"retry off", false, true, [] { throw expired_token(); }, false, 1, 0,
         R"({"ok":false,"msg":"REQUEST_FAILED","error_class":"request"})"},
        {"not an auth failure", true, true, [] { throw std::runtime_error("boom"); }, false, 1, 0,
         R"({"ok":false,"msg":"REQUEST_FAILED","error_class":"request"})"},
        {"auth code of a local check", true, true, [] { throw AuthError(backend::auth_code::AUTH_REAUTH_REQUIRED); },
         false, 1, 0, R"({"ok":false,"msg":"AUTH_REAUTH_REQUIRED","error_class":"auth"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = testing::signed_in_context();
        // The fixture lives for the whole test, not for one row, so the count starts again here.
        recoveries = 0;
        recover_result = c.recovered;
        int runs = 0;
        auto env = wrap(
            "list_words",
            [&] {
                // Every row's first failure throws, so the line below is reached from run 2 on. A
                // third run would show up in the counter.
                if (++runs == 1) c.first();
                if (c.second_fails) throw expired_token();
                return Json{{"run", runs}};
            },
            {.retry_auth = c.retry_auth});
        EXPECT_EQ(runs, c.runs);
        EXPECT_EQ(recoveries.load(), c.recoveries);
        // The success text holds a generation known only at run time, so an empty expectation
        // selects the comparison built here. Its "run":2 shows that the data comes from the retry.
        if (*c.expected == 0)
            EXPECT_EQ(env.dump(), R"({"ok":true,"data":{"run":2},"account_generation":)" +
                                      std::to_string(ctx->generation) + "}");
        else
            EXPECT_EQ(env.dump(), c.expected);
    }
}

// The page's patience is looked at again right before the operation acts: after a wait for the
// transition lock or for a session recovery that outlasted it, the operation does not run (a
// retry by the user cannot make a create, delete or review happen twice); within it, it does.
TEST_F(PageApi, AnOperationDoesNotActOnceThePageGaveUpWhileItWaited) {
    using namespace std::chrono_literals;
    // Time moves only through advance, so the real sleep below does not use up the page's
    // patience.
    platform::FakeClock clock;
    struct Case {
        const char* name;
        WrapOptions options;
        std::chrono::milliseconds waited;  // on the lock, or in the session recovery
        // In the lock rows 1 means the operation ran and 0 that it was withheld. In the recovery
        // rows run 1 always happens, since no time has passed yet; 2 means the retry ran too, 1
        // that it was withheld.
        int runs;
    };
    const Case cases[] = {
        {"lock, in time", {.auth_transition = true}, 400ms, 1},
        {"lock, too late", {.auth_transition = true}, 600ms, 0},
        {"recovery, in time", {}, 400ms, 2},
        {"recovery, too late", {}, 600ms, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::signed_in_context();
        std::thread holder;
        if (c.options.auth_transition) {
            // Another transition holds the lock; the clock moves while the call waits for it.
            std::atomic<bool> locked{false};
            holder = std::thread([&] {
                std::lock_guard lock(transition);
                locked = true;
                // Gives the main thread time to set its deadline and start waiting for the lock
                // before the clock moves.
                std::this_thread::sleep_for(100ms);
                // The clock moves while the lock is still held, so wrap sees the later time as
                // soon as it gets the lock.
                clock.advance(c.waited);
            });
            while (!locked) std::this_thread::yield();
        }
        recover_result = true;
        // Replaces the fixture's recovery with one that takes fake time and then succeeds, so only
        // the elapsed time can stop the retry.
        set_seams_for_tests({[this]() -> std::recursive_mutex& { return transition; },
                             [&](const backend::ContextPtr&) {
                                 clock.advance(c.waited);
                                 return true;
                             }});
        int runs = 0;
        OrderedJson env;
        // The deadline is 500 ms from the current fake time, so a 400 ms wait leaves 100 ms and a
        // 600 ms wait is 100 ms over. The clock runs on from row to row, which is why the deadline
        // is taken afresh each time.
        ASSERT_TRUE(platform::run_page_call(clock, clock.monotonic() + 500ms, [&] {
            env = wrap("create_folder", [&]() -> Json {
                if (++runs == 1 && !c.options.auth_transition) throw expired_token();
                return Json{{"created", runs}};
            }, c.options);
        }));
        if (holder.joinable()) holder.join();
        EXPECT_EQ(runs, c.runs);
        // In the recovery rows run 1 threw, so only a second run counts as having acted.
        const bool acted = c.options.auth_transition ? c.runs == 1 : c.runs == 2;
        EXPECT_EQ(env["ok"], acted) << env.dump();
    }
}

TEST_F(PageApi, FailureClassesNeverCarryTheFailureText) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        const char* expected;
    };
    // The kind member is there to be dropped: the expected save object holds only operation_id,
    // state, attempt_count, transport_active and error_code.
    const Json row{{"operation_id", "op-1"}, {"kind", "review"}, {"state", "commit_unknown"},
                   {"attempt_count", 3},     {"transport_active", false}, {"error_code", "network_timeout"}};
    // Members the outcome lacks appear as null rather than being left out. A SaveError normally
    // reads SAVE_NOT_CONFIRMED whatever its own code, but server_contract_unavailable becomes the
    // msg whether it is the error's code or the outcome's error_code. The thrown int checks that
    // failures not derived from std::exception are caught as well.
    const Case cases[] = {
        {"auth code", [] { throw AuthError(backend::auth_code::AUTH_TRANSITION_BUSY); },
         R"({"ok":false,"msg":"AUTH_TRANSITION_BUSY","error_class":"auth"})"},
        {"save not confirmed", [&] { throw SaveError("SAVE_TIMEOUT", row); },
         R"({"ok":false,"msg":"SAVE_NOT_CONFIRMED","error_class":"save","save":{"operation_id":"op-1",)"
         R"("state":"commit_unknown","attempt_count":3,"transport_active":false,"error_code":"network_timeout"}})"},
        {"save outcome lacking members", [] { throw SaveError("SAVE_REJECTED", Json::object()); },
         R"({"ok":false,"msg":"SAVE_NOT_CONFIRMED","error_class":"save","save":{"operation_id":null,)"
         R"("state":null,"attempt_count":null,"transport_active":null,"error_code":null}})"},
        {"contract code of the error", [] { throw SaveError("server_contract_unavailable"); },
         R"({"ok":false,"msg":"server_contract_unavailable","error_class":"save","save":{"operation_id":null,)"
         R"("state":null,"attempt_count":null,"transport_active":null,"error_code":null}})"},
        {"contract code of the outcome",
         [] { throw SaveError("SAVE_FAILED", Json{{"state", "failed"}, {"error_code", "server_contract_unavailable"}}); },
         R"({"ok":false,"msg":"server_contract_unavailable","error_class":"save","save":{"operation_id":null,)"
         R"("state":"failed","attempt_count":null,"transport_active":null,"error_code":"server_contract_unavailable"}})"},
        {"exception text", [] { throw std::runtime_error("password=hunter2 at /home/me"); },
         R"({"ok":false,"msg":"REQUEST_FAILED","error_class":"request"})"},
        {"malformed reply", [] { Json parsed = Json::parse("{not json"); (void)parsed; },
         R"({"ok":false,"msg":"REQUEST_FAILED","error_class":"request"})"},
        {"server error", [] { throw BackendError("PGRST116", BackendError::Service::rest, 406, Json::object(), {}); },
         R"({"ok":false,"msg":"REQUEST_FAILED","error_class":"request"})"},
        {"not an exception", [] { throw 42; }, R"({"ok":false,"msg":"REQUEST_FAILED","error_class":"request"})"},
    };
    // Both modes must give the same envelope for the same failure.
    for (bool transition_mode : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (transition_mode ? " (transition)" : " (operation)"));
            testing::signed_in_context();
            auto env = wrap(
                "save_review",
                [&]() -> Json {
                    // Every row throws here, so the return below only gives the lambda a valid
                    // end.
                    c.fail();
                    return nullptr;
                },
                {.retry_auth = false, .auth_transition = transition_mode});
            EXPECT_EQ(env.dump(), c.expected);
        }
    }
}

TEST_F(PageApi, TransitionModeRunsUnderTheLockWithoutAnAccount) {
    // Starts as true so that a probe that never ran fails the test.
    std::atomic<bool> other_got_lock{true};
    auto env = wrap(
        "sign_in",
        [&] {
            std::thread other([&] {
                other_got_lock = transition.try_lock();
                if (other_got_lock) transition.unlock();
            });
            // Joined inside the operation, so the attempt is over while wrap still has to be
            // holding the lock.
            other.join();
            return Json{{"user_id", "u"}};
        },
        {.retry_auth = false, .auth_transition = true});
    EXPECT_FALSE(other_got_lock.load());
    // Nobody is signed in, yet the operation runs, and the envelope has no account_generation.
    EXPECT_EQ(env.dump(), R"({"ok":true,"data":{"user_id":"u"}})");
    EXPECT_TRUE(transition.try_lock());
    transition.unlock();
}

TEST_F(PageApi, TransitionResultIsNotCheckedForStaleness) {
    testing::signed_in_context();
    auto env = wrap(
        "sign_out",
        [] {
            // The same change makes an ordinary operation's result stale. Here ending the account
            // is the operation's own work, so its result must still reach the page.
            backend::auth_runtime().invalidate();
            return Json{{"signed_out", true}};
        },
        {.retry_auth = false, .auth_transition = true});
    EXPECT_EQ(env.dump(), R"({"ok":true,"data":{"signed_out":true}})");
}

}  // namespace
}  // namespace tarnwick::app::page_api
