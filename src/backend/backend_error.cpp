/*
 * Turns a failed reply into an exception that keeps what callers need to decide, but drops free
 * text that could hold user data. The reply is filtered first, and the server code, details and
 * hint are then read from the filtered copy. failure_facts passes the same filtered data on for
 * classification, so the original message cannot come back that way.
 */
#include "backend/backend_error.h"

#include <algorithm>

namespace tarnwick::backend {
namespace {

using base::json::Json;

bool is_contract_code(const std::string& value) {
    return std::any_of(server_gate::CODES.begin(), server_gate::CODES.end(),
                       [&](const auto& entry) { return entry.first == value; });
}

// A procedure's own refusal ("P0001") names itself with a lower-snake code such as "not_found".
bool is_refusal_code(const Json& reply, const std::string& message) {
    // "not_found" passes: its underscore stands between other characters. "notfound" fails for
    // lack of an underscore, and "_found", "found_" and "not__found" fail because such an
    // underscore drops through to the letter test. Digits are allowed after the first character.
    auto code = reply.find("code");
    if (code == reply.end() || *code != "P0001" || message.empty() || message.size() > 64) return false;
    bool underscore = false;
    for (std::size_t i = 0; i < message.size(); ++i) {
        char c = message[i];
        if (c == '_' && i > 0 && i + 1 < message.size() && message[i - 1] != '_') underscore = true;
        else if (!((c >= 'a' && c <= 'z') || (i > 0 && c >= '0' && c <= '9'))) return false;
    }
    return underscore;
}

// Free-text members may carry an e-mail address or other user data: only a contract code or a
// procedure's refusal code survives.
Json without_free_text(const Json& reply) {
    if (!reply.is_object()) return nullptr;
    Json out = reply;
    for (const char* member : {"msg", "error_description", "message"}) out.erase(member);
    // Looks in the original reply, because the copy has already lost its message; the text is put
    // back once it is known to be a code.
    if (auto it = reply.find("message"); it != reply.end() && it->is_string()) {
        const std::string message = it->get<std::string>();
        if (is_contract_code(message) || is_refusal_code(reply, message)) out["message"] = *it;
    }
    return out;
}

std::optional<std::string> text(const Json& body, const char* name) {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find(name);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

BackendError::BackendError(std::string_view code, Service service, std::optional<int> status, const Json& reply,
                           contract::Headers headers)
    : CodedError(code, "BackendError", foundation::ErrorFamily::runtime),
      service_(service),
      status_(status),
      headers_(std::move(headers)),
      body_(without_free_text(reply)) {
    if (service == Service::auth) {
        // For authentication, error_code wins over code. A code sent as a number is not text and
        // gives an empty server code.
        server_code_ = text(body_, "error_code").value_or(text(body_, "code").value_or(""));
    } else {
        server_code_ = text(body_, "code").value_or("");
    }
    details_ = text(body_, "details");
    hint_ = text(body_, "hint");
}

bool BackendError::retryable() const noexcept {
    // No status means that there is nothing to judge by, so the answer is no.
    if (!status_) return false;
    int s = *status_;
    return s == 502 || s == 503 || s == 504 || (s >= 520 && s <= 529);
}

server_gate::FailureFacts BackendError::failure_facts() const {
    server_gate::FailureFacts facts;
    facts.status = status_;
    // Left unset when the body was not an object, so the facts hold either an object or no reply.
    if (body_.is_object()) facts.reply_json = body_;
    facts.headers = headers_;
    Json fields = Json::object();
    // Members without a value are left out instead of being sent as empty strings or null.
    if (!server_code_.empty()) fields["code"] = server_code_;
    if (auto m = text(body_, "message")) fields["message"] = *m;
    if (details_) fields["details"] = *details_;
    if (hint_) fields["hint"] = *hint_;
    facts.fields = fields;
    return facts;
}

}  // namespace tarnwick::backend
