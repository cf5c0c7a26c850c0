// Stands in for the management window that the capture process starts: writes what it was started
// with to the file named by STANDIN_OUT (one "name=value" a line) and exits.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char**) {
    const char* out = std::getenv("STANDIN_OUT");
    if (!out) return 2;
    auto var = [](const char* name) {
        const char* v = std::getenv(name);
        return v ? std::string(v) : std::string("<unset>");
    };
    std::error_code ec;
    std::ofstream f(std::string(out) + ".tmp");
    f << "args=" << (argc - 1) << '\n';
    f << "cwd=" << std::filesystem::current_path(ec).string() << '\n';
    f << "new_session=" << (getsid(0) == getpid() ? 1 : 0) << '\n';
    f << "stdin=" << std::filesystem::read_symlink("/proc/self/fd/0", ec).string() << '\n';
    f << "stdout=" << std::filesystem::read_symlink("/proc/self/fd/1", ec).string() << '\n';
    f << "QZ_WATCH_ON=" << var("QZ_WATCH_ON") << '\n';
    f << "QZ_SPAWNED_BY_UI=" << var("QZ_SPAWNED_BY_UI") << '\n';
    f << "QZ_LOG_SESSION=" << var("QZ_LOG_SESSION") << '\n';
    f.close();
    std::filesystem::rename(std::string(out) + ".tmp", out, ec);
    return 0;
}
