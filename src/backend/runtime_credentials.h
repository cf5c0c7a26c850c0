#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/auth_credentials.h"
#include "base/json.h"
#include "platform/clock.h"
#include "platform/credential_store.h"
#include "platform/env.h"

// The optional custom-AI key: stored only in the credential store, changed with read-back, counted
// in generations, and released to the custom-popup builder only after the running capture child
// acknowledged the current generation through its health record. The child never uses the key; it
// only says whether it reads the same key state.
namespace tarnwick::backend {

using base::json::Json;

inline constexpr std::string_view OPTIONAL_SERVICE = "TARNWICK";
inline constexpr std::string_view OPTIONAL_ACCOUNT = "optional_custom_ai_key";
inline constexpr std::string_view OPTIONAL_PROVIDER = "customAI";
inline constexpr std::size_t OPTIONAL_KEY_MAX_CHARS = 8192;
inline constexpr double ACK_REUSE_S = 60;
inline constexpr double ACK_STATS_S = 600;
// A non-empty one of these wins over the store, in this order.
inline constexpr std::array<std::string_view, 2> OPTIONAL_KEY_ENV{"GOOGLE_API_KEY", "GEMINI_API_KEY"};
inline constexpr std::string_view OPTIONAL_TOKEN_ENV = "TARNWICK_OPTIONAL_CONFIG_TOKEN";

namespace optional_code {
inline constexpr std::string_view UNSUPPORTED_PROVIDER = "UNSUPPORTED_PROVIDER";
inline constexpr std::string_view CREDENTIAL_INPUT_INVALID = "CREDENTIAL_INPUT_INVALID";
inline constexpr std::string_view CREDENTIAL_WRITE_FAILED = "CREDENTIAL_WRITE_FAILED";
inline constexpr std::string_view CREDENTIAL_DELETE_FAILED = "CREDENTIAL_DELETE_FAILED";
inline constexpr std::string_view CREDENTIAL_READ_FAILED = "CREDENTIAL_READ_FAILED";
}  // namespace optional_code

// The key for the builder. `value` is never printed or logged; empty when absent or withheld.
struct ProviderSecret {
    std::string value;
    std::string source;  // "process_env_<VAR>", "keyring", "absent", "unacknowledged", "unavailable"
};

// (instance, generation, account generation); carries no secret.
struct GenerationToken {
    std::string instance;
    long long generation = 0;
    long long account_generation = 0;
    Json to_json() const;         // [instance, generation, account_generation]
    std::string to_text() const;  // the compact list, as the child's environment carries it
    friend bool operator==(const GenerationToken&, const GenerationToken&) = default;
};

using CredentialStoreOpener = std::function<std::shared_ptr<platform::CredentialStore>()>;
// The capture child status record (owned, running, healthy, health_status, instance, health).
using ChildObserver = std::function<Json()>;

// The one producer of the key, in the management window.
class OptionalCredentials {
public:
    // Every store call is bounded by `store_timeout` (the store the sessions use), and a failed read
    // is remembered: later reads fail at once, without asking the store, until the next change of
    // the key or of the account.
    OptionalCredentials(CredentialStoreOpener open_store, const platform::Env& env,
                        std::string keyring_backend = "Secret_Service",
                        std::chrono::milliseconds store_timeout = STORE_CALL_LIMIT);

    void account_changed(long long account_generation);
    void bind_child_observer(ChildObserver observer, std::string profile_digest);
    GenerationToken generation_token();
    bool expect_child(const GenerationToken& token, const std::string& instance);
    bool acknowledge_child(const GenerationToken& token, bool ready);
    Json set_optional_credentials(std::string_view provider, const std::string& value);
    Json remove_optional_credentials(std::string_view provider);
    Json credential_status();
    // For the custom-popup builder only; never reachable from the page.
    ProviderSecret provider_secret();

private:
    ProviderSecret read();  // throws when the store fails
    platform::CredentialStore& store();
    void refresh_child();
    Json change(bool setting, const std::string& value);

    CredentialStoreOpener open_store_;
    std::chrono::milliseconds store_timeout_;
    std::shared_ptr<platform::CredentialStore> store_;
    bool read_failed_ = false;  // until the next change
    const platform::Env& env_;
    std::string keyring_backend_;
    bool store_opened_ = false;
    std::recursive_mutex mutex_;
    long long generation_ = 0;
    long long account_generation_ = 0;
    std::string instance_;
    std::optional<GenerationToken> acknowledged_;
    std::optional<std::string> error_;
    ChildObserver observer_;
    std::optional<std::string> expected_instance_;
    std::string profile_digest_;
};

// The capture child's side: whether it reads the same key state under the generation it was started
// with. Touched only by the health writer's thread.
class ChildCapabilityAck {
public:
    ChildCapabilityAck(const platform::Env& env, CredentialStoreOpener open_store, std::string profile_sha256,
                       platform::Clock& clock = platform::system_clock(),
                       std::chrono::milliseconds store_timeout = STORE_CALL_LIMIT);
    // The acknowledgement, or none; `current`: the process's account context (user id, generation)
    // when it is current. A verified one is reused for 60 s under the same token and account; one
    // whose read failed is kept until the token or the account changes, so a store that does not
    // answer costs one bounded wait, not one at every health write.
    std::optional<Json> ack(const std::optional<std::pair<std::string, long long>>& current);
    int reads() const { return total_reads_; }

private:
    const platform::Env& env_;
    CredentialStoreOpener open_store_;
    std::string profile_sha256_;
    platform::Clock& clock_;
    std::chrono::milliseconds store_timeout_;
    std::optional<std::tuple<std::string, std::string, long long>> memo_key_;
    std::optional<Json> memo_;
    platform::MonoTime memo_at_{};
    std::optional<platform::MonoTime> stats_from_;
    int stat_reads_ = 0;
    double stat_ms_ = 0;
    int total_reads_ = 0;
};

// Parses the token variable: a list of a 32-digit lower-case hex string and two integers >= 0.
std::optional<GenerationToken> parse_generation_token(const std::optional<std::string>& text);

}  // namespace tarnwick::backend
