/*
 * Fetches text embeddings and other JSON replies from Edge functions, with a limit on parallel
 * work and on how long a caller waits. request_json asks the server gate for a replay first, then
 * hands the request to CALLS, where run_request sends it on a detached thread. Callers with the
 * same key and account share one run, and each waits within its own deadline. Ordinary failures
 * travel as JSON records with a reason, while replies travel as "wire" records with their HTTP
 * status. embed_result adds the checks of input, model, size and numbers on top.
 */
#include "backend/embed_client.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "backend/backend_client.h"
#include "backend/server_gate.h"
#include "backend/service_contract.h"
#include "foundation/build_info.h"
#include "foundation/config.h"
#include "foundation/constants.h"
#include "foundation/proc_stats.h"
#include "foundation/text.h"
#include "foundation/threads.h"
#include "platform/fs.h"

namespace tarnwick::backend {
namespace {

using platform::MonoTime;

std::chrono::steady_clock::duration seconds(double s) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts eight digits, a dot and two digits, such as "12345678.90". The length of 11 is tested
// first, so the index and both substr calls stay in range.
bool valid_build_label(const std::string& label) {
    return label.size() == 11 && label[8] == '.' && is_digits(std::string_view(label).substr(0, 8)) &&
           is_digits(std::string_view(label).substr(9));
}

bool is_ascii_letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::shared_ptr<HttpClient> make_edge_client(std::shared_ptr<platform::HttpTransport> transport) {
    HttpClientSettings settings;
    // A redirect is not followed, so the reply comes from the address that was asked for and the
    // session's headers are not sent on to another one.
    settings.follow_redirects = false;
    settings.max_response_bytes = EDGE_RESPONSE_LIMIT;
    return std::make_shared<HttpClient>(std::move(transport), settings);
}

ClientSlot& edge_slot() {
    static auto* slot = new ClientSlot(&make_edge_client, &edge_transport_options);  // never destroyed
    return *slot;
}

Json map_or(const std::function<Json(const Json&)>& map_response, Json record) {
    return map_response ? map_response(record) : record;
}

// Step 3 of an Edge request, inside its run.
Json run_request(const JsonRequest& request, const ContextPtr& ctx) {
    platform::HttpRequest http;
    http.method = request.method;
    http.url = request.url;
    if (request.authenticated) {
        // Asked for inside the run, not at submit time, so a session that ended in between stops
        // the request before it is sent.
        auto headers = edge_auth_headers(ctx);
        if (!headers) return failure(reason::NO_SESSION, "no_db");
        http.headers = std::move(*headers);
    }
    if (request.url.find("/functions/v1/") != std::string::npos) {
        http.headers.emplace_back(std::string(contract::HEADER_REGION), std::string(foundation::EDGE_REGION));
        http.headers.emplace_back(std::string(contract::HEADER_CLIENT_INFO), client_info(app_version()));
    }
    foundation::proc_stats::count_edge(request.url);
    if (request.method == "POST") {
        http.headers.emplace_back("Content-Type", "application/json");
        http.body = base::json::canonical_utf8(request.body);
    }
    http.headers.emplace_back("Accept", "application/json");
    // The first limit is also capped by EDGE_CONNECT_LIMIT_S; the other three get the full phase
    // time-out.
    http.timeouts = {std::min(request.phase_timeout, EDGE_CONNECT_LIMIT_S), request.phase_timeout,
                     request.phase_timeout, request.phase_timeout};

    platform::HttpResponse response;
    try {
        response = edge_http_client()->send(std::move(http));
    } catch (const platform::HttpError& e) {
        // Transport errors become records here. An exception that left this function would reach
        // the caller as the less exact TRANSPORT_UNAVAILABLE from submit.
        if (e.kind() == platform::HttpErrorKind::too_large) return failure(reason::RESPONSE_TOO_LARGE);
        if (e.is_timeout()) return failure(reason::PHASE_TIMEOUT);
        return failure(reason::NETWORK_UNAVAILABLE);
    } catch (...) {
        return failure(reason::NETWORK_UNAVAILABLE);
    }
    auto data = base::json::parse_bytes(response.body);
    if (!data) {
        if (request.authenticated) {
            try {
                // The gate still learns the status and headers of a reply that is not JSON. Its
                // own exceptions are swallowed, so that bookkeeping cannot change the result of
                // the request.
                server_gate::memory().observe_response(request.url, response.status, nullptr, response.headers);
            } catch (...) {
            }
        }
        return failure(reason::MALFORMED_RESPONSE);
    }
    if (request.authenticated) {
        try {
            // Must come before the return below, which moves the data away.
            server_gate::memory().observe_response(request.url, response.status, *data, response.headers);
        } catch (...) {
        }
    }
    return map_or(request.map_response, wire(response.status, std::move(*data)));
}

}  // namespace

// The reason is repeated as detail, so a reader of either member finds it.
Json failure(std::string_view r, std::string_view status) {
    return Json{{"status", std::string(status)}, {"reason", std::string(r)}, {"detail", std::string(r)}};
}

Json wire(int http_status, Json data) {
    return Json{{"status", "wire"}, {"http_status", http_status}, {"data", std::move(data)}};
}

// A record with a reason is a failure unless its status is "wire". A reply's own members sit under
// "data", so a server that sends "reason" does not turn a wire record into a failure.
bool is_failure(const Json& record) {
    return record.is_object() && record.contains("reason") && record.value("status", "") != "wire";
}

bool is_wire(const Json& record) { return record.is_object() && record.value("status", "") == "wire"; }

bool text_field(const Json& value, bool nullable, std::size_t maximum) {
    if (value.is_null()) return nullable;
    if (!value.is_string()) return false;
    const std::string& s = value.get_ref<const std::string&>();
    // The nullable flag covers the empty string as well as null. A text of blanks is different: it
    // is refused further down whatever the flag says.
    if (s.empty()) return nullable;
    std::u32string u = foundation::text::to_u32(s);
    // The maximum counts code points, not bytes: "é" takes two bytes in UTF-8 but counts as one.
    if (u.size() < 1 || u.size() > maximum) return false;
    if (foundation::text::is_blank(s)) return false;
    for (std::size_t i = 0; i < u.size(); ++i) {
        char32_t c = u[i];
        if (c < 32 && c != '\n' && c != '\r' && c != '\t') return false;
        // Refuses what could open a tag, also with spaces after the bracket. "a < b" is refused
        // because a letter follows, while "2 < 3" passes. The letter test is ASCII only.
        if (c == '<') {
            std::size_t j = i + 1;
            while (j < u.size() && foundation::text::is_space(u[j])) ++j;
            if (j < u.size() && (is_ascii_letter(u[j]) || u[j] == '!' || u[j] == '/' || u[j] == '?')) return false;
        }
    }
    return true;
}

std::optional<std::vector<double>> finite_vector(const Json& value) {
    // The vector is all or nothing: a wrong length or one item that is not a finite number gives
    // none, so a caller never gets a partial vector.
    if (!value.is_array() || value.size() != EMBED_DIM) return std::nullopt;
    std::vector<double> out;
    out.reserve(EMBED_DIM);
    for (const auto& item : value) {
        if (!base::json::is_finite_number(item)) return std::nullopt;
        double d = item.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        out.push_back(d);
    }
    return out;
}

// A label that is missing, unreadable or badly formed falls back to the plain version. With a
// version "1.2.0" and the label "12345678.90" the result is "1.2.0+12345678.90".
std::string app_version_for(bool packaged, const std::optional<std::string>& build_file_bytes) {
    std::string version(foundation::APP_VERSION);
    if (!packaged || !build_file_bytes) return version;
    auto doc = base::json::parse(*build_file_bytes);
    if (!doc || !doc->is_object()) return version;
    auto it = doc->find("build_label");
    if (it == doc->end() || !it->is_string()) return version;
    std::string label = it->get<std::string>();
    return valid_build_label(label) ? version + "+" + label : version;
}

std::string app_version() {
    // Read once per process and kept, also when no label was found.
    static const std::string* version = [] {
        std::optional<std::string> bytes;
        bool packaged = false;
        try {
            packaged = foundation::is_packaged();
            if (packaged) bytes = platform::real_fs().read_file(foundation::resource_dir() / "prototype-build.json");
        } catch (...) {
            // A failed read is treated as a missing file, so asking for the version does not fail
            // because of it.
            bytes.reset();
        }
        return new std::string(app_version_for(packaged, bytes));
    }();
    return *version;
}

std::string client_info(std::string_view version) {
    std::string prefix = std::string(server_gate::CLIENT_PLATFORM) + "/";
    // Limits the version to characters that cannot break a header value. "1.2.0+12345678.90" has
    // 17 characters and passes; a space, a line break or a 41st character gives "unknown".
    bool ok = !version.empty() && version.size() <= 40 &&
              std::all_of(version.begin(), version.end(), [](char c) {
                  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '+' || c == '-';
              });
    return prefix + (ok ? std::string(version) : std::string("unknown"));
}

Deadline Deadline::after(double s, platform::Clock& clock) { return Deadline(clock.monotonic() + seconds(s), clock); }

double Deadline::remaining() const { return std::max(0.0, platform::seconds_between(clock_->monotonic(), end_)); }

// A phase can shorten the deadline but not extend it. With 3 s left, phase(5) still ends in 3 s
// and phase(2) ends in 2 s.
Deadline Deadline::phase(double limit) const {
    return Deadline(std::min(end_, clock_->monotonic() + seconds(limit)), *clock_);
}

std::optional<AccountIdentity> identity(const ContextPtr& ctx) {
    ContextPtr c = ctx ? ctx : auth_context();
    if (!c) return std::nullopt;
    return AccountIdentity{c->user_id, c->generation, c->family};
}

// Runs match when all three parts are equal. The account is one of them, so two accounts that ask
// for the same thing do not share a reply.
bool BoundedCalls::RunKey::operator<(const RunKey& other) const {
    if (account != other.account) return account < other.account;
    if (unique != other.unique) return unique < other.unique;
    return caller < other.caller;
}

BoundedCalls::BoundedCalls(std::size_t capacity, platform::Clock& clock, std::string thread_name)
    : capacity_(capacity), clock_(clock), thread_name_(std::move(thread_name)) {}

BoundedCalls::~BoundedCalls() {
    std::unique_lock lock(mutex_);
    // Call threads use this object's mutex and map until they have erased their entry, so
    // destruction blocks until the map is empty.
    idle_cv_.wait(lock, [this] { return running_.empty(); });
}

// Joins a run with the same key, starts a new one, or returns a submission that already holds its
// failure. It does not wait for the result; that is left to wait.
BoundedCalls::Submission BoundedCalls::submit(std::function<Json()> fn, const ContextPtr& ctx,
                                              const Deadline& deadline, double wait_budget,
                                              const std::optional<Json>& key) {
    Submission out;
    if (!completion_is_current(ctx)) {
        out.failure = failure(reason::NO_SESSION, "no_db");
        return out;
    }
    // The smaller of the budget and the time left counts: a budget of 8 s with 3 s left gives 3 s.
    // With nothing left no run is started.
    double wait = std::min(wait_budget, deadline.remaining());
    if (wait <= 0) {
        out.failure = failure(reason::CALLER_TIMEOUT);
        return out;
    }
    RunKey run_key{identity(ctx), key ? *key : Json(nullptr), 0};
    std::shared_ptr<Run> run;
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        // A call without a key gets a number of its own, so it does not join another call.
        if (!key) run_key.unique = ++next_unique_;
        auto it = running_.find(run_key);
        // Looked up before the capacity test, so a caller can join a run even when the limit is
        // reached. A run holds its place until its function ends, also after its callers have
        // given up.
        if (it != running_.end()) {
            ++joined_;
            run = it->second;
        } else if (running_.size() >= capacity_) {
            out.failure = failure(reason::CAPACITY_BUSY);
            return out;
        } else {
            run = std::make_shared<Run>();
            run->caller_key = key ? *key : Json(nullptr);
            running_.emplace(run_key, run);
            ++started_;
            start = true;
        }
    }
    if (start) {
        try {
            // The thread keeps its own reference to the run, so the run stays valid when the
            // submitter has gone.
            foundation::start_detached(thread_name_, [this, run, run_key, ctx, fn = std::move(fn)] {
                Json result;
                try {
                    AuthOperation op(ctx);
                    result = fn();
                } catch (...) {
                    // An exception that left a detached thread would end the process, so it
                    // becomes a failure record.
                    result = failure(reason::TRANSPORT_UNAVAILABLE);
                }
                {
                    std::lock_guard lock(mutex_);
                    // The entry goes before the result is published, so a woken caller finds the
                    // place free, and a repeat call starts afresh instead of joining a finished
                    // run. After this block the thread uses the run alone and not this object.
                    running_.erase(run_key);
                    idle_cv_.notify_all();  // under the lock: `this` may go as soon as it is released
                }
                std::lock_guard lock(run->mutex);
                run->result = std::move(result);
                run->done = true;
                run->done_cv.notify_all();
            });
        } catch (...) {
            std::lock_guard lock(mutex_);
            // The thread never started, so nobody else would remove the entry; left in place it
            // would use up capacity and block the destructor.
            running_.erase(run_key);
            out.failure = failure(reason::TRANSPORT_UNAVAILABLE);
            return out;
        }
    }
    out.run = std::move(run);
    out.ctx = ctx;
    out.deadline = deadline;
    // A second end time on this object's clock. The deadline may carry a different clock, and wait
    // stops at whichever end comes first.
    out.real_end = clock_.monotonic() + seconds(wait);
    return out;
}

Json BoundedCalls::wait(const Submission& handle) {
    if (handle.failure) return *handle.failure;
    Run& run = *handle.run;
    const Deadline& deadline = *handle.deadline;
    std::unique_lock lock(run.mutex);
    while (!run.done) {
        double left = std::min(deadline.remaining(), platform::seconds_between(clock_.monotonic(), handle.real_end));
        if (left <= 0) {
            Json f = failure(reason::CALLER_TIMEOUT);
            // Tells the caller that giving up did not stop the request; the run goes on and keeps
            // its place.
            f["transport_inflight"] = true;
            return f;
        }
        // Sleeps at most 50 ms at a time, so both clocks are looked at again even if neither moves
        // in step with the real time spent here.
        run.done_cv.wait_for(lock, std::chrono::duration<double>(std::min(left, 0.05)));
    }
    // Copied, not moved, because other callers that joined this run read the same result.
    Json result = run.result;
    lock.unlock();
    // Checked again after the run is done: a reply that comes too late, or for an account that is
    // no longer current, is dropped even if it succeeded.
    if (deadline.remaining() <= 0) return failure(reason::CALLER_TIMEOUT);
    if (!completion_is_current(handle.ctx)) return failure(reason::STALE_GENERATION);
    return result;
}

Json BoundedCalls::call(std::function<Json()> fn, const ContextPtr& ctx, const Deadline& deadline, double wait_budget,
                        const std::optional<Json>& key) {
    return wait(submit(std::move(fn), ctx, deadline, wait_budget, key));
}

Json BoundedCalls::stats() {
    std::lock_guard lock(mutex_);
    return Json{{"inflight", running_.size()},
                {"capacity", capacity_},
                {"started", started_},
                {"singleflight_joined", joined_}};
}

std::size_t BoundedCalls::count(std::initializer_list<std::string_view> kinds) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // Counts runs, not callers, by the first item of an array key, such as "embedding" in the key
    // that embed_result builds. Runs without such a key are not counted.
    for (const auto& [key, run] : running_) {
        const Json& k = key.caller;
        if (!k.is_array() || k.empty() || !k[0].is_string()) continue;
        std::string first = k[0].get<std::string>();
        if (std::find(kinds.begin(), kinds.end(), first) != kinds.end()) ++n;
    }
    return n;
}

// Eight runs may be in flight at once; a ninth that cannot join one of them gets CAPACITY_BUSY
// straight away instead of queueing.
BoundedCalls& CALLS = *new BoundedCalls(8);  // used by detached call threads: never destroyed

std::optional<contract::Headers> edge_auth_headers(const ContextPtr& ctx) {
    ContextPtr c = ctx ? ctx : auth_context();
    if (!c || !c->client || !completion_is_current(c)) return std::nullopt;
    contract::Headers headers = c->client->rest_headers();
    auto key = platform::header_value(headers, contract::HEADER_APIKEY);
    auto auth = platform::header_value(headers, contract::HEADER_AUTHORIZATION);
    // "Bearer " is 7 characters long, so this length test must come before the prefix and the
    // token are cut out below.
    if (!key || key->empty() || !auth || auth->size() < 7) return std::nullopt;
    if (!platform::iequals(std::string_view(*auth).substr(0, 7), "bearer ")) return std::nullopt;
    if (auth->substr(7) == *key) return std::nullopt;  // an unsigned client never reaches a function
    return contract::Headers{{std::string(contract::HEADER_APIKEY), *key},
                             {std::string(contract::HEADER_AUTHORIZATION), *auth}};
}

Json request_json(const JsonRequest& request) {
    if (request.authenticated) {
        // A replay is answered without a thread or a place in CALLS, and it passes through the
        // same mapping as a fresh reply.
        if (auto replay = server_gate::memory().edge_replay(request.url))
            return map_or(request.map_response, std::move(*replay));
    }
    ContextPtr ctx = request.ctx ? request.ctx : auth_context();
    // The run can outlive a caller that timed out, so it owns a copy of the request. map_response
    // is part of that copy and runs once per run: callers that share a key all get the first
    // caller's mapping.
    auto copy = std::make_shared<JsonRequest>(request);
    return CALLS.call([copy, ctx] { return run_request(*copy, ctx); }, ctx, request.deadline, request.phase_timeout,
                      request.key);
}

Json capability() {
    try {
        bool configured = foundation::load_config().embedding_enabled;
        bool authenticated = completion_is_current(auth_context());
        return Json{{"configured", configured},
                    {"authenticated", authenticated},
                    {"provider_revision", std::string(PROVIDER_REVISION)}};
    } catch (...) {
        // If the configuration cannot be read, both flags are false, so available answers no
        // instead of throwing.
        return Json{{"configured", false}, {"authenticated", false}, {"provider_revision", std::string(PROVIDER_REVISION)}};
    }
}

bool available() {
    Json c = capability();
    return c["configured"].get<bool>() && c["authenticated"].get<bool>();
}

Json embed_result(std::string_view text, const ContextPtr& ctx, std::optional<Deadline> deadline) {
    // The encoding is checked first, so the blank and length tests work on valid UTF-8.
    if (!foundation::text::valid_utf8(text) || foundation::text::is_blank(text) ||
        foundation::text::length(text) > foundation::MAX_SENT_LEN)
        return failure(reason::INVALID_TEXT);
    if (!available()) return failure(reason::EMBEDDING_UNAVAILABLE);
    std::string url;
    try {
        url = contract::function_url(foundation::load_config().supabase_url, contract::FN_EMBED_TITLE);
    } catch (...) {
        return failure(reason::EMBEDDING_UNAVAILABLE);
    }
    JsonRequest request;
    request.url = url;
    request.body = Json{{"text", std::string(text)}, {"app_version", app_version()}};
    request.ctx = ctx;
    request.deadline = deadline ? *deadline : Deadline::after(EMBED_TIMEOUT_S);
    request.phase_timeout = EMBED_TIMEOUT_S;
    // Equal texts asked for at the same time share one request. Model and revision are part of the
    // key, next to the text.
    request.key = Json::array({"embedding", std::string(text), std::string(EMBED_MODEL), std::string(PROVIDER_REVISION)});
    Json record = request_json(request);
    // Transport failures are passed on as they are; the HTTP status is looked at afterwards, since
    // a failure record has none.
    if (is_failure(record)) return record;
    if (record.value("http_status", 0) != 200) return failure(reason::EMBEDDING_HTTP_UNAVAILABLE);
    const Json& data = record["data"];
    // The type of dim is tested before it is read as a number. A reply from another model is
    // refused even if its vector has the right length.
    if (!data.is_object() || !data.contains("model") || data["model"] != std::string(EMBED_MODEL) ||
        !data.contains("dim") || !base::json::is_integer(data["dim"]) || data["dim"].get<long long>() != 768)
        return failure(reason::EMBEDDING_CONTRACT_MISMATCH);
    // A missing embedding is passed on as null, which finite_vector refuses like any other value
    // that is not an array.
    auto vector = finite_vector(data.contains("embedding") ? data["embedding"] : Json(nullptr));
    if (!vector) return failure(reason::EMBEDDING_VECTOR_INVALID);
    return Json{{"status", "ok"}, {"vector", *vector}, {"model", std::string(EMBED_MODEL)}, {"dim", 768}};
}

std::shared_ptr<HttpClient> edge_http_client() { return edge_slot().get(); }

void set_edge_transport(std::shared_ptr<platform::HttpTransport> transport) {
    edge_slot().set_transport(std::move(transport));
}

}  // namespace tarnwick::backend
