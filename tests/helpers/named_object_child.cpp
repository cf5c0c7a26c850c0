// A second process for the admission and named-object tests. Reads one command a line on standard
// input and answers one line on standard output:
//   enter <role> <install>       "OK" or "DENIED <code>" (the lease is kept until "close")
//   enter_app <install>          the same, through enter_app
//   gate <install>               holds the installation's gate: "OK" or "DENIED <code>"
//   close                        closes every lease and gate: "OK"
//   mutex <name>                 creates or opens a mutex and keeps it: "NEW" or "EXISTED"
//   event <name> manual|auto     creates or opens an event and keeps it: "NEW" or "EXISTED"
//   set|reset <name>             "OK"
//   wait <name> <ms>             "SIGNALLED" or "TIMEOUT"
//   spin <name> <ms>             zero-wait tests, sets and resets without pause for <ms>, going on
//                                after failures: "OK <named-object failures> <other failures>"
// A failed call answers "ERROR", a named-object failure "ERROR <reason>" (foreign_object, ...).
// Arguments: the folder of the named objects, optionally the session id of the `Local\` names.
// End of input ends the process.
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/admission.h"

using namespace tarnwick;

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) return 2;
    std::optional<std::uint32_t> session;
    if (argc == 3) session = static_cast<std::uint32_t>(std::stoul(argv[2]));
    auto objects = platform::make_linux_named_objects(std::filesystem::path(argv[1]), session);
    auto& processes = platform::linux_process_facade();
    auto self = processes.self();
    if (!self) return 3;
    foundation::KernelFacade facade(*objects, self->user_sid);
    std::vector<foundation::Lease> leases;
    std::vector<foundation::KernelFacade::Gate> gates;
    std::vector<std::unique_ptr<platform::NamedMutex>> mutexes;
    std::map<std::string, std::unique_ptr<platform::NamedEvent>> events;

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd, a, b;
        in >> cmd >> a >> b;
        std::string answer = "OK";
        try {
            if (cmd == "enter") {
                foundation::InstallationAdmission admission(facade, self->user_sid, b);
                leases.push_back(admission.enter(a, [] { return std::string("INACTIVE_EXCLUSIVE"); }));
            } else if (cmd == "enter_app") {
                leases.push_back(foundation::enter_app(a, processes, *objects));
            } else if (cmd == "gate") {
                gates.push_back(facade.gate(foundation::object_names(self->user_sid, a).gate));
            } else if (cmd == "close") {
                for (auto& lease : leases) lease.close();
                leases.clear();
                gates.clear();
            } else if (cmd == "mutex") {
                mutexes.push_back(objects->create_mutex(a));
                answer = mutexes.back()->already_existed() ? "EXISTED" : "NEW";
            } else if (cmd == "event") {
                auto reset = b == "auto" ? platform::EventReset::automatic : platform::EventReset::manual;
                auto event = objects->create_event(a, reset);
                answer = event->already_existed() ? "EXISTED" : "NEW";
                events[a] = std::move(event);
            } else if (cmd == "set") {
                events.at(a)->set();
            } else if (cmd == "reset") {
                events.at(a)->reset();
            } else if (cmd == "spin") {
                auto& event = *events.at(a);
                const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stol(b));
                long refused = 0, other = 0;
                while (std::chrono::steady_clock::now() < end) {
                    try {
                        event.wait(std::chrono::milliseconds(0));
                        event.set();
                        event.wait(std::chrono::milliseconds(0));
                        event.reset();
                    } catch (const platform::NamedObjectError& e) {
                        ++(e.reason() == platform::NamedObjectError::Reason::foreign_object ? refused : other);
                    } catch (const std::exception&) {
                        ++other;
                    }
                }
                answer = "OK " + std::to_string(refused) + " " + std::to_string(other);
            } else if (cmd == "wait") {
                bool hit = events.at(a)->wait(std::chrono::milliseconds(std::stol(b)));
                answer = hit ? "SIGNALLED" : "TIMEOUT";
            } else {
                answer = "BAD_COMMAND";
            }
        } catch (const foundation::AdmissionDenied& e) {
            answer = "DENIED " + e.code();
        } catch (const platform::NamedObjectError& e) {
            using Reason = platform::NamedObjectError::Reason;
            answer = e.reason() == Reason::foreign_object     ? "ERROR foreign_object"
                     : e.reason() == Reason::namespace_unsafe ? "ERROR namespace_unsafe"
                                                              : "ERROR system";
        } catch (const std::exception&) {
            answer = "ERROR";
        }
        std::cout << answer << std::endl;
    }
    return 0;
}
