// A second process for the control-event and health-file tests: a capture process's side of the
// named events and its health file. Reads one command a line and answers one line:
//   control <runtime> <instance>   starts the control thread; each tick writes the health file: "OK"
//   healthy 0|1                    marks the process unhealthy or healthy again: "OK"
//   ready 0|1                      publishes the ready event: "OK"
//   health <runtime> <instance> <age_s>
//                                  writes one health record whose heartbeat is age_s old: "OK" or
//                                  "ERR <code>"
//   stop                           stops the control thread: "OK"
// Arguments: the folder of the named objects and the session id of the `Local\` names.
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "capture/capture_error.h"
#include "capture/detect_signal.h"
#include "capture/health_file.h"

using namespace tarnwick;
using namespace tarnwick::capture;

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    auto objects = platform::make_linux_named_objects(std::filesystem::path(argv[1]),
                                                      static_cast<std::uint32_t>(std::stoul(argv[2])));
    DetectSignal signal(*objects);
    auto self = platform::linux_process_facade().self();
    if (!self) return 3;
    platform::FakeEnv env{{std::string(QZ_SPAWNED_BY_UI), "1"}};
    CaptureState state(env);
    foundation::ThreadEvent stop;
    std::thread control;
    std::unique_ptr<HealthFile> control_health;

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd, a, b, c;
        in >> cmd >> a >> b >> c;
        std::string answer = "OK";
        try {
            if (cmd == "control") {
                control_health = std::make_unique<HealthFile>(a, b, self);
                control = start_watch_worker(
                    state, stop,
                    [&] {
                        control_health->publish(1, state.flags(), {}, epoch_seconds(platform::system_clock().utc_now()),
                                                std::nullopt);
                    },
                    {}, signal, env);
            } else if (cmd == "healthy") {
                state.healthy = a == "1";
                state.admission = a == "1";
            } else if (cmd == "ready") {
                signal.publish_ready(a == "1");
            } else if (cmd == "health") {
                HealthFile file(a, b, self);
                file.publish(1, state.flags(), {}, epoch_seconds(platform::system_clock().utc_now()) - std::stod(c),
                             std::nullopt);
            } else if (cmd == "stop") {
                stop.set();
                if (control.joinable()) control.join();
            } else {
                answer = "BAD_COMMAND";
            }
        } catch (const CaptureError& e) {
            answer = "ERR " + e.code();
        } catch (const std::exception&) {
            answer = "ERROR";
        }
        std::cout << answer << std::endl;
    }
    stop.set();
    if (control.joinable()) control.join();
    return 0;
}
