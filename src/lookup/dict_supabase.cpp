/*
 * Answers a word lookup from the backend and, for a word without an entry, may have one generated.
 * fetch_supabase fills in the defaults and calls fetch, which runs call_procedure, repeats it once
 * after a session recovery, and hands a not-found answer to generate. Stored and generated entries
 * both pass through normalize_result, and failures travel as records with a status and a reason
 * rather than as exceptions. Session and deadline are tested again at the end of fetch, so a late
 * or outdated answer is replaced by a failure. The network state and the generation revisions are
 * process-wide, each under its own mutex.
 */
#include "lookup/dict_supabase.h"

#include <algorithm>
#include <array>

#include "backend/auth_credentials.h"
#include "backend/server_gate.h"
#include "backend/service_contract.h"
#include "backend/supa.h"
#include "foundation/config.h"
#include "foundation/digest.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "lookup/get_source.h"
#include "lookup/session_recovery.h"
#include "lookup/word_forms.h"

namespace tarnwick::lookup {
namespace {

using backend::ContextPtr;
using backend::Deadline;
using backend::Json;
namespace r = lookup_reason;

constexpr std::string_view DICT_RECOVERY_TRIGGER = "lookup_rpc";

// Generation failures kept as the not-found answer's generation_reason; any other is
// "generation_unavailable".
constexpr auto GENERATION_REASONS = std::to_array<std::string_view>({
    "rejected", "no_session", "server_busy", "server_error", "auth_required", "capacity_busy", "phase_timeout",
    "publish_failed", "quota_exceeded", "upstream_shape", "upstream_network", "upstream_timeout",
    "malformed_response", "response_too_large", "app_update_required", "network_unavailable",
    "server_misconfigured", "generation_http_unavailable", "generation_request_rejected",
});
// Names accepted from the "error" member of a failed generation reply. Each is also in
// GENERATION_REASONS, so it passes the filter in complete_generation; a name added here alone
// would end up as "generation_unavailable".
constexpr auto GENERATION_SERVER_ERRORS = std::to_array<std::string_view>({
    "server_error", "publish_failed", "upstream_shape", "upstream_network", "upstream_timeout",
    "server_misconfigured",
});

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

// The mutex guards the pointer, not the object behind it: readers copy the pointer under the lock
// and use the copy afterwards.
struct NetworkSlot {
    std::mutex mutex;
    std::shared_ptr<platform::NetworkState> state = platform::make_network_state();
};

NetworkSlot& network_slot() {
    static auto* s = new NetworkSlot;  // read on slot threads: never destroyed
    return *s;
}

// Counted as connected when the question cannot be answered.
bool network_connected() {
    // The state is asked outside the lock, so a slow query does not hold up set_network_state, and
    // the copied pointer keeps the object alive if it is replaced meanwhile.
    std::shared_ptr<platform::NetworkState> state;
    {
        std::lock_guard lock(network_slot().mutex);
        state = network_slot().state;
    }
    try {
        return state->connected().value_or(true);
    } catch (...) {
        return true;
    }
}

bool ended(const Deadline& d) { return d.remaining() <= 0; }

// absent, null, "" or a valid text field of at most `maximum` characters.
bool optional_text(const Json& record, std::string_view key, std::size_t maximum = 16000) {
    auto it = record.find(key);
    return it == record.end() || backend::text_field(*it, /*nullable=*/true, maximum);
}

// A failed procedure call, first match: authentication, rejection contract, transport, else unavailable.
Json classify_rpc_failure(std::exception_ptr error) {
    // Rethrowing is the way to get the exception's type back from the pointer. The outer catch-all
    // takes exceptions that are not std::exception as well as anything thrown while classifying;
    // both end as RPC_UNAVAILABLE.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        if (backend::looks_auth_error(e)) return backend::failure(r::AUTH_REQUIRED);
        if (auto reason = backend::server_gate::memory().exception_reason(e)) return backend::failure(*reason);
        if (const auto* http = dynamic_cast<const platform::HttpError*>(&e)) {
            using K = platform::HttpErrorKind;
            K k = http->kind();
            bool transport = k == K::connect || k == K::read || k == K::write || k == K::close ||
                             k == K::remote_protocol || k == K::local_protocol || k == K::other || http->is_timeout();
            if (transport) {
                // Being offline is tested before the timeout, so a timeout without a connection is
                // reported as the network's fault. A transport error that is neither, such as a
                // refused connection while online, falls through to RPC_UNAVAILABLE.
                if (!network_connected()) return backend::failure(r::NETWORK_UNAVAILABLE);
                if (http->is_timeout()) return backend::failure(r::PHASE_TIMEOUT);
            }
        }
    } catch (...) {
    }
    return backend::failure(r::RPC_UNAVAILABLE);
}

// An entry may hold up to SENSES_MAX senses of four texts of up to 16,000 characters each, which is
// more than the largest reply the program reads: the entry's bound is that largest one.
constexpr backend::postgrest::ReplyBound DICT_REPLY{backend::postgrest::REPLY_MAX};

// The base-form candidates are derived from the lower-case form, while p_word keeps the caller's
// spelling: "Running" sends p_word "Running" and p_lower "running". Without a title key p_title is
// null.
Json call_procedure(std::string_view word, const std::optional<std::string>& key, const Deadline& deadline,
                    const ContextPtr& ctx) {
    std::string lower = foundation::text::to_lower(word);
    Json params{{"p_word", std::string(word)},
                {"p_lower", lower},
                {"p_suffix", suffix_candidates(lower)},
                {"p_title", key ? Json(*key) : Json(nullptr)}};
    std::string w(word);
    // The callable owns copies of the parameters and the word, because `word` is only a view of
    // the caller's text. It turns its own exceptions into records. The last argument identifies
    // the call by word and title key, for example ["rpc", "Running", null], so lookups that differ
    // in letter case have different keys.
    return backend::CALLS.call(
        [params, w] {
            try {
                return normalize_result(backend::supa::rpc_bounded(DICT_PROCEDURE, params, PROCEDURE_TIMEOUT_S,
                                                                   DICT_REPLY, /*idempotent=*/true),
                                        w);
            } catch (...) {
                return classify_rpc_failure(std::current_exception());
            }
        },
        ctx, deadline, PROCEDURE_TIMEOUT_S, Json::array({"rpc", w, key ? Json(*key) : Json(nullptr)}));
}

// The generation reply as a result: a passed-on body, or a failure record.
Json classify_generation(const Json& wire) {
    // A reply without "http_status" counts as status 0, which matches none of the codes below and
    // ends as "generation_http_unavailable" unless the gate or the body names a reason.
    int status = wire.value("http_status", 0);
    const Json& body = wire.contains("data") ? wire["data"] : Json(nullptr);
    if (status == 200) {
        if (!body.is_object()) return backend::failure(backend::reason::MALFORMED_RESPONSE);
        // A refusal arrives with status 200, so it has to be picked out before the body is passed
        // on as an entry. The detail is kept just for NOT_A_WORD, which complete_generation copies
        // into the answer.
        if (body.value("status", Json(nullptr)) == Json(std::string(r::REJECTED))) {
            Json f = backend::failure(r::REJECTED);
            if (body.value("reason", Json(nullptr)) == Json(std::string(r::NOT_A_WORD))) f["detail"] = r::NOT_A_WORD;
            return f;
        }
        return body;
    }
    // The gate's reason is asked for before the plain status codes; otherwise a more exact reason
    // sent with a 401 or 429 would be flattened into the general one.
    if (auto reason = backend::server_gate::edge_reason(Json(status), body)) return backend::failure(*reason);
    if (status == 429) return backend::failure("quota_exceeded");
    if (status == 401 || status == 403) return backend::failure(r::AUTH_REQUIRED);
    if (status == 400) return backend::failure("generation_request_rejected");
    if (auto error = text_member(body, "error"); error && listed(GENERATION_SERVER_ERRORS, *error))
        return backend::failure(*error);
    return backend::failure("generation_http_unavailable");
}

// The not-found answer with the generation's outcome, or the generated entry.
Json complete_generation(const Json& result, const Json& not_found, std::string_view word, const Deadline& phase,
                         const ContextPtr& ctx) {
    // This test comes before anything else so that a late or outdated generation neither produces
    // an entry nor raises a revision.
    if (!backend::completion_is_current(ctx) || ended(phase)) return backend::failure(r::STALE_OR_LATE_GENERATION);
    Json outcome = result.is_object() ? result : backend::failure(backend::reason::MALFORMED_RESPONSE);
    Json answer = not_found;
    // The answer stays the procedure's not-found record with fields added. A 429 reply, for
    // example, leaves the status not found and adds generation_status UNAVAILABLE and
    // generation_reason "quota_exceeded".
    if (result_status(outcome) != status::OK) {
        bool pending = result_status(outcome) == generation_status::PENDING;
        answer["generation_status"] = pending ? generation_status::PENDING : generation_status::UNAVAILABLE;
        std::string_view reason = failure_reason(outcome);
        // A reason outside the list, an empty one included, is recorded as
        // "generation_unavailable", so readers of the answer meet a closed set of values.
        answer["generation_reason"] = listed(GENERATION_REASONS, reason) ? reason : "generation_unavailable";
        if (reason == r::REJECTED && text_member(outcome, "detail") == r::NOT_A_WORD)
            answer["generation_detail"] = r::NOT_A_WORD;
        return answer;
    }
    // A generated body gets the same checks as a stored entry. One that fails them leaves the word
    // not found instead of turning the lookup into a failure.
    Json entry = normalize_result(outcome, word);
    if (result_status(entry) != status::OK) {
        answer["generation_status"] = "malformed_response";
        answer["generation_reason"] = "malformed_response";
        return answer;
    }
    // Raised only once the entry has passed validation. Looking up "running" with the returned
    // lemma "run" raises the revisions of both words, and the global one once.
    generation_revisions().raise(word, text_member(entry, "lemma").value_or(""));
    return entry;
}

// Asks for an entry and merges the outcome into the not-found answer. Without a title key no
// request is sent, and the answer just carries CONTEXT_POLICY_OPEN.
Json generate(const Json& not_found, std::string_view word, const std::optional<std::string>& key,
              const Deadline& deadline, const ContextPtr& ctx) {
    Json answer = not_found;
    if (!key) {
        answer["generation_status"] = generation_status::CONTEXT_POLICY_OPEN;
        return answer;
    }
    Deadline phase = deadline.phase(GENERATION_PHASE_S);
    std::string url = backend::contract::function_url(foundation::load_config().supabase_url,
                                                      backend::contract::FN_GENERATE_SENSE);
    // The procedure's not-found answer may carry a lemma, which normalize_result has already
    // checked; without one the word itself is sent.
    std::string lemma(text_member(not_found, "lemma").value_or(word));
    backend::JsonRequest request;
    request.url = url;
    request.body = Json{{"lemma", lemma},
                        {"context_sentence", nullptr},
                        {"context_title", *key},
                        {"app_version", backend::app_version()},
                        {"request_id", foundation::uuid4()}};
    request.ctx = ctx;
    request.deadline = phase;
    // The wait is bounded by what is left of the phase: with 3.5 seconds remaining it is 3.5, not
    // the full 8.
    request.phase_timeout = std::min(GENERATION_PHASE_S, phase.remaining());
    // The key leaves out the request id, which is new for each request; with it, two requests for
    // the same word and title would have different keys.
    request.key = Json::array({"generate", std::string(word), *key, nullptr, url});
    std::string w(word);
    // The mapper captures by value so that it does not depend on this call's arguments. It already
    // completes the generation, including the revision raise.
    request.map_response = [not_found, w, phase, ctx](const Json& wire) {
        return complete_generation(classify_generation(wire), not_found, w, phase, ctx);
    };
    Json result = backend::request_json(request);
    // Session and phase are tested again because the request may have used up the time. The
    // caller-timeout and stale reasons lead to the same failure, so they are not recorded as a
    // generation outcome.
    std::string_view reason = failure_reason(result);
    if (!backend::completion_is_current(ctx) || ended(phase) || reason == r::CALLER_TIMEOUT ||
        reason == r::STALE_GENERATION)
        return backend::failure(r::STALE_OR_LATE_GENERATION);
    std::string_view s = result_status(result);
    // These two statuses come from complete_generation inside the mapper and are finished.
    // Anything else is still a failure record and has to be merged into the not-found answer here.
    if (s == status::OK || s == status::NOT_FOUND) return result;
    return complete_generation(result, not_found, word, phase, ctx);
}

// Runs the whole lookup. The word, the title, the session and the setting are checked in that
// order before any call is made, so bad input is reported as such even without a session.
Json fetch(std::string_view word, const std::optional<std::string>& context_title, const Deadline& deadline,
           const ContextPtr& ctx) {
    if (word.empty() || !foundation::text::valid_utf8(word) || foundation::text::length(word) > WORD_MAX_CHARS)
        return backend::failure(r::INVALID_WORD);
    if (context_title && !foundation::text::valid_utf8(*context_title)) return backend::failure(r::INVALID_TITLE);
    if (!backend::completion_is_current(ctx)) return backend::failure(r::NO_SESSION, status::NO_DB);
    if (foundation::load_config().rpc_state != "enabled") return backend::failure(r::UNSUPPORTED_RPC_SETTING);
    std::optional<std::string> key = title_key_for(context_title);
    foundation::log::event("dictionary_route", Json{{"source", "public_profile"},
                                                    {"configured", "rpc_only"},
                                                    {"attempted", std::string(DICT_PROCEDURE)},
                                                    {"effective", nullptr}});
    Json result = call_procedure(word, key, deadline, ctx);
    std::string_view reason = failure_reason(result);
    // One repeat at most: a second authentication failure is returned as it is. The deadline is
    // tested before the recovery and again after it, since the recovery spends the same time
    // budget.
    if ((reason == r::AUTH_REQUIRED || reason == r::NO_SESSION) && !ended(deadline) &&
        recover_session(DICT_RECOVERY_TRIGGER, deadline, ctx) && !ended(deadline) && backend::completion_is_current(ctx))
        result = call_procedure(word, key, deadline, ctx);
    if (result_status(result) == status::NOT_FOUND) {
        try {
            // When generate throws, the assignment does not take place, so `result` still holds
            // the not-found answer that the handler adds to.
            result = generate(result, word, key, deadline, ctx);
        } catch (...) {
            // A failed generation leaves the word not found; it never becomes a failure of its own.
            result["generation_status"] = generation_status::UNAVAILABLE;
            result["generation_reason"] = "generation_unavailable";
        }
    }
    // These tests replace any result, a valid entry included. A revision raised by a finished
    // generation stays raised even when its entry is dropped here.
    if (!backend::completion_is_current(ctx)) return backend::failure(r::STALE_GENERATION);
    if (ended(deadline)) return backend::failure(r::CALLER_TIMEOUT);
    return result;
}

}  // namespace

long long GenerationRevisions::global() {
    std::lock_guard lock(mutex_);
    return global_;
}

long long GenerationRevisions::word(std::string_view word) {
    std::lock_guard lock(mutex_);
    // Reading does not move the word in order_, so it does not protect a word from being
    // forgotten. The std::less<> comparator allows the search by view without building a string.
    auto it = words_.find(word);
    return it == words_.end() ? 0 : it->second.first;
}

void GenerationRevisions::raise(std::string_view word, std::string_view lemma) {
    std::lock_guard lock(mutex_);
    // The global counter goes up once per call, whether one word, two or none is given.
    ++global_;
    auto bump = [this](std::string_view w) {
        if (w.empty()) return;
        auto it = words_.find(w);
        if (it == words_.end()) {
            // order_ and words_ hold the same words, and each map entry stores its word's position
            // in the list. List iterators stay valid through splice and through removal of other
            // nodes, so the stored position needs no update when a word moves to the end.
            order_.emplace_back(w);
            words_.emplace(std::string(w), std::make_pair(1LL, std::prev(order_.end())));
        } else {
            ++it->second.first;
            order_.splice(order_.end(), order_, it->second.second);
        }
    };
    bump(word);
    if (lemma != word) bump(lemma);
    while (words_.size() > WORD_REVISION_MEMORY) {
        // The map entry goes first because its key is read from the front node. With 2,000 words
        // held, raising two new ones makes 2,002 and drops the two least recently raised; a
        // dropped word reads 0 again and restarts at 1.
        words_.erase(order_.front());
        order_.pop_front();
    }
}

GenerationRevisions& generation_revisions() {
    static auto* revisions = new GenerationRevisions;
    return *revisions;
}

long long generation_revision() { return generation_revisions().global(); }

long long word_generation_revision(std::string_view word) { return generation_revisions().word(word); }

// Builds a fresh record from known members, so extra members of the reply are not passed on. A
// single faulty sense rejects the entire entry.
LookupResult normalize_result(const LookupResult& data, std::string_view word) {
    if (!data.is_object()) return backend::failure(r::MALFORMED_DICTIONARY);
    std::string_view s = result_status(data);
    if (s == status::NO_DB) return backend::failure(r::NO_SESSION, status::NO_DB);
    if (s == status::NOT_FOUND) {
        auto gen = text_member(data, "gen_status");
        // An absent gen_status compares unequal to both values and is therefore malformed too,
        // which makes the dereference below valid.
        if (gen != gen_status::ABSENT && gen != gen_status::PENDING) return backend::failure(r::MALFORMED_DICTIONARY);
        Json out{{"status", std::string(status::NOT_FOUND)}, {"gen_status", std::string(*gen)}};
        // An unusable lemma is left out here, because the word is not found either way; in an "ok"
        // answer below it makes the entry malformed.
        if (auto it = data.find("lemma"); it != data.end() && backend::text_field(*it, false, WORD_MAX_CHARS))
            out["lemma"] = *it;
        return out;
    }
    if (s != status::OK) return backend::failure(r::DICTIONARY_UNAVAILABLE);
    auto lemma = data.find("lemma");
    if (lemma == data.end() || !backend::text_field(*lemma, false, WORD_MAX_CHARS) ||
        !optional_text(data, "phonetic", PHONETIC_MAX_CHARS))
        return backend::failure(r::MALFORMED_DICTIONARY);
    auto senses = data.find("senses");
    if (senses == data.end() || !senses->is_array() || senses->empty() || senses->size() > SENSES_MAX)
        return backend::failure(r::MALFORMED_DICTIONARY);
    Json kept = Json::array();
    std::string korean;
    for (const Json& sense : *senses) {
        if (!sense.is_object() || !sense.contains("korean") || !backend::text_field(sense["korean"]) ||
            !optional_text(sense, "definition") || !optional_text(sense, "example") || !optional_text(sense, "pos"))
            return backend::failure(r::MALFORMED_DICTIONARY);
        Json one = Json::object();
        for (std::string_view k : SENSE_KEYS)
            if (auto it = sense.find(k); it != sense.end()) one[std::string(k)] = *it;
        // The summary joins the Korean texts of the first two senses: "사과", "애플" and "능금" give
        // "사과, 애플". The size is tested before the sense is added, so it counts the earlier senses.
        if (kept.size() < 2) korean += (korean.empty() ? "" : ", ") + sense["korean"].get<std::string>();
        kept.push_back(std::move(one));
    }
    // An absent phonetic becomes null, so an "ok" result has the member in every case.
    auto phonetic = data.find("phonetic");
    return Json{{"status", std::string(status::OK)},
                {"word", std::string(word)},
                {"lemma", *lemma},
                {"phonetic", phonetic == data.end() ? Json(nullptr) : *phonetic},
                {"senses", std::move(kept)},
                {"korean", korean}};
}

// Without a context the current one is taken, and without a deadline the lookup gets 12 seconds
// for procedure, recovery and generation together.
LookupResult fetch_supabase(std::string_view word, const std::optional<std::string>& context_title,
                            std::optional<Deadline> deadline, const ContextPtr& ctx) {
    ContextPtr c = ctx ? ctx : backend::auth_context();
    Deadline d = deadline ? *deadline : Deadline::after(12);
    Json result;
    try {
        result = fetch(word, context_title, d, c);
    } catch (...) {
        result = backend::failure(r::DICTIONARY_UNAVAILABLE);
    }
    std::string_view s = result_status(result);
    // A not-found word counts as answered, whatever became of its generation. The event is logged
    // in its own try block so that a logging failure cannot cost the caller the result.
    bool answered = s == status::OK || s == status::NOT_FOUND;
    try {
        foundation::log::event("dictionary_route_result", Json{{"effective", answered ? "rpc_only" : "unavailable"}});
    } catch (...) {
    }
    return result;
}

// Null puts the platform's own state back. A lookup that has already copied the earlier pointer
// finishes with that one.
void set_network_state(std::shared_ptr<platform::NetworkState> state) {
    std::lock_guard lock(network_slot().mutex);
    network_slot().state = state ? std::move(state) : std::shared_ptr<platform::NetworkState>(platform::make_network_state());
}

}  // namespace tarnwick::lookup
