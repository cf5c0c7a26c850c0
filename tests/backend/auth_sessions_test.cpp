#include "backend/auth_sessions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "backend/auth_context.h"
#include "backend/save_execution.h"
#include "backend/supa_account.h"
#include "foundation/digest.h"
#include "foundation/threads.h"
#include "platform/http.h"
#include "support/planted_fifo.h"
#include "support/temp_dir.h"
#include "support/eventually.h"

namespace tarnwick::backend {
namespace {

using namespace std::chrono_literals;
using platform::HttpRequest;
using platform::HttpResponse;

using testing::eventually;

HttpResponse json_response(int status, const Json& body) { return {status, {}, body.dump()}; }

// An authentication service in memory: password sign-in and sign-up hand out sessions with new
// refresh tokens, refreshes rotate them; a test scripts failures and counts calls.
struct FakeAuth {
    platform::FakeClock& clock;
    std::mutex mutex;
    std::map<std::string, std::string> refresh_tokens;  // token -> user id
    int counter = 0;
    double ttl_s = 3600;
    bool same_refresh = false;
    std::map<std::string, int> calls;  // "password", "refresh", "signup", "logout"
    // Per call kind: what to answer instead (a status and body, or a transport failure).
    std::map<std::string, std::deque<std::function<HttpResponse()>>> script;
    std::function<void(const std::string&)> on_call;  // runs before the answer (crash points, pauses)
    Json signup_reply;                                  // a reply without a session, when set

    explicit FakeAuth(platform::FakeClock& c) : clock(c) {}

    Json session(const std::string& user) {
        std::string refresh = same_refresh ? "same-refresh" : "refresh-" + std::to_string(++counter);
        refresh_tokens[refresh] = user;
        double now = std::chrono::duration<double>(clock.utc_now().time_since_epoch()).count();
        return Json{{"access_token", "access-" + std::to_string(++counter)},
                    {"refresh_token", refresh},
                    {"expires_at", now + ttl_s},
                    {"user", {{"id", user}, {"identities", {{{"id", user}}}}, {"user_metadata", {{"username", " kim "}}}}}};
    }

    HttpResponse handle(const HttpRequest& r) {
        std::string kind = r.url.find("grant_type=password") != std::string::npos      ? "password"
                           : r.url.find("grant_type=refresh_token") != std::string::npos ? "refresh"
                           : r.url.find("/signup") != std::string::npos                  ? "signup"
                           : r.url.find("/logout") != std::string::npos                  ? "logout"
                                                                                         : "other";
        std::function<HttpResponse()> scripted;
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard lock(mutex);
            ++calls[kind];
            hook = on_call;
            auto& q = script[kind];
            if (!q.empty()) {
                scripted = q.front();
                q.pop_front();
            }
        }
        if (hook) hook(kind);
        if (scripted) return scripted();
        std::lock_guard lock(mutex);
        if (kind == "password") return json_response(200, session("user-1"));
        if (kind == "signup") return json_response(200, signup_reply.is_null() ? session("user-1") : signup_reply);
        if (kind == "logout") return {204, {}, ""};
        if (kind == "refresh") {
            auto body = base::json::parse(r.body);
            std::string token = body ? body->value("refresh_token", "") : "";
            auto it = refresh_tokens.find(token);
            if (it == refresh_tokens.end())
                return json_response(400, {{"error_code", "refresh_token_not_found"}, {"msg", "x"}});
            std::string user = it->second;
            refresh_tokens.erase(it);
            return json_response(200, session(user));
        }
        return json_response(404, Json::object());
    }
    int count(const std::string& kind) {
        std::lock_guard lock(mutex);
        return calls[kind];
    }
    void push(const std::string& kind, std::function<HttpResponse()> fn) {
        std::lock_guard lock(mutex);
        script[kind].push_back(std::move(fn));
    }
};

struct SessionsTest : ::testing::Test {
    platform::FakeClock clock;
    FakeAuth auth{clock};
    testing::TempDir dir;
    std::shared_ptr<platform::FakeHttpTransport> transport =
        std::make_shared<platform::FakeHttpTransport>([this](const HttpRequest& r) { return auth.handle(r); });
    std::shared_ptr<platform::FakeCredentialStore> store = std::make_shared<platform::FakeCredentialStore>();
    std::shared_ptr<AuthStateStore> markers = std::make_shared<AuthStateStore>(dir / "state");
    std::atomic<bool> save_close_ok{true};
    std::chrono::milliseconds store_timeout = std::chrono::seconds(5);
    std::function<void()> join_hook;  // runs just before a keeper thread is joined
    std::unique_ptr<SessionRuntime> rt;

    void SetUp() override {
        supa::account_local().reset_for_tests();
        supa::account_local().set_runtime_dir(dir / "runtime");
        rt = make();
    }
    void TearDown() override {
        rt.reset();
        supa::account_local().reset_for_tests();
    }

    std::unique_ptr<SessionRuntime> make(std::uint64_t seed = 7) {
        SessionSettings s;
        auto http = std::make_shared<HttpClient>(transport, HttpClientSettings{});
        s.client_factory = [http] { return std::make_shared<BackendClient>("https://p.invalid", "anon", http, "t"); };
        s.store_factory = [this] { return store; };
        s.state_store = markers;
        s.project_id = "tarnwick-dev";
        s.profile_sha256 = std::string(64, 'a');
        s.clock = &clock;
        s.seed = seed;
        s.save_close = [this] { return save_close_ok.load(); };
        s.store_timeout = store_timeout;
        s.keeper_join_hook = [this] {
            if (join_hook) join_hook();
        };
        return std::make_unique<SessionRuntime>(std::move(s));
    }

    bool guard_file() { return std::filesystem::exists(dir / "state" / "reauth_required.json"); }
    std::optional<std::string> token(const std::string& family) {
        return store->read("TARNWICK", "session_refresh_token_" + family);
    }
    std::string code_of(const std::function<void()>& fn) {
        try {
            fn();
        } catch (const AuthError& e) {
            return e.code();
        }
        return "none";
    }
    void signed_in() { ASSERT_EQ(rt->sign_in("a@example.com", "pw-123456"), "user-1"); }
    // As a process that holds no session yet (a restore over a held session ends it instead).
    void as_new_process() { auth_runtime().invalidate(); }
};

TEST_F(SessionsTest, SignInStoresTwoFamiliesAndCommitsMarkers) {
    signed_in();
    EXPECT_EQ(rt->last_state(), "authenticated");
    EXPECT_EQ(auth.count("password"), 2);
    ASSERT_TRUE(token("ui") && token("capture"));
    EXPECT_NE(*token("ui"), *token("capture"));
    EXPECT_FALSE(guard_file());
    EXPECT_TRUE(std::filesystem::exists(dir / "state" / "auth_project_id.json"));
    EXPECT_TRUE(completion_is_current(auth_runtime().current()));
    EXPECT_EQ(auth_runtime().current()->family, "ui");
    EXPECT_EQ(rt->signup_username(), "kim");
    auto status = rt->auth_status();
    EXPECT_EQ(status["state"], "authenticated");
    EXPECT_EQ(status["authenticated"], true);
    // Each family's request carried the password (the transport's record is a copy).
    EXPECT_NE(transport->requests()[0].body.find("pw-123456"), std::string::npos);
}

TEST_F(SessionsTest, SameRefreshTokenTwiceIsAFamilyMismatch) {
    auth.same_refresh = true;
    EXPECT_EQ(code_of([&] { rt->sign_in("a@example.com", "pw-123456"); }), "AUTH_FAMILY_IDENTITY_MISMATCH");
    EXPECT_FALSE(token("ui"));
    EXPECT_FALSE(token("capture"));
    EXPECT_FALSE(guard_file());  // the prepare guard was the only guard and no token remains
    EXPECT_EQ(rt->last_state(), "login_failed");
    EXPECT_FALSE(auth_runtime().current());
}

// A process that dies at any step between the guard and its removal leaves the guard, so no
// half-made session is ever restored.
TEST_F(SessionsTest, CrashPointsOfTheTwoFamilySignInKeepTheGuard) {
    GTEST_FLAG_SET(death_test_style, "fast");  // the child shares this test's folder
    struct CrashStore : platform::FakeCredentialStore {
        std::string crash_on;  // "write:<account>" or "read:<account>"
        std::optional<std::string> read(std::string_view s, std::string_view a) override {
            if (crash_on == "read:" + std::string(a)) _exit(3);
            return FakeCredentialStore::read(s, a);
        }
        void write(std::string_view s, std::string_view a, std::string_view v) override {
            if (crash_on == "write:" + std::string(a)) _exit(3);
            FakeCredentialStore::write(s, a, v);
        }
    };
    // An earlier sign-in left everything a restore needs (both tokens here, the project marker on
    // disk): after each crash only the guard stands between this state and a restore.
    signed_in();
    const char* points[] = {"request:capture", "write:session_refresh_token_ui", "write:session_refresh_token_capture",
                            "read:session_refresh_token_capture"};
    for (const char* point : points) {
        std::filesystem::remove(dir / "state" / "reauth_required.json");
        EXPECT_EXIT(
            {
                auto crash = std::make_shared<CrashStore>();
                store = crash;
                std::string p = point;
                int second = auth.count("password") + 2;  // this sign-in's capture family
                if (p == "request:capture") {
                    auth.on_call = [&](const std::string& kind) {
                        if (kind == "password" && auth.count("password") == second) _exit(3);
                    };
                } else {
                    crash->crash_on = p;
                }
                auto r = make();
                r->sign_in("a@example.com", "pw-123456");
                _exit(0);
            },
            ::testing::ExitedWithCode(3), "")
            << point;
        EXPECT_TRUE(guard_file()) << point;
        // A restore after the crash refuses for the guard alone.
        as_new_process();
        EXPECT_FALSE(rt->restore_from_store("capture")) << point;
        EXPECT_EQ(rt->last_state(), "reauth_required") << point;
    }
    // The same state without the guard restores: the refusals above were the guard's.
    std::filesystem::remove(dir / "state" / "reauth_required.json");
    as_new_process();
    EXPECT_EQ(rt->restore_from_store("capture"), "user-1");
    EXPECT_EQ(rt->last_state(), "authenticated");
}

TEST_F(SessionsTest, BackoffLadderWithRandomFactor) {
    signed_in();
    const double ladder[] = {15, 30, 60, 120, 120};
    std::vector<double> first_waits;
    for (std::uint64_t seed : {1, 2, 3, 4, 5, 6, 7, 8}) {
        rt = make(seed);
        as_new_process();
        for (double base : ladder) {
            auth.push("refresh", [] { return json_response(429, {{"error_code", "over_request_rate_limit"}}); });
            EXPECT_FALSE(rt->restore_from_store("ui"));
            EXPECT_EQ(rt->last_state(), "rate_limited");
            double wait = rt->auth_backoff_remaining();
            EXPECT_GE(wait, base * 0.5) << base;
            EXPECT_LE(wait, base * 1.5) << base;
            if (base == 15) first_waits.push_back(wait);
            // Meanwhile a sign-in fails at once and sends nothing; tokens and markers stay.
            int before = auth.count("password");
            EXPECT_EQ(code_of([&] { rt->sign_in("a@example.com", "pw-123456"); }), "AUTH_REQUEST_RATE_LIMIT");
            EXPECT_EQ(auth.count("password"), before);
            EXPECT_TRUE(token("ui"));
            clock.advance(std::chrono::seconds(static_cast<int>(wait) + 1));
            EXPECT_EQ(rt->auth_backoff_remaining(), 0.0);
        }
    }
    // The factor really varies between seeds.
    EXPECT_GT(*std::max_element(first_waits.begin(), first_waits.end()) -
                  *std::min_element(first_waits.begin(), first_waits.end()), 1.0);
}

TEST_F(SessionsTest, SignUpIsSentDuringBackoffAndRefusalsDeleteTokens) {
    signed_in();
    as_new_process();
    auth.push("refresh", [] { return json_response(503, Json::object()); });
    EXPECT_FALSE(rt->restore_from_store("ui"));
    ASSERT_GT(rt->auth_backoff_remaining(), 0.0);
    auth.push("signup", [] { return json_response(429, {{"error_code", "over_email_send_rate_limit"}}); });
    EXPECT_EQ(code_of([&] { rt->sign_up("b@example.com", "pw-123456"); }), "AUTH_EMAIL_RATE_LIMIT");
    EXPECT_EQ(auth.count("signup"), 1);
    EXPECT_FALSE(token("ui"));
    EXPECT_EQ(rt->last_state(), "login_failed");
}

TEST_F(SessionsTest, SignUpExistingAndPending) {
    auth.signup_reply = Json{{"id", "user-9"}, {"identities", Json::array()}};
    EXPECT_EQ(code_of([&] { rt->sign_up("a@example.com", "pw-123456", "kim"); }), "AUTH_SIGNUP_EMAIL_EXISTS");
    auth.signup_reply = Json{{"id", "user-9"}, {"identities", {{{"id", "i"}}}}};
    Json reply = rt->sign_up("a@example.com", "pw-123456", " kim ");
    EXPECT_EQ(reply["id"], "user-9");
    EXPECT_EQ(rt->last_state(), "need_confirm");
    EXPECT_FALSE(auth_runtime().current());
    EXPECT_FALSE(guard_file());
    EXPECT_NE(transport->requests().back().body.find("\"username\":\"kim\""), std::string::npos);
}

TEST_F(SessionsTest, ConnectionErrorKeepsTokensAndOnlyItsOwnGuardGoes) {
    signed_in();
    auto ui = token("ui");
    for (bool guard_before : {false, true}) {
        if (guard_before) {
            ASSERT_TRUE(markers->write_verified("reauth_required", AuthStateStore::guard_value()));
        }
        auth.push("password", []() -> HttpResponse { throw platform::HttpError(platform::HttpErrorKind::connect); });
        try {
            rt->sign_in("a@example.com", "pw-123456");
            ADD_FAILURE();
        } catch (const AuthError& e) {
            EXPECT_EQ(e.code(), "AUTH_NETWORK_UNAVAILABLE");
            EXPECT_EQ(e.outcome()["stored_login_kept"], true);
            EXPECT_EQ(e.outcome()["prepare_guard_released"], !guard_before);
        }
        EXPECT_EQ(guard_file(), guard_before);
        EXPECT_EQ(token("ui"), ui);
        EXPECT_EQ(rt->last_state(), "offline_or_unavailable");
        EXPECT_EQ(rt->auth_backoff_remaining(), 0.0);  // a connection failure starts no back-off
    }
}

TEST_F(SessionsTest, RestoreRules) {
    signed_in();
    // Only the "ui" token: need_login for either family.
    store->remove("TARNWICK", "session_refresh_token_capture");
    as_new_process();
    for (const char* family : {"ui", "capture"}) {
        EXPECT_FALSE(rt->restore_from_store(family));
        EXPECT_EQ(rt->last_state(), "need_login") << family;
    }
    EXPECT_EQ(code_of([&] { rt->restore_from_store("other"); }), "AUTH_FAMILY_INVALID");

    // Another profile digest: reauth_required.
    signed_in();
    ASSERT_TRUE(markers->write_verified("auth_project_id", AuthStateStore::project_value("tarnwick-dev", std::string(64, 'b'))));
    as_new_process();
    EXPECT_FALSE(rt->restore_from_store("ui"));
    EXPECT_EQ(rt->last_state(), "reauth_required");

    // A refused capture token writes the guard and deletes only that token.
    signed_in();
    as_new_process();
    auth.push("refresh", [] { return json_response(400, {{"error_code", "refresh_token_already_used"}}); });
    EXPECT_FALSE(rt->restore_from_store("capture"));
    EXPECT_EQ(rt->last_state(), "reauth_required");
    EXPECT_TRUE(guard_file());
    EXPECT_TRUE(token("ui"));
    EXPECT_FALSE(token("capture"));

    // A restore over the session this process still holds writes the guard first.
    signed_in();
    EXPECT_FALSE(rt->restore_from_store("capture"));
    EXPECT_EQ(rt->last_state(), "reauth_required");
    EXPECT_TRUE(guard_file());

    // A process without a session restores its own family: only that token rotates.
    signed_in();
    auth_runtime().invalidate();  // as a capture process that has not restored yet
    auto ui_before = token("ui");
    auto capture_before = token("capture");
    EXPECT_EQ(rt->restore_from_store("capture", std::string("user-1")), "user-1");
    EXPECT_EQ(rt->last_state(), "authenticated");
    EXPECT_EQ(token("ui"), ui_before);
    EXPECT_NE(token("capture"), capture_before);
    EXPECT_EQ(auth_runtime().current()->family, "capture");
    EXPECT_EQ(rt->session("capture")->refresh_token, token("capture"));

    // Another user than the one the capture process was started for.
    auth_runtime().invalidate();
    EXPECT_FALSE(rt->restore_from_store("capture", std::string("user-2")));
    EXPECT_EQ(rt->last_state(), "reauth_required");
    EXPECT_FALSE(token("capture"));
}

// A FIFO or an oversized file in a marker's place is read at once as no marker (corrupt): sign-in
// asks for the reconciliation, a restore and the guard check refuse, and nothing waits for a writer.
TEST_F(SessionsTest, MarkersThatAreNoMarkerFilesRefuseAtOnce) {
    const auto state = dir / "state";
    const std::string padding(foundation::c10_config_support::MARKER_MAX_BYTES, ' ');
    struct Case {
        const char* file;
        bool fifo;
        std::string oversized;  // a valid marker padded past the bound
    };
    const Case cases[] = {
        {"auth_project_id.json", true, ""},
        {"reauth_required.json", true, ""},
        {"auth_project_id.json", false,
         base::json::canonical_ascii(AuthStateStore::project_value("tarnwick-dev", std::string(64, 'a'))) + padding},
        {"reauth_required.json", false, base::json::canonical_ascii(AuthStateStore::guard_value()) + padding},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.fifo ? " fifo" : " oversized"));
        std::filesystem::remove(state / "reauth_required.json");
        signed_in();
        const auto planted = state / c.file;
        if (c.fifo) {
            testing::plant_fifo(planted);
        } else {
            testing::write_file(planted, c.oversized);
        }
        const bool guard = std::string_view(c.file) == "reauth_required.json";
        bool allowed = true;
        EXPECT_TRUE(testing::returns_without_blocking({planted}, [&] { allowed = auth_guard_allows_current(); }));
        EXPECT_EQ(allowed, !guard);
        std::string code;
        EXPECT_TRUE(testing::returns_without_blocking({planted}, [&] {
            code = code_of([&] { rt->sign_in("a@example.com", "pw-123456"); });
        }));
        EXPECT_EQ(code, "AUTH_MARKER_RECONCILIATION_REQUIRED");
        as_new_process();
        std::optional<std::string> restored = "not run";
        EXPECT_TRUE(testing::returns_without_blocking({planted}, [&] { restored = rt->restore_from_store("ui"); }));
        EXPECT_EQ(restored, std::nullopt);
        EXPECT_EQ(rt->last_state(), "reauth_required");
        std::filesystem::remove(planted);
    }
}

TEST_F(SessionsTest, ASessionLeftStoredIsTakenOverByTheNextRestore) {
    // While the keeper runs the session is in use: nothing changes.
    signed_in();
    rt->start_keeper("ui");
    EXPECT_FALSE(rt->leave_stored_session());
    EXPECT_TRUE(completion_is_current(auth_runtime().current()));
    ASSERT_TRUE(rt->stop_keeper_thread());

    auto ui_before = token("ui");
    auto capture_before = token("capture");
    long long generation = auth_runtime().generation();
    EXPECT_TRUE(rt->leave_stored_session());
    EXPECT_FALSE(auth_runtime().current());
    EXPECT_GT(auth_runtime().generation(), generation);
    EXPECT_FALSE(rt->session("ui"));
    EXPECT_EQ(rt->last_state(), "need_login");
    // Nothing was signed out: no guard, both tokens and the project marker as they were.
    EXPECT_FALSE(guard_file());
    EXPECT_EQ(token("ui"), ui_before);
    EXPECT_EQ(token("capture"), capture_before);
    EXPECT_EQ(auth.count("logout"), 0);

    // The same process's restore (the page at load) takes the session over.
    EXPECT_EQ(rt->restore_from_store("ui"), "user-1");
    EXPECT_EQ(rt->last_state(), "authenticated");
    EXPECT_FALSE(guard_file());
    EXPECT_NE(token("ui"), ui_before);
    EXPECT_EQ(token("capture"), capture_before);
}

TEST_F(SessionsTest, RefreshReuseWindow) {
    signed_in();
    // Two callers at once share one service call.
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    auth.on_call = [gate](const std::string& kind) {
        if (kind == "refresh") gate.wait();
    };
    auto ctx = auth_runtime().current();
    auto a = std::async(std::launch::async, [&] { return rt->refresh("ui", ctx); });
    ASSERT_TRUE(eventually([&] { return auth.count("refresh") == 1; }));
    auto b = std::async(std::launch::async, [&] { return rt->refresh("save", ctx); });
    std::this_thread::sleep_for(20ms);
    release.set_value();
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    EXPECT_EQ(auth.count("refresh"), 1);
    EXPECT_EQ(rt->session("ui")->refresh_token, token("ui"));
    auth.on_call = nullptr;

    // A failed refresh is not repeated within 10 s.
    clock.advance(11s);
    auth.push("refresh", []() -> HttpResponse { throw platform::HttpError(platform::HttpErrorKind::read); });
    EXPECT_FALSE(rt->refresh("keeper", ctx));
    EXPECT_EQ(rt->last_state(), "offline_or_unavailable");
    EXPECT_TRUE(completion_is_current(ctx));  // the session stays
    clock.advance(5s);
    EXPECT_FALSE(rt->refresh("ui", ctx));
    EXPECT_EQ(auth.count("refresh"), 2);
    clock.advance(6s);
    EXPECT_TRUE(rt->refresh("ui", ctx));
    EXPECT_EQ(auth.count("refresh"), 3);
    EXPECT_EQ(ctx, auth_runtime().current());  // the same context object, same generation
}

TEST_F(SessionsTest, RefreshWithGuardKeepsStoredTokenAndLateReplyStoresNothing) {
    signed_in();
    auto ctx = auth_runtime().current();
    auto stored = token("ui");
    ASSERT_TRUE(markers->write_verified("reauth_required", AuthStateStore::guard_value()));
    EXPECT_TRUE(rt->refresh("ui", ctx));
    EXPECT_EQ(token("ui"), stored);
    EXPECT_NE(rt->session("ui")->refresh_token, stored);
    ASSERT_TRUE(markers->clear_guard_verified());

    // The reply arrives after the session ended: nothing is kept.
    clock.advance(11s);
    auto in_session = rt->session("ui")->refresh_token;
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    auth.on_call = [gate](const std::string& kind) {
        if (kind == "refresh") gate.wait();
    };
    auto late = std::async(std::launch::async, [&] { return rt->refresh("ui", ctx); });
    ASSERT_TRUE(eventually([&] { return auth.count("refresh") == 2; }));
    auth_runtime().close_admission();
    release.set_value();
    EXPECT_FALSE(late.get());
    EXPECT_EQ(rt->session("ui")->refresh_token, in_session);
    EXPECT_EQ(token("ui"), stored);
}

TEST_F(SessionsTest, KeeperRefreshesOnlyWithin300Seconds) {
    struct Case { double ttl; int refreshes_after_first_tick; };
    for (const Case c : {Case{361, 0}, Case{360, 1}}) {
        auth.ttl_s = c.ttl;
        rt = make();
        signed_in();
        int before = auth.count("refresh");
        std::mutex name_mutex;
        std::string refresher;
        auto refresher_name = [&] {
            std::lock_guard lock(name_mutex);
            return refresher;
        };
        auth.on_call = [&](const std::string& kind) {
            std::lock_guard lock(name_mutex);
            if (kind == "refresh") refresher = foundation::current_thread_name();
        };
        rt->start_keeper("ui");
        EXPECT_TRUE(rt->keeper_alive());
        rt->start_keeper("ui");  // the running keeper is returned
        clock.advance(59s);
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(auth.count("refresh"), before);
        clock.advance(1s);
        if (c.refreshes_after_first_tick) {
            EXPECT_TRUE(eventually([&] { return auth.count("refresh") == before + 1; })) << c.ttl;
            EXPECT_TRUE(eventually([&] { return refresher_name() == "auth-keeper-ui"; }));
        } else {
            std::this_thread::sleep_for(50ms);
            EXPECT_EQ(auth.count("refresh"), before) << c.ttl;
        }
        EXPECT_TRUE(rt->stop_keeper_thread());
        EXPECT_FALSE(rt->keeper_alive());
        auth.on_call = nullptr;
    }
    EXPECT_EQ(code_of([&] { rt->start_keeper("capture"); }), "AUTH_KEEPER_CONTEXT_INVALID");
}

TEST_F(SessionsTest, TransitionsStopTheKeeperWithoutTheSaveClose) {
    signed_in();
    rt->start_keeper("ui");
    // An unproven save that will not settle, and a save close that never completes.
    save_close_ok = false;
    EXPECT_FALSE(rt->stop_keeper());
    EXPECT_TRUE(rt->keeper_alive());
    // A sign-in still goes ahead: its quiesce stops only the keeper thread.
    signed_in();
    EXPECT_FALSE(rt->keeper_alive());
    rt->start_keeper("ui");
    Json report = rt->sign_out_and_clear();
    EXPECT_EQ(report["quiesce"]["keeper_stopped"], true);
    EXPECT_EQ(report["remote_family_results"], (Json{{"ui", "VERIFIED"}, {"capture", "VERIFIED"}}));
    EXPECT_EQ(report["cleanup"]["credentials_absent_verified"], true);
    EXPECT_EQ(report["warning"], nullptr);
    EXPECT_EQ(rt->last_state(), "signed_out");
    EXPECT_TRUE(guard_file());  // stays until the next sign-in commits
    EXPECT_FALSE(token("ui"));
    EXPECT_EQ(auth.count("logout"), 2);
    signed_in();
    EXPECT_FALSE(guard_file());
}

TEST_F(SessionsTest, StopWorkThatFailsBlocksTheSignIn) {
    signed_in();
    rt->set_auth_stop_handler([] { return false; });
    try {
        rt->sign_in("a@example.com", "pw-123456");
        ADD_FAILURE();
    } catch (const AuthError& e) {
        EXPECT_EQ(e.code(), "AUTH_PREVIOUS_WORK_UNRESOLVED");
        EXPECT_EQ(e.outcome()["work_stopped"], false);
    }
    EXPECT_TRUE(guard_file());
    EXPECT_EQ(auth.count("password"), 2);
}

TEST_F(SessionsTest, GuardObservation) {
    signed_in();
    std::vector<std::string> handled;
    rt->set_logged_out_handler([&](const std::string& trigger, const AuthError& e) { handled.push_back(trigger + ":" + e.code()); });
    EXPECT_FALSE(rt->observe_auth_guard());  // no guard
    ASSERT_TRUE(markers->write_verified("reauth_required", AuthStateStore::guard_value()));
    // Another thread's transition holds the lock: no waiting, false.
    std::promise<void> held, release;
    auto holder = std::async(std::launch::async, [&] {
        std::lock_guard lock(rt->auth_transition());
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    EXPECT_FALSE(rt->observe_auth_guard());
    release.set_value();
    holder.get();
    EXPECT_TRUE(rt->observe_auth_guard());
    EXPECT_EQ(handled, std::vector<std::string>{"guard:AUTH_REAUTH_REQUIRED"});
    EXPECT_EQ(rt->last_state(), "reauth_required");
    EXPECT_FALSE(completion_is_current(auth_runtime().current()));
    EXPECT_FALSE(token("ui"));
    EXPECT_TRUE(token("capture"));
}

TEST_F(SessionsTest, RefusedRefreshEndsTheSessionAndTheHandlerCannotDeadlock) {
    signed_in();
    rt->start_keeper("ui");
    std::vector<std::string> seen;
    rt->set_logged_out_handler([&](const std::string& trigger, const AuthError& e) {
        seen.push_back(trigger + ":" + e.code());
        // Work done here instead of handing it off is refused, never waited for.
        seen.push_back(rt->refresh("ui") ? "refreshed" : "refresh_refused");
        try {
            rt->sign_out_and_clear();
            seen.push_back("signed_out");
        } catch (const AuthError& inner) {
            seen.push_back(inner.code());
        }
    });
    auth.push("refresh", [] { return json_response(400, {{"error_code", "refresh_token_already_used"}}); });
    auto ctx = auth_runtime().current();
    auto done = std::async(std::launch::async, [&] { return rt->refresh("save", ctx); });
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(done.get());
    EXPECT_EQ(seen, (std::vector<std::string>{"save:AUTH_REAUTH_REQUIRED", "refresh_refused", "AUTH_TRANSITION_BUSY"}));
    EXPECT_TRUE(guard_file());
    EXPECT_FALSE(token("ui"));
    EXPECT_TRUE(token("capture"));
    EXPECT_EQ(rt->last_state(), "reauth_required");
    EXPECT_TRUE(eventually([&] { return !rt->keeper_alive(); }));
    // The generation is unchanged until the next transition.
    EXPECT_EQ(auth_runtime().current(), ctx);
    EXPECT_FALSE(completion_is_current(ctx));
}

// Two callers never join one keeper thread: a window close during a sign-out, or a stop while a new
// session starts its keeper. The seam holds each join until a second caller could have joined too.
TEST_F(SessionsTest, KeeperStartStopAndJoinAreSerialised) {
    std::atomic<int> inside{0}, most{0};
    join_hook = [&] {
        int now = ++inside;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        eventually([&] { return inside.load() >= 2; }, 300ms);
        --inside;
    };
    for (const char* second : {"stop", "start"}) {
        SCOPED_TRACE(second);
        most = 0;
        signed_in();
        rt->start_keeper("ui");
        // Its context stops being current: the keeper ends at its next tick and waits to be joined.
        ContextPtr old = auth_runtime().current();
        auth_runtime().close_admission();
        clock.advance(60s);
        ASSERT_TRUE(eventually([&] { return !rt->keeper_alive(); }));
        auto first = std::async(std::launch::async, [&] { return rt->stop_keeper_thread(); });
        ASSERT_TRUE(eventually([&] { return inside.load() == 1; }));
        std::future<bool> other;
        if (std::string_view(second) == "stop") {
            other = std::async(std::launch::async, [&] { return rt->stop_keeper_thread(); });
        } else {
            auth_runtime().establish(old->user_id, old->client, "ui");  // a new session of this process
            other = std::async(std::launch::async, [&] {
                rt->start_keeper("ui");
                return true;
            });
        }
        EXPECT_TRUE(first.get());
        EXPECT_TRUE(other.get());
        EXPECT_EQ(most.load(), 1);
        EXPECT_TRUE(rt->stop_keeper_thread());
        EXPECT_FALSE(rt->keeper_alive());
    }
}

// A credential store whose chosen calls hang until the test lets them go, as a Secret Service call
// stuck on D-Bus does.
struct HangingStore : platform::FakeCredentialStore {
    std::mutex mutex;
    std::condition_variable cv;
    bool hang_writes = false, hang_reads = false, released = false;
    int hung = 0;
    void hold(bool hang) {
        std::unique_lock lock(mutex);
        if (!hang) return;
        ++hung;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
    }
    std::optional<std::string> read(std::string_view s, std::string_view a) override {
        hold(hang_reads);
        return FakeCredentialStore::read(s, a);
    }
    void write(std::string_view s, std::string_view a, std::string_view v) override {
        hold(hang_writes);
        FakeCredentialStore::write(s, a, v);
    }
    void set_hang(bool writes, bool reads) {
        std::lock_guard lock(mutex);
        hang_writes = writes;
        hang_reads = reads;
        released = false;
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        hang_writes = hang_reads = false;
        cv.notify_all();
    }
    int hung_calls() {
        std::lock_guard lock(mutex);
        return hung;
    }
};

// Lets a hanging store go when the test leaves, before the futures that wait on it are destroyed.
struct ReleaseOnExit {
    std::shared_ptr<HangingStore> store;
    ~ReleaseOnExit() { store->release(); }
};

// The rotated token of a refresh is stored outside the runtime's lock: while that store call hangs
// the status answers, and a sign-out reports the drain it could not finish within its 5 s.
TEST_F(SessionsTest, AHangingStoreWriteBlocksNeitherStatusNorAnHonestSignOut) {
    auto hanging = std::make_shared<HangingStore>();
    store = hanging;
    store_timeout = 60s;  // longer than the drain: the write is still running when the sign-out gives up
    rt = make();
    signed_in();
    auto ui_before = token("ui");
    std::future<bool> refreshing;
    std::future<Json> status;
    std::future<void> releaser;
    ReleaseOnExit release{hanging};
    hanging->set_hang(true, false);
    auto ctx = auth_runtime().current();
    refreshing = std::async(std::launch::async, [&] { return rt->refresh("ui", ctx); });
    ASSERT_TRUE(eventually([&] { return hanging->hung_calls() == 1; }));

    status = std::async(std::launch::async, [&] { return rt->auth_status(); });
    ASSERT_EQ(status.wait_for(2s), std::future_status::ready) << "auth_status waits for the store";
    EXPECT_EQ(status.get()["state"], "authenticated");

    // Let the store go later in any case, so that a sign-out stuck behind it still returns.
    std::promise<void> signed_out;
    releaser = std::async(std::launch::async, [&, done = signed_out.get_future()] {
        done.wait_for(9s);
        hanging->release();
    });
    Json report = rt->sign_out_and_clear();
    signed_out.set_value();
    EXPECT_EQ(report["quiesce"]["operations_drained"], false);
    EXPECT_EQ(report["remote_family_results"], (Json{{"ui", "UNKNOWN"}, {"capture", "UNKNOWN"}}));
    EXPECT_EQ(rt->last_state(), "signed_out");
    releaser.get();
    // The write that landed after the sign-out is taken back: the sign-out's cleanup stays true.
    EXPECT_FALSE(refreshing.get());
    EXPECT_FALSE(token("ui"));
    EXPECT_FALSE(rt->session("ui"));
    EXPECT_NE(ui_before, std::nullopt);
}

// Every store call is bounded: a store that does not answer counts as unavailable.
TEST_F(SessionsTest, AStoreThatDoesNotAnswerIsUnavailable) {
    signed_in();
    auto hanging = std::make_shared<HangingStore>();
    for (const auto& [k, v] : store->entries()) hanging->write(k.first, k.second, v);
    store = hanging;
    store_timeout = 100ms;
    rt = make();
    as_new_process();
    std::future<std::optional<std::string>> restored;
    ReleaseOnExit release{hanging};
    hanging->set_hang(false, true);
    restored = std::async(std::launch::async, [&] { return rt->restore_from_store("ui"); });
    ASSERT_EQ(restored.wait_for(3s), std::future_status::ready) << "the store call is not bounded";
    EXPECT_FALSE(restored.get());
    EXPECT_EQ(rt->last_state(), "offline_or_unavailable");
    hanging->release();
    EXPECT_TRUE(eventually([&] { return hanging.use_count() <= 3; }));  // the abandoned call ended
}

// A sign-out of an account whose deletion went unanswered tries one refresh first: the service's
// user-not-found means the account is gone, and the device is wiped instead.
TEST_F(SessionsTest, SignOutOfAHintedAccountRefreshesFirst) {
    struct Case {
        const char* name;
        std::optional<Json> refusal;  // none: the refresh succeeds
        bool wiped;
        const char* gone;
        bool hint_after;
    } cases[] = {
        {"user not found: the inferred wipe", Json{{"error_code", "user_not_found"}}, true, "none", false},
        {"token not found: signed out, cleanup offered", Json{{"error_code", "refresh_token_not_found"}}, false, "ask",
         true},
        {"the refresh succeeds: an ordinary sign-out", std::nullopt, false, "none", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        signed_in();
        supa::account_local().mark_hint("user-1");
        if (c.refusal) auth.push("refresh", [r = *c.refusal] { return json_response(400, r); });
        int refreshes = auth.count("refresh");
        Json report = rt->sign_out_and_clear();
        EXPECT_EQ(auth.count("refresh"), refreshes + 1);
        EXPECT_EQ(report.value("deleted", false), c.wiped);
        EXPECT_EQ(report.contains("cleanup"), !c.wiped);
        if (c.wiped) {
            EXPECT_EQ(report["inferred"], true);
            EXPECT_EQ(report["markers_removed"], true);
            EXPECT_FALSE(std::filesystem::exists(dir / "state" / "auth_project_id.json"));
        }
        EXPECT_EQ(supa::account_local().gone_signal(), c.gone);
        EXPECT_EQ(supa::account_local().has_hint("user-1"), c.hint_after);
        EXPECT_FALSE(token("ui"));
        EXPECT_FALSE(token("capture"));
        EXPECT_EQ(rt->last_state(), "signed_out");
        EXPECT_FALSE(auth_runtime().current());
    }
}

// The guard seen over a hinted account: one refresh first, so that a gone account is reported as
// such and settled by the inferred wipe; a refresh that succeeds still ends the session.
TEST_F(SessionsTest, GuardObservationOfAHintedAccountRefreshesFirst) {
    std::vector<std::string> handled;
    rt->set_logged_out_handler([&](const std::string& trigger, const AuthError& e) { handled.push_back(trigger + ":" + e.code()); });
    signed_in();
    supa::account_local().mark_hint("user-1");
    ASSERT_TRUE(markers->write_verified("reauth_required", AuthStateStore::guard_value()));
    auth.push("refresh", [] { return json_response(400, {{"error_code", "user_not_found"}}); });
    EXPECT_TRUE(rt->observe_auth_guard());
    EXPECT_EQ(handled, std::vector<std::string>{"guard:ACCOUNT_DELETE_INFERRED"});
    EXPECT_EQ(supa::account_local().gone_signal(), "certain");
    auto settled = supa::settle_deleted_account(*rt);
    ASSERT_TRUE(settled.has_value());
    EXPECT_EQ((*settled)["inferred"], true);
    EXPECT_TRUE(store->entries().empty());

    handled.clear();
    signed_in();
    supa::account_local().mark_hint("user-1");
    ASSERT_TRUE(markers->write_verified("reauth_required", AuthStateStore::guard_value()));
    int refreshes = auth.count("refresh");
    EXPECT_TRUE(rt->observe_auth_guard());
    EXPECT_EQ(auth.count("refresh"), refreshes + 1);
    EXPECT_EQ(handled, std::vector<std::string>{"guard:AUTH_REAUTH_REQUIRED"});
    EXPECT_FALSE(supa::account_local().has_hint("user-1"));
    EXPECT_FALSE(completion_is_current(auth_runtime().current()));
    EXPECT_FALSE(token("ui"));
}

// The gone signal: a sign-in refused by the back-off leaves it as it was; a refresh or restore
// that fails with an authentication error other than a refused token resets it.
TEST_F(SessionsTest, GoneSignalOnlyChangesWhereItShould) {
    std::vector<std::string> handled;
    rt->set_logged_out_handler([&](const std::string& trigger, const AuthError& e) { handled.push_back(trigger + ":" + e.code()); });
    signed_in();
    auto& local = supa::account_local();
    local.mark_hint("user-1");
    ASSERT_EQ(local.session_refused("refresh", "user-1", "session_not_found"), "ask");
    auth.push("refresh", [] { return json_response(429, {{"error_code", "over_request_rate_limit"}}); });
    EXPECT_FALSE(rt->refresh("ui"));
    ASSERT_GT(rt->auth_backoff_remaining(), 0.0);
    EXPECT_EQ(code_of([&] { rt->sign_in("a@example.com", "pw-123456"); }), "AUTH_REQUEST_RATE_LIMIT");
    EXPECT_EQ(local.gone_signal(), "ask");

    // A reply without a session is an authentication error, not a refusal of the token.
    clock.advance(200s);
    ASSERT_EQ(local.session_refused("refresh", "user-1", "session_not_found"), "ask");
    auth.push("refresh", [] { return json_response(200, Json::object()); });
    ASSERT_TRUE(completion_is_current(auth_runtime().current()));
    EXPECT_FALSE(rt->refresh("save"));
    EXPECT_EQ(handled, std::vector<std::string>{"save:AUTH_REAUTH_REQUIRED"});
    EXPECT_EQ(local.gone_signal(), "none");

    // The same for a restore.
    signed_in();
    local.mark_hint("user-1");
    ASSERT_EQ(local.session_refused("restore", "user-1", "user_not_found"), "certain");
    as_new_process();
    auth.push("refresh", [] { return json_response(200, Json::object()); });
    EXPECT_FALSE(rt->restore_from_store("ui"));
    EXPECT_EQ(rt->last_state(), "reauth_required");
    EXPECT_EQ(local.gone_signal(), "none");
}

}  // namespace
}  // namespace tarnwick::backend
