/*
 * Turns lookup results into the Korean text of a card, so that a failed source still gives the
 * user an explanation and something to do. Results are split into failures and answers: the
 * registry builds sections from the answers, and each failure adds one section whose reason picks
 * a fixed explanation and a next step by separate rules. A dictionary miss without a generated
 * sense takes another path, with its own test and its own two-line text. No state is kept between
 * calls.
 */
#include "lookup/lookup_presentation.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tarnwick::lookup {
namespace {

using namespace std::string_view_literals;
namespace p = presentation;

constexpr std::string_view NETWORK_UNAVAILABLE = "network_unavailable";
constexpr std::string_view QUOTA_EXCEEDED = "quota_exceeded";

// The size must equal the number of rows: with fewer rows the rest would be empty pairs, and an
// empty reason would then match one and give an empty text instead of the unknown-reason text.
constexpr std::array<std::pair<std::string_view, std::string_view>, 25> REASON_TEXTS = {{
    {"auth_required", "로그인 상태를 확인해야 해요."},
    {"no_session", "사용 가능한 로그인 세션이 없어요."},
    {"unauthorized", "로그인 인증을 확인해야 해요."},
    {"caller_timeout", "조회 대기 시간이 초과됐어요."},
    {"phase_timeout", "조회 응답 시간이 초과됐어요."},
    {"capacity_busy", "현재 처리할 수 있는 조회 수를 초과했어요."},
    {"malformed_dictionary", "사전 응답 형식을 확인할 수 없어요."},
    {"malformed_translation", "번역 응답 형식을 확인할 수 없어요."},
    {"malformed_lookup", "조회 응답 형식을 확인할 수 없어요."},
    {"malformed_response", "조회 응답 형식을 확인할 수 없어요."},
    {"response_too_large", "조회 응답이 허용된 크기를 초과했어요."},
    {"upstream_status", "번역 서비스가 요청을 처리하지 못했어요."},
    {QUOTA_EXCEEDED, "요청이 많아 잠시 쉬어요."},
    {"upstream_timeout", "번역·뜻 서비스가 응답하지 않았어요."},
    {"upstream_network", "번역·뜻 서비스에 닿지 못했어요."},
    {"upstream_shape", "번역·뜻 서비스의 응답을 읽지 못했어요."},
    {"server_misconfigured", "서버 설정에 문제가 있어요."},
    {"server_error", "서버가 요청을 처리하지 못했어요."},
    {"rpc_unavailable", "조회 응답을 받지 못했어요. 원인은 확인되지 않았어요."},
    {"dictionary_unavailable", "사전 조회를 사용할 수 없어요. 원인은 확인되지 않았어요."},
    {"translation_unavailable", "번역 조회를 사용할 수 없어요. 원인은 확인되지 않았어요."},
    {NETWORK_UNAVAILABLE, "인터넷에 연결되어 있지 않아요."},
    {"transport_unavailable", "조회 응답을 받지 못했어요. 원인은 확인되지 않았어요."},
    {"server_busy", "서버가 이 기능을 잠시 쉬고 있어요. 잠시 뒤 다시 시도해 주세요."},
    {"app_update_required", "새 버전으로 업데이트해 주세요. 지금 버전은 서버가 더 받지 않아요."},
}};

// Reasons that pass with time: the user only has to try again.
constexpr std::array RETRY_LATER_REASONS = {
    QUOTA_EXCEEDED,         "upstream_timeout"sv,           "upstream_network"sv,
    "upstream_shape"sv,     "server_misconfigured"sv,       "server_error"sv,
    "generation_http_unavailable"sv, "stale_or_late_generation"sv,
};

// A reason that is absent or not text gives the unknown-reason text and the default next step. The
// two lines are looked up independently: "stale_or_late_generation" has no explanation of its own,
// yet still gets the retry-later line.
Section failure_section(const LookupResult& failure) {
    auto reason = text_member(failure, "reason");
    std::string body(reason ? reason_text(*reason) : p::UNKNOWN_REASON);
    body += '\n';
    body += next_step(reason);
    return Section{std::string(p::FAILURE_LABEL), std::move(body)};
}

}  // namespace

std::string_view reason_text(std::string_view reason) {
    for (const auto& [r, t] : REASON_TEXTS)
        if (r == reason) return t;
    return p::UNKNOWN_REASON;
}

std::string_view next_step(std::optional<std::string_view> reason) {
    if (!reason) return p::DEFAULT_NEXT_STEP;
    if (*reason == NETWORK_UNAVAILABLE) return p::CHECK_INTERNET;
    if (std::find(RETRY_LATER_REASONS.begin(), RETRY_LATER_REASONS.end(), *reason) != RETRY_LATER_REASONS.end())
        return p::RETRY_LATER;
    return p::DEFAULT_NEXT_STEP;
}

std::vector<Section> build_lookup_sections(const std::vector<std::string>& ids, const LookupResults& results,
                                           std::string_view input_type) {
    // These pointers refer into `results`, which stays unchanged for the whole call.
    std::vector<const LookupResult*> failed;
    LookupResults answered;
    for (const auto& source : sources_needed(ids, input_type)) {
        auto it = results.find(source);
        // A needed source with no result so far is neither an answer nor a failure, so it adds no
        // failure section.
        if (it == results.end()) continue;
        if (is_failure(it->second)) {
            failed.push_back(&it->second);
        } else {
            answered.emplace(it->first, it->second);
        }
    }
    if (failed.empty()) return build_sections(ids, results, input_type);

    auto sections = build_sections(ids, answered, input_type);
    // The placeholder for an empty card would contradict the failure sections that follow.
    // Clearing it cannot leave the card empty, because `failed` has at least one entry here.
    if (is_empty_placeholder(sections)) sections.clear();
    for (const auto* failure : failed) sections.push_back(failure_section(*failure));
    return sections;
}

std::string generation_unavailable_text(std::optional<std::string_view> reason) {
    std::string_view head = p::GENERATION_UNAVAILABLE;
    // An empty optional equals neither constant, so a missing reason keeps the general first line
    // and ends with retry-later, unlike next_step, which gives the default step.
    if (reason == QUOTA_EXCEEDED) head = reason_text(QUOTA_EXCEEDED);
    if (reason == NETWORK_UNAVAILABLE) head = reason_text(NETWORK_UNAVAILABLE);
    std::string out(head);
    out += '\n';
    out += reason == NETWORK_UNAVAILABLE ? p::CHECK_INTERNET : p::RETRY_LATER;
    return out;
}

bool shows_generation_text(const LookupResult& result) {
    if (result_status(result) != status::NOT_FOUND) return false;
    auto generation = text_member(result, "generation_status");
    // An absent generation status differs from both texts and gives false, while an absent detail
    // below differs from "not_a_word" and gives true.
    if (generation != "unavailable" && generation != "pending") return false;
    return text_member(result, "generation_detail") != "not_a_word";
}

}  // namespace tarnwick::lookup
