// test-labels: backend process
// The local backend against hostile or careless clients, driven from outside over loopback HTTPS:
// deeply nested JSON, a request log that must stay bounded and keep no secret, idle kept-alive
// connections that must not lock new clients out, password hashing that must not hold the
// database, and a database file that only its owner may read.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "devbackend/raw_tls.h"

namespace tarnwick::testing {
namespace {

using Clock = std::chrono::steady_clock;

// `[[[...1...]]]` nested `depth` deep.
std::string nested_array(std::size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

bool alive(DevBackend& backend) { return backend.client()->request("GET", "/_dev/health").status == 200; }

// ---- nesting ----

struct DeepCase {
    const char* name;
    const char* method;
    const char* target;  // "{uid}" stands for the caller's id
    std::string (*body)(std::size_t depth);
    bool signed_in;
    int status;
    const char* code_member;  // where the service's code is
    const char* code;
};

std::string signup_body(std::size_t d) {
    return R"({"email":"deep@example.com","password":"correct-horse-1","data":{"username":"d","x":)" + nested_array(d) +
           "}}";
}
std::string column_body(std::size_t d) { return R"({"view_settings":)" + nested_array(d) + "}"; }
std::string rpc_body(std::size_t d) { return R"({"p_folder_id":)" + nested_array(d) + "}"; }
std::string function_body(std::size_t d) { return R"({"app_version":"0.2.0","text":)" + nested_array(d) + "}"; }

const DeepCase DEEP_CASES[] = {
    {"sign-up data", "POST", "/auth/v1/signup", signup_body, false, 400, "error_code", "bad_json"},
    {"JSON column", "PATCH", "/rest/v1/profiles?id=eq.{uid}", column_body, true, 400, "code", "PGRST102"},
    {"procedure arguments", "POST", "/rest/v1/rpc/move_folder_safe_v1", rpc_body, true, 400, "code", "PGRST102"},
    {"function body", "POST", "/functions/v1/send-feedback", function_body, true, 400, "error", "bad_json"},
};

class DevBackendDeepJson : public ::testing::Test {
protected:
    DevBackend backend;
    Api user = Api::user(backend, "nest@example.com");
    void SetUp() override { user.insert("profiles", {{"id", user.user_id}, {"username", "nest"}}); }

    HttpResult send(const DeepCase& c, std::size_t depth) {
        std::string target = c.target;
        if (auto at = target.find("{uid}"); at != std::string::npos) target.replace(at, 5, user.user_id);
        Api caller = c.signed_in ? Api(backend, user.token) : Api(backend);
        return caller.client->request(c.method, target, c.body(depth), caller.headers());
    }
};

TEST_F(DevBackendDeepJson, EveryServiceRefusesDeepNestingAndKeepsServing) {
    for (const DeepCase& c : DEEP_CASES) {
        // 100,000 and 200,000 deep used to overflow the stack and end the process.
        for (std::size_t depth : {std::size_t{100000}, std::size_t{200000}}) {
            HttpResult r = send(c, depth);
            EXPECT_EQ(r.status, c.status) << c.name << " " << depth << ": " << r.body;
            EXPECT_EQ(r.json()[c.code_member], c.code) << c.name << " " << depth;
            ASSERT_TRUE(alive(backend)) << c.name << " " << depth;
        }
    }
    // The control endpoint reads JSON too.
    HttpResult r = backend.client()->request("POST", "/_dev/faults", "{\"path\":" + nested_array(100000) + "}",
                                             {"X-Control-Token: " + backend.control_token()});
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(alive(backend));
}

TEST_F(DevBackendDeepJson, NestingUpToTheCapIsAcceptedAndOneMoreIsRefused) {
    // The body's own object is one level, the member's value the rest.
    HttpResult at_cap = send(DEEP_CASES[1], 511);
    EXPECT_EQ(at_cap.status, 204) << at_cap.body;
    HttpResult read = user.get("/rest/v1/profiles?select=view_settings&id=eq." + user.user_id);
    ASSERT_EQ(read.status, 200);
    EXPECT_EQ(read.json()[0]["view_settings"].dump(), nested_array(511));
    EXPECT_EQ(send(DEEP_CASES[1], 512).status, 400);
    // Brackets inside strings are text, not nesting.
    Json text_only = {{"view_settings", {{"note", std::string(5000, '[')}}}};
    EXPECT_EQ(user.patch("/rest/v1/profiles?id=eq." + user.user_id, text_only).status, 204);
}

// ---- request log ----

TEST(DevBackendRequestLog, OnlyKeyedRequestsAreLoggedAndBigBodiesAreLeftOut) {
    DevBackend backend;
    auto c = backend.client();
    long long since = backend.last_request_seq();
    c->request("POST", "/no/such/path", "{}");
    c->request("POST", "/no/such/path", "{}", {"apikey: not-the-key"});
    c->request("GET", "/rest/v1/words", {}, {"apikey: " + backend.anon_key() + "x"});
    EXPECT_TRUE(backend.requests(since).empty());

    const std::string big = "\"" + std::string(8 * 1024 * 1024 - 16, 'a') + "\"";
    long before = process_memory(backend.pid()).rss_mib;
    for (int i = 0; i < 24; ++i) {
        HttpResult r = c->request("POST", "/no/such/path", big, {"apikey: " + backend.anon_key()}, 60000);
        ASSERT_EQ(r.status, 404);
    }
    Json log = backend.requests(since);
    ASSERT_EQ(log.size(), 24u);
    for (const auto& e : log) {
        EXPECT_EQ(e["body"], "");
        EXPECT_EQ(e["body_bytes"], big.size());
    }
    // 24 bodies of 8 MB kept would be 192 MB; the log holds a few MB at most.
    long after = process_memory(backend.pid()).rss_mib;
    if (!SANITIZED) {
        EXPECT_LT(after - before, 96) << before << " MiB -> " << after << " MiB";
    }
}

TEST(DevBackendRequestLog, TheLogIsBoundedInBytes) {
    DevBackend backend;
    Api user = Api::user(backend, "log-bytes@example.com");
    long long since = backend.last_request_seq();
    // 60 KB bodies (under the size left out) fill the byte bound long before the entry bound.
    Json row = {{"note", std::string(60000, 'n')}};
    for (int i = 0; i < 200; ++i) user.post("/rest/v1/no_such_table", row);
    Json log = backend.requests(since);
    std::size_t kept = 0;
    for (const auto& e : log) kept += e["body"].get<std::string>().size();
    EXPECT_LT(log.size(), 200u);
    EXPECT_LE(kept, 4u * 1024 * 1024);
    // The newest entries are the ones kept.
    EXPECT_EQ(log.back()["seq"], backend.last_request_seq());
}

TEST(DevBackendRequestLog, PasswordsTokensAndKeysAreRedactedAndTheShapeKept) {
    DevBackend backend;
    const std::string password = "secret-pass-9f3";
    auto c = backend.client();
    std::vector<std::string> anon = {"apikey: " + backend.anon_key()};
    Json creds = {{"email", "redact@example.com"}, {"password", password}, {"data", {{"username", "kim"}}}};
    ASSERT_EQ(c->request("POST", "/auth/v1/signup", creds.dump(), anon).status, 200);
    Json session = c->request("POST", "/auth/v1/token?grant_type=password",
                              Json{{"email", "redact@example.com"}, {"password", password}}.dump(), anon)
                       .json();
    std::string access = session["access_token"], refresh = session["refresh_token"];
    ASSERT_EQ(c->request("POST", "/auth/v1/token?grant_type=refresh_token", Json{{"refresh_token", refresh}}.dump(),
                         anon)
                  .status,
              200);
    Api user(backend, access);
    ASSERT_EQ(user.get("/rest/v1/sources?select=source_id").status, 200);
    ASSERT_EQ(c->request("GET", "/rest/v1/sources?select=source_id&apikey=" + backend.anon_key(), {},
                         {"Authorization: Bearer " + access})
                  .status,
              200);

    Json log = backend.requests(0);
    std::string all = log.dump();
    for (const std::string& secret : {password, access, refresh, backend.anon_key()})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    ASSERT_GE(log.size(), 5u);
    // The shape stays: method, path, query, headers, body (members other than secrets as sent).
    const Json& signup = log[0];
    EXPECT_EQ(signup["method"], "POST");
    EXPECT_EQ(signup["path"], "/auth/v1/signup");
    Json body = Json::parse(signup["body"].get<std::string>());
    EXPECT_EQ(body["password"], "[redacted]");
    EXPECT_EQ(body["email"], "redact@example.com");
    EXPECT_EQ(body["data"]["username"], "kim");
    EXPECT_EQ(Json::parse(log[2]["body"].get<std::string>())["refresh_token"], "[redacted]");
    EXPECT_EQ(log[1]["query"], "grant_type=password");
    // Keys and bearers show as a fingerprint, enough to tell which one was sent.
    const Json& select = log[3];
    EXPECT_EQ(select["headers"]["apikey"], DevBackend::log_fingerprint(backend.anon_key()));
    EXPECT_EQ(select["headers"]["authorization"], "Bearer " + DevBackend::log_fingerprint(access));
    EXPECT_EQ(select["headers"]["x-client-info"], "tarnwick-win/0.2.0");
    EXPECT_EQ(log[4]["query"], "select=source_id&apikey=[redacted]");
}

// ---- idle connections ----

TEST(DevBackendIdleConnections, ANewClientIsServedWhileEveryWorkerHoldsAKeptAliveConnection) {
    DevBackendOptions options;
    options.extra_args = {"--threads", "4"};
    DevBackend backend(options);
    // Four workers: the fixture's control connection and three clients hold one each.
    std::vector<std::unique_ptr<HttpsClient>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(backend.client());
        ASSERT_EQ(held.back()->request("GET", "/auth/v1/health", {}, {"apikey: " + backend.anon_key()}).status, 200);
    }
    // Each held connection is touched every second, well within the keep-alive time-out, so none
    // ever ends by itself.
    std::atomic<bool> stop{false};
    std::thread toucher([&] {
        while (!stop) {
            backend.last_request_seq();
            for (auto& c : held) c->request("GET", "/auth/v1/health", {}, {"apikey: " + backend.anon_key()}, 20000);
            for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (int round = 0; round < 3; ++round) {
        auto fresh = backend.client();
        auto start = Clock::now();
        HttpResult r = fresh->request("GET", "/auth/v1/health", {}, {"apikey: " + backend.anon_key()}, 4000);
        EXPECT_EQ(r.status, 200) << "round " << round << " waited "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
                                 << " ms";
    }
    stop = true;
    toucher.join();
    // The held clients still work (a closed idle connection is opened again).
    for (auto& c : held)
        EXPECT_EQ(c->request("GET", "/auth/v1/health", {}, {"apikey: " + backend.anon_key()}).status, 200);
}

TEST(DevBackendIdleConnections, ConnectionsThatNeverStartTlsDoNotHoldTheWorkers) {
    DevBackendOptions options;
    options.extra_args = {"--threads", "2"};
    DevBackend backend(options);
    // Plain TCP connections that send nothing: each used to hold a worker in the TLS handshake for
    // the whole read time-out (30 s).
    std::vector<int> silent;
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(backend.port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        silent.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int round = 0; round < 2; ++round) {
        HttpResult r = backend.client()->request("GET", "/auth/v1/health", {}, {"apikey: " + backend.anon_key()}, 4000);
        EXPECT_EQ(r.status, 200) << "round " << round;
    }
    for (int fd : silent) ::close(fd);
}

TEST(DevBackendIdleConnections, AStalledReplyIsNeverCutToMakeRoom) {
    DevBackendOptions options;
    options.extra_args = {"--threads", "2"};
    DevBackend backend(options);
    Api user = Api::user(backend, "stall@example.com");
    backend.inject({{"path", "/rest/v1/words"}, {"replies", {{{"status", 200}, {"body", Json::array()}, {"delay_ms", 2500}}}}});
    std::thread slow([&] {
        HttpResult r = user.get("/rest/v1/words");
        EXPECT_EQ(r.status, 200) << r.transport;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Other clients come and go while the reply is held back.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Api(backend).get("/rest/v1/words").status, 200);
    slow.join();
}

// ---- the database lock ----

TEST(DevBackendPasswordHashing, ASelectIsNotHeldUpBehindASignIn) {
    // The hash must be slow enough to show a lock on this machine: more iterations until it is.
    std::unique_ptr<DevBackend> started;
    std::optional<Api> signed_in;
    Clock::duration hash{};
    for (const char* iterations : {"1500000", "4000000", "10000000"}) {
        DevBackendOptions options;
        options.extra_args = {"--pbkdf2-iterations", iterations};
        signed_in.reset();
        started = std::make_unique<DevBackend>(options);
        auto start = Clock::now();
        signed_in.emplace(Api::user(*started, "slow-hash@example.com"));  // one hash to sign up, one to sign in
        hash = (Clock::now() - start) / 2;
        if (hash > std::chrono::milliseconds(400)) break;
    }
    ASSERT_GT(hash, std::chrono::milliseconds(400)) << "the hash is too fast to show a lock";
    DevBackend& backend = *started;
    Api& user = *signed_in;
    std::thread signing_in([&] {
        auto c = backend.client();
        c->request("POST", "/auth/v1/token?grant_type=password",
                   Json{{"email", "slow-hash@example.com"}, {"password", "correct-horse-1"}}.dump(),
                   {"apikey: " + backend.anon_key()}, 60000);
    });
    std::this_thread::sleep_for(hash / 4);
    auto asked = Clock::now();
    HttpResult r = user.get("/rest/v1/sources?select=source_id");
    auto waited = Clock::now() - asked;
    signing_in.join();
    EXPECT_EQ(r.status, 200);
    // Held behind the hash, the select would wait for the rest of it (three quarters).
    EXPECT_LT(waited, hash / 3) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms of "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(hash).count() << " ms";
}

// ---- the database file ----

TEST(DevBackendDatabaseFile, TheDatabaseAndItsSideFilesAreOwnerOnly) {
    TempDir dir;
    auto mode = [](const std::filesystem::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
    };
    DevBackendOptions options;
    options.in_memory = false;
    options.data_dir = dir.path() / "data";
    {
        DevBackend backend(options);
        backend.sign_up_and_in("file@example.com");
        EXPECT_EQ(mode(options.data_dir / "backend.sqlite"), 0600);
        EXPECT_EQ(mode(options.data_dir / "backend.sqlite-wal"), 0600);
        EXPECT_EQ(mode(options.data_dir / "backend.sqlite-shm"), 0600);
    }
    // A database left readable by an earlier version is narrowed on the next start.
    std::filesystem::permissions(options.data_dir / "backend.sqlite", std::filesystem::perms(0644));
    DevBackend again(options);
    EXPECT_EQ(mode(options.data_dir / "backend.sqlite"), 0600);
    EXPECT_EQ(again.sign_up_and_in("again@example.com").value("token_type", ""), "bearer");
}

// ---- fault injection ----

TEST(DevBackendFaultSockets, DropsOnOnePathNeverTouchOtherClients) {
    DevBackend backend;
    Api user = Api::user(backend, "drops@example.com");
    backend.inject({{"path", "/rest/v1/words"}, {"repeat", true}, {"replies", {{{"action", "reset"}}}}});
    std::atomic<int> failures{0};
    std::vector<std::thread> others;
    for (int t = 0; t < 4; ++t)
        others.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                Api fresh(backend, user.token);  // a new connection each time: descriptors come and go
                if (fresh.get("/rest/v1/sources?select=source_id").status != 200) ++failures;
            }
        });
    for (int i = 0; i < 80; ++i) {
        Api fresh(backend, user.token);
        EXPECT_EQ(fresh.get("/rest/v1/words").status, 0);
    }
    for (auto& t : others) t.join();
    EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace tarnwick::testing
