/*
 * Exercises sign-in state from the disk upward: marker files written by a store, credential
 * methods that fall back on a marker when a secret can't be proved gone, classifiers that turn
 * server errors into codes, and the runtime that decides whether work still belongs to the current
 * sign-in. Marker tests use real files in a temporary directory, while the network and the
 * credential store are fakes. The context tests share the one object returned by auth_runtime(),
 * so each calls invalidate() before it establishes its first context. Order matters there: a
 * context stops being current once the runtime is invalidated or its admission is closed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <system_error>
#include <thread>

#include "backend/auth_context.h"
#include "backend/auth_credentials.h"
#include "backend/auth_state_store.h"
#include "backend/backend_client.h"
#include "backend/backend_error.h"
#include "foundation/digest.h"
#include "support/temp_dir.h"

namespace tarnwick::backend {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The guard file is compared byte for byte, so key order and the lack of spaces are part of the
// expected format.
constexpr const char* kGuard = R"({"reason_code":"credential_delete_failed","required":true,"schema_version":1})";
// 64 characters, the length of a SHA-256 digest in hex.
const std::string kSha(64, 'a');

// The real file system with a hook before each write step, to stop a write where a crash would.
class HookedFs : public platform::FileSystem {
public:
    // Set both before the write starts. before_replace is looked up at the moment of the replace,
    // but after_temp_written is copied into each file as it is created.
    std::function<void()> before_replace, after_temp_written;
    std::optional<platform::FileStatus> lstat(const fs::path& p) override { return real().lstat(p); }
    std::optional<platform::FileStatus> stat(const fs::path& p) override { return real().stat(p); }
    void create_directories(const fs::path& p, std::uint32_t m) override { real().create_directories(p, m); }
    void probe_writable(const fs::path& d) override { real().probe_writable(d); }
    std::unique_ptr<platform::OutputFile> create_anonymous(const fs::path& d) override {
        return real().create_anonymous(d);
    }
    std::string read_file(const fs::path& p) override { return real().read_file(p); }
    std::string read_regular_file(const fs::path& p, std::uint64_t max_bytes) override {
        return real().read_regular_file(p, max_bytes);
    }
    std::optional<fs::path> real_path(const fs::path& p) override { return real().real_path(p); }
    // Wraps the real file so that closing it can trigger the hook; writes and syncs pass straight
    // through.
    std::unique_ptr<platform::OutputFile> create_exclusive(const fs::path& p, std::uint32_t mode) override {
        // The hook runs once the temporary is complete (closed).
        struct Hooked : platform::OutputFile {
            std::unique_ptr<platform::OutputFile> inner;
            std::function<void()> after_close;
            void write(std::string_view b) override { inner->write(b); }
            void sync() override { inner->sync(); }
            void close() override {
                inner->close();
                // Runs after the inner close, so a hook can alter the target in the gap between a
                // finished temporary and the replace.
                if (after_close) after_close();
            }
        };
        auto file = std::make_unique<Hooked>();
        file->inner = real().create_exclusive(p, mode);
        file->after_close = after_temp_written;
        return file;
    }
    void replace_file(const fs::path& from, const fs::path& to) override {
        // A hook that throws here skips the real replace, which leaves the target as it was.
        if (before_replace) before_replace();
        real().replace_file(from, to);
    }
    bool remove_file(const fs::path& p) override { return real().remove_file(p); }
    bool remove_directory(const fs::path& p) override { return real().remove_directory(p); }
    std::unique_ptr<platform::InputFile> open_read(const fs::path& p) override { return real().open_read(p); }
    std::vector<std::string> list_directory(const fs::path& d) override { return real().list_directory(d); }

private:
    static platform::FileSystem& real() { return platform::real_fs(); }
};

// Sorted because directory_iterator gives no fixed order. Comparing the full listing also reveals
// a leftover temporary.
std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(AuthStateStore, WritesCanonicalBytesAndReadsBack) {
    TempDir dir;
    AuthStateStore store(dir / "state");
    // The state directory doesn't exist yet; that reads as an absent marker, not as an error.
    EXPECT_FALSE(store.read("auth_project_id").has_value());
    ASSERT_TRUE(store.write_verified("auth_project_id", AuthStateStore::project_value("proj", kSha)));
    EXPECT_EQ(read_file(dir / "state" / "auth_project_id.json"),
              R"({"profile_sha256":")" + kSha + R"(","project_id":"proj","schema_version":1})");
    // A marker for the same project may be written again with a different hash. A different
    // project id is refused, as the next test shows.
    EXPECT_TRUE(store.write_verified("auth_project_id", AuthStateStore::project_value("proj", std::string(64, 'b'))));
    ASSERT_TRUE(store.write_verified("reauth_required", AuthStateStore::guard_value()));
    EXPECT_EQ(read_file(dir / "state" / "reauth_required.json"), kGuard);
    EXPECT_EQ(names(dir / "state"), (std::vector<std::string>{"auth_project_id.json", "reauth_required.json"}));
    // An unknown marker name throws, so it can't be mistaken for a marker that is merely absent.
    EXPECT_THROW(store.read("other"), AuthError);
}

TEST(AuthStateStore, NeverOverwritesAMarkerItDoesNotUnderstand) {
    TempDir dir;
    AuthStateStore store(dir.path());
    write_file(dir / "auth_project_id.json", "{not json");
    EXPECT_FALSE(store.write_verified("auth_project_id", AuthStateStore::project_value("proj", kSha)));
    EXPECT_EQ(read_file(dir / "auth_project_id.json"), "{not json");
    // This marker is well formed but names project "other", so writing "proj" over it must fail
    // just as it does over broken JSON.
    write_file(dir / "auth_project_id.json", R"({"profile_sha256":")" + kSha + R"(","project_id":"other","schema_version":1})");
    EXPECT_FALSE(store.write_verified("auth_project_id", AuthStateStore::project_value("proj", kSha)));
    // Only the reason code differs from the guard the store writes, and that is enough for
    // clearing to be refused and the file kept.
    write_file(dir / "reauth_required.json", R"({"reason_code":"other","required":true,"schema_version":1})");
    EXPECT_FALSE(store.clear_guard_verified());
    EXPECT_TRUE(fs::exists(dir / "reauth_required.json"));
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"auth_project_id.json", "reauth_required.json"}));
}

// A write stopped at any step leaves the guard that was there, and no temporary.
TEST(AuthStateStore, CrashPointsLeaveTheGuard) {
    struct Case {
        const char* name;
        bool crash_before_replace;
        bool changed_meanwhile;
    } cases[] = {{"replace fails", true, false}, {"another process changed it", false, true}};
    for (const auto& c : cases) {
        TempDir dir;
        HookedFs hooked;
        AuthStateStore store(dir.path(), hooked);
        write_file(dir / "reauth_required.json", kGuard);
        const std::string other = R"({"reason_code":"reauth_required","required":true,"schema_version":1})";
        // The store may let this error out or report false; written starts as false, so both end
        // the same way for the checks below.
        if (c.crash_before_replace)
            hooked.before_replace = [] { throw std::system_error(EIO, std::generic_category()); };
        // The file holds kGuard when the write begins and other once the temporary is closed. The
        // store has to notice the change before replacing: it returns false and the other
        // process's bytes stay.
        if (c.changed_meanwhile) hooked.after_temp_written = [&] { write_file(dir / "reauth_required.json", other); };
        bool written = false;
        try {
            written = store.write_verified("reauth_required", AuthStateStore::guard_value());
        } catch (const std::system_error&) {
        }
        EXPECT_FALSE(written) << c.name;
        EXPECT_EQ(read_file(dir / "reauth_required.json"), c.changed_meanwhile ? other : kGuard) << c.name;
        // The temporary must be gone even when the write ended in an exception.
        EXPECT_EQ(names(dir.path()), std::vector<std::string>{"reauth_required.json"}) << c.name;
    }
}

TEST(AuthStateStore, RefusesLinks) {
    TempDir dir;
    fs::create_directories(dir / "real");
    fs::create_symlink(dir / "real", dir / "link");
    // The link is a parent of the store's root, and "state" below it doesn't exist. The refusal
    // therefore has to come from checking the path above the root too.
    AuthStateStore linked_root(dir / "link" / "state");
    EXPECT_THROW(linked_root.present("reauth_required"), AuthError);
    AuthStateStore store(dir / "real");
    // The target holds a valid guard, so only the link itself can be the reason for the refusal.
    write_file(dir / "target.json", kGuard);
    fs::create_symlink(dir / "target.json", dir / "real" / "reauth_required.json");
    try {
        store.read("reauth_required");
        FAIL();
    } catch (const AuthError& e) {
        EXPECT_EQ(e.code(), "AUTH_MARKER_REPARSE_REFUSED");
    }
}

TEST(AuthStateStore, ResetRemovesOnlyMarkersAndTheirTemporaries) {
    TempDir dir;
    AuthStateStore store(dir.path());
    // Unlike a write or a clear, a reset removes a marker whose content can't be parsed.
    write_file(dir / "auth_project_id.json", "garbage");
    write_file(dir / "reauth_required.json", kGuard);
    // A temporary's name is the marker file name, a dot, 32 lowercase hex digits and ".tmp". The
    // upper-case and ".bak" variants below miss that pattern by one detail each and must survive.
    const std::string hex(32, 'c');
    write_file(dir / ("auth_project_id.json." + hex + ".tmp"), "x");
    write_file(dir / ("reauth_required.json." + hex + ".tmp"), "x");
    write_file(dir / ("auth_project_id.json." + std::string(32, 'C') + ".tmp"), "x");
    write_file(dir / ("auth_project_id.json." + hex + ".bak"), "x");
    write_file(dir / "unrelated.json", "x");
    EXPECT_TRUE(store.reset_all());
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"auth_project_id.json." + std::string(32, 'C') + ".tmp",
                                                           "auth_project_id.json." + hex + ".bak", "unrelated.json"}));
    // Clearing a guard that is already absent counts as success.
    EXPECT_TRUE(store.clear_guard_verified());
}

// ---- Credential-store methods over the fake store.

class Credentials : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse, so the directory outlives the
    // marker store that points into it. Nothing creates "state" up front, and one test relies on
    // that to put a link there.
    TempDir dir;
    std::shared_ptr<platform::FakeCredentialStore> store = std::make_shared<platform::FakeCredentialStore>();
    std::shared_ptr<AuthStateStore> markers = std::make_shared<AuthStateStore>(dir / "state");
    AuthCredentials credentials{store, markers};
};

TEST_F(Credentials, SaveReadAndCleanup) {
    EXPECT_TRUE(credentials.save_token("ui", {"access", "refresh-ui"}));
    // An empty access token is refused even though the refresh token is present, and nothing is
    // stored for the profile.
    EXPECT_FALSE(credentials.save_token("capture", {"", "refresh"}));
    EXPECT_FALSE(credentials.save_token("other", {"a", "r"}));
    // What comes back is the refresh token, the second of the pair that was saved.
    EXPECT_EQ(credentials.read_token("ui"), "refresh-ui");
    EXPECT_EQ(credentials.read_token("capture"), std::nullopt);
    Json outcome = credentials.cleanup("VERIFIED");
    EXPECT_EQ(outcome["credentials_absent_verified"], true);
    EXPECT_EQ(outcome["next_launch_restore_protection"], "VERIFIED");
    // Both deletions could be proved, so no guard is needed and none is written.
    EXPECT_FALSE(fs::exists(dir / "state" / "reauth_required.json"));
    EXPECT_TRUE(store->entries().empty());
}

TEST_F(Credentials, UndeletableTokenWritesTheGuard) {
    credentials.save_token("capture", {"a", "refresh-capture"});
    // Removals now have no effect, so cleanup finds the token still there and must write the guard
    // instead.
    store->set_ignore_removes(true);
    Json outcome = credentials.cleanup("UNKNOWN", std::string("capture"));
    EXPECT_EQ(outcome["credentials_absent_verified"], false);
    EXPECT_EQ(outcome["suppression_marker_verified"], true);
    // The caller passed "UNKNOWN"; the verified guard raises the result to "VERIFIED" although the
    // credential remains.
    EXPECT_EQ(outcome["next_launch_restore_protection"], "VERIFIED");
    EXPECT_EQ(outcome["cleanup_incomplete"], true);
    EXPECT_EQ(read_file(dir / "state" / "reauth_required.json"), kGuard);
    EXPECT_EQ(credentials.last_cleanup(), outcome);
    EXPECT_TRUE(credentials.guard_present());
    EXPECT_TRUE(credentials.guard_known_present());
}

TEST_F(Credentials, UnavailableStore) {
    // Reading throws, because returning nothing would look like a missing token. Saving and
    // dropping report false instead.
    store->set_unavailable(true);
    try {
        credentials.read_token("ui");
        FAIL();
    } catch (const AuthError& e) {
        EXPECT_EQ(e.code(), "AUTH_CREDENTIAL_STORE_UNAVAILABLE");
    }
    EXPECT_FALSE(credentials.save_token("ui", {"a", "r"}));
    EXPECT_FALSE(credentials.drop_optional_key());
    Json outcome = credentials.cleanup();
    EXPECT_EQ(outcome["credentials_absent_verified"], false);
    EXPECT_EQ(outcome["suppression_marker_verified"], true);  // the guard covers what could not be proved gone
}

TEST_F(Credentials, OptionalKeyDrop) {
    store->write("TARNWICK", "optional_custom_ai_key", "sk-1");
    EXPECT_TRUE(credentials.drop_optional_key());
    EXPECT_TRUE(store->entries().empty());
    // Dropping a key that isn't there succeeds: the result reports absence, not that something was
    // deleted.
    EXPECT_TRUE(credentials.drop_optional_key());
}

TEST_F(Credentials, GuardReadFailuresCountBothWays) {
    fs::create_directories(dir / "elsewhere");
    // With a link in the path each guard read fails. guard_present() treats that failure as a
    // guard, while guard_known_present() needs a read that succeeded, so callers must pick the one
    // whose error side suits them.
    fs::create_symlink(dir / "elsewhere", dir / "state");
    AuthCredentials linked(store, std::make_shared<AuthStateStore>(dir / "state" / "inner"));
    EXPECT_TRUE(linked.guard_present());
    EXPECT_FALSE(linked.guard_known_present());
    // The same failure comes back as false from a write instead of escaping as an exception.
    EXPECT_FALSE(linked.write_guard());
}

TEST(GuardedCredentialStore, AbandonsAHangingCall) {
    class Hanging : public platform::FakeCredentialStore {
    public:
        std::optional<std::string> read(std::string_view, std::string_view) override {
            // 400 ms against the 50 ms limit below, so the caller gives up long before "late" is
            // returned.
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            return "late";
        }
    };
    GuardedCredentialStore guarded(std::make_shared<Hanging>(), std::chrono::milliseconds(50));
    EXPECT_THROW(guarded.read("TARNWICK", "x"), platform::CredentialStoreUnavailable);
    auto fake = std::make_shared<platform::FakeCredentialStore>();
    GuardedCredentialStore quick(fake);
    quick.write("TARNWICK", "a", "b");
    EXPECT_EQ(quick.read("TARNWICK", "a"), "b");
    // Longer than the 400 ms sleep, so the worker has woken before the test ends, even counting
    // from here.
    std::this_thread::sleep_for(std::chrono::milliseconds(450));  // the abandoned worker ends on its own
}

// ---- Failure classifiers.

BackendError auth_failure(int status, Json body) {
    return BackendError(backend_code::BACKEND_HTTP_STATUS, BackendError::Service::auth, status, body, {});
}
BackendError table_failure(int status, Json body) {
    // Same shape as auth_failure but from the table service. The service matters: a 503 counts as
    // a network failure from auth and not from here.
    return BackendError(backend_code::BACKEND_HTTP_STATUS, BackendError::Service::rest, status, body, {});
}

TEST(Classifiers, ByCodeAndStatusOnly) {
    // 23503 is PostgreSQL's foreign key violation. Both bodies share it and status 409, so only
    // the details tell a missing profile, meaning the account is gone, from a missing folder,
    // which is an ordinary data error.
    auto gone = table_failure(409, Json{{"code", "23503"},
                                        {"details", "Key (user_id)=(x) is not present in table \"profiles\"."}});
    auto folder = table_failure(409, Json{{"code", "23503"},
                                          {"details", "Key (folder_id)=(x) is not present in table \"folders\"."}});
    EXPECT_TRUE(account_gone_error(gone));
    EXPECT_TRUE(looks_auth_error(gone));
    EXPECT_FALSE(looks_auth_error(folder));
    EXPECT_TRUE(looks_auth_error(table_failure(401, Json::object())));
    // These PostgREST token codes are enough on their own; the status is 400, not 401.
    EXPECT_TRUE(looks_auth_error(table_failure(400, Json{{"code", "PGRST301"}})));
    EXPECT_TRUE(looks_auth_error(table_failure(400, Json{{"code", "PGRST303"}})));
    // "code" is a number here and the reason sits in "error_code", so the classifier must cope
    // with both fields. A wrong password is also a 400 but must not count as a refused refresh.
    EXPECT_TRUE(refresh_refused(auth_failure(400, Json{{"code", 400}, {"error_code", "refresh_token_already_used"}})));
    EXPECT_FALSE(refresh_refused(auth_failure(400, Json{{"error_code", "invalid_credentials"}})));
    EXPECT_TRUE(network_failure(platform::HttpError(platform::HttpErrorKind::connect)));
    EXPECT_TRUE(network_failure(auth_failure(503, nullptr)));
    EXPECT_FALSE(network_failure(table_failure(503, nullptr)));
    EXPECT_TRUE(auth_rate_limited(auth_failure(400, Json{{"error_code", "over_request_rate_limit"}})));
    EXPECT_TRUE(auth_server_unavailable(auth_failure(500, nullptr)));
    // A bare 429 is taken as the mail limit; an explicit request-limit code wins over that, even
    // with status 400.
    EXPECT_EQ(mail_rate_limit_code(auth_failure(429, Json::object())), "AUTH_EMAIL_RATE_LIMIT");
    EXPECT_EQ(mail_rate_limit_code(auth_failure(400, Json{{"error_code", "over_request_rate_limit"}})),
              "AUTH_REQUEST_RATE_LIMIT");
    // Each code is sent with status 422, so the code alone picks the result. Two codes share the
    // "email exists" answer, and an unlisted one falls back to AUTH_SIGNUP_FAILED.
    struct Case {
        const char* code;
        const char* signup;
    } cases[] = {{"weak_password", "AUTH_SIGNUP_WEAK_PASSWORD"},  {"email_exists", "AUTH_SIGNUP_EMAIL_EXISTS"},
                 {"user_already_exists", "AUTH_SIGNUP_EMAIL_EXISTS"}, {"validation_failed", "AUTH_SIGNUP_EMAIL_INVALID"},
                 {"over_email_send_rate_limit", "AUTH_EMAIL_RATE_LIMIT"}, {"unexpected", "AUTH_SIGNUP_FAILED"}};
    for (const auto& c : cases)
        EXPECT_EQ(signup_failure_code(auth_failure(422, Json{{"error_code", c.code}})), c.signup) << c.code;
    EXPECT_EQ(signin_failure_code(auth_failure(400, Json{{"error_code", "email_not_confirmed"}})),
              "AUTH_EMAIL_NOT_CONFIRMED");
    EXPECT_EQ(signin_failure_code(auth_failure(400, Json{{"error_code", "invalid_credentials"}})), "AUTH_LOGIN_FAILED");
}

// ---- Account context.

std::shared_ptr<BackendClient> client_with(const std::string& token) {
    // The fake transport keeps these clients off the network; the tests use them only to carry an
    // access token.
    auto http = std::make_shared<HttpClient>(std::make_shared<platform::FakeHttpTransport>(), HttpClientSettings{});
    auto c = std::make_shared<BackendClient>("https://p.invalid", "anon", http, "tarnwick-win/0.2.0");
    c->set_access_token(token);
    return c;
}

std::string jwt_with_email(const std::string& email) {
    // Only the middle part is real base64url JSON. The outer parts are single letters, so reading
    // the email can't depend on them.
    return "h." + foundation::base64url_encode(Json{{"email", email}, {"sub", "u"}}.dump()) + ".s";
}

TEST(AuthContext, IdentityNotEquality) {
    AuthRuntime& rt = auth_runtime();
    rt.invalidate();
    ContextPtr first = rt.establish("user", client_with("t"), "ui");
    EXPECT_TRUE(completion_is_current(first));
    // Every field matches the current context, yet it is a different object, and currency is
    // decided by the object.
    ContextPtr copy = std::make_shared<const AuthContext>(*first);
    EXPECT_FALSE(completion_is_current(copy));
    rt.invalidate();
    // Same user, client and profile as before. The new sign-in still gets a higher generation, and
    // the old context stays stale.
    ContextPtr second = rt.establish("user", first->client, "ui");
    EXPECT_FALSE(completion_is_current(first));
    EXPECT_TRUE(completion_is_current(second));
    EXPECT_GT(second->generation, first->generation);
    // Closing admission is enough by itself: the context is no longer current, lookups give null
    // and the getters throw.
    rt.close_admission();
    EXPECT_FALSE(completion_is_current(second));
    EXPECT_EQ(auth_context(), nullptr);
    EXPECT_THROW(get_user_id(), AuthError);
    EXPECT_THROW(context_client(), AuthError);
}

TEST(AuthContext, BoundContextOutlivesSignOutAndResultsAreDropped) {
    AuthRuntime& rt = auth_runtime();
    rt.invalidate();
    ContextPtr ctx = rt.establish("user", client_with("t"), "capture");
    try {
        // The work keeps the context it was started with, so its lookups still succeed after the
        // sign-out. Its return value 1 is dropped: the check on completion throws instead.
        run_in_context(ctx, [&] {
            rt.invalidate();  // a sign-out while the work runs
            EXPECT_EQ(auth_context(), ctx);
            EXPECT_EQ(get_user_id(), "user");
            return 1;
        });
        FAIL();
    } catch (const AuthError& e) {
        EXPECT_EQ(e.code(), "AUTH_STALE_COMPLETION");
    }
    // The count must fall back to zero on the throwing path too, or a later wait for running
    // operations would never finish.
    EXPECT_EQ(rt.operations(), 0);
    try {
        // Starting again with the stale context is refused on entry, hence a different code from
        // the one for work that went stale while running.
        run_in_context(ctx, [] { return 1; });
        FAIL();
    } catch (const AuthError& e) {
        EXPECT_EQ(e.code(), "AUTH_ADMISSION_CLOSED");
    }
}

TEST(AuthContext, OperationsNestAndTransitionsWaitForThem) {
    AuthRuntime& rt = auth_runtime();
    rt.invalidate();
    ContextPtr ctx = rt.establish("user", client_with("t"), "ui");
    auto worker = auth_worker([&](int x) {
        EXPECT_EQ(auth_context(), ctx);
        // The worker already holds one operation and this adds a second on the same thread, giving
        // 2. Nesting must not block, and both are released by the time the worker returns.
        AuthOperation inner;
        EXPECT_EQ(rt.operations(), 2);
        return x + 1;
    });
    EXPECT_EQ(worker(1), 2);
    EXPECT_EQ(rt.operations(), 0);
    // The operation is admitted before the admission closes, and ends only when told to.
    std::promise<void> admitted;
    std::promise<void> finish;
    std::thread running([&, done = finish.get_future()] {
        AuthOperation op(ctx);
        admitted.set_value();
        done.wait();
    });
    // Without this wait admission could close first, and an exception thrown in the thread
    // function would end the process.
    admitted.get_future().wait();
    rt.close_admission();
    // The thread still holds its operation, so the wait has to time out and report false.
    EXPECT_FALSE(rt.wait_drained(std::chrono::milliseconds(1)));
    // Must come before the long wait, since the operation ends only after this signal.
    finish.set_value();
    EXPECT_TRUE(rt.wait_drained(std::chrono::seconds(5)));
    running.join();
}

TEST(AuthContext, CurrentEmailAndGuardState) {
    AuthRuntime& rt = auth_runtime();
    TempDir dir;
    // The runtime keeps this store beyond the test, so it is reset at the end, before the
    // directory goes away.
    rt.set_state_store(std::make_shared<AuthStateStore>(dir.path()));
    rt.invalidate();
    // No guard file exists, but without a current context the state is closed all the same.
    EXPECT_EQ(auth_guard_state(), "closed");
    rt.establish("user", client_with(jwt_with_email("a@b.example")), "ui");
    EXPECT_EQ(current_email(), "a@b.example");
    EXPECT_EQ(auth_guard_state(), "allowed");
    EXPECT_TRUE(auth_guard_allows_current());
    // The content isn't a valid guard; the presence of the file is enough to close the state.
    write_file(dir / "reauth_required.json", "anything");
    EXPECT_EQ(auth_guard_state(), "closed");
    EXPECT_FALSE(auth_guard_allows_current());
    rt.invalidate();
    // "@b.example" is 10 characters, so 244 + 10 = 254, the longest address accepted. One more
    // character gives no email at all, not a shortened one.
    rt.establish("user", client_with(jwt_with_email(std::string(244, 'a') + "@b.example")), "ui");  // 254
    EXPECT_TRUE(current_email().has_value());
    rt.invalidate();
    rt.establish("user", client_with(jwt_with_email(std::string(245, 'a') + "@b.example")), "ui");  // 255
    EXPECT_FALSE(current_email().has_value());
    rt.invalidate();
    // A token without the three-part form yields no email and doesn't throw.
    rt.establish("user", client_with("not-a-token"), "ui");
    EXPECT_FALSE(current_email().has_value());
    // The file has to go first, because a link can't be created over an existing name.
    fs::remove(dir / "reauth_required.json");
    // The target doesn't exist, so the link itself must be noticed. That gives "unknown", distinct
    // from an absent guard, which would allow.
    fs::create_symlink(dir / "x", dir / "reauth_required.json");
    EXPECT_EQ(auth_guard_state(), "unknown");
    rt.set_state_store(nullptr);
}

}  // namespace
}  // namespace tarnwick::backend
