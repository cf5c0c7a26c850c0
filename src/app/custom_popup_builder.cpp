#include "app/custom_popup_builder.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "backend/auth_context.h"
#include "foundation/digest.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "lookup/content_registry.h"

namespace tarnwick::app {

namespace {

namespace reason = backend::reason;
using lookup::CONTENTS;

const std::set<std::string_view> PROPOSAL_KEYS{"name", "save", "width", "opacity", "contents", "duration"};

Json malformed() {
    return Json{{"ok", false},
                {"reason", builder_reason::MALFORMED_PROPOSAL},
                {"warnings", Json::array()},
                {"dropped_contents", Json::array()}};
}

const lookup::Option& option(std::string_view id) { return *lookup::find_option(id); }

std::vector<std::string> width_choices() {
    std::vector<std::string> out;
    if (const auto& choices = option("width").choices)
        for (auto c : *choices) out.emplace_back(c);
    return out;
}

// A number in its shortest form: a whole number without decimals, a real number with at least one.
std::string number_text(const Json& v) {
    if (v.is_number_integer()) return fmt::format("{}", v.get<long long>());
    std::string s = fmt::format("{}", v.get<double>());
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

std::string range_warning(std::string_view label, const Json& given, const Json& stored) {
    return "'" + std::string(label) + "' " + number_text(given) + " → " + number_text(stored) + "(으)로 범위 조정";
}

bool is_word_content(std::string_view id) {
    const auto* c = lookup::find_content(id);
    return c && c->input == lookup::WORD;
}

std::string range_text(const lookup::Option& o, bool real) {
    auto fmt_bound = [&](double v) { return real ? number_text(Json(v)) : number_text(Json(static_cast<long long>(v))); };
    return fmt_bound(*o.min) + "~" + fmt_bound(*o.max);
}

// The key on its way to the one request: taken once, wiped by whoever comes last.
struct KeyBox {
    std::mutex mutex;
    std::string value;
    std::string take() {
        std::lock_guard lock(mutex);
        std::string out = value;
        foundation::wipe(value);
        return out;
    }
    void wipe() {
        std::lock_guard lock(mutex);
        foundation::wipe(value);
    }
};

Json no_key() { return Json{{"status", "no_key"}}; }

// Takes the function calls out of a reply (their arguments moved, not copied): [{name, args}], or
// none when the reply is not the shape.
std::optional<std::vector<std::pair<Json, Json>>> function_calls(Json& reply) {
    if (!reply.is_object()) return std::nullopt;
    std::vector<std::pair<Json, Json>> calls;
    auto candidates = reply.find("candidates");
    if (candidates == reply.end()) return calls;
    if (!candidates->is_array()) return std::nullopt;
    for (auto& candidate : *candidates) {
        if (!candidate.is_object()) return std::nullopt;
        auto content = candidate.find("content");
        if (content == candidate.end()) continue;
        if (!content->is_object()) return std::nullopt;
        auto parts = content->find("parts");
        if (parts == content->end()) continue;
        if (!parts->is_array()) return std::nullopt;
        for (auto& part : *parts) {
            if (!part.is_object()) return std::nullopt;
            auto call = part.find("functionCall");
            if (call == part.end()) continue;
            if (!call->is_object()) return std::nullopt;
            auto args = call->find("args");
            calls.emplace_back(call->value("name", Json()), args != call->end() ? std::move(*args) : Json::object());
        }
    }
    return calls;
}

}  // namespace

std::vector<std::string> ai_selectable_ids() {
    std::vector<std::string> out;
    for (const auto& c : CONTENTS)
        if (c.ai_selectable) out.emplace_back(c.id);
    return out;
}

std::string_view system_instruction() {
    return "너는 영어 단어장 앱의 커스텀 팝업 설정 도우미야. 사용자는 원하는 팝업을 자유로운 한국어로 설명하고, "
           "너는 반드시 create_custom_popup 함수를 호출해서만 답해야 해.\n"
           "1. contents는 스키마의 enum에 있는 값만 골라.\n"
           "2. 사용자가 분명히 말한 것만 채워. duration, width, opacity, save는 언급이 없으면 비워 둬.\n"
           "3. save는 사용자가 저장하라거나 저장하지 말라고 분명히 말했을 때만 채워.\n"
           "4. name은 고른 콘텐츠를 짧게 요약한 한국어 이름으로 해.";
}

Json function_declaration() {
    std::string listing;
    for (const auto& c : CONTENTS) {
        if (!c.ai_selectable) continue;
        if (!listing.empty()) listing += ", ";
        listing += std::string(c.id) + "=" + std::string(c.label);
    }
    const auto& duration = option("duration");
    const auto& opacity = option("opacity");
    Json properties = Json::object();
    properties["name"] = {{"type", "string"},
                          {"description", "팝업의 짧은 한국어 이름. 사용자가 이름을 말하지 않았으면 고른 콘텐츠로 지어 "
                                          "(예: \"한글뜻만\")."}};
    properties["contents"] = {
        {"type", "array"},
        {"items", {{"type", "string"}, {"enum", ai_selectable_ids()}}},
        {"description", "팝업에 보여줄 콘텐츠. 고를 수 있는 값: " + listing +
                            ". 예: \"한글 뜻만 보여줘\" → [korean], \"영어 정의랑 예문\" → [definition, example]."}};
    properties["save"] = {{"type", "boolean"},
                          {"description", "캡처한 단어를 단어장에 저장할지. 저장은 부작용이라 확인을 거치니, 사용자가 "
                                          "저장하라거나 저장하지 말라고 분명히 말했을 때만 채워."}};
    properties["duration"] = {{"type", "number"},
                              {"description", "팝업이 떠 있는 시간(초), " + range_text(duration, true) +
                                                  ". 사용자가 더 길게나 더 짧게를 말했을 때만 채워."}};
    properties["width"] = {{"type", "string"},
                           {"enum", width_choices()},
                           {"description", "팝업 폭. 사용자가 더 넓게나 더 좁게를 말했을 때만 채워."}};
    properties["opacity"] = {{"type", "integer"},
                             {"description", "팝업 불투명도(%), " + range_text(opacity, false) +
                                                 ". 사용자가 더 연하게나 더 진하게를 말했을 때만 채워."}};
    return Json{{"name", BUILDER_FUNCTION},
                {"description", "단어나 문장을 캡처했을 때 뜨는 팝업에 대한 사용자의 설명을 앱의 콘텐츠와 옵션 조합으로 "
                                "바꿔. 사용자가 분명히 말한 것만 채우고, 말하지 않은 옵션은 모두 빼(앱이 기본값을 써)."},
                {"parameters", {{"type", "object"}, {"properties", properties}, {"required", {"name", "contents"}}}}};
}

Json validate_proposal(const Json& raw) {
    if (!raw.is_object()) return malformed();
    for (const auto& [key, value] : raw.items())
        if (!PROPOSAL_KEYS.count(key)) return malformed();
    auto contents_it = raw.find("contents");
    if (contents_it == raw.end() || !contents_it->is_array() || contents_it->size() > CONTENTS.size())
        return malformed();
    auto selectable = ai_selectable_ids();
    for (const auto& entry : *contents_it)
        if (!entry.is_string() || std::find(selectable.begin(), selectable.end(), entry.get<std::string>()) == selectable.end())
            return malformed();
    std::string name;
    if (auto it = raw.find("name"); it != raw.end()) {
        if (!(it->is_string() && it->get<std::string>().empty())) {
            if (!backend::text_field(*it, false, BUILDER_NAME_MAX)) return malformed();
            name = it->get<std::string>();
        }
    }
    // The builder's own rule: a boolean is no duration or opacity (nlohmann keeps booleans out of
    // numbers; NaN and infinities are refused too).
    for (const char* key : {"duration", "opacity"})
        if (auto it = raw.find(key); it != raw.end() && !base::json::is_finite_number(*it)) return malformed();
    auto widths = width_choices();
    if (auto it = raw.find("width");
        it != raw.end() && (!it->is_string() || std::find(widths.begin(), widths.end(), it->get<std::string>()) == widths.end()))
        return malformed();
    if (auto it = raw.find("save"); it != raw.end() && !it->is_boolean()) return malformed();

    Json warnings = Json::array();
    name = foundation::text::prefix(foundation::text::trim(name), BUILDER_NAME_MAX);
    std::vector<std::string> contents;
    for (const auto& entry : *contents_it) {
        std::string id = entry.get<std::string>();
        if (std::find(contents.begin(), contents.end(), id) == contents.end()) contents.push_back(id);
    }
    Json options = Json::object();
    if (auto it = raw.find("duration"); it != raw.end()) {
        const auto& o = option("duration");
        double given = it->get<double>();
        double stored = std::clamp(given, *o.min, *o.max);
        options["duration"] = stored;
        if (stored != given) warnings.push_back(range_warning(o.label, *it, Json(stored)));
    }
    if (auto it = raw.find("width"); it != raw.end()) options["width"] = *it;
    if (auto it = raw.find("opacity"); it != raw.end()) {
        const auto& o = option("opacity");
        double given = it->get<double>();
        double clamped = std::clamp(given, *o.min, *o.max);
        long long stored = static_cast<long long>(std::trunc(clamped));
        options["opacity"] = stored;
        if (clamped != given) warnings.push_back(range_warning(o.label, *it, Json(stored)));
    }
    bool any_word = std::any_of(contents.begin(), contents.end(), [](const std::string& id) { return is_word_content(id); });
    auto save_it = raw.find("save");
    bool proposed_save = save_it != raw.end() ? save_it->get<bool>() : any_word;
    if (proposed_save && !any_word) warnings.push_back(SENTENCE_ONLY_WARNING);
    bool ok = !contents.empty();
    return Json{{"ok", ok},
                {"reason", ok ? "" : std::string(NO_CONTENT_REASON)},
                {"name", name},
                {"needs_name", name.empty()},
                {"contents", contents},
                {"options", options},
                {"proposed_save", proposed_save},
                {"needs_save_confirm", any_word && !proposed_save},
                {"warnings", warnings},
                {"dropped_contents", Json::array()}};
}

CustomPopupBuilder::CustomPopupBuilder(BuilderSettings settings) : settings_(std::move(settings)) {}

void CustomPopupBuilder::bind_credentials(std::shared_ptr<backend::OptionalCredentials> producer) {
    std::lock_guard lock(mutex_);
    producer_ = std::move(producer);
}

std::shared_ptr<backend::OptionalCredentials> CustomPopupBuilder::bound_credentials() {
    std::lock_guard lock(mutex_);
    return producer_;
}

Json CustomPopupBuilder::custom_ai_capability() {
    if (auto producer = bound_credentials()) {
        Json status = producer->credential_status();
        return Json{{"provider", backend::OPTIONAL_PROVIDER},
                    {"configured", status.value("configured", false)},
                    {"available", status.value("available", false)},
                    {"source", status.value("source", "unknown")}};
    }
    const platform::Env& env = settings_.env ? *settings_.env : platform::process_env();
    for (auto var : backend::OPTIONAL_KEY_ENV) {
        auto value = env.get(var);
        if (value && !value->empty())
            return Json{{"provider", backend::OPTIONAL_PROVIDER}, {"configured", true}, {"available", true}, {"source", "process_env"}};
    }
    return Json{{"provider", backend::OPTIONAL_PROVIDER}, {"configured", false}, {"available", false}, {"source", "absent"}};
}

namespace {

// One request of the model; runs on a transport slot thread that may outlive the builder's caller,
// so it holds only copies.
Json model_call(const BuilderSettings& settings, const std::string& description, std::string key) {
    Json result;
    try {
        auto http = settings.http ? settings.http : backend::edge_http_client();
        Json body{{"systemInstruction", {{"parts", Json::array({{{"text", system_instruction()}}})}}},
                  {"contents", Json::array({{{"role", "user"}, {"parts", Json::array({{{"text", description}}})}}})},
                  {"tools", Json::array({{{"functionDeclarations", Json::array({function_declaration()})}}})},
                  {"toolConfig", {{"functionCallingConfig", {{"mode", "ANY"}, {"allowedFunctionNames", {BUILDER_FUNCTION}}}}}},
                  {"generationConfig", {{"temperature", 0}}}};
        platform::HttpRequest request;
        request.method = "POST";
        request.url = settings.base_url + "/v1beta/models/" + std::string(BUILDER_MODEL) + ":generateContent";
        request.headers = {{"Content-Type", "application/json"}, {std::string(MODEL_KEY_HEADER), key}};
        request.body = body.dump();
        double t = settings.http_timeout_s;
        request.timeouts = {t, t, t, t};
        request.max_response_bytes = MODEL_REPLY_LIMIT;
        platform::HttpResponse response = http->send(std::move(request));
        foundation::wipe(key);
        if (response.status < 200 || response.status > 299) throw std::runtime_error("model status");
        auto reply = base::json::parse_bytes(response.body);
        // Nesting past the reader's bound is refused before anything is built; arguments that deep
        // could never validate, so the answer is the one they get a little less deep.
        if (!reply && !base::json::depth_within(response.body))
            return backend::failure(builder_reason::MALFORMED_PROPOSAL);
        if (!reply) throw std::runtime_error("model reply");
        auto calls = function_calls(*reply);
        if (!calls) throw std::runtime_error("model reply");
        if (calls->empty()) {
            result = Json{{"status", "no_call"}};
        } else if (calls->size() > 1 || (*calls)[0].first != BUILDER_FUNCTION ||
                   !validate_proposal((*calls)[0].second).value("ok", false)) {
            result = backend::failure(builder_reason::MALFORMED_PROPOSAL);
        } else {
            result = Json{{"status", "ok"}, {"raw", std::move((*calls)[0].second)}};
        }
    } catch (...) {
        foundation::wipe(key);
        result = backend::failure(builder_reason::CUSTOM_AI_UNAVAILABLE);
    }
    return result;
}

}  // namespace

Json CustomPopupBuilder::propose_via_gemini(const std::string& description, std::string key) {
    return model_call(settings_, description, std::move(key));
}

Json CustomPopupBuilder::create_assistant_from_text(const Json& description) {
    try {
        if (!description.is_string() || foundation::text::is_blank(description.get<std::string>()))
            return backend::failure(builder_reason::INVALID_DESCRIPTION);
        const std::string text = description.get<std::string>();

        auto producer = bound_credentials();
        std::string key;
        if (producer) {
            key = producer->provider_secret().value;
        } else {
            const platform::Env& env = settings_.env ? *settings_.env : platform::process_env();
            for (auto var : backend::OPTIONAL_KEY_ENV) {
                auto value = env.get(var);
                if (value && !value->empty()) {
                    key = *value;
                    break;
                }
            }
        }
        if (key.empty()) return no_key();

        backend::ContextPtr ctx = backend::auth_context();
        if (!ctx || !backend::completion_is_current(ctx)) {
            foundation::wipe(key);
            return backend::failure(builder_reason::NO_SESSION, "no_db");
        }
        std::optional<backend::GenerationToken> token;
        if (producer) token = producer->generation_token();

        auto shared_key = std::make_shared<KeyBox>();
        shared_key->value = std::move(key);
        foundation::wipe(key);
        Json call_key = Json::array({BUILDER_CALL_KIND, text, BUILDER_MODEL, token ? token->to_json() : Json(nullptr)});
        backend::BoundedCalls& calls = settings_.calls ? *settings_.calls : backend::CALLS;
        Json result = calls.call(
            [settings = settings_, text, shared_key] {
                // The key leaves the closure for the one request; the closure's copy is wiped at once.
                return model_call(settings, text, shared_key->take());
            },
            ctx, backend::Deadline::after(settings_.deadline_s), settings_.wait_budget_s, call_key);
        // A caller that joined a running call, or that gave up waiting, still drops its own copy.
        shared_key->wipe();

        if (producer) {
            bool same = bound_credentials() == producer && producer->generation_token() == *token;
            if (same) {
                backend::ProviderSecret still = producer->provider_secret();
                same = !still.value.empty();
                foundation::wipe(still.value);
            }
            if (!same) return backend::failure(builder_reason::STALE_CREDENTIALS);
        }
        if (result.value("status", "") == "ok") {
            auto raw = result.find("raw");
            Json proposal = validate_proposal(raw != result.end() ? *raw : Json());
            proposal["status"] = proposal.value("ok", false) ? "ok" : "rejected";
            return proposal;
        }
        return result;
    } catch (...) {
        return backend::failure(builder_reason::CUSTOM_AI_UNAVAILABLE);
    }
}

}  // namespace tarnwick::app
