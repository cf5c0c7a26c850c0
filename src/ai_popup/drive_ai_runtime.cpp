/*
 * Carries a question from the key press to a window. fire() checks the gate and starts a thread,
 * whose default step takes the busy lock, reads the copy and the active popup, and asks the drive.
 * Notices, window openings and answers leave that thread as messages through put(), and the GUI
 * thread drains them in poll_once(), where handle() opens windows and hands them results. Messages
 * wait until install() has been called. A window's own requests go out through request() and
 * return as a ResultMessage.
 */
#include "ai_popup/drive_ai_runtime.h"

#include <exception>
#include <type_traits>

#include "ai_popup/ai_popup_window.h"
#include "ai_popup/counted_thread.h"
#include "capture/selection_snapshot.h"
#include "drive/drive_client.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "foundation/threads.h"
#include "platform/popup_toolkit.h"

namespace tarnwick::ai_popup {

namespace {

// The drive of this process (through its facade) behind the AI talk's interface.
class ServerClient final : public AiDriveClient {
public:
    Json active_popup() override { return drive::drive_client().active_popup(); }
    Json ask(const Json& popup_id, const Json& selection, const Json& mode) override {
        return drive::drive_client().ask(popup_id, selection, mode);
    }
    Json ask_followup(const Json& thread_id, const Json& message) override {
        return drive::drive_client().ask_followup(thread_id, message);
    }
    std::optional<std::string> get_setting(std::string_view key) override {
        return drive::drive_client().get_setting(key);
    }
    Json set_setting(std::string_view key, const Json& value) override {
        return drive::drive_client().set_setting(key, value);
    }
};

void log_caught(std::string_view where, std::exception_ptr error) { foundation::log::caught(where, error); }

// Null or any other non-object has no code, so a missing popup is not an error here. A non-string
// error still counts: {"error": 5} gives REQUEST_FAILED, which error_text turns into err_retry.
std::optional<std::string> error_code_of(const Json& record) {
    if (!record.is_object()) return std::nullopt;
    auto it = record.find("error");
    if (it == record.end()) return std::nullopt;
    return it->is_string() ? it->get<std::string>() : std::string("REQUEST_FAILED");
}

}  // namespace

AiDriveClient& process_drive_client() {
    // Initialised once even when threads race here, and left allocated so that detached threads
    // can still use it while the process exits.
    static auto* client = new ServerClient();
    return *client;
}

DriveAiRuntime::DriveAiRuntime(DriveAiRuntimeDeps deps) : d_(std::move(deps)) {
    if (d_.windows != nullptr) {
        maker_ = d_.windows;
    } else {
        own_windows_ = make_toolkit_windows(d_.gui, d_.clock, d_.gui.ai_windows());
        maker_ = own_windows_.get();
    }
    if (!d_.reader && d_.copier != nullptr) {
        d_.reader = [copier = d_.copier, keys = d_.keys](std::optional<std::uint64_t> baseline) {
            auto [text, report] = copier->read_user_copy(baseline, keys);
            return UserCopy{std::move(text), report.image};
        };
    }
}

DriveAiRuntime::~DriveAiRuntime() = default;

void DriveAiRuntime::log(std::string_view kind, const Json& fields) {
    if (d_.log) d_.log(kind, fields);
    else foundation::log::event(kind, fields);
}

void DriveAiRuntime::start(std::string name, std::function<void()> body) {
    start_counted(std::move(name), running_, std::move(body));
}

bool DriveAiRuntime::gate() {
    if (!d_.gate) return true;
    try {
        return d_.gate();
    } catch (...) {
        log_caught("drive_ai.gate", std::current_exception());
        return false;
    }
}

bool DriveAiRuntime::fire(std::optional<std::uint64_t> baseline) {
    if (!gate()) {
        log("drive_key", Json{{"outcome", "gated"}});
        return false;
    }
    // Logged before the thread exists: "fire" means the gate agreed, and a failed start logs its
    // own error after it.
    log("drive_key", Json{{"outcome", "fire"}});
    try {
        start("drive-ai-trigger", [this, baseline] {
            QuestionStep step;
            {
                std::lock_guard lock(step_mutex_);
                // Copied so that the step runs without the lock: a long question does not block
                // install_question_step(), and a replacement takes effect from the next question.
                step = step_;
            }
            if (step) step(baseline);
            else default_step(baseline);
        });
    } catch (...) {
        log_caught("drive_ai.trigger", std::current_exception());
        return false;
    }
    return true;
}

void DriveAiRuntime::install_question_step(QuestionStep step) {
    std::lock_guard lock(step_mutex_);
    step_ = std::move(step);
}

UserCopy DriveAiRuntime::read(std::optional<std::uint64_t> baseline) {
    if (!d_.reader) return {};
    return d_.reader(baseline);
}

bool DriveAiRuntime::put(AiMessage message) {
    bool queued = false;
    {
        std::lock_guard lock(queue_mutex_);
        if (queue_.size() < AI_QUEUE_LIMIT) {
            queue_.push_back(std::move(message));
            queued = true;
        }
    }
    if (queued) {
        // Checked after the push: if install() comes later, its own drain finds this message; if
        // it came earlier, a drain is posted here. Either way the message is not stranded.
        if (installed_.load()) post_drain();
        return true;
    }
    log("drive_ai_queue_full", Json::object());
    return false;
}

std::size_t DriveAiRuntime::queued() const {
    std::lock_guard lock(queue_mutex_);
    return queue_.size();
}

Json DriveAiRuntime::drive_call(std::string_view kind, const Json& first, const std::string& second) {
    try {
        if (kind == "ask") return d_.client.ask(first, second, "document");
        if (kind == "ask_selection_only") return d_.client.ask(first, second, "selection_only");
        return d_.client.ask_followup(first, second);
    } catch (...) {
        log_caught("drive_ai.call", std::current_exception());
        return Json{{"error", "REQUEST_FAILED"}};
    }
}

std::optional<Question> DriveAiRuntime::begin_question(std::optional<std::uint64_t> baseline) {
    // The lock moves into the returned Question and is held until the caller drops it. A mutex
    // must be unlocked by the thread that locked it, so keep the Question on this thread.
    std::unique_lock busy(busy_, std::try_to_lock);
    if (!busy.owns_lock()) {
        log("drive_key", Json{{"outcome", "busy"}});
        put(NoticeMessage{std::string(text::busy)});
        return std::nullopt;
    }
    UserCopy copy = read(baseline);
    if (!copy.text || foundation::text::is_blank(*copy.text)) {
        if (copy.image) {
            log("drive_key", Json{{"outcome", "image_only"}});
        } else {
            log("drive_key", Json{{"outcome", "no_text"}});
            put(NoticeMessage{std::string(text::no_text)});
        }
        return std::nullopt;
    }
    Json popup = d_.client.active_popup();
    if (auto code = error_code_of(popup)) {
        log("drive_key", Json{{"outcome", *code}});
        // Must be a named local: error_text gets a view into its string, which would dangle if
        // taken from a destroyed copy.
        const Json scope = popup.value("scope", Json());
        put(NoticeMessage{std::string(error_text(*code, scope.is_string() ? std::optional<std::string_view>(
                                                                                scope.get_ref<const std::string&>())
                                                                          : std::nullopt))});
        return std::nullopt;
    }
    // Null arrives here, since error_code_of reports no error for it.
    if (!popup.is_object()) {
        log("drive_key", Json{{"outcome", "no_popup"}});
        put(NoticeMessage{std::string(text::no_popup)});
        return std::nullopt;
    }
    // Trimmed before cutting, so blanks in front use up none of the limit: 10 spaces and 2000
    // letters keep all 2000 letters.
    std::string selection = foundation::text::prefix(foundation::text::trim(*copy.text), SELECTION_MAX_CHARS);
    return Question{std::move(busy), std::move(popup), std::move(selection)};
}

void DriveAiRuntime::answer_in_process(const Question& question) {
    put(OpenMessage{question.popup, question.selection});
    Json result = drive_call("ask", question.popup.value("popup_id", Json()), question.selection);
    // This thread does not know the window's id, which handle() gives out on the GUI thread.
    // LATEST_OPENED can stand for it because the queue keeps order and the caller's Question holds
    // the busy lock until this is queued, so another question's opening cannot come in between.
    put(ResultMessage{LATEST_OPENED, "ask", std::move(result), FIRST_REQUEST});
}

void DriveAiRuntime::default_step(std::optional<std::uint64_t> baseline) {
    try {
        if (auto question = begin_question(baseline)) answer_in_process(*question);
    } catch (...) {
        log_caught("drive_ai.trigger", std::current_exception());
        put(NoticeMessage{std::string(text::err_retry)});
    }
}

void DriveAiRuntime::request(WindowId window, const AiRequest& req) {
    try {
        // Copies req, since the caller's reference may be gone when the thread runs. The id goes
        // back unchanged, so the result stays tied to its request.
        start("drive-ai-" + req.kind, [this, window, req] {
            Json result = drive_call(req.kind, req.first, req.second);
            put(ResultMessage{window, req.kind, std::move(result), req.id});
        });
    } catch (...) {
        // No thread: the window learns of the failure like of any other.
        log_caught("drive_ai.call", std::current_exception());
        put(ResultMessage{window, req.kind, Json{{"error", "REQUEST_FAILED"}}, req.id});
    }
}

void DriveAiRuntime::forget(WindowId window) {
    windows_.erase(window);
    // A result still on its way to LATEST_OPENED then finds no window and is dropped, not shown in
    // an older one.
    if (latest_ == window) latest_ = LATEST_OPENED;
}

PopupWidths DriveAiRuntime::popup_widths() {
    if (!d_.popup_widths) return std::nullopt;
    return d_.popup_widths();
}

void DriveAiRuntime::install() {
    if (installed_.exchange(true)) return;
    post_drain();  // what was queued before
}

void DriveAiRuntime::post_drain() {
    if (drain_posted_.exchange(true)) return;  // one is on its way and drains everything
    d_.gui.post([this] {
        // Cleared before draining, so a message queued from here on posts a new drain. If it were
        // cleared afterwards, a message arriving between the last empty check and the clearing
        // would post nothing and stay waiting.
        drain_posted_ = false;
        poll_once();
    });
}

void DriveAiRuntime::poll_once() {
    if (draining_) return;
    draining_ = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{draining_};
    for (;;) {
        std::optional<AiMessage> message;
        {
            // Held only to take one message. Handling runs unlocked, since a window's request()
            // can reach put() on this same thread, which locks the same mutex.
            std::lock_guard lock(queue_mutex_);
            if (queue_.empty()) return;
            message = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            handle(*message);
        } catch (...) {
            log_caught("drive_ai.poll", std::current_exception());
        }
    }
}

void DriveAiRuntime::handle(AiMessage& message) {
    if (auto* notice = std::get_if<NoticeMessage>(&message)) {
        maker_->show_notice(notice->text, d_.y);
    } else if (auto* open = std::get_if<OpenMessage>(&message)) {
        // Ids start at 1, so none equals LATEST_OPENED (0); an id spent on a window that could not
        // be made is not given again.
        const WindowId id = next_window_++;
        auto window = maker_->open_answer(*this, id, open->popup, open->selection, d_.y);
        if (!window) return;
        windows_[id] = std::move(window);
        latest_ = id;
    } else if (auto* result = std::get_if<ResultMessage>(&message)) {
        // latest_ is itself LATEST_OPENED before the first window and after the newest was
        // forgotten, hence the check of id below.
        const WindowId id = result->window == LATEST_OPENED ? latest_ : result->window;
        auto it = windows_.find(id);
        if (id == LATEST_OPENED || it == windows_.end()) return;  // closed meanwhile: dropped
        auto window = it->second;  // a window may close itself while handling the result
        window->on_result(result->kind, result->result, result->request);
    }
}

}  // namespace tarnwick::ai_popup
