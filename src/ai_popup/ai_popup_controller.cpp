#include "ai_popup/ai_popup_controller.h"

#include <algorithm>
#include <fmt/format.h>

#include "ai_popup/ai_texts.h"
#include "foundation/text.h"

namespace tarnwick::ai_popup {

using base::json::Json;
namespace txt = foundation::text;

namespace {

std::optional<std::string> string_member(const Json& record, const char* key) {
    if (!record.is_object()) return std::nullopt;
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

Json member(const Json& record, const char* key) {
    if (!record.is_object()) return Json();
    auto it = record.find(key);
    return it == record.end() ? Json() : *it;
}

}  // namespace

std::string_view reason_text(const Json& result) {
    if (string_member(result, "status") == "rejected") return text::err_retry;
    const auto code = string_member(result, "error");
    const auto scope = string_member(result, "scope");
    return error_text(code ? std::string_view(*code) : std::string_view("REQUEST_FAILED"),
                      scope ? std::optional<std::string_view>(*scope) : std::nullopt);
}

std::string quoted_selection(const std::string& selection) {
    std::string line = "\u201c" + txt::prefix(selection, SELECTION_LINE_CHARS);
    if (txt::length(selection) > SELECTION_LINE_CHARS) line += "\u2026";
    return line + "\u201d";
}

AiPopupController::AiPopupController(Json popup, std::string selection, platform::Clock& clock)
    : popup_(std::move(popup)),
      selection_(std::move(selection)),
      clock_(clock),
      loading_since_(clock.monotonic()),
      remaining_(TIMER_S) {}

bool AiPopupController::on_result(const std::string& kind, const Json& result, RequestId id) {
    if (awaiting_ != id) return false;
    awaiting_.reset();
    pending_.reset();
    const auto status = string_member(result, "status");
    if (kind == "ask" || kind == "ask_selection_only") {
        if (status == "ok") {
            state_ = State::answered;
            thread_id_ = member(result, "thread_id");
            page_no_ = member(result, "page_no");
            messages_ = {ChatLine{"assistant", string_member(result, "answer").value_or("")}};
            notice_.reset();
            if (mode_ == Mode::timer) {
                remaining_ = TIMER_S;
                last_tick_.reset();
            }
        } else if (status == "not_found") {
            state_ = State::not_found;
            notice_ = std::string(text::not_found);
        } else {
            state_ = State::error;
            notice_ = std::string(reason_text(result));
        }
        return true;
    }
    if (status == "ok") {
        messages_.push_back(ChatLine{"assistant", string_member(result, "answer").value_or("")});
        notice_.reset();
    } else if (status == "rejected" && string_member(result, "reason") == "thread_turn_limit") {
        notice_ = std::string(text::turn_limit);
    } else {
        notice_ = std::string(reason_text(result));
    }
    return true;
}

bool AiPopupController::can_followup() const {
    const bool thread_known = !thread_id_.is_null() && !(thread_id_.is_string() && thread_id_.get_ref<const std::string&>().empty());
    return state_ == State::answered && thread_known && !pending_ && !awaiting_;
}

std::optional<AiRequest> AiPopupController::submit(const std::string& raw) {
    const std::string message = txt::trim(raw);
    if (message.empty() || !can_followup()) return std::nullopt;
    if (txt::length(message) > FOLLOWUP_MAX_CHARS) {
        notice_ = fmt::format("이어 묻기는 {}자까지", FOLLOWUP_MAX_CHARS);
        return std::nullopt;
    }
    enter_conversation();
    messages_.push_back(ChatLine{"user", message});
    pending_ = "followup";
    awaiting_ = next_id_++;
    return AiRequest{"followup", thread_id_, message, *awaiting_};
}

std::optional<AiRequest> AiPopupController::begin_again(std::string kind) {
    state_ = State::loading;
    loading_since_ = clock_.monotonic();
    notice_.reset();
    pending_ = kind;
    awaiting_ = next_id_++;
    return AiRequest{std::move(kind), member(popup_, "popup_id"), selection_, *awaiting_};
}

std::optional<AiRequest> AiPopupController::selection_only() {
    if (state_ != State::not_found || pending_) return std::nullopt;
    return begin_again("ask_selection_only");
}

std::optional<AiRequest> AiPopupController::retry() {
    if (state_ != State::error || pending_) return std::nullopt;
    return begin_again("ask");
}

bool AiPopupController::tick() { return tick(clock_.monotonic()); }

bool AiPopupController::tick(platform::MonoTime now) {
    if (closed_) return true;
    if (state_ == State::loading) {
        if (platform::seconds_between(loading_since_, now) > LOADING_MAX_S) {
            // The window offers a retry but still takes this request's answer when it comes late
            // (a question may take longer than the loading time-out); a retry replaces it.
            state_ = State::error;
            notice_ = std::string(text::loading_timeout);
            pending_.reset();
        }
        return false;
    }
    if (mode_ != Mode::timer || state_ != State::answered) {
        last_tick_ = now;
        return false;
    }
    if (!last_tick_) {
        last_tick_ = now;
        return false;
    }
    const double elapsed = platform::seconds_between(*last_tick_, now);
    last_tick_ = now;
    if (!hover_) remaining_ -= elapsed;
    if (remaining_ <= 0) {
        closed_ = true;
        return true;
    }
    return false;
}

std::string AiPopupController::timer_label() const {
    if (mode_ == Mode::conversation) return std::string(text::conversation);
    if (state_ == State::loading) return std::string(text::loading);
    if (state_ != State::answered) return {};
    return fmt::format("{} {:.1f}s", hover_ ? text::timer_paused : text::timer_running, std::max(0.0, remaining_));
}

std::string AiPopupController::header_sub() const {
    std::vector<std::string> parts;
    if (auto drive = string_member(popup_, "drive_name"); drive && !drive->empty()) parts.push_back(*drive);
    if (page_no_.is_number_integer()) parts.push_back(fmt::format("p.{}", page_no_.get<long long>()));
    else if (page_no_.is_string() && !page_no_.get_ref<const std::string&>().empty())
        parts.push_back("p." + page_no_.get<std::string>());
    return fmt::format("{}", fmt::join(parts, " · "));
}

std::string AiPopupController::title() const {
    auto name = string_member(popup_, "name");
    return name && !name->empty() ? *name : std::string("AI 팝업");
}

}  // namespace tarnwick::ai_popup
