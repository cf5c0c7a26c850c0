#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "ai_popup/drive_ai_runtime.h"
#include "ai_popup/helper_process.h"
#include "capture/capture_main.h"
#include "foundation/threads.h"

// The AI talk of the capture process while its drive is enabled: the drive AI runtime with a
// question step that answers in the AI helper's web window (the in-process window when no helper
// can be started), the helper kept running ahead of time while the talk is on, stopped when unused,
// and the page's follow-ups, selection-alone offers and retries answered.
namespace tarnwick::ai_popup {

inline constexpr double IDLE_S = 600;           // stop after the talk was switched off this long
inline constexpr double PREWARM_IDLE_S = 1200;  // stop an unused prewarmed helper
inline constexpr double PREWARM_RETRY_S = 300;  // wait after a failed prewarm
inline constexpr std::size_t SESSIONS_KEEP = 8;
inline constexpr std::string_view SIZE_KEY = "ai_popup_size";
inline constexpr int SIZE_MIN_W = 300, SIZE_MIN_H = 160, SIZE_LIMIT = 10000;
// A helper that has not answered a "show" with its "shown" within this is given up as dead: the
// question goes to the in-process window and the next one starts a fresh helper. A live helper
// answers within milliseconds.
inline constexpr std::chrono::seconds SHOWN_TIMEOUT{5};
// The helper's failure reason when it was given up for that.
inline constexpr std::string_view NO_SHOWN = "no_shown";

// A foreground title that names a PDF or a known PDF viewer (lower-cased match). The title is used
// for this test only.
bool is_pdf_window(std::string_view title);
// The saved window size "w,h" as [w, h] within the limits; none for anything else.
std::optional<std::pair<int, int>> parse_saved_size(const std::optional<std::string>& value);
// The user text for a fill or follow-up result that is not an answer; none for "ok" (and, for a
// fill, "not_found").
std::optional<std::string> failure_text(const Json& result, bool followup);

struct WebRuntimeDeps {
    DriveAiRuntimeDeps inner;
    // Makes a helper object; none: HelperProcess with its defaults.
    std::function<std::unique_ptr<HelperProcess>()> helper_factory = {};
    double idle_s = IDLE_S;
    double prewarm_idle_s = PREWARM_IDLE_S;
    // The foreground window's title; none: the real foreground window's.
    std::function<std::string()> title_provider = {};
    // Names the signed-in account (user and account generation); a fill or follow-up answer for
    // a session asked under another account is dropped. None: the process's account context.
    std::function<std::string()> account_key = {};
    // Tests drive tend() by hand.
    bool lifecycle_thread = true;
    std::chrono::milliseconds shown_timeout = SHOWN_TIMEOUT;
};

class WebRuntime {
public:
    explicit WebRuntime(WebRuntimeDeps deps);
    ~WebRuntime();
    WebRuntime(const WebRuntime&) = delete;
    WebRuntime& operator=(const WebRuntime&) = delete;

    // Keys worker: the inner runtime's fire, whose trigger thread runs this runtime's question step.
    bool fire(std::optional<std::uint64_t> baseline);
    // GUI thread, once: the inner runtime's queue polling, then an early first look.
    void install();
    // One look of the lifecycle thread (prewarm, rest, stop).
    void tend();

    DriveAiRuntime& inner() { return inner_; }
    // Tests.
    bool helper_alive();
    std::int64_t helper_pid();  // the current helper's process id; 0 when none
    std::size_t sessions();
    int running_threads() const { return running_.load(); }

private:
    struct Session {
        std::string sid;
        Json popup;
        std::string selection;
        std::string account;
        std::optional<std::string> thread;  // from this session's last successful fill
    };
    void question_step(std::optional<std::uint64_t> baseline);
    std::shared_ptr<HelperProcess> obtain_helper();
    void events_loop(std::shared_ptr<HelperProcess> helper);
    void handle_request(const Json& event);
    // A page request refused while another runs: answered at once with the usual failure, so the
    // window that asked never waits for good. An unknown session gets no answer, as always.
    void refuse_request(const std::shared_ptr<HelperProcess>& helper, const Json& event);
    // Sends `result` as the answer to a page request of `kind` ("followup", "retry",
    // "selection_only"; anything else gets none).
    void answer_request(const std::shared_ptr<HelperProcess>& helper, const std::string& sid, const Json& kind,
                        const Json& result);
    // False only when the helper did not take the line (an answer for another account is dropped
    // on purpose and counts as sent).
    bool send_fill(const std::shared_ptr<HelperProcess>& helper, const std::string& sid, const Json& result);
    void send_followup_result(const std::shared_ptr<HelperProcess>& helper, const std::string& sid,
                              const Json& result);
    std::optional<Json> withheld(const std::string& sid);
    std::optional<Session> session(const std::string& sid);
    void store_size(const Json& w, const Json& h);
    Json saved_size();
    Json dock_point();
    void mark_used();
    std::string current_account();
    std::shared_ptr<HelperProcess> current_helper();
    void start(std::string name, std::function<void()> body);
    void lifecycle();

    WebRuntimeDeps d_;
    DriveAiRuntime inner_;
    platform::Clock& clock_;
    std::mutex helper_mutex_;  // starting, replacing and stopping the helper
    std::shared_ptr<HelperProcess> helper_;
    std::mutex state_mutex_;
    std::deque<Session> sessions_;
    platform::MonoTime last_used_;
    std::optional<platform::MonoTime> off_since_;
    bool rested_ = false;
    std::optional<platform::MonoTime> prewarm_failed_at_;
    foundation::ThreadEvent stop_, wake_;
    std::thread lifecycle_;
    std::atomic<int> running_{0};
    // One page request at a time: set while its "drive-ai-web-req" thread runs; requests that come
    // meanwhile are refused (the page asks again only once it was answered).
    std::atomic<bool> request_running_{false};
    std::atomic<int> requests_refused_{0};
};

// What the capture process's web runtime is made with: the GUI root, keys and copier of `parts`, the
// AI gate on the capture state, the sign-in guard and the drive's AI talk setting, and the width
// steps of the loaded custom popups.
WebRuntimeDeps capture_ai_deps(const capture::CaptureAiParts& parts, AiDriveClient& client);

// Installs the capture process's AI talk: a WebRuntime (never destroyed) on the capture's GUI root,
// keys and copier, made when `drive_enabled` says the drive is on; the gate is the AI gate on the
// capture state, the sign-in guard and the drive's AI talk setting.
void install_capture_ai(std::function<bool()> drive_enabled);

}  // namespace tarnwick::ai_popup
