/*
 * Sends one feedback text to an Edge Function and reduces the outcome to a single code, empty for
 * success. The entry point checks the text and the session, then turns the record of each request
 * into a code. Only a 401 leads further: one session refresh, then at most one second request.
 * Both requests and the refresh draw on the same deadline.
 */
#include "backend/feedback_client.h"

#include "backend/auth_sessions.h"
#include "backend/embed_client.h"
#include "backend/server_gate.h"
#include "foundation/log.h"
#include "foundation/text.h"

namespace tarnwick::backend::feedback_client {

namespace {

// Failures of the exchange itself count as network trouble; other failure records, such as
// capacity_busy, end as FEEDBACK_FAILED.
bool no_answer(std::string_view r) {
    return r == reason::PHASE_TIMEOUT || r == reason::NETWORK_UNAVAILABLE || r == reason::MALFORMED_RESPONSE ||
           r == reason::RESPONSE_TOO_LARGE;
}

Json send_once(const ContextPtr& ctx, const std::string& text, const Deadline& deadline) {
    JsonRequest request;
    request.url = contract::function_url(ctx->client->supabase_url(), contract::FN_SEND_FEEDBACK);
    request.body = Json{{"text", text}, {"app_version", app_version()}};
    request.ctx = ctx;
    request.deadline = deadline;
    request.phase_timeout = TIMEOUT_S;  // no caller key: two sends never join
    return request_json(request);
}

}  // namespace

std::string classify(const Json& record) {
    if (!is_wire(record)) {
        std::string r = record.is_object() ? record.value("reason", "") : "";
        return std::string(no_answer(r) ? code::FEEDBACK_NETWORK : code::FEEDBACK_FAILED);
    }
    int status = record.value("http_status", 0);
    // Data that is not an object becomes null, so a 200 carrying a list or plain text ends as
    // FEEDBACK_FAILED.
    Json data = record.contains("data") && record["data"].is_object() ? record["data"] : Json(nullptr);
    if (status == 200 && data.is_object() && data.value("status", Json(nullptr)) == Json("sent")) return {};
    if (status == 404) return std::string(code::FEEDBACK_UNAVAILABLE);
    if (status == 401) return std::string(code::AUTH_ADMISSION_CLOSED);
    // Must precede the 429 and 400 tests: a reply that edge_reason recognises is a general failure
    // even with one of those statuses.
    if (server_gate::edge_reason(record["http_status"], data)) return std::string(code::FEEDBACK_FAILED);
    if (status == 429) return std::string(code::FEEDBACK_RATE_LIMITED);
    if (status == 400) return std::string(code::FEEDBACK_TEXT_INVALID);
    return std::string(code::FEEDBACK_FAILED);
}

Json send(std::string_view text, const SendOptions& options) {
    auto result = [](const std::string& c) {
        return c.empty() ? Json{{"ok", true}, {"data", {{"status", "sent"}}}} : Json{{"ok", false}, {"msg", c}};
    };
    // The limit applies before trimming: 1990 letters followed by 20 spaces make 2010 and are
    // refused.
    if (!foundation::text::valid_utf8(text) || foundation::text::is_blank(text) ||
        foundation::text::length(text) > MAX_CHARS)
        return result(std::string(code::FEEDBACK_TEXT_INVALID));
    ContextPtr ctx = auth_context();
    if (!ctx || !ctx->client || !completion_is_current(ctx)) return result(std::string(code::AUTH_ADMISSION_CLOSED));

    std::string trimmed = foundation::text::trim(text);
    std::string c;
    try {
        Deadline deadline = Deadline::after(TIMEOUT_S, *options.clock);
        c = classify(send_once(ctx, trimmed, deadline));
        if (c == code::AUTH_ADMISSION_CLOSED && deadline.remaining() > 0) {
            auto refresh = options.refresh ? options.refresh
                                           : [](const ContextPtr& context) { return recover_auth("feedback", context); };
            // The key lets sends of one account that meet a 401 together join one refresh. A false
            // result or a failure record leaves the code at AUTH_ADMISSION_CLOSED.
            Json refreshed = CALLS.call([refresh, ctx] { return Json(refresh(ctx)); }, ctx, deadline, REFRESH_WAIT_S,
                                        Json::array({"auth_recovery"}));
            if (refreshed == Json(true) && completion_is_current(ctx)) {
                // If the first request and the refresh took 4 s of the 15, 11 remain and the text
                // goes out again; after 6 s only 9 remain, below the required 10, so the result is
                // FEEDBACK_NETWORK without a second request.
                c = deadline.remaining() >= RESEND_MIN_REMAINING_S ? classify(send_once(ctx, trimmed, deadline))
                                                                  : std::string(code::FEEDBACK_NETWORK);
            }
        }
    } catch (...) {
        c = std::string(code::FEEDBACK_FAILED);
    }
    foundation::log::event("feedback.send", Json{{"chars", foundation::text::length(trimmed)},
                                                 {"status", c.empty() ? "ok" : "error"},
                                                 {"reason", c.empty() ? Json(nullptr) : Json(c)}});
    return result(c);
}

}  // namespace tarnwick::backend::feedback_client
