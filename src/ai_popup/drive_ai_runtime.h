#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ai_popup/ai_dock.h"
#include "ai_popup/ai_popup_controller.h"
#include "ai_popup/ai_texts.h"
#include "capture/key_gestures.h"
#include "base/json.h"
#include "platform/clock.h"

namespace tarnwick::platform {
class PopupToolkit;
}
namespace tarnwick::capture {
class SelectionCopier;
}

// The capture process's core of the AI talk: the gate on the keys worker's thread, the question on
// a thread of its own, one question at a time, the user's fresh copy, the answer windows' requests
// as drive calls on short-lived threads, and a bounded queue that carries every effect to the GUI
// thread, which alone opens, fills and closes windows.
namespace tarnwick::ai_popup {

using base::json::Json;

// What the AI talk asks of the drive. In the process this is the drive client facade; tests give
// a fake. Every operation answers a record and never throws (a throw is still caught).
class AiDriveClient {
public:
    virtual ~AiDriveClient() = default;
    // The active AI popup's record (popup_id, name, drive_name, ...), null when none, or {"error": code}.
    virtual Json active_popup() = 0;
    // A question about a passage; mode "document" (located to its page) or "selection_only".
    virtual Json ask(const Json& popup_id, const Json& selection, const Json& mode) = 0;
    virtual Json ask_followup(const Json& thread_id, const Json& message) = 0;
    // The signed-in account's drive settings ("ai_popup_size", "ai_detect").
    virtual std::optional<std::string> get_setting(std::string_view key) = 0;
    virtual Json set_setting(std::string_view key, const Json& value) = 0;
};
// The process's drive, behind the interface above. Never destroyed.
AiDriveClient& process_drive_client();

// Windows are named by an id the runtime gives; LATEST_OPENED stands for the window opened last.
using WindowId = long long;
inline constexpr WindowId LATEST_OPENED = 0;

// Messages from worker threads to the GUI thread.
struct NoticeMessage {
    std::string text;
};
struct OpenMessage {
    Json popup;
    std::string selection;
};
struct ResultMessage {
    WindowId window = LATEST_OPENED;
    std::string kind;
    Json result;
    RequestId request = FIRST_REQUEST;
};
using AiMessage = std::variant<NoticeMessage, OpenMessage, ResultMessage>;
inline constexpr std::size_t AI_QUEUE_LIMIT = 64;

// What an answer window reaches of its runtime (GUI thread).
class AnswerHost {
public:
    virtual ~AnswerHost() = default;
    virtual void request(WindowId window, const AiRequest& request) = 0;
    virtual void forget(WindowId window) = 0;
    // Width steps of the enabled custom popups for the dock point; none when unknown.
    virtual PopupWidths popup_widths() = 0;
};

// An open in-process answer window as the runtime sees it (GUI thread).
class AnswerWindow {
public:
    virtual ~AnswerWindow() = default;
    virtual void on_result(const std::string& kind, const Json& result, RequestId request) = 0;
    virtual void close() = 0;
};

// Makes the windows (GUI thread). The real one builds NoticeWindow and AiPopupWindow on the toolkit.
class AiWindowMaker {
public:
    virtual ~AiWindowMaker() = default;
    virtual void show_notice(const std::string& text, int y) = 0;
    // None when the window cannot be made.
    virtual std::shared_ptr<AnswerWindow> open_answer(AnswerHost& host, WindowId id, const Json& popup,
                                                      const std::string& selection, int y) = 0;
};

// The user's copy after the baseline clipboard number: the text (none when nothing new with a
// non-blank character came) and whether the clipboard now holds only a picture.
struct UserCopy {
    std::optional<std::string> text;
    bool image = false;
};
using CopyReader = std::function<UserCopy(std::optional<std::uint64_t> baseline)>;
using QuestionStep = std::function<void(std::optional<std::uint64_t> baseline)>;

struct DriveAiRuntimeDeps {
    platform::PopupToolkit& gui;  // the GUI root: timers and windows live on its thread
    AiDriveClient& client;
    std::function<bool()> gate = {};  // may an AI talk start; none: always
    capture::KeyGestures* keys = nullptr;
    // The default reader is the copier's read of the user's copy with `keys`; with neither a
    // reader nor a copier nothing is ever read.
    capture::SelectionCopier* copier = nullptr;
    CopyReader reader = {};
    platform::Clock& clock = platform::system_clock();
    int y = TOP_Y;
    std::function<PopupWidths()> popup_widths = {};
    AiWindowMaker* windows = nullptr;  // none: the real windows on `gui`
    capture::GestureLog log = {};      // the diagnostics log by default
};

// A question that may go ahead: the busy lock held, the active popup and the trimmed, cut selection.
struct Question {
    std::unique_lock<std::mutex> busy;
    Json popup;
    std::string selection;
};

// One per capture process, alive for the process's life: its detached threads use it. (Tests let
// one go only after running_threads() is back at 0.)
class DriveAiRuntime final : public AnswerHost {
public:
    explicit DriveAiRuntime(DriveAiRuntimeDeps deps);
    ~DriveAiRuntime() override;
    DriveAiRuntime(const DriveAiRuntime&) = delete;
    DriveAiRuntime& operator=(const DriveAiRuntime&) = delete;

    // Keys worker: the gate says no → logs drive_key "gated" and answers false; else logs "fire",
    // runs the question step on a new "drive-ai-trigger" thread and answers true (false when no
    // thread could be started).
    bool fire(std::optional<std::uint64_t> baseline);
    // From now on a queued message wakes the GUI thread, which drains the queue (posted to the GUI
    // root, so no timer polls it); only the first call counts.
    void install();
    // Drains the queue once (GUI thread); each message on its own, a failure logged and passed over.
    // A drain asked for from inside one (a window's handler) is left to the running one.
    void poll_once();
    // GUI thread, from a window: the request's drive call on a "drive-ai-<kind>" thread, its result
    // posted back to that window.
    void request(WindowId window, const AiRequest& request) override;
    void forget(WindowId window) override;
    PopupWidths popup_widths() override;

    // ---- what the web runtime builds its question step on ----
    // Replaces the question step (the web runtime installs its own); until then the step answers in
    // the in-process window.
    void install_question_step(QuestionStep step);
    bool gate();
    UserCopy read(std::optional<std::uint64_t> baseline);
    // Taken only without waiting: one question at a time.
    std::mutex& busy_lock() { return busy_; }
    // Never waits; false (and drive_ai_queue_full logged) when AI_QUEUE_LIMIT messages wait.
    bool put(AiMessage message);
    // "ask" → ask in mode "document", "ask_selection_only" → mode "selection_only", any other kind
    // → ask_followup(first, second). A throw becomes {"error": "REQUEST_FAILED"}.
    Json drive_call(std::string_view kind, const Json& first, const std::string& second);
    // The opening of every question step: the busy lock (held: drive_key "busy" and the busy
    // notice), the user's copy (a picture only: drive_key "image_only", no notice; nothing:
    // "no_text" and its notice), the active popup (an error: its code and its text as a notice;
    // none: "no_popup" and its notice), the selection trimmed and cut to SELECTION_MAX_CHARS.
    // None when the question ends there.
    std::optional<Question> begin_question(std::optional<std::uint64_t> baseline);
    // The question answered in the in-process window: opens it, asks in document mode, posts the result.
    void answer_in_process(const Question& question);
    void log(std::string_view kind, const Json& fields);

    platform::Clock& clock() { return d_.clock; }
    platform::PopupToolkit& gui() { return d_.gui; }
    AiDriveClient& client() { return d_.client; }
    capture::KeyGestures* keys() { return d_.keys; }

    // Tests: threads of this runtime still running, messages waiting, windows open.
    int running_threads() const { return running_.load(); }
    std::size_t queued() const;
    std::size_t open_windows() const { return windows_.size(); }

private:
    void default_step(std::optional<std::uint64_t> baseline);
    void handle(AiMessage& message);
    void start(std::string name, std::function<void()> body);
    void post_drain();

    DriveAiRuntimeDeps d_;
    std::unique_ptr<AiWindowMaker> own_windows_;
    AiWindowMaker* maker_ = nullptr;
    std::mutex busy_;
    mutable std::mutex queue_mutex_;
    std::deque<AiMessage> queue_;
    std::mutex step_mutex_;
    QuestionStep step_;
    std::atomic<bool> installed_{false};
    std::atomic<bool> drain_posted_{false};  // a drain waits on the GUI thread
    bool draining_ = false;                   // GUI thread only
    std::atomic<int> running_{0};
    // GUI thread only.
    std::map<WindowId, std::shared_ptr<AnswerWindow>> windows_;
    WindowId latest_ = LATEST_OPENED;
    WindowId next_window_ = LATEST_OPENED + 1;
};

}  // namespace tarnwick::ai_popup
