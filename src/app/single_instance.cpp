/*
 * Lets the first process carry on starting and turns a later one into a messenger that brings the
 * running window forward and ends. The named mutex decides which case applies: the process that
 * creates it gets an empty result, while one that finds it already there searches the top-level
 * windows for its twin. A hit goes to a detached raising thread, which reports back through a
 * small state shared with the waiting caller; a miss leads to a message box. Both duplicate paths
 * log "ui_duplicate" and return 0.
 */
#include "app/single_instance.h"

#include <fmt/core.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "foundation/threads.h"

namespace tarnwick::app {
namespace {

using base::json::Json;

// The pid is left out because two different processes are compared. User, session and executable
// path must all match, so a copy run from another folder does not count.
bool same_program(const platform::ProcessIdentity& a, const platform::ProcessIdentity& b) {
    return a.user_sid == b.user_sid && a.session_id == b.session_id && a.absolute_exe_path == b.absolute_exe_path;
}

// What the raising thread reports; shared with it, so a thread that hangs past the wait keeps it.
struct RaiseState {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool foreground = false;
};

std::int64_t ms_since(platform::Clock& clock, platform::MonoTime start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic() - start).count();
}

}  // namespace

// A visible match wins at once; otherwise the first hidden one is returned. With matches hidden 5,
// hidden 7, visible 9 the result is 9, and without 9 it is 5. Without an own identity nothing can
// be compared, so the result is empty.
std::optional<std::uint64_t> find_running_window(platform::WindowSystem& windows, platform::ProcessFacade& processes,
                                                 const std::optional<platform::ProcessIdentity>& self) {
    if (!self) return std::nullopt;
    std::optional<std::uint64_t> first_hidden;
    for (const auto& window : windows.top_windows()) {
        if (window.title.size() != WINDOW_TITLE.size() || window.title != WINDOW_TITLE) continue;
        auto pid = windows.window_pid(window.id);
        // Skips windows with no known owner and this process's own, so it never finds itself.
        if (pid == 0 || static_cast<std::int64_t>(pid) == self->pid) continue;
        auto owner = processes.query(pid);
        if (!owner || !same_program(*owner, *self)) continue;
        if (window.visible) return window.id;
        if (!first_hidden) first_hidden = window.id;
    }
    return first_hidden;
}

SingleInstanceDeps real_single_instance_deps() {
    static auto* windows = platform::make_x11_window_system().release();  // never destroyed
    SingleInstanceDeps deps;
    deps.objects = &platform::linux_named_objects();
    deps.processes = &platform::linux_process_facade();
    deps.windows = windows;
    deps.raiser_windows = [] { return platform::make_x11_window_system(); };
    deps.box = &platform::process_message_box();
    deps.clock = &platform::system_clock();
    deps.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
    deps.console = [](std::string_view line) {
        fmt::print("{}\n", line);
        std::fflush(stdout);
    };
    return deps;
}

// An empty result means go on starting; a number is the exit status to end with.
std::optional<int> single_instance_or_exit(const SingleInstanceDeps& deps) {
    std::unique_ptr<platform::NamedMutex> mutex;
    try {
        mutex = deps.objects->create_mutex(UI_INSTANCE_MUTEX);
    } catch (const std::exception& e) {
        foundation::log::caught("main.single_instance.create_mutex", e);
    }
    // A null result and a caught exception both end here: without the mutex, first and duplicate
    // cannot be told apart.
    if (!mutex) throw StartupError(code::UI_MUTEX_UNKNOWN);
    if (!mutex->already_existed()) {
        // Held for the life of the process, never closed: the end of the process releases it.
        static auto* held = new std::vector<std::unique_ptr<platform::NamedMutex>>();
        held->push_back(std::move(mutex));
        return std::nullopt;
    }

    auto start = deps.clock->monotonic();
    auto self = deps.processes->self();
    std::optional<std::uint64_t> found;
    // The other process can hold the mutex before its window exists, hence the retries. The pause
    // also follows the last miss.
    for (int attempt = 0; attempt < SEARCH_TRIES; ++attempt) {
        found = find_running_window(*deps.windows, *deps.processes, self);
        if (found) break;
        deps.sleep(SEARCH_PAUSE);
    }

    if (!found) {
        foundation::log::event("ui_duplicate", {{"found", false}, {"ms", ms_since(*deps.clock, start)}});
        deps.console(DUPLICATE_NOT_FOUND_LINE);
        try {
            platform::BoxRequest box{std::string(WINDOW_TITLE), std::string(DUPLICATE_BOX_TEXT),
                                     platform::BoxIcon::information, true};
            if (!deps.box->show(box))
                foundation::log::caught("main.single_instance.message_box", StartupError("MESSAGE_BOX_UNAVAILABLE"));
        } catch (const std::exception& e) {
            foundation::log::caught("main.single_instance.message_box", e);
        }
        return 0;
    }

    // Raised on a thread of its own with its own connection: a hung window manager or window never
    // holds this process for more than the wait.
    auto state = std::make_shared<RaiseState>();
    auto window = *found;
    auto make_windows = deps.raiser_windows;
    // Everything is captured by value because the thread can outlive this call. The window system
    // is created inside it, so a slow connection also counts against the wait.
    foundation::start_detached("ui_bring_to_front", [state, window, make_windows] {
        bool foreground = false;
        try {
            auto windows = make_windows();
            foreground = windows->bring_to_front(window);
        } catch (const std::exception& e) {
            foundation::log::caught("main.single_instance.bring_to_front", e, {{"hwnd", window}});
        }
        // Reached after a caught failure too, so the waiter is woken early with foreground false.
        std::lock_guard lock(state->mutex);
        state->done = true;
        state->foreground = foreground;
        state->done_cv.notify_all();
    });
    bool done = false, foreground = false;
    {
        std::unique_lock lock(state->mutex);
        // The predicate covers spurious wake-ups and a thread that finished before the wait began.
        done = state->done_cv.wait_for(lock, BRING_FORWARD_WAIT, [&] { return state->done; });
        foreground = done && state->foreground;
    }
    foundation::log::event("ui_duplicate", {{"found", true},
                                            {"foreground", foreground},
                                            {"hung", !done},
                                            {"hwnd", window},
                                            {"ms", ms_since(*deps.clock, start)}});
    deps.console(DUPLICATE_FOUND_LINE);
    return 0;
}

}  // namespace tarnwick::app
