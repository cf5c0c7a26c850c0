#pragma once
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/message_box.h"

namespace tarnwick::app {

// Exit statuses of the program.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_MAINTENANCE_NOT_FIRST = 2;
inline constexpr int EXIT_LEASE_REFUSED = 3;

inline constexpr std::string_view ARG_NATIVE_PROBE = "--b10-native-probe";
inline constexpr std::string_view ARG_AI_HELPER = "--drive-ai-helper";
inline constexpr std::string_view ARG_MAINTENANCE = "--maintenance";
inline constexpr std::string_view ARG_CAPTURE = "--capture";

namespace code {
inline constexpr std::string_view B10_PROBE_ARGUMENTS_INVALID = "B10_PROBE_ARGUMENTS_INVALID";
inline constexpr std::string_view B10_PROTOTYPE_IDENTITY_REQUIRED = "B10_PROTOTYPE_IDENTITY_REQUIRED";
inline constexpr std::string_view B10_OWNER_OD06_ON_REQUIRED = "B10_OWNER_OD06_ON_REQUIRED";
inline constexpr std::string_view B10_PROBE_NOT_INCLUDED = "B10_PROBE_NOT_INCLUDED";
inline constexpr std::string_view USER_LOCAL_LOG_PATH_UNAVAILABLE = "USER_LOCAL_LOG_PATH_UNAVAILABLE";
inline constexpr std::string_view STARTUP_FAILED = "STARTUP_FAILED";
inline constexpr std::string_view JS_API_GUARD_INSTALL_FAILED = "JS_API_GUARD_INSTALL_FAILED";
}  // namespace code

// The English line of a log-folder failure, on standard error.
inline constexpr std::string_view LOG_PATH_FAILURE_LINE =
    "TARNWICK runtime configuration failed: user-local log path unavailable";
inline constexpr std::string_view BOX_CAPTION = "TARNWICK";

// The console's two Korean lines for a refused user-local folder (a PathError code): what happened,
// naming the link when one was found, and what to do; empty for any other code.
std::string user_local_refusal_text(std::string_view code, const std::optional<std::filesystem::path>& link);

enum class Role { self_test, ai_helper, maintenance, lease_keeper, pdf_worker, capture, window, exit_now };

// What the command line asks for. `args` are the arguments after the program name.
struct Dispatch {
    Role role = Role::window;
    // self_test: the probe's argument; maintenance: those after the flag
    std::vector<std::string> args;
    int exit_status = EXIT_OK;      // exit_now: the status
    std::string failure;            // exit_now with a code: the code
};

// The role of a command line; pure. The log-folder step of the packaged program runs between the
// self-test and every other role (main_entry does it).
Dispatch decide_role(const std::vector<std::string>& args, bool packaged);

// The fixed code of a start-up failure: its message when that is an upper-case code of 4 to 48
// characters, else the name of its kind when that is an identifier of 2 to 48 characters, else
// "STARTUP_FAILED". The failure's own text is never shown.
std::string startup_failure_code(std::string_view message, std::string_view kind);
std::string startup_failure_code(std::exception_ptr failure);

// The two-line text of the start-up notice for a code.
std::string startup_notice_text(std::string_view code);

struct StartupNotice {
    std::string code;
    bool shown = false;
};
// Outside the packaged program only the code; in it also the error box (a failure to show it is
// swallowed).
StartupNotice startup_failure_notice(std::exception_ptr failure, bool packaged, platform::MessageBox& box);

// The self-test's identity checks of the build metadata against the profile file's bytes: empty
// when they hold, else "B10_PROTOTYPE_IDENTITY_REQUIRED" (malformed metadata included).
std::string check_build_identity(std::string_view build_json, std::string_view profile_bytes);

// Boot marks of the management window: the start instant (taken once, after the new-window policy
// step), then "login" logs "ui_boot" {ms} and "first_poll" logs "ui_boot_first_poll" {ms}, each once
// per process. A mark before the start instant, or of another stage, does nothing.
void boot_mark_start(platform::Clock& clock = platform::system_clock());
void boot_mark(std::string_view stage, platform::Clock& clock = platform::system_clock());
// Tests: forgets the start instant and both flags.
void reset_boot_marks_for_tests();

// Decides the role from the command line and runs it; returns the process exit code.
int main_entry(int argc, char** argv);

}  // namespace tarnwick::app
