#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lookup/content_registry.h"
#include "lookup/lookup_result.h"

namespace tarnwick::lookup {

// Fixed Korean texts of a card whose lookup failed. No failure code, server message or exception
// text is ever shown: the failure's reason only picks one of these.
namespace presentation {
inline constexpr std::string_view FAILURE_LABEL = "조회 실패";
inline constexpr std::string_view UNKNOWN_REASON = "원인을 확인할 수 없어요.";
inline constexpr std::string_view DEFAULT_NEXT_STEP = "TARNWICK 메인 창에서 연결 및 로그인 설정을 확인해 주세요.";
inline constexpr std::string_view RETRY_LATER = "잠시 뒤 다시 시도해 주세요.";
inline constexpr std::string_view CHECK_INTERNET = "인터넷 연결을 확인한 뒤 다시 시도해 주세요.";
inline constexpr std::string_view GENERATION_UNAVAILABLE = "지금은 뜻을 만들 수 없어요.";
}  // namespace presentation

// The explanation of a failure reason; the unknown-reason text for a reason without one.
std::string_view reason_text(std::string_view reason);
// The second line of a failure section for this reason (none: the default next step).
std::string_view next_step(std::optional<std::string_view> reason);

// The sections of one card: the registry's sections from the sources that answered, then one
// ("조회 실패", reason + line break + next step) per needed source that failed, in source order.
// Never empty.
std::vector<Section> build_lookup_sections(const std::vector<std::string>& ids, const LookupResults& results,
                                           std::string_view input_type);

// Two lines for a word the dictionary lacks and whose sense could not be generated.
std::string generation_unavailable_text(std::optional<std::string_view> reason);
// When this module's callers show that text alone in place of the empty placeholder: a "not_found"
// dictionary answer whose generation is "unavailable" or "pending" and was not refused as no word.
// (The capture's card fill applies its own, stricter test.)
bool shows_generation_text(const LookupResult& dictionary_result);

}  // namespace tarnwick::lookup
