#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/errors.h"
#include "base/json.h"
#include "platform/named_objects.h"
#include "platform/popup_toolkit.h"

// The light or dark appearance shared by every process of the program for the current login
// session: one manual-reset named event, signalled = light, not signalled = dark. Nothing else
// holds the theme (no file, setting or server value). Only the management window's page API writes
// it; the capture process's windows and the AI helper's web window follow it.
namespace tarnwick::capture::ui_theme {

inline constexpr std::string_view THEME_EVENT = "Local\\tarnwick_ui_theme_light";
inline constexpr std::string_view LIGHT = "light";
inline constexpr std::string_view DARK = "dark";
inline constexpr std::chrono::milliseconds FOLLOW_PERIOD{250};
inline constexpr std::string_view WEB_FOLLOWER_THREAD = "ui-theme";

namespace code {
inline constexpr std::string_view UI_THEME_EVENT_UNAVAILABLE = "UI_THEME_EVENT_UNAVAILABLE";
inline constexpr std::string_view UI_THEME_READ_FAILED = "UI_THEME_READ_FAILED";
inline constexpr std::string_view UI_THEME_WRITE_FAILED = "UI_THEME_WRITE_FAILED";
inline constexpr std::string_view UI_THEME_INVALID = "UI_THEME_INVALID";
// What the page gets for any of the above.
inline constexpr std::string_view UI_THEME_UNAVAILABLE = "UI_THEME_UNAVAILABLE";
}  // namespace code

// An operating-system failure of the event (unavailable, read, write).
class ThemeError : public foundation::CodedError {
public:
    explicit ThemeError(std::string_view c) : CodedError(c, "ThemeError", foundation::ErrorFamily::runtime) {}
};
// A mode other than "light" and "dark".
class ThemeValueError : public foundation::CodedError {
public:
    explicit ThemeValueError(std::string_view c) : CodedError(c, "ThemeValueError", foundation::ErrorFamily::value) {}
};

// This process's handle on the event, created (not signalled: dark until someone chooses light) or
// opened on first use under a re-entrant lock, and kept until the process exits.
class ThemeEvent {
public:
    explicit ThemeEvent(platform::NamedObjects& objects);

    // "light" or "dark" from a zero-wait test of the event.
    std::string get_mode();
    // Sets (light) or resets (dark) the event; returns the mode.
    std::string set_mode(std::string_view mode);
    // The last mode this process set ("dark" before any).
    std::string memory_mode();

private:
    platform::NamedEvent& handle();

    platform::NamedObjects& objects_;
    std::recursive_mutex mutex_;
    std::unique_ptr<platform::NamedEvent> handle_;
    std::string memory_{DARK};
};

// The process's event on the default named objects: created on first use, never destroyed.
ThemeEvent& process_theme();
std::string get_mode();
std::string set_mode(std::string_view mode);

// The page API's answers: {"ok": true, "data": mode} or {"ok": false, "msg": "UI_THEME_UNAVAILABLE"}.
base::json::Json page_get_ui_theme(ThemeEvent& theme = process_theme());
base::json::Json page_set_ui_theme(const base::json::Json& mode, ThemeEvent& theme = process_theme());

// ---- toolkit palettes

struct PaletteEntry {
    std::string_view role, dark, light;
};
inline constexpr std::array<PaletteEntry, 7> TK_PALETTES{{
    {"surface", "#1e1e1d", "#faf9f7"},
    {"raised", "#252523", "#fdfdfd"},
    {"hover", "#31312e", "#e7e5eb"},
    {"text", "#ece8f2", "#221d19"},
    {"muted", "#a9a3b5", "#6b645d"},
    {"accent", "#b8aede", "#453e7b"},
    {"warning", "#ffb74d", "#875200"},
}};
// The windows' base colours and the role each stands for; every palette colour also stands for its
// own role. Any other colour is never changed, which is how elements with colours of their own keep them.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 10> BASE_ROLES{{
    {"#181818", "surface"},
    {"#242424", "raised"},
    {"#303030", "hover"},
    {"white", "text"},
    {"#ffffff", "text"},
    {"#f5f5f5", "text"},
    {"#b8b8b8", "muted"},
    {"#a8a8a8", "muted"},
    {"#4d9fff", "accent"},
    {"#f5ce7d", "warning"},
}};
// The colour options a restyling pass looks at.
inline constexpr std::array<std::string_view, 5> COLOUR_OPTIONS{"background", "foreground", "activebackground",
                                                                "activeforeground", "insertbackground"};

// The role of a colour (compared in lower case), or none.
std::optional<std::string_view> colour_role(std::string_view colour);
// The palette colour of a role in a mode; throws ThemeValueError for another mode.
std::string_view palette_colour(std::string_view role, std::string_view mode);
// The colour a value becomes in `mode`, or none when it keeps its value (unknown, or already right).
std::optional<std::string> restyled(std::string_view colour, std::string_view mode);

using platform::ThemedWidget;
using platform::ThemedWindow;
// Restyles one window tree once (depth first, by a stack) in `mode`, else in get_mode(). A failure
// other than a widget without options ends the pass; the next pass comes later.
void style_tk(ThemedWidget& window, std::optional<std::string_view> mode = std::nullopt);

// The toolkit's repeating timer: calls the work every period while it returns true.
using Every = std::function<void(std::chrono::milliseconds, std::function<bool()>)>;
// Restyles the window now and every 250 ms while it exists, in the mode `read_mode` gives (a failure
// skips that pass). A window is watched at most once: false, and nothing done, when it already is.
// The passes stop by themselves once the window no longer exists. GUI thread.
bool watch_tk(const std::shared_ptr<ThemedWindow>& window, const Every& every,
              std::function<std::string()> read_mode = [] { return get_mode(); });

// ---- web windows

// "document.documentElement.dataset.appTheme='<mode>'"; throws ThemeValueError for another mode.
std::string web_script(std::string_view mode);

// Follows the theme in one web window: a background thread "ui-theme" reads the mode every 0.25 s
// and runs web_script in the page when it differs from the last applied one; every failure is
// ignored. stop() (the window's closed event) ends it; the destructor stops and joins.
class WebThemeFollower {
public:
    using ReadMode = std::function<std::string()>;
    using RunScript = std::function<void(const std::string&)>;
    WebThemeFollower(RunScript run_script, ReadMode read_mode = [] { return get_mode(); },
                     std::chrono::milliseconds period = FOLLOW_PERIOD);
    ~WebThemeFollower();
    WebThemeFollower(const WebThemeFollower&) = delete;
    WebThemeFollower& operator=(const WebThemeFollower&) = delete;
    void stop();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace tarnwick::capture::ui_theme
