#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "capture/capture_control.h"
#include "capture/key_intake.h"
#include "capture/selection_snapshot.h"
#include "platform/clipboard.h"
#include "platform/foreground.h"
#include "platform/keyboard.h"

namespace tarnwick::capture {

// The capture's input side put together: the keyboard hook feeding the keys worker, the capture
// queue between it and the snapshot worker, and the copy both share. The start-up runs it: start()
// after the other workers; at close stop_hook(), then stop_workers() and join().

// The platform pieces the input side uses.
struct InputPlatform {
    platform::KeyboardHook& hook;
    platform::KeyOutput& key_output;
    platform::KeyState& key_state;
    platform::Clipboard& clipboard;
    platform::Foreground& foreground;
    platform::Clock& clock;
};

// The X11 pieces on $DISPLAY (or `display`), for the process; each opens its own connection.
struct X11InputPlatform {
    explicit X11InputPlatform(std::optional<std::string> display = std::nullopt);
    InputPlatform parts();

    std::unique_ptr<platform::KeyboardHook> hook;
    std::unique_ptr<platform::KeyOutput> key_output;
    std::unique_ptr<platform::KeyState> key_state;
    std::unique_ptr<platform::Clipboard> clipboard;
    std::unique_ptr<platform::Foreground> foreground;
};

struct CaptureInputDeps {
    CaptureShared& shared;
    KeyGestures& gestures;
    InputPlatform platform;
    PendingQueue<CaptureSnapshot>& lookup_queue;
    GuiPut gui_put;
    // Whether a window is a terminal emulator's (terminal_window.h); unset: every window is one.
    std::function<bool(std::uint64_t window)> is_terminal;
    std::function<bool(std::uint64_t window, std::string_view title)> own_window;
    std::function<backend::ContextPtr()> current_context = backend::auth_context;
    std::function<bool(const backend::ContextPtr&)> is_current = backend::completion_is_current;
    std::function<bool()> ai_ready;
    std::function<void(std::optional<std::uint64_t> baseline)> ai_fire;
    GestureLog log;  // the diagnostics log by default
    // The process's capture queue (capture_queues().capture); none: the input's own.
    CaptureQueue* capture_queue = nullptr;
};

class CaptureInput {
public:
    explicit CaptureInput(CaptureInputDeps deps);

    // The start-up's order: the snapshot worker ("capture-snapshot") first of the workers; the keys
    // worker ("capture-keys") after the others and then the hook. False when the hook did not
    // start (the workers run all the same; the control thread reports the dead hook). Once a stop
    // or join was asked (an exit during a slow boot), neither starts anything.
    void start_snapshot_worker();
    bool start_keys_and_hook();
    // Both, in that order.
    bool start();
    void stop_hook();
    // Ends both worker loops (the keys worker within 0.1 s; the snapshot worker finishes the copy
    // in hand first).
    void stop_workers();
    // Waits for both workers' end.
    void join();
    // Stops all and waits.
    ~CaptureInput();

    bool hook_running() const;
    // True from start() until the keys worker's body returned (the control thread's liveness check).
    bool keys_worker_alive() const { return keys_alive_->running(); }
    // Before the start: the keys worker's liveness is kept in `alive` (the control's) instead of
    // the input's own.
    void track_keys_with(ThreadAlive& alive) { keys_alive_ = &alive; }
    KeyIntake& keys() { return keys_; }
    SnapshotWorker& snapshots() { return snapshots_; }
    SelectionCopier& copier() { return copier_; }
    CaptureQueue& capture_queue() { return capture_queue_; }

private:
    InputPlatform platform_;
    CaptureQueue own_queue_{CAPTURE_QUEUE_LIMIT};
    CaptureQueue& capture_queue_;
    ThreadAlive own_alive_;
    ThreadAlive* keys_alive_;
    SelectionCopier copier_;
    KeyIntake keys_;
    SnapshotWorker snapshots_;
    foundation::ThreadEvent workers_stop_;
    std::mutex threads_mutex_;  // the boot thread starts, the cleanup stops and joins
    bool closing_ = false;
    std::thread snapshot_thread_, keys_thread_;
};

}  // namespace tarnwick::capture
