#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "platform/clock.h"

// The state behind one AI answer window: loading, answered, not found or failed; the close timer
// with its pause under the pointer; the conversation and its follow-ups. Pure and single-threaded
// (the GUI thread); time comes from the given clock.
namespace tarnwick::ai_popup {

// Every request a window waits for has an id; results carry the id of the request they answer, so
// the answer to a request that a newer one replaced is never taken for the newer one's. A question
// that outlived the loading time-out is still waited for until a retry replaces it. The first
// question, which the runtime asks itself, has FIRST_REQUEST.
using RequestId = long long;
inline constexpr RequestId FIRST_REQUEST = 0;

// What a window asks its runtime for: kind "followup" (first: thread id, second: text),
// "ask_selection_only" or "ask" (first: popup id, second: selection).
struct AiRequest {
    std::string kind;
    base::json::Json first;
    std::string second;
    RequestId id = FIRST_REQUEST;
    bool operator==(const AiRequest&) const = default;
};

struct ChatLine {
    std::string role;  // "assistant" or "user"
    std::string text;
    bool operator==(const ChatLine&) const = default;
};

class AiPopupController {
public:
    enum class State { loading, answered, not_found, error };
    enum class Mode { timer, conversation };

    // `popup` is the AI popup record (popup_id, name, drive_name are read); `selection` is the
    // question's text, already trimmed and cut.
    AiPopupController(base::json::Json popup, std::string selection, platform::Clock& clock);

    // Applies a question result for request `id`; kind "ask" or "ask_selection_only" for a first
    // or repeated question, anything else for a follow-up. False (nothing changes) when the window
    // no longer waits for that request: it was answered already or a newer one replaced it.
    bool on_result(const std::string& kind, const base::json::Json& result, RequestId id = FIRST_REQUEST);
    void set_hover(bool flag) { hover_ = flag; }
    // From the first click into the input field or the first follow-up sent; never back.
    void enter_conversation() { mode_ = Mode::conversation; }

    bool can_followup() const;
    // A follow-up of the trimmed text, or none (empty, not possible now, or too long: then the
    // length notice is set).
    std::optional<AiRequest> submit(const std::string& text);
    // Only after "not found", with nothing pending.
    std::optional<AiRequest> selection_only();
    // Only after a failure, with nothing pending.
    std::optional<AiRequest> retry();
    // True when the window must close. Turns a question loading for too long into an error.
    bool tick();
    bool tick(platform::MonoTime now);
    void close() { closed_ = true; }

    std::string timer_label() const;
    // The drive's name and "p." with the page number, joined by " · "; empty parts left out.
    std::string header_sub() const;

    State state() const { return state_; }
    Mode mode() const { return mode_; }
    bool closed() const { return closed_; }
    bool hover() const { return hover_; }
    double remaining() const { return remaining_; }
    const std::optional<std::string>& pending() const { return pending_; }
    const std::vector<ChatLine>& messages() const { return messages_; }
    const std::optional<std::string>& notice() const { return notice_; }
    const base::json::Json& thread_id() const { return thread_id_; }
    const base::json::Json& page_no() const { return page_no_; }
    const base::json::Json& popup() const { return popup_; }
    const std::string& selection() const { return selection_; }
    // The popup's name, or "AI 팝업".
    std::string title() const;

private:
    std::optional<AiRequest> begin_again(std::string kind);

    base::json::Json popup_;
    std::string selection_;
    platform::Clock& clock_;
    State state_ = State::loading;
    Mode mode_ = Mode::timer;
    platform::MonoTime loading_since_;
    double remaining_;
    bool hover_ = false;
    bool closed_ = false;
    base::json::Json thread_id_, page_no_;
    std::vector<ChatLine> messages_;
    std::optional<std::string> notice_;
    std::optional<std::string> pending_;
    std::optional<RequestId> awaiting_ = FIRST_REQUEST;  // the request whose result applies
    RequestId next_id_ = FIRST_REQUEST + 1;
    std::optional<platform::MonoTime> last_tick_;
};

// The user text of a failed question or follow-up result: any "rejected" gives err_retry, else
// the error code's text ("REQUEST_FAILED" when the result names none) with its scope.
std::string_view reason_text(const base::json::Json& result);

// The selection line of a window: “, the first 80 characters, "…" when longer, ”.
std::string quoted_selection(const std::string& selection);
inline constexpr std::size_t SELECTION_LINE_CHARS = 80;

}  // namespace tarnwick::ai_popup
