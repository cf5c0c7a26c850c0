// Copies of refresh tokens are overwritten before their memory is given back. This test program
// replaces the global allocation functions so that it can look into every block freed while a
// scan is armed, and count the blocks that still hold the secret.
#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "backend/auth_credentials.h"
#include "backend/auth_sessions.h"
#include "backend/auth_state_store.h"
#include "backend/backend_client.h"
#include "backend/http_client.h"
#include "foundation/digest.h"
#include "platform/http.h"
#include "support/temp_dir.h"

// The replaced operators pair malloc with free; GCC sees the inlined free and cannot tell.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<bool> g_armed{false};
std::atomic<int> g_hits{0};
char g_needle[256];
std::size_t g_needle_size = 0;

void scan(void* p) {
    if (!p || !g_armed.load(std::memory_order_acquire)) return;
    std::size_t n = malloc_usable_size(p);
    if (n >= g_needle_size && memmem(p, n, g_needle, g_needle_size)) g_hits.fetch_add(1);
}

void* allocate(std::size_t n) { return std::malloc(n ? n : 1); }

}  // namespace

void* operator new(std::size_t n) {
    if (void* p = allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept {
    scan(p);
    std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }

namespace tarnwick::backend {
namespace {

using base::json::Json;
using namespace std::chrono_literals;

// Counts the freed blocks that still hold `secret` while it lives.
class Scan {
public:
    explicit Scan(const std::string& secret) {
        memcpy(g_needle, secret.data(), secret.size());
        g_needle_size = secret.size();
        g_hits = 0;
        g_armed.store(true, std::memory_order_release);
    }
    ~Scan() { g_armed = false; }
    int stop() {
        g_armed = false;
        return g_hits.load();
    }
};

// Long enough to live outside the string object itself.
std::string token(const char* family) { return std::string("refresh-token-") + family + "-" + foundation::random_hex(16); }

// A store that overwrites what it replaces or deletes, so that only the code under test can leave
// a copy behind.
class WipingStore : public platform::CredentialStore {
public:
    std::optional<std::string> read(std::string_view s, std::string_view a) override {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key(s, a));
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }
    void write(std::string_view s, std::string_view a, std::string_view v) override {
        std::lock_guard lock(mutex_);
        std::string& slot = entries_[key(s, a)];
        foundation::wipe(slot);
        slot.assign(v);
    }
    void remove(std::string_view s, std::string_view a) override {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key(s, a));
        if (it == entries_.end()) return;
        foundation::wipe(it->second);
        entries_.erase(it);
    }

private:
    static std::string key(std::string_view s, std::string_view a) { return std::string(s) + "/" + std::string(a); }
    std::mutex mutex_;
    std::map<std::string, std::string> entries_;
};

TEST(SecretCopies, TheGuardedStoreWipesWhatItCarriesToItsWorker) {
    auto inner = std::make_shared<WipingStore>();
    GuardedCredentialStore guarded(inner);
    const std::string secret = token("ui");
    {
        Scan scan(secret);
        guarded.write("TARNWICK", "session_refresh_token_ui", secret);
        std::this_thread::sleep_for(200ms);  // the worker has ended and given its closure back
        EXPECT_EQ(scan.stop(), 0);
    }
    EXPECT_EQ(inner->read("TARNWICK", "session_refresh_token_ui"), secret);
}

// A restore reads both families' tokens and sends one; neither the unchosen token nor the request
// record of the one sent is given back unwiped.
TEST(SecretCopies, ARestoreWipesBothFamiliesTokens) {
    tarnwick::testing::TempDir dir;
    auto store = std::make_shared<WipingStore>();
    const std::string ui = token("ui");
    store->write("TARNWICK", "session_refresh_token_ui", ui);
    store->write("TARNWICK", "session_refresh_token_capture", token("capture"));
    auto markers = std::make_shared<AuthStateStore>(dir / "state");
    ASSERT_TRUE(markers->write_verified("auth_project_id", AuthStateStore::project_value("tarnwick-dev", std::string(64, 'a'))));
    auto transport = std::make_shared<platform::FakeHttpTransport>([](const platform::HttpRequest&) {
        Json session{{"access_token", "access-" + foundation::random_hex(16)},
                     {"refresh_token", "rotated-" + foundation::random_hex(16)},
                     {"expires_at", 4102444800.0},
                     {"user", {{"id", "user-1"}}}};
        return platform::HttpResponse{200, {}, session.dump()};
    });
    auto http = std::make_shared<HttpClient>(transport, HttpClientSettings{});
    SessionSettings s;
    s.client_factory = [http] { return std::make_shared<BackendClient>("https://p.invalid", "anon", http, "t"); };
    s.store_factory = [store] { return store; };
    s.state_store = markers;
    s.project_id = "tarnwick-dev";
    s.profile_sha256 = std::string(64, 'a');
    s.save_close = [] { return true; };
    SessionRuntime runtime(std::move(s));
    auth_runtime().invalidate();

    for (const char* watched : {"the unchosen family", "the token sent"}) {
        auth_runtime().invalidate();
        std::string secret = std::string_view(watched) == "the token sent"
                                 ? *store->read("TARNWICK", "session_refresh_token_capture")
                                 : ui;
        Scan scan(secret);
        ASSERT_EQ(runtime.restore_from_store("capture"), "user-1") << watched;
        std::this_thread::sleep_for(100ms);  // the store's workers have given their closures back
        EXPECT_EQ(scan.stop(), 0) << watched;
    }
    auth_runtime().invalidate();
}

}  // namespace
}  // namespace tarnwick::backend
