#pragma once
#include <array>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "capture/ai_gate.h"

// What every piece of the AI talk shares: the user texts of the answer and notice windows, the
// mapping from an error code to one of them, the windows' constants and the AI gate. No state, no
// backend, no GUI: callable from any thread.
namespace tarnwick::ai_popup {

// The user texts, shown exactly as written; no code and no server text is ever shown in their place.
namespace text {
inline constexpr std::string_view loading = "답을 기다리는 중…";
inline constexpr std::string_view loading_timeout = "지금 답을 못 받았음 · 다시 시도";
inline constexpr std::string_view not_found = "켜 둔 드라이브 문서가 아닌 것 같음";
inline constexpr std::string_view btn_selection_only = "그냥 답 받기";
inline constexpr std::string_view btn_add = "이 드라이브에 추가 (다음 단계)";
inline constexpr std::string_view btn_retry = "다시 시도";
inline constexpr std::string_view btn_send = "보내기";
inline constexpr std::string_view err_quota =
    "지금은 AI 사용 한도에 걸렸어요. 잠시 뒤 다시 시도해 주세요 (1분 5회 · 하루 100회)";
inline constexpr std::string_view err_quota_minute = "잠깐 쉬었다가 다시 물어봐 주세요 (1분에 5번까지)";
inline constexpr std::string_view err_quota_day = "오늘 AI 사용량을 다 썼어요 (하루 100번). 내일 다시 쓸 수 있어요";
inline constexpr std::string_view err_login = "다시 로그인해 주세요";
inline constexpr std::string_view err_network = "인터넷 연결을 확인해 주세요";
inline constexpr std::string_view err_retry = "지금 답을 못 받았어요. 다시 시도해 주세요";
inline constexpr std::string_view no_popup = "켜진 AI 팝업이 없음";
inline constexpr std::string_view no_text = "복사된 글자가 없음 — 글을 드래그하고 Ctrl+C 를 두 번 누르세요";
inline constexpr std::string_view busy = "앞의 질문에 답하는 중이에요 — 답이 온 뒤에 다시 눌러 주세요";
inline constexpr std::string_view turn_limit = "이 대화는 20번까지 이어 물을 수 있음";
inline constexpr std::string_view timer_paused = "⏸";
inline constexpr std::string_view timer_running = "▶";
inline constexpr std::string_view conversation = "대화 모드 · × 로 닫기";
}  // namespace text

// The same texts by key (the helper's page and the tests look them up by name).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 20> TEXT = {{
    {"loading", text::loading},
    {"loading_timeout", text::loading_timeout},
    {"not_found", text::not_found},
    {"btn_selection_only", text::btn_selection_only},
    {"btn_add", text::btn_add},
    {"btn_retry", text::btn_retry},
    {"btn_send", text::btn_send},
    {"err_quota", text::err_quota},
    {"err_quota_minute", text::err_quota_minute},
    {"err_quota_day", text::err_quota_day},
    {"err_login", text::err_login},
    {"err_network", text::err_network},
    {"err_retry", text::err_retry},
    {"no_popup", text::no_popup},
    {"no_text", text::no_text},
    {"busy", text::busy},
    {"turn_limit", text::turn_limit},
    {"timer_paused", text::timer_paused},
    {"timer_running", text::timer_running},
    {"conversation", text::conversation},
}};
// The text of a key; none for a key that is not in TEXT.
std::optional<std::string_view> text_of(std::string_view key);

// Constants of the answer windows.
inline constexpr double TIMER_S = 10.0;            // an answered window's time in timer mode
inline constexpr double LOADING_MAX_S = 25.0;      // loading this long shows loading_timeout
inline constexpr std::size_t FOLLOWUP_MAX_CHARS = 500;   // characters after trimming
inline constexpr std::size_t SELECTION_MAX_CHARS = 2000; // the copied text is cut to this
inline constexpr int TICK_MS = 100;                // an in-process answer window's tick
inline constexpr int WIDTH_PX = 440;               // the in-process answer window's width
inline constexpr int MARGIN = 16;                  // a window's distance from the screen edge
inline constexpr int TOP_Y = 80;                   // top of the notice and answer windows

// Colours and fonts of the in-process windows (the theme follower restyles them after creation).
namespace look {
inline constexpr std::string_view BG = "#181818";
inline constexpr std::string_view FG = "#F5F5F5";
inline constexpr std::string_view MUTED = "#B8B8B8";
inline constexpr std::string_view DIM = "#A8A8A8";
inline constexpr std::string_view RAISED = "#242424";
inline constexpr std::string_view PRESSED = "#303030";
inline constexpr std::string_view ACCENT = "#4D9FFF";  // the user's own lines
inline constexpr std::string_view WARN = "#F5CE7D";    // notices
}  // namespace look

// The user text for an error code: auth_required, quota_exceeded (by scope "minute", "day" or
// any other), network_unavailable; err_retry for every other code or none.
std::string_view error_text(std::optional<std::string_view> code, std::optional<std::string_view> scope = std::nullopt);

// The AI gate (in the capture library, whose control answers the AI pill with it).
using capture::ai_gate;

}  // namespace tarnwick::ai_popup
