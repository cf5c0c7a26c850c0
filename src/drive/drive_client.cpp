/*
 * Decides whether the drive is on and which backend name is reported, and finds the service and
 * settings objects that the class's forwarding methods call. Values injected through deps_ win
 * over the process-wide defaults, checked anew on each call.
 */
#include "drive/drive_client.h"

#include <algorithm>

#include "drive/drive_backend.h"
#include "foundation/build_info.h"
#include "foundation/text.h"

namespace tarnwick::drive {

const platform::Env& DriveClient::env() const { return deps_.env ? *deps_.env : platform::process_env(); }

bool DriveClient::packaged() const { return deps_.packaged.value_or(foundation::is_packaged()); }

bool DriveClient::enabled() const { return drive::enabled(env(), packaged()); }

std::string DriveClient::backend_name() const {
    if (packaged()) return std::string(BACKEND_SERVER);
    // The name is only reported and does not affect server(): " Local " gives "local", while an
    // unset or unknown value gives "server".
    std::string asked = foundation::text::to_lower(foundation::text::trim(env().get("QZ_DRIVE_BACKEND").value_or("")));
    if (std::find(std::begin(BACKENDS), std::end(BACKENDS), asked) != std::end(BACKENDS)) return asked;
    return std::string(BACKEND_SERVER);
}

// Every backend name is served by the drive service: it is the only backend the program has.
DriveServer& DriveClient::server() { return deps_.server ? deps_.server() : drive_server(); }

DriveLocal& DriveClient::settings() { return deps_.settings ? deps_.settings() : drive_local(); }

DriveClient& drive_client() {
    static auto* client = new DriveClient;
    return *client;
}

}  // namespace tarnwick::drive
