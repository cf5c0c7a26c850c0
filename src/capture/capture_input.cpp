/*
 * Builds the keyboard intake and the snapshot worker over one set of platform parts and runs each
 * on its own thread. Both workers share the capture queue, and the hook feeds the intake through
 * its sink. Shutdown goes hook, stop flag, join. The closing flag, set under the mutex by each of
 * these steps, is never cleared here, so an input that has been stopped cannot be started again.
 */
#include "capture/capture_input.h"

#include "foundation/threads.h"

namespace tarnwick::capture {

X11InputPlatform::X11InputPlatform(std::optional<std::string> display)
    : hook(platform::make_x11_keyboard_hook(foundation::start_thread, display)),
      key_output(platform::make_xtest_key_output(display)),
      key_state(platform::make_x11_key_state(display)),
      clipboard(platform::make_x11_clipboard(foundation::start_thread, display)),
      foreground(display ? platform::make_x11_foreground(*display) : platform::make_x11_foreground()) {}

// The parts stay owned by this object, so it must outlive the input built on them.
InputPlatform X11InputPlatform::parts() {
    return InputPlatform{*hook, *key_output, *key_state, *clipboard, *foreground, platform::system_clock()};
}

// Without a queue from the caller, the input uses its own. Members are initialised in the order
// the class declares them, so the platform, the queue and the copier must be declared ahead of the
// workers built from them.
CaptureInput::CaptureInput(CaptureInputDeps deps)
    : platform_(deps.platform),
      capture_queue_(deps.capture_queue ? *deps.capture_queue : own_queue_),
      keys_alive_(&own_alive_),
      copier_(SelectionCopierDeps{platform_.clipboard, platform_.key_output, platform_.key_state, platform_.clock,
                                  {}, deps.log}),
      keys_(KeyIntakeDeps{
          .shared = deps.shared,
          .gestures = deps.gestures,
          .capture_queue = capture_queue_,
          .gui_put = deps.gui_put,
          .foreground = platform_.foreground,
          // Judged against the keys the hook delivered: a state already past them (a fast tap's
          // later release) would take a key for released while its release is still on the way.
          .key_state = platform_.hook.state_in_step() ? *platform_.hook.state_in_step() : platform_.key_state,
          .clipboard = platform_.clipboard,
          .clock = platform_.clock,
          .current_context = deps.current_context,
          .own_window = deps.own_window,
          .ai_ready = deps.ai_ready,
          .ai_fire = deps.ai_fire,
          .log = deps.log,
          .caught = {},
      }),
      snapshots_(SnapshotWorkerDeps{
          .shared = deps.shared,
          .gestures = deps.gestures,
          .capture_queue = capture_queue_,
          .lookup_queue = deps.lookup_queue,
          .copier = copier_,
          .foreground = platform_.foreground,
          .clock = platform_.clock,
          .is_terminal = deps.is_terminal,
          .is_current = deps.is_current,
          .gui_put = deps.gui_put,
      }) {}

// The workers use this object's members, so both threads must have ended before those are
// destroyed.
CaptureInput::~CaptureInput() {
    stop_hook();
    stop_workers();
    join();
}

// The snapshot worker starts first, so it is there before the hook delivers a key. False can leave
// it running; the stop steps still end it.
bool CaptureInput::start() {
    start_snapshot_worker();
    return start_keys_and_hook();
}

// The boot thread starts the workers while an exit may already be closing them: the thread objects
// and the hook are only touched under `threads_mutex_`, and nothing starts once the close began.
void CaptureInput::start_snapshot_worker() {
    std::lock_guard lock(threads_mutex_);
    // A second call does nothing while the thread object is held.
    if (closing_ || snapshot_thread_.joinable()) return;
    snapshot_thread_ = foundation::start_thread("capture-snapshot", [this] { snapshots_.run(workers_stop_); });
}

// False means closing, keys thread already started, or the hook did not start. In the last case
// the keys thread runs on until the workers are stopped.
bool CaptureInput::start_keys_and_hook() {
    std::lock_guard lock(threads_mutex_);
    if (closing_ || keys_thread_.joinable()) return false;
    keys_thread_ = foundation::start_thread("capture-keys", keys_alive_->track([this] { keys_.run(workers_stop_); }));
    return platform_.hook.start(keys_.hook_sink());
}

// The mutex is held through the hook's stop, so a start on the boot thread either finishes before
// it or sees the closing flag and starts nothing.
void CaptureInput::stop_hook() {
    std::lock_guard lock(threads_mutex_);
    closing_ = true;
    platform_.hook.stop();
}

void CaptureInput::stop_workers() {
    {
        std::lock_guard lock(threads_mutex_);
        closing_ = true;
    }
    workers_stop_.set();
}

// Does not raise the stop flag itself: without stop_workers first, it can wait for ever. It must
// not be called from either worker.
void CaptureInput::join() {
    std::thread keys, snapshot;
    {
        std::lock_guard lock(threads_mutex_);
        closing_ = true;
        // The threads are moved out under the lock and joined outside it, so the wait does not
        // block other users of the mutex. A later call finds them empty and skips the join.
        keys = std::move(keys_thread_);
        snapshot = std::move(snapshot_thread_);
    }
    if (keys.joinable()) keys.join();
    if (snapshot.joinable()) snapshot.join();
}

// Takes no lock, so a liveness check is not held up by a start or stop in progress.
bool CaptureInput::hook_running() const { return platform_.hook.is_running(); }

}  // namespace tarnwick::capture
