/*
 * Looks up the user texts, by key with a scan of TEXT and by error code through fixed comparisons;
 * no state is kept.
 */
#include "ai_popup/ai_texts.h"

namespace tarnwick::ai_popup {

std::optional<std::string_view> text_of(std::string_view key) {
    for (const auto& [k, v] : TEXT)
        if (k == key) return v;
    return std::nullopt;
}

std::string_view error_text(std::optional<std::string_view> code, std::optional<std::string_view> scope) {
    // An absent code equals none of these literals, so it falls through to err_retry.
    if (code == "auth_required") return text::err_login;
    if (code == "quota_exceeded") {
        if (scope == "minute") return text::err_quota_minute;
        if (scope == "day") return text::err_quota_day;
        return text::err_quota;
    }
    if (code == "network_unavailable") return text::err_network;
    return text::err_retry;
}

}  // namespace tarnwick::ai_popup
