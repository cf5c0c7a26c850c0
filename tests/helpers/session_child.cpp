// A second process for the session tests: one process's sessions against the local backend, sharing
// the state folder and the credential file with the test. One command a line, one JSON answer a line:
//   restore <family> <expected user>   {"user": id or null, "state": word}
//   refresh                            {"fresh": bool, "state": word}
//   guard                              {"guard": auth_guard_state()}
// Arguments: host port ca-file anon-key project-id state-folder credential-file.
#include <iostream>
#include <sstream>
#include <string>

#include "backend/auth_sessions.h"
#include "support/backend_session.h"

using namespace tarnwick;
using backend::Json;

int main(int argc, char** argv) {
    if (argc != 8) return 2;
    testing::BackendAddress address{argv[1], std::stoi(argv[2]), argv[3], argv[4], argv[5]};
    auto store = std::make_shared<testing::FileCredentialStore>(argv[7]);
    backend::SessionRuntime rt(testing::session_settings(address, argv[6], store));
    backend::install_session_runtime(&rt);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        Json out;
        if (cmd == "restore") {
            std::string family, expected;
            in >> family >> expected;
            auto user = rt.restore_from_store(family, expected);
            out = {{"user", user ? Json(*user) : Json(nullptr)}, {"state", rt.last_state()}};
        } else if (cmd == "refresh") {
            bool fresh = rt.refresh("keeper", backend::auth_runtime().current());
            out = {{"fresh", fresh}, {"state", rt.last_state()}};
        } else if (cmd == "guard") {
            out = {{"guard", backend::auth_guard_state()}};
        } else {
            out = {{"error", "unknown command"}};
        }
        std::cout << out.dump() << std::endl;
    }
    backend::install_session_runtime(nullptr);
    return 0;
}
