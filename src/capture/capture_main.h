#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "backend/auth_context.h"
#include "capture/capture_boot.h"
#include "capture/capture_close.h"
#include "capture/capture_state.h"
#include "capture/detect_circle.h"
#include "capture/gui_queue.h"
#include "capture/health_file.h"
#include "capture/loaded_popups.h"
#include "capture/pending_queue.h"
#include "capture/popup_manager.h"
#include "platform/env.h"
#include "platform/foreground.h"
#include "platform/named_objects.h"
#include "platform/popup_toolkit.h"
#include "platform/process_control.h"

// The capture process (`tarnwick --capture`): its start-up, the GUI pump on the main thread, the
// pill actions, the logged-out handler and the cleanup after the GUI loop ends.
namespace tarnwick::capture {

class PopupLedger;
class PopupManager;
class KeyGestures;
class CaptureInput;

inline constexpr std::string_view CAPTURE_INSTANCE_MUTEX = "Local\\quon_mvp2_capture_instance";
inline constexpr std::string_view UI_INSTANCE_MUTEX = "Local\\quon_mvp2_ui_instance";  // probed only
// The GUI pump runs when a worker queues a message or an exit is asked for (both wake it), and
// otherwise at most GUI_PUMP_PERIOD apart while work is under way (messages left, an exit being
// handled) and GUI_PUMP_IDLE apart when idle: often enough for the account guard's 0.25 s check and
// the GUI heartbeat (3 s limit), rare enough to cost nothing.
inline constexpr std::chrono::milliseconds GUI_PUMP_PERIOD{15};
inline constexpr std::chrono::milliseconds GUI_PUMP_IDLE{250};
inline constexpr std::chrono::milliseconds CLEANUP_JOIN_EACH{500};
// Developer runs only (QZ_DEVELOPER_MODE "1", not packaged): the program the pills' "open" action
// and a boot without login start in place of this executable (tests give a stand-in).
inline constexpr std::string_view TARNWICK_DEV_MAIN_WINDOW = "TARNWICK_DEV_MAIN_WINDOW";

// The lookup, save and reload workers and the control side, as the boot, the GUI pump, the control
// thread and the close reach them. The queues, the loaded popups and the save accounting are the
// workers' process records (capture_queues(), loaded_popups(), save_accounting()).
struct WorkerWiring {
    CaptureShared& shared;
    GuiQueue& gui_queue;              // any worker -> GUI pump
    PopupLedger& ledger;
    CaptureInput* input;              // none without a display: then no workers are made
    platform::Foreground* foreground; // the save worker's window descriptions (the input's)
    HealthFile* health;               // none: nothing is published
    // Keeps a started worker thread for the cleanup's bounded join.
    std::function<void(std::string name, std::thread thread)> keep_thread;
};
// Installs the save hooks (once, at start-up), makes the control (never destroyed) and, with an
// input, the workers; the slot starts them after the snapshot worker.
WorkerSlot make_worker_slot(WorkerWiring& wiring);

// The AI talk (Ctrl+C twice), made once the GUI root and the key input exist. The program's start-up
// installs the maker (it lives above the capture subsystem); without one, or when it answers none,
// the capture runs without AI talk.
class SelectionCopier;
struct CaptureAiParts {
    platform::PopupToolkit& gui;
    KeyGestures& keys;
    SelectionCopier* copier;
    const CaptureState* state;
};
struct CaptureAi {
    std::function<bool(std::optional<std::uint64_t> baseline)> fire;  // keys worker
    std::function<void()> install;                                     // GUI thread, once
    // The device's AI talk setting, for the AI pill's display-only gate (GUI thread, every 300 ms).
    std::function<bool()> detect_on;
};
using CaptureAiMaker = std::function<std::optional<CaptureAi>(const CaptureAiParts& parts)>;
void set_capture_ai_maker(CaptureAiMaker maker);
// The background download of the drive's page copies, started at the very end of a successful
// boot. The start-up installs it (it decides whether the drive is enabled); without one nothing is
// downloaded.
void set_capture_prefetch(std::function<void()> prefetch);

// Runs the role; returns a non-zero status only when the start was refused before logging (the
// app lease). Otherwise the process ends here with exit code 0 once the snapshot worker has ended.
int run_capture_role();

// The management window's start: this executable (in developer runs TARNWICK_DEV_MAIN_WINDOW when
// set) without arguments, in the executable's folder, with the environment less QZ_WATCH_ON and
// QZ_SPAWNED_BY_UI (QZ_LOG_SESSION carries the log session over).
platform::DetachedStart main_window_start(const platform::Env& env, bool packaged,
                                          const std::filesystem::path& executable);
// `_open_main_window`: starts it detached; throws when it cannot be started.
void open_main_window(const platform::Env& env, const platform::DetachedStarter& starter);

// Whether a management window holds its mutex; a probe that never takes the lock. Unreadable
// counts as not alive (logged as caught "capture.ui_alive").
bool ui_alive(platform::NamedObjects& objects);
// `_circle_stop_detection`: detection and watching off; with a management window alive the process
// stays (false), otherwise it asks for exit "circle_stop" (true).
bool circle_stop_detection(CaptureShared& shared, const std::function<bool()>& window_alive);
// `_on_logged_out`: detection and watching off, exit "logged_out" (the close then drains).
void on_logged_out(CaptureShared& shared);

// A toolkit whose pill windows stay hidden while `closing` answers true: the close box's nested
// loop runs the pills' 300 ms synchronisation, which must not show them again over the close.
std::unique_ptr<platform::PopupToolkit> close_aware_toolkit(platform::PopupToolkit& inner,
                                                            std::function<bool()> closing);

// The capture process's cards and pills over the display's popup toolkit: a toolkit whose pills
// stay hidden while `closing` answers true (close_aware_toolkit), the card manager on the theme's
// mode, whose card that cannot be kept from taking the focus is reported as the GUI pump's
// failures are (caught "capture.poll_gui", a CaptureError POPUP_PASSIVE_HANDLER_UNAVAILABLE), the
// status pill, and the AI pill docked beside it.
struct CaptureGuiParts {
    platform::PopupToolkit& display;
    std::function<bool()> closing;
    PopupLedger& ledger;
    platform::Clock& clock;
    CaptureState& state;
    detect_circle::StatusActions status;
    detect_circle::AiActions ai;
};
struct CaptureGui {
    std::unique_ptr<platform::PopupToolkit> toolkit;  // what the others are made over: kept longest
    std::unique_ptr<PopupManager> cards;
    std::unique_ptr<DetectCircle> circle;
    std::unique_ptr<AiPill> ai_pill;
};
CaptureGui make_capture_gui(CaptureGuiParts parts);

// One pass of the GUI pump on the main thread (see GUI_PUMP_PERIOD).
struct PumpParts {
    CaptureShared& shared;
    CaptureClose& close;
    WorkerSlot& workers;
    PopupLedger& ledger;
    GuiQueue& queue;
    PopupManager* cards = nullptr;  // none without a display: messages then fail their rows
    Chooser chooser;                // the close box
    std::function<void()> hide_for_close;
    std::function<void()> quit;     // ends the GUI loop
    std::function<bool()> take_signal = platform::take_exit_signal;
    std::function<bool(const backend::ContextPtr&)> is_current = backend::completion_is_current;
};
class GuiPump {
public:
    explicit GuiPump(PumpParts parts) : p_(std::move(parts)) {}
    // False when the loop was quit and nothing more is to be scheduled. Inside the close box's
    // nested loop a pass only renews the heartbeat.
    bool pass();
    // The longest wait before the next pass: GUI_PUMP_PERIOD while an exit is asked for or messages
    // wait, else GUI_PUMP_IDLE.
    std::chrono::milliseconds next_wait() const;

private:
    void deliver(const GuiItem& item);
    PumpParts p_;
};

}  // namespace tarnwick::capture
