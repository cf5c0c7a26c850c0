// A stand-in for the management window and, started again by itself with --capture, for its capture
// child, for the capture supervision tests.
//
// As the window: capture_window <objects folder> <report folder> [ignore-stop | no-lifeline]
//   It holds the window's single-instance mutex and one descriptor opened without close-on-exec (so a
//   leak to the child would show), then reads one command a line and answers one line:
//     start [watch]   "STARTED <launcher pid> <owned 0|1> <job 0|1>" or "ERROR <code>"
//     status          "STATUS <owned 0|1> <running 0|1> <worker pid or ->"
//     stop [force]    "STOP <outcome> <stopped 0|1> <forced 0|1> <milliseconds>"
//   End of input ends it.
// As the child (--capture among the arguments, started through DetectLauncher):
//   writes the descriptors it was started with to <report folder>/fds-<pid>.txt ("<fd> <target>" a
//   line), takes the capture mutex as the capture process does, follows the lifeline, and waits.
//   SIGINT ends it with status 0, unless the window was told ignore-stop; with no-lifeline it does
//   not follow the lifeline, so that only the parent-death signal can end it with the window.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "capture/capture_lifeline.h"
#include "app/detect_launcher.h"
#include "app/single_instance.h"
#include "platform/env.h"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

constexpr const char* kObjects = "CAPTURE_STAND_IN_OBJECTS";
constexpr const char* kReport = "CAPTURE_STAND_IN_REPORT";
constexpr const char* kIgnore = "CAPTURE_STAND_IN_IGNORE_STOP";
constexpr const char* kNoLifeline = "CAPTURE_STAND_IN_NO_LIFELINE";

void report_descriptors(const fs::path& folder) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return;
    std::string lines;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || std::stoi(name) == ::dirfd(dir)) continue;
        char target[512];
        ssize_t n = ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
        lines += name + " " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0) + "\n";
    }
    ::closedir(dir);
    fs::path final_path = folder / ("fds-" + std::to_string(::getpid()) + ".txt");
    fs::path temp = final_path.string() + ".tmp";
    std::ofstream(temp) << lines;
    fs::rename(temp, final_path);
}

void on_interrupt(int) { _exit(0); }

int run_child() {
    const char* objects_dir = std::getenv(kObjects);
    const char* report_dir = std::getenv(kReport);
    if (objects_dir == nullptr || report_dir == nullptr) return 2;
    report_descriptors(report_dir);
    if (std::getenv(kIgnore) != nullptr) {
        ::signal(SIGINT, SIG_IGN);
    } else {
        ::signal(SIGINT, on_interrupt);
    }
    auto objects = platform::make_linux_named_objects(fs::path(objects_dir));
    auto mutex = objects->create_mutex(app::CAPTURE_INSTANCE_MUTEX);
    if (mutex->already_existed() || mutex->wait(std::chrono::milliseconds(0)) != platform::WaitResult::acquired)
        return 0;
    if (std::getenv(kNoLifeline) == nullptr) capture::follow_parent_lifeline();
    for (;;) ::pause();
}

int run_window(const fs::path& objects_dir, const fs::path& report_dir, std::string_view option) {
    // Descriptors a careless spawn would hand on: one without close-on-exec, and the window's mutex.
    int leaky = ::open("/dev/null", O_RDONLY);
    (void)leaky;
    auto objects = platform::make_linux_named_objects(objects_dir);
    auto ui_mutex = objects->create_mutex(app::UI_INSTANCE_MUTEX);
    capture::DetectSignal signal(*objects);

    platform::FakeEnv env;
    for (const auto& [name, value] : platform::process_env().all()) env.set(name, value);
    env.set(kObjects, objects_dir.string());
    env.set(kReport, report_dir.string());
    if (option == "ignore-stop") env.set(kIgnore, "1");
    if (option == "no-lifeline") env.set(kNoLifeline, "1");

    auto deps = app::real_detect_launcher_deps();
    deps.objects = objects.get();
    deps.signal = &signal;
    deps.env = &env;
    deps.runtime_dir = report_dir;
    app::DetectLauncher launcher(deps);

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("start", 0) == 0) {
            try {
                auto s = launcher.start(line == "start watch");
                std::cout << "STARTED " << s.launcher_pid.value_or(-1) << " " << s.owned << " " << s.job_assigned
                          << std::endl;
            } catch (const foundation::CodedError& e) {
                std::cout << "ERROR " << e.code() << std::endl;
            }
        } else if (line == "status") {
            auto s = launcher.status();
            std::cout << "STATUS " << s.owned << " " << s.running << " "
                      << (s.pid ? std::to_string(*s.pid) : std::string("-")) << std::endl;
        } else if (line.rfind("stop", 0) == 0) {
            auto begin = std::chrono::steady_clock::now();
            auto r = launcher.stop(line == "stop force");
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
            std::cout << "STOP " << r.outcome << " " << r.stopped << " " << r.forced << " " << ms.count()
                      << std::endl;
        } else {
            std::cout << "BAD_COMMAND" << std::endl;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--capture") return run_child();
    if (argc != 3 && argc != 4) return 2;
    return run_window(argv[1], argv[2], argc == 4 ? argv[3] : "");
}
