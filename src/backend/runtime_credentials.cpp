/*
 * Manages one optional provider key, read from the process environment or the keyring, and tracks
 * whether a child process has confirmed reading it. Changing the key or the account raises
 * generation_, which makes earlier tokens stale, and provider_secret hands the key out only while
 * an acknowledgement matches the current token. That acknowledgement comes from acknowledge_child,
 * or from refresh_child, which tests the observer's record against the instance named in
 * expect_child. On the child's side, ChildCapabilityAck echoes the token from its environment with
 * the outcome of its own read, in the fields refresh_child compares.
 */
#include "backend/runtime_credentials.h"

#include <cmath>

#include "foundation/digest.h"
#include "foundation/log.h"
#include "foundation/text.h"

namespace tarnwick::backend {
namespace {

bool lower_hex32(const std::string& s) {
    if (s.size() != 32) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A missing key or a value of another type, such as 1 or "true", counts as false; only a JSON true
// passes.
bool truth(const Json& record, const char* key) {
    return record.is_object() && record.contains(key) && record[key].is_boolean() && record[key].get<bool>();
}

std::optional<std::string> text_of(const Json& record, const char* key) {
    if (!record.is_object() || !record.contains(key) || !record[key].is_string()) return std::nullopt;
    return record[key].get<std::string>();
}

}  // namespace

Json GenerationToken::to_json() const { return Json::array({instance, generation, account_generation}); }
std::string GenerationToken::to_text() const { return to_json().dump(); }

std::optional<GenerationToken> parse_generation_token(const std::optional<std::string>& text) {
    // Absent text stands in as JSON null, which the array test then refuses. An accepted text is
    // an array of three: 32 lower-case hex digits, then two counters such as 3 and 1; a negative
    // counter is refused.
    auto parsed = text ? base::json::parse(*text) : std::optional<Json>(Json(nullptr));
    if (!parsed || !parsed->is_array() || parsed->size() != 3) return std::nullopt;
    const Json& l = *parsed;
    if (!l[0].is_string() || !lower_hex32(l[0].get<std::string>())) return std::nullopt;
    for (int i : {1, 2})
        if (!base::json::is_integer(l[i]) || l[i].get<long long>() < 0) return std::nullopt;
    return GenerationToken{l[0].get<std::string>(), l[1].get<long long>(), l[2].get<long long>()};
}

// ---- producer

OptionalCredentials::OptionalCredentials(CredentialStoreOpener open_store, const platform::Env& env,
                                         std::string keyring_backend, std::chrono::milliseconds store_timeout)
    : open_store_(std::move(open_store)),
      store_timeout_(store_timeout),
      env_(env),
      keyring_backend_(std::move(keyring_backend)),
      instance_(foundation::random_hex(16)) {}

// The environment wins over the keyring, and an empty variable counts as unset.
ProviderSecret OptionalCredentials::read() {
    for (auto name : OPTIONAL_KEY_ENV) {
        auto v = env_.get(name);
        if (v && !v->empty()) return {*v, "process_env_" + std::string(name)};
    }
    // After one failed keyring read, later ones fail at once without touching the store, until
    // change or account_changed clears the flag.
    if (read_failed_) throw platform::CredentialStoreUnavailable();
    std::optional<std::string> v;
    try {
        v = store().read(OPTIONAL_SERVICE, OPTIONAL_ACCOUNT);
    } catch (...) {
        read_failed_ = true;
        throw;
    }
    if (v) return {*v, "keyring"};
    return {"", "absent"};
}

platform::CredentialStore& OptionalCredentials::store() {
    if (!store_) {
        store_ = bounded_store(open_store_, store_timeout_);
        store_opened_ = true;
    }
    return *store_;
}

void OptionalCredentials::account_changed(long long account_generation) {
    std::lock_guard lock(mutex_);
    // The same number again must not raise generation_, or a working child would lose its
    // acknowledgement for nothing.
    if (account_generation == account_generation_) return;
    account_generation_ = account_generation;
    ++generation_;
    read_failed_ = false;
    acknowledged_.reset();
    expected_instance_.reset();
}

void OptionalCredentials::bind_child_observer(ChildObserver observer, std::string profile_digest) {
    std::lock_guard lock(mutex_);
    if (profile_digest != profile_digest_) {
        acknowledged_.reset();
        expected_instance_.reset();
    }
    observer_ = std::move(observer);
    profile_digest_ = std::move(profile_digest);
}

// Callers such as expect_child already hold mutex_ here, so the mutex must allow the same thread
// to lock it again.
GenerationToken OptionalCredentials::generation_token() {
    std::lock_guard lock(mutex_);
    return {instance_, generation_, account_generation_};
}

bool OptionalCredentials::expect_child(const GenerationToken& token, const std::string& instance) {
    std::lock_guard lock(mutex_);
    if (!(token == generation_token()) || !lower_hex32(instance)) return false;
    // A different instance is a new child that has confirmed nothing yet; naming the same one
    // again keeps its acknowledgement.
    if (expected_instance_ && *expected_instance_ != instance) acknowledged_.reset();
    expected_instance_ = instance;
    return true;
}

// Refused while error_ is set. With an observer bound, the result lasts only until the next
// refresh_child, which clears it and decides from the record.
bool OptionalCredentials::acknowledge_child(const GenerationToken& token, bool ready) {
    std::lock_guard lock(mutex_);
    if (!ready || error_ || !(token == generation_token())) return false;
    acknowledged_ = token;
    return true;
}

// The caller holds mutex_. Without an observer an earlier acknowledgement stands. With one it is
// cleared first, so each early return leaves the child unacknowledged and only a record that
// passes every test restores it.
void OptionalCredentials::refresh_child() {
    if (!observer_) return;
    acknowledged_.reset();
    try {
        Json record = observer_();
        ProviderSecret mine = read();
        bool configured = !mine.value.empty();
        // The tests below need just the flag and the source, so the key is wiped before any of
        // them can return.
        foundation::wipe(mine.value);
        if (!truth(record, "owned") || !truth(record, "running") || text_of(record, "health_status") != "VERIFIED" ||
            !truth(record, "healthy"))
            return;
        if (!expected_instance_) return;
        const Json health = record.contains("health") ? record["health"] : Json(nullptr);
        if (text_of(record, "instance") != *expected_instance_ || text_of(health, "instance") != *expected_instance_)
            return;
        if (!truth(health, "ready") || !truth(health, "healthy") || !truth(health, "admission")) return;
        const Json ack = health.contains("optional_credentials") ? health["optional_credentials"] : Json(nullptr);
        GenerationToken current = generation_token();
        // A child that still reports the token from before a key or account change fails here:
        // generation 4 does not match 5.
        if (!ack.is_object() || ack.value("token", Json()) != current.to_json()) return;
        if (text_of(ack, "profile_sha256") != profile_digest_ || !truth(ack, "read_verified")) return;
        // The child must have found what this process found; a key from the keyring here and none
        // there fails.
        if (!ack.contains("configured") || !ack["configured"].is_boolean() || ack["configured"].get<bool>() != configured)
            return;
        if (text_of(ack, "source") != mine.source) return;
        acknowledged_ = current;
    } catch (...) {
        acknowledged_.reset();
    }
}

ProviderSecret OptionalCredentials::provider_secret() {
    std::lock_guard lock(mutex_);
    refresh_child();
    if (!acknowledged_ || !(*acknowledged_ == generation_token()) || error_) return {"", "unacknowledged"};
    try {
        return read();
    } catch (...) {
        // Kept in error_, so the key stays withheld until a verified change clears it.
        error_ = std::string(optional_code::CREDENTIAL_READ_FAILED);
        return {"", "unavailable"};
    }
}

Json OptionalCredentials::credential_status() {
    std::lock_guard lock(mutex_);
    refresh_child();
    bool configured = false;
    std::string source = "unknown";
    std::optional<std::string> error = error_;
    try {
        ProviderSecret s = read();
        configured = !s.value.empty();
        source = s.source;
        foundation::wipe(s.value);
    } catch (...) {
        error = std::string(optional_code::CREDENTIAL_READ_FAILED);
    }
    GenerationToken token = generation_token();
    bool child = acknowledged_ && *acknowledged_ == token;
    // available needs a key, no error and a current acknowledgement together. A source beginning
    // with process_env_ asks for a restart, because a keyring change cannot alter what read
    // returns while the variable is set.
    return Json{{"provider", OPTIONAL_PROVIDER},
                {"configured", configured},
                {"available", configured && !error && child},
                {"source", source},
                {"generation", generation_},
                {"account_generation", account_generation_},
                {"generation_token", token.to_json()},
                {"child_acknowledged", child},
                {"environment_restart_required", source.rfind("process_env_", 0) == 0},
                {"error_code", error ? Json(*error) : Json(nullptr)},
                {"validation", "NOT_NETWORK_VALIDATED"},
                {"keyring_backend", store_opened_ ? keyring_backend_ : std::string("Windows_WinVault")}};
}

// The caller holds mutex_. The generation goes up before the store is touched, so tokens handed
// out earlier go stale even if the write or removal fails.
Json OptionalCredentials::change(bool setting, const std::string& value) {
    ++generation_;
    read_failed_ = false;
    acknowledged_.reset();
    expected_instance_.reset();
    bool verified = false;
    try {
        platform::CredentialStore& s = store();
        if (setting) {
            s.write(OPTIONAL_SERVICE, OPTIONAL_ACCOUNT, value);
            // Success is judged by reading the value back, not by the lack of an exception.
            auto back = s.read(OPTIONAL_SERVICE, OPTIONAL_ACCOUNT);
            verified = back && *back == value;
            if (back) foundation::wipe(*back);
        } else {
            // Removal is skipped when no entry exists, and that case counts as success because the
            // second read finds none.
            if (s.read(OPTIONAL_SERVICE, OPTIONAL_ACCOUNT)) s.remove(OPTIONAL_SERVICE, OPTIONAL_ACCOUNT);
            verified = !s.read(OPTIONAL_SERVICE, OPTIONAL_ACCOUNT).has_value();
        }
    } catch (...) {
        verified = false;
    }
    if (verified) {
        error_.reset();
    } else {
        error_ = std::string(setting ? optional_code::CREDENTIAL_WRITE_FAILED : optional_code::CREDENTIAL_DELETE_FAILED);
    }
    Json result = credential_status();
    result["ok"] = verified;
    result["storage_verified"] = verified;
    result["worker_effective"] = false;
    return result;
}

Json OptionalCredentials::set_optional_credentials(std::string_view provider, const std::string& value) {
    std::lock_guard lock(mutex_);
    if (provider != OPTIONAL_PROVIDER) return Json{{"ok", false}, {"error_code", optional_code::UNSUPPORTED_PROVIDER}};
    // Refused before change runs, so bad input leaves the stored key, the generation and the
    // acknowledgement as they were.
    if (foundation::text::is_blank(value) || !foundation::text::valid_utf8(value) ||
        foundation::text::length(value) > OPTIONAL_KEY_MAX_CHARS)
        return Json{{"ok", false}, {"error_code", optional_code::CREDENTIAL_INPUT_INVALID}};
    return change(true, value);
}

Json OptionalCredentials::remove_optional_credentials(std::string_view provider) {
    std::lock_guard lock(mutex_);
    if (provider != OPTIONAL_PROVIDER) return Json{{"ok", false}, {"error_code", optional_code::UNSUPPORTED_PROVIDER}};
    return change(false, "");
}

// ---- child

ChildCapabilityAck::ChildCapabilityAck(const platform::Env& env, CredentialStoreOpener open_store,
                                       std::string profile_sha256, platform::Clock& clock,
                                       std::chrono::milliseconds store_timeout)
    : env_(env),
      open_store_(std::move(open_store)),
      profile_sha256_(std::move(profile_sha256)),
      clock_(clock),
      store_timeout_(store_timeout) {}

std::optional<Json> ChildCapabilityAck::ack(const std::optional<std::pair<std::string, long long>>& current) {
    try {
        auto raw = env_.get(OPTIONAL_TOKEN_ENV);
        auto token = parse_generation_token(raw);
        if (!token || !current) return std::nullopt;
        platform::MonoTime now = clock_.monotonic();
        if (!stats_from_) stats_from_ = now;
        auto key = std::make_tuple(raw.value_or(""), current->first, current->second);
        std::optional<Json> out;
        const bool memo_verified = memo_ && truth(*memo_, "read_verified");
        // A verified answer is reused until it is ACK_REUSE_S old. A failed one is kept for as
        // long as the key stays the same, so a failing store is not read again at every call.
        if (memo_ && memo_key_ == key && (!memo_verified || platform::seconds_between(memo_at_, now) < ACK_REUSE_S)) {
            out = memo_;
        } else {
            // This producer has no observer, so credential_status does just the local read, and
            // being new it carries no read_failed_ from an earlier attempt.
            OptionalCredentials producer(open_store_, env_, "Secret_Service", store_timeout_);
            auto started = std::chrono::steady_clock::now();
            Json status = producer.credential_status();
            double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
            ++stat_reads_;
            ++total_reads_;
            stat_ms_ += ms;
            bool verified = status["error_code"].is_null();
            // The token echoed is the one from OPTIONAL_TOKEN_ENV, not the producer's own, whose
            // random instance would not match.
            Json a = {{"token", token->to_json()},
                      {"profile_sha256", profile_sha256_},
                      {"read_verified", verified},
                      {"configured", status["configured"]},
                      {"source", status["source"]}};
            memo_ = a;
            memo_key_ = key;
            memo_at_ = now;
            out = a;
        }
        // Tested only when ack is called, so an interval can run longer than ACK_STATS_S; if all
        // its answers were reused, the count is 0. A total of 12.34 ms is logged as 12.3.
        if (platform::seconds_between(*stats_from_, now) >= ACK_STATS_S) {
            foundation::log::event("optional_ack_stats",
                                   Json{{"count", stat_reads_}, {"ms", std::round(stat_ms_ * 10) / 10}});
            stat_reads_ = 0;
            stat_ms_ = 0;
            stats_from_ = now;
        }
        return out;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace tarnwick::backend
