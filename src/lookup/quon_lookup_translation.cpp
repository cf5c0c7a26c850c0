// The translation source "papago": the backend's translation function, one request per sentence.
#include <algorithm>
#include <array>

#include "backend/server_gate.h"
#include "backend/service_contract.h"
#include "foundation/config.h"
#include "base/json.h"
#include "foundation/text.h"
#include "lookup/quon_lookup.h"
#include "lookup/session_recovery.h"

namespace tarnwick::lookup {
namespace {

using backend::ContextPtr;
using backend::Deadline;
using backend::Json;
namespace r = lookup_reason;

constexpr std::string_view TRANSLATION_RECOVERY_TRIGGER = "translation";

// Places not filled in errors are empty views. They never match, because normalize_translation
// searches the table only for a non-empty error.
struct Accepted {
    int status;
    std::array<std::string_view, 3> errors;
};
// The server's `error` values accepted as the failure's reason, each only with its status.
constexpr std::array<Accepted, 6> ACCEPTED{{
    {400, {"bad_json", "text_required", "text_len_out_of_range"}},
    {401, {"unauthorized"}},
    {405, {"method_not_allowed"}},
    {429, {"quota_exceeded"}},
    {500, {"server_misconfigured"}},
    {502, {"upstream_shape", "upstream_network", "upstream_timeout"}},
}};

// "upstream_" and three digits 100..599.
std::optional<int> upstream_code(std::string_view error) {
    // For example, "upstream_503" is 9 + 3 characters long and gives 503, "upstream_042" gives 42
    // and is refused by the range, and "upstream_timeout" fails the length test. Fixing the length
    // at three digits also keeps n from overflowing.
    constexpr std::string_view prefix = "upstream_";
    if (!error.starts_with(prefix) || error.size() != prefix.size() + 3) return std::nullopt;
    int n = 0;
    for (char c : error.substr(prefix.size())) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n < 100 || n > 599) return std::nullopt;
    return n;
}

// Makes one attempt and returns a record that is already normalised, so fetch can judge it by its
// failure reason alone. The text is passed on as well, because the reply's character count is
// checked against it.
Json send(std::string_view text, const ContextPtr& ctx, const Deadline& phase) {
    backend::JsonRequest request;
    request.url = backend::contract::function_url(foundation::load_config().supabase_url,
                                                  backend::contract::FN_TRANSLATE_SENTENCE);
    request.body = Json{{"text", std::string(text)}, {"app_version", backend::app_version()}};
    request.ctx = ctx;
    request.deadline = phase;
    request.phase_timeout = TRANSLATION_PHASE_SECONDS;
    // The same sentence asked twice at once is sent once.
    request.key = Json::array({"translation", std::string(text), std::string(TRANSLATION_REVISION)});
    return normalize_translation(backend::request_json(request), text);
}

Json fetch(std::string_view text, const ContextPtr& ctx, const Deadline& deadline) {
    // One phase covers the first request, the session recovery and the retry, so a retry gets only
    // the time that is left and not a fresh allowance.
    Deadline phase = deadline.phase(TRANSLATION_PHASE_SECONDS);
    // Invalid UTF-8 is refused before the blank and length tests read the text. A sentence of 300
    // characters passes and one of 301 is refused, without any request being sent.
    if (!foundation::text::valid_utf8(text) || foundation::text::is_blank(text) ||
        foundation::text::length(text) > TRANSLATION_MAX_CHARS)
        return backend::failure(r::INVALID_TEXT);
    if (!backend::completion_is_current(ctx)) return backend::failure(r::NO_SESSION, status::NO_DB);
    Json result = send(text, ctx, phase);
    // There is at most one retry, and only after an unauthorized answer. Time is tested before the
    // recovery and again after it, since the recovery itself can use up the phase.
    if (failure_reason(result) == r::UNAUTHORIZED && phase.remaining() > 0 &&
        recover_session(TRANSLATION_RECOVERY_TRIGGER, phase, ctx) && backend::completion_is_current(ctx) && phase.remaining() > 0)
        result = send(text, ctx, phase);
    // These two tests override even a good result, so a translation fetched for an earlier session
    // is not returned. Staleness is tested first and wins when both apply.
    if (!backend::completion_is_current(ctx)) return backend::failure(r::STALE_GENERATION);
    if (phase.remaining() <= 0) return backend::failure(r::CALLER_TIMEOUT);
    return result;
}

}  // namespace

LookupResult fetch_papago(std::string_view text, const ContextPtr& ctx, std::optional<Deadline> deadline) {
    // Without a context the call runs under the account that is current now.
    ContextPtr c = ctx ? ctx : backend::auth_context();
    try {
        return fetch(text, c, deadline ? *deadline : Deadline::after(LOOKUP_SECONDS));
    } catch (...) {
        return backend::failure(r::TRANSLATION_UNAVAILABLE);
    }
}

LookupResult normalize_translation(const Json& wire, std::string_view text) {
    if (!wire.is_object()) return backend::failure(r::MALFORMED_TRANSLATION);
    if (!backend::is_wire(wire)) return wire;  // a failure record passes unchanged
    // Both outcomes of the conditional give a temporary, whose life the reference extends. The
    // contains test is needed because operator[] on a const object has no defined result for a
    // missing key.
    const Json& body = wire.contains("data") ? wire["data"] : Json(nullptr);
    if (!body.is_object()) return backend::failure(r::MALFORMED_TRANSLATION);
    const Json& status_value = wire.contains("http_status") ? wire["http_status"] : Json(nullptr);
    // A status that is not an integer becomes 0, which matches no status tested below, while
    // edge_reason still gets the raw value.
    int http_status = base::json::is_integer(status_value) ? status_value.get<int>() : 0;
    if (http_status == 200) {
        auto member = [&](std::string_view k) { return body.contains(k) ? body[std::string(k)] : Json(nullptr); };
        Json translated = member("translated_text"), chars = member("chars"), source = member("source");
        // The reply must echo the expected target and provider, and its count must equal the
        // length of the sentence sent: a 5-character sentence answered with 4 is malformed. The
        // integer test stands before get for that reason. The detected language is optional.
        bool ok = backend::text_field(translated) && member("target") == Json(std::string(TRANSLATION_TARGET)) &&
                  member("provider") == Json(std::string(TRANSLATION_PROVIDER)) &&
                  base::json::is_integer(chars) &&
                  chars.get<long long>() == static_cast<long long>(foundation::text::length(text)) &&
                  (source.is_null() || source == Json("") ||
                   backend::text_field(source, false, DETECTED_LANGUAGE_MAX_CHARS));
        if (!ok) return backend::failure(r::MALFORMED_TRANSLATION);
        // The original is the caller's text, which LookupEngine::lifetime compares before caching.
        // An absent and an empty source both become null, so readers meet one form of unknown.
        return Json{{"status", std::string(status::OK)},
                    {"korean", translated},
                    {"original", std::string(text)},
                    {"provider", std::string(TRANSLATION_PROVIDER)},
                    {"target", std::string(TRANSLATION_TARGET)},
                    {"source", source.is_string() && !source.get_ref<const std::string&>().empty() ? source : Json(nullptr)},
                    {"chars", chars}};
    }
    // Asked before the error table, so a reason found here takes precedence.
    if (auto reason = backend::server_gate::edge_reason(status_value, body)) return backend::failure(*reason);
    auto error = text_member(body, "error");
    if (error && !error->empty()) {
        // Status and error must match as a pair: "quota_exceeded" is accepted with 429 but not
        // with 500.
        for (const Accepted& a : ACCEPTED)
            if (a.status == http_status && std::find(a.errors.begin(), a.errors.end(), *error) != a.errors.end())
                return backend::failure(*error);
        if (http_status == 502) {
            // A 502 with "upstream_503" becomes one general reason, with 503 kept as a number
            // beside it.
            if (auto code = upstream_code(*error)) {
                Json f = backend::failure(r::UPSTREAM_STATUS);
                f["upstream_status"] = *code;
                return f;
            }
        }
    }
    // The functions gateway refuses a token it cannot verify (an expired one too) before the
    // function runs, with its own body {"code": 401, "message": ...}: a refused token as well.
    if (http_status == 401 && !error && base::json::is_integer(body.value("code", Json(nullptr))) &&
        body["code"].get<long long>() == 401)
        return backend::failure(r::UNAUTHORIZED);
    // Unlisted errors end here and their text is not passed on. A 401 with an unlisted error
    // therefore does not make fetch try a recovery.
    return backend::failure(r::TRANSLATION_UNAVAILABLE);
}

}  // namespace tarnwick::lookup
