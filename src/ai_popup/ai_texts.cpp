#include "ai_popup/ai_texts.h"

#include <stdexcept>

#include "foundation/log.h"

namespace tarnwick::ai_popup {

std::optional<std::string_view> text_of(std::string_view key) {
    for (const auto& [k, v] : TEXT)
        if (k == key) return v;
    return std::nullopt;
}

std::string_view error_text(std::optional<std::string_view> code, std::optional<std::string_view> scope) {
    if (code == "auth_required") return text::err_login;
    if (code == "quota_exceeded") {
        if (scope == "minute") return text::err_quota_minute;
        if (scope == "day") return text::err_quota_day;
        return text::err_quota;
    }
    if (code == "network_unavailable") return text::err_network;
    return text::err_retry;
}

bool ai_gate(const capture::CaptureState* state, const std::function<bool()>& auth_ok,
             const std::function<bool()>& detect_on) {
    try {
        if (state != nullptr && !state->healthy.load()) return false;
        if (state != nullptr && !state->admission.load()) return false;
        if (!auth_ok || !detect_on) throw std::invalid_argument("gate callback missing");
        if (!auth_ok()) return false;
        return detect_on();
    } catch (const std::exception& e) {
        foundation::log::caught("drive_ai.gate", e);
        return false;
    } catch (...) {
        foundation::log::caught("drive_ai.gate", std::current_exception());
        return false;
    }
}

}  // namespace tarnwick::ai_popup
