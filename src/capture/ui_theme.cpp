/*
 * Keeps the light or dark choice in a named event and carries it into toolkit and web windows.
 * ThemeEvent reads and writes the event, and the page functions turn its results or exceptions
 * into JSON answers. Toolkit windows are repainted from a GUI timer: a colour leads to a role, and
 * the role to the colour of the current mode. Web windows get a script from a background thread
 * that shares a stop flag with its owner. Both followers poll, so a change shows up at their next
 * pass.
 */
#include "capture/ui_theme.h"

#include <condition_variable>

#include "foundation/threads.h"

namespace tarnwick::capture::ui_theme {

using base::json::Json;

namespace {

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

void check_mode(std::string_view mode) {
    if (mode != LIGHT && mode != DARK) throw ThemeValueError(code::UI_THEME_INVALID);
}

}  // namespace

ThemeEvent::ThemeEvent(platform::NamedObjects& objects) : objects_(objects) {}

platform::NamedEvent& ThemeEvent::handle() {
    std::lock_guard lock(mutex_);
    if (!handle_) {
        // A failed creation leaves handle_ empty, so the next call tries again.
        try {
            handle_ = objects_.create_event(THEME_EVENT, platform::EventReset::manual, false);
        } catch (...) {
            throw ThemeError(code::UI_THEME_EVENT_UNAVAILABLE);
        }
    }
    return *handle_;
}

std::string ThemeEvent::get_mode() {
    platform::NamedEvent& event = handle();
    bool signalled = false;
    try {
        // Waiting on a manual-reset event does not consume its signal, so reading leaves the theme
        // as it was.
        signalled = event.wait(std::chrono::milliseconds(0));
    } catch (...) {
        throw ThemeError(code::UI_THEME_READ_FAILED);
    }
    return std::string(signalled ? LIGHT : DARK);
}

std::string ThemeEvent::set_mode(std::string_view mode) {
    // Checked before the event is touched, so the else below can only mean dark.
    check_mode(mode);
    platform::NamedEvent& event = handle();
    try {
        if (mode == LIGHT) event.set();
        else event.reset();
    } catch (...) {
        throw ThemeError(code::UI_THEME_WRITE_FAILED);
    }
    // Reached only after the event call succeeded; a failed write keeps the earlier memory_.
    std::lock_guard lock(mutex_);
    memory_ = std::string(mode);
    return memory_;
}

std::string ThemeEvent::memory_mode() {
    std::lock_guard lock(mutex_);
    return memory_;
}

ThemeEvent& process_theme() {
    static auto* theme = new ThemeEvent(platform::linux_named_objects());
    return *theme;
}

std::string get_mode() { return process_theme().get_mode(); }
std::string set_mode(std::string_view mode) { return process_theme().set_mode(mode); }

Json page_get_ui_theme(ThemeEvent& theme) {
    try {
        return Json{{"ok", true}, {"data", theme.get_mode()}};
    } catch (...) {
        return Json{{"ok", false}, {"msg", code::UI_THEME_UNAVAILABLE}};
    }
}

Json page_set_ui_theme(const Json& mode, ThemeEvent& theme) {
    try {
        if (!mode.is_string()) throw ThemeValueError(code::UI_THEME_INVALID);
        return Json{{"ok", true}, {"data", theme.set_mode(mode.get<std::string>())}};
    } catch (...) {
        return Json{{"ok", false}, {"msg", code::UI_THEME_UNAVAILABLE}};
    }
}

// ---- toolkit palettes

std::optional<std::string_view> colour_role(std::string_view colour) {
    // The returned role views the constant tables, not this local copy, so it outlives the call.
    std::string c = lower_ascii(colour);
    for (const auto& [base, role] : BASE_ROLES)
        if (c == base) return role;
    for (const auto& p : TK_PALETTES)
        if (c == p.dark || c == p.light) return p.role;
    return std::nullopt;
}

std::string_view palette_colour(std::string_view role, std::string_view mode) {
    check_mode(mode);
    for (const auto& p : TK_PALETTES)
        if (p.role == role) return mode == LIGHT ? p.light : p.dark;
    throw ThemeValueError(code::UI_THEME_INVALID);
}

// In light, "#181818" is surface and becomes "#faf9f7". A later dark pass finds surface again and
// gives "#1e1e1d", not the first "#181818".
std::optional<std::string> restyled(std::string_view colour, std::string_view mode) {
    auto role = colour_role(colour);
    if (!role) return std::nullopt;
    std::string_view target = palette_colour(*role, mode);
    if (lower_ascii(colour) == target) return std::nullopt;
    return std::string(target);
}

void style_tk(ThemedWidget& window, std::optional<std::string_view> mode) {
    // Outside the try below: an unreadable or invalid mode reaches the caller, while widget
    // failures do not.
    std::string m = mode ? std::string(*mode) : get_mode();
    check_mode(m);
    std::vector<ThemedWidget*> stack{&window};
    try {
        while (!stack.empty()) {
            ThemedWidget* w = stack.back();
            stack.pop_back();
            // Children are pushed at the end of the loop body, so this skips the whole branch.
            if (!w->has_options()) continue;
            std::vector<std::pair<std::string, std::string>> changes;
            for (auto name : COLOUR_OPTIONS) {
                auto value = w->option(name);
                if (!value) continue;
                if (auto colour = restyled(*value, m)) changes.emplace_back(std::string(name), *colour);
            }
            // A tree already in the right colours gets no configure calls.
            if (!changes.empty()) w->configure(changes);
            for (ThemedWidget* child : w->children()) stack.push_back(child);
        }
    } catch (...) {
        // The pass ends here; the next one comes a period later.
    }
}

bool watch_tk(const std::shared_ptr<ThemedWindow>& window, const Every& every,
              std::function<std::string()> read_mode) {
    if (!window || window->watched) return false;
    window->watched = true;
    // The callable shares ownership of the window, so the object stays valid for as long as the
    // timer holds it.
    auto pass = [window, read_mode = std::move(read_mode)] {
        if (!window->exists()) return false;
        try {
            style_tk(window->tree(), read_mode());
        } catch (...) {
            // The mode could not be read: the next pass comes a period later.
        }
        return window->exists();
    };
    // Must run before the move below empties the callable.
    pass();
    every(FOLLOW_PERIOD, std::move(pass));
    return true;
}

// ---- web windows

std::string web_script(std::string_view mode) {
    // Only the two known words can enter the quoted script text.
    check_mode(mode);
    return "document.documentElement.dataset.appTheme='" + std::string(mode) + "'";
}

struct WebThemeFollower::Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopped = false;
};

WebThemeFollower::WebThemeFollower(RunScript run_script, ReadMode read_mode, std::chrono::milliseconds period)
    : shared_(std::make_shared<Shared>()) {
    thread_ = foundation::start_thread(
        std::string(WEB_FOLLOWER_THREAD),
        [shared = shared_, run_script = std::move(run_script), read_mode = std::move(read_mode), period] {
            std::optional<std::string> applied;
            for (;;) {
                try {
                    std::string mode = read_mode();
                    if (mode != applied) {
                        run_script(web_script(mode));
                        // Set after the script ran, so a script that throws is tried again next
                        // period.
                        applied = mode;
                    }
                } catch (...) {
                }
                // The lock is not held while reading or running the script, so stop() need not
                // wait for either.
                std::unique_lock lock(shared->mutex);
                if (shared->cv.wait_for(lock, period, [&] { return shared->stopped; })) return;
            }
        });
}

WebThemeFollower::~WebThemeFollower() {
    // Without the stop, join would wait forever on the polling loop.
    stop();
    if (thread_.joinable()) thread_.join();
}

void WebThemeFollower::stop() {
    {
        // Changing the flag under the mutex keeps the wake-up from falling between the thread's
        // test and its sleep.
        std::lock_guard lock(shared_->mutex);
        shared_->stopped = true;
    }
    shared_->cv.notify_all();
}

}  // namespace tarnwick::capture::ui_theme
