#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/admission.h"
#include "maintenance/maintenance_command.h"
#include "platform/named_objects.h"
#include "platform/process_identity.h"

// The maintenance command's admission on Linux. A descriptor cannot be pushed into another
// process, so the lease is handed over through a lease keeper: a small process of this executable
// that opens the installation's maintenance object, and holds it until the installer ends or
// sends it SIGTERM. The lease handle value is the keeper's process id; a later run proves it by
// the keeper's identity, the installer it watches and its descriptor of the maintenance object.
namespace tarnwick::maintenance {

// The hidden role of the keeper: `tarnwick --maintenance-lease-keeper <object> <installer pid>
// <installer start time>`.
inline constexpr std::string_view ARG_LEASE_KEEPER = "--maintenance-lease-keeper";
// Ready within this time or the hand-over fails.
inline constexpr std::chrono::milliseconds KEEPER_READY_WAIT{5000};

// The canonical path of the program image in an installation folder.
std::filesystem::path installed_image(const std::filesystem::path& target);

// "ACTIVE", "UNKNOWN" or "INACTIVE_EXCLUSIVE" for program copies that take no part in admission.
std::string legacy_probe(const std::filesystem::path& target, platform::NamedObjects& objects,
                         platform::ProcessFacade& processes);

class LinuxAdmission : public Admission {
public:
    LinuxAdmission(platform::NamedObjects& objects, platform::ProcessFacade& processes)
        : objects_(objects), processes_(processes) {}
    std::int64_t admit(const std::filesystem::path& target, std::int64_t parent_pid,
                       std::optional<std::int64_t> parent_handle) override;

private:
    platform::NamedObjects& objects_;
    platform::ProcessFacade& processes_;
};

// The keeper's body (the arguments after ARG_LEASE_KEEPER); the exit code.
int run_lease_keeper(const std::vector<std::string>& args);

}  // namespace tarnwick::maintenance
