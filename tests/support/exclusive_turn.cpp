#include "support/exclusive_turn.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace tarnwick::testing {

ExclusiveTurn::ExclusiveTurn(const std::string& name) {
    const std::string path = "/tmp/tarnwick-test-turn-" + name + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

ExclusiveTurn::~ExclusiveTurn() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace tarnwick::testing
