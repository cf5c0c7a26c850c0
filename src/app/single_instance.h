#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "foundation/errors.h"
#include "platform/clock.h"
#include "platform/message_box.h"
#include "platform/named_objects.h"
#include "platform/process_identity.h"
#include "platform/window_system.h"

namespace tarnwick::app {

// At most one management window per user session: the mutex its first start holds for life.
inline constexpr std::string_view UI_INSTANCE_MUTEX = "Local\\quon_mvp2_ui_instance";
inline constexpr std::string_view WINDOW_TITLE = "TARNWICK";
inline constexpr int SEARCH_TRIES = 24;
inline constexpr std::chrono::milliseconds SEARCH_PAUSE{250};
inline constexpr std::chrono::milliseconds BRING_FORWARD_WAIT{3000};

namespace code {
inline constexpr std::string_view UI_MUTEX_UNKNOWN = "UI_MUTEX_UNKNOWN";
}

// A failure of the window role's start with one fixed code.
class StartupError : public foundation::CodedError {
public:
    explicit StartupError(std::string_view code)
        : CodedError(code, "StartupError", foundation::ErrorFamily::runtime) {}
};

inline constexpr std::string_view DUPLICATE_FOUND_LINE =
    "[중복 실행] 관리 UI 가 이미 떠 있어 그 창을 앞으로 띄우고 이 인스턴스는 종료합니다.";
inline constexpr std::string_view DUPLICATE_NOT_FOUND_LINE =
    "[중복 실행] 관리 UI 가 이미 실행 중인데 창을 찾지 못했습니다 — 알리고 종료합니다.";
inline constexpr std::string_view DUPLICATE_BOX_TEXT =
    "TARNWICK is already running.\n\nLook for its window on the taskbar. If you can't find it, wait a few seconds "
    "and try again.";

// The running management window of this user, session and executable: a top-level window titled
// exactly "TARNWICK" whose owner is another process with the same user, session and executable as
// `self` (read afresh); visible ones first, else in the window manager's order. None without `self`.
std::optional<std::uint64_t> find_running_window(platform::WindowSystem& windows, platform::ProcessFacade& processes,
                                                 const std::optional<platform::ProcessIdentity>& self);

struct SingleInstanceDeps {
    platform::NamedObjects* objects = nullptr;
    platform::ProcessFacade* processes = nullptr;
    // The search's window system, and a maker of another one for the raising thread's own connection.
    platform::WindowSystem* windows = nullptr;
    std::function<std::unique_ptr<platform::WindowSystem>()> raiser_windows;
    platform::MessageBox* box = nullptr;
    platform::Clock* clock = nullptr;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<void(std::string_view)> console;  // one line
};

// The real objects: named objects, /proc, X11, the program's box, the system clock.
SingleInstanceDeps real_single_instance_deps();

// None in the first instance (the mutex handle is then kept for the life of the process); in a
// second one, after bringing the first window forward or telling the user, the exit status 0.
// Throws StartupError "UI_MUTEX_UNKNOWN" when the mutex cannot be made.
std::optional<int> single_instance_or_exit(const SingleInstanceDeps& deps);

}  // namespace tarnwick::app
