// A second process for the drive settings file tests. Arguments: the user-local folder and the
// account id. Reads one command a line and answers one line:
//   paths <prefix> <n>   adds n source paths <prefix>-0 .. <prefix>-(n-1), one update each (an update
//                        that finds the lock busy is tried up to 5 times): "OK" or "ERR <code>"
//   rewrite <n>          rewrites the account's section unchanged n times, as after a drive change
//                        (a busy lock is tried up to 5 times): "OK" or "ERR <code>"
//   hold <ms>            takes the file's byte lock, answers "HELD", keeps it for ms, then "OK"
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "drive/drive_core.h"
#include "drive/drive_local.h"
#include "platform/byte_lock.h"

using namespace tarnwick;

namespace {

// One settings change, "OK" or "ERR <code>". "local_busy" is the lock's 1 s limit, which a loaded
// machine can reach while the other writer holds the lock: tried up to 5 times, as a caller would;
// any other code ends it.
template <typename Change>
std::string retried(Change change) {
    for (int attempt = 1;; ++attempt) {
        try {
            change();
            return "OK";
        } catch (const drive::DriveError& e) {
            if (e.code() == "local_busy" && attempt < 5) continue;
            return "ERR " + e.code();
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    platform::FakeEnv env;
    env.set("LOCALAPPDATA", argv[1]);
    const std::string account = argv[2];
    drive::DriveLocal local(env, platform::real_fs(), platform::system_clock(),
                            [&]() -> std::optional<std::string> { return account; });
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "paths") {
            std::string prefix;
            int n = 0;
            in >> prefix >> n;
            std::string answer = "OK";
            for (int i = 0; i < n && answer == "OK"; ++i)
                answer = retried([&] {
                    local.update([&](base::json::Json& section) {
                        section["source_paths"][prefix + "-" + std::to_string(i)] = "/docs/" + prefix + ".pdf";
                    });
                });
            std::cout << answer << std::endl;
        } else if (command == "rewrite") {
            int n = 0;
            in >> n;
            std::string answer = "OK";
            for (int i = 0; i < n && answer == "OK"; ++i) answer = retried([&] { local.rewrite(); });
            std::cout << answer << std::endl;
        } else if (command == "hold") {
            int ms = 0;
            in >> ms;
            auto held = platform::try_lock_first_byte(local.local_path().string() + ".lock");
            if (!held) {
                std::cout << "BUSY" << std::endl;
                continue;
            }
            std::cout << "HELD" << std::endl;
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            held.reset();
            std::cout << "OK" << std::endl;
        } else {
            std::cout << "ERR command" << std::endl;
        }
    }
    return 0;
}
