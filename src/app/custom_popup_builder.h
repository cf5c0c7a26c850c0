#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/embed_client.h"
#include "backend/http_client.h"
#include "backend/runtime_credentials.h"
#include "base/json.h"
#include "platform/env.h"

// Turns the user's free description of a custom popup into a proposal: one call of the generative
// model, forced to answer with one call of `create_custom_popup` whose parameters can only name the
// registry's contents and options, then strict validation. The builder saves nothing; the page
// shows the proposal for editing and saves what the user confirms.
namespace tarnwick::app {

using base::json::Json;

inline constexpr std::string_view BUILDER_MODEL = "gemini-3.1-flash-lite";
inline constexpr std::string_view BUILDER_FUNCTION = "create_custom_popup";
inline constexpr std::size_t BUILDER_NAME_MAX = 40;
inline constexpr double BUILDER_DEADLINE_S = 30;
inline constexpr double BUILDER_WAIT_S = 30;
inline constexpr double BUILDER_HTTP_TIMEOUT_S = 30;
inline constexpr std::string_view BUILDER_CALL_KIND = "custom_ai";
// The model service's address (the request goes to BASE/v1beta/models/MODEL:generateContent) and
// the header that carries the key (never the address).
inline constexpr std::string_view MODEL_BASE_URL = "https://generativelanguage.googleapis.com";
inline constexpr std::string_view MODEL_KEY_HEADER = "x-goog-api-key";
inline constexpr std::size_t MODEL_REPLY_LIMIT = 262144;

namespace builder_reason {
inline constexpr std::string_view INVALID_DESCRIPTION = "invalid_description";
inline constexpr std::string_view NO_SESSION = "no_session";
inline constexpr std::string_view MALFORMED_PROPOSAL = "malformed_proposal";
inline constexpr std::string_view CUSTOM_AI_UNAVAILABLE = "custom_ai_unavailable";
inline constexpr std::string_view STALE_CREDENTIALS = "stale_credentials";
}  // namespace builder_reason

inline constexpr std::string_view NO_CONTENT_REASON = "보여줄 콘텐츠를 하나도 못 골랐어요(다시 설명해 주세요).";
inline constexpr std::string_view SENTENCE_ONLY_WARNING = "문장만 있는 커스텀은 아직 저장 기능이 없어 실제로는 저장되지 않아요";

// The content ids the model may choose, in table order.
std::vector<std::string> ai_selectable_ids();
// The function declaration sent with every request (a JSON-schema object with Korean descriptions).
Json function_declaration();
// The system instruction sent with every request.
std::string_view system_instruction();

// The proposal record without status, or {ok false, reason "malformed_proposal", warnings [],
// dropped_contents []}. Pure.
Json validate_proposal(const Json& raw);

struct BuilderSettings {
    std::string base_url{MODEL_BASE_URL};
    std::shared_ptr<backend::HttpClient> http;  // none: the process's Edge HTTP client
    backend::BoundedCalls* calls = nullptr;     // none: the process-wide bounded calls
    const platform::Env* env = nullptr;         // none: the process environment
    double deadline_s = BUILDER_DEADLINE_S;
    double wait_budget_s = BUILDER_WAIT_S;
    double http_timeout_s = BUILDER_HTTP_TIMEOUT_S;
};

class CustomPopupBuilder {
public:
    explicit CustomPopupBuilder(BuilderSettings settings = {});

    void bind_credentials(std::shared_ptr<backend::OptionalCredentials> producer);
    std::shared_ptr<backend::OptionalCredentials> bound_credentials();

    // The proposal record with status "ok" or "rejected"; {status "no_key"}; {status "no_call"};
    // or a failure record. Never throws.
    Json create_assistant_from_text(const Json& description);
    // {status "ok", raw} or another result above; one request with `key`, which is wiped afterwards.
    Json propose_via_gemini(const std::string& description, std::string key);
    // {provider "customAI", configured, available, source}.
    Json custom_ai_capability();

private:
    BuilderSettings settings_;
    std::mutex mutex_;
    std::shared_ptr<backend::OptionalCredentials> producer_;
};

}  // namespace tarnwick::app
