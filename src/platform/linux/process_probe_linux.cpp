#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/fs.h"
#include "platform/process_probe.h"

namespace tarnwick::platform {
namespace {

// Reads a small /proc file whole; none when it cannot be read, with the reason in `error`.
std::optional<std::string> read_proc(const std::string& path, int* error = nullptr) {
    try {
        return real_fs().read_file(path);
    } catch (const std::system_error& e) {
        if (error != nullptr) *error = e.code().value();
        return std::nullopt;
    }
}

class LinuxProcessProbe final : public ProcessProbe {
public:
    std::int64_t pid() override { return ::getpid(); }

    bool alive(std::int64_t pid) override {
        if (pid <= 0) return false;
        int error = 0;
        auto stat = read_proc("/proc/" + std::to_string(pid) + "/stat", &error);
        if (!stat) {
            // No such process: ended. Any other failure cannot tell, and counts as alive.
            return error != ENOENT && error != ESRCH;
        }
        // The state follows the command name, which is in parentheses and may itself hold ")".
        auto close = stat->rfind(')');
        if (close == std::string::npos || close + 2 >= stat->size()) return true;
        char state = (*stat)[close + 2];
        return state != 'Z' && state != 'X' && state != 'x';
    }

    std::optional<std::uint64_t> resident_bytes() override {
        // /proc/self/statm: size resident shared text lib data dt, in pages.
        auto statm = read_proc("/proc/self/statm");
        if (!statm) return std::nullopt;
        std::string_view s(*statm);
        auto space = s.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        s.remove_prefix(space + 1);
        std::uint64_t pages = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), pages);
        if (ec != std::errc() || end == s.data()) return std::nullopt;
        long page = ::sysconf(_SC_PAGESIZE);
        if (page <= 0) return std::nullopt;
        return pages * static_cast<std::uint64_t>(page);
    }

    double cpu_seconds() override {
        struct timespec ts {};
        if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0;
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }

    int thread_count() override {
        auto status = read_proc("/proc/self/status");
        if (!status) return 0;
        constexpr std::string_view kKey = "\nThreads:";
        auto at = status->find(kKey);
        if (at == std::string::npos) return 0;
        std::string_view rest(status->data() + at + kKey.size(), status->size() - at - kKey.size());
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        int threads = 0;
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), threads);
        if (ec != std::errc()) return 0;
        return threads;
    }
};
}  // namespace

ProcessProbe& process_probe() {
    static auto* probe = new LinuxProcessProbe();
    return *probe;
}

}  // namespace tarnwick::platform
