#include "platform/process_identity.h"

#include <string>

namespace tarnwick::platform {

bool ProcessIdentity::matches(const ProcessIdentity& other) const {
    return pid == other.pid && creation_time == other.creation_time &&
           absolute_exe_path == other.absolute_exe_path && user_sid == other.user_sid &&
           session_id == other.session_id;
}

std::string uid_sid(std::uint32_t uid) { return "S-1-22-1-" + std::to_string(uid); }

}  // namespace tarnwick::platform
