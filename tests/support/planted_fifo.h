#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

namespace tarnwick::testing {

// Puts a FIFO at `path` (whatever was there goes): a reader that opens it without care waits
// for a writer for ever.
inline void plant_fifo(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
}

// Whether `call` returns (or throws) within `limit` while FIFOs lie at `fifos`. A call still
// waiting then is let go by opening and closing each FIFO's writing end until it returns, so a
// failing test ends instead of hanging; the answer is false in that case.
inline bool returns_without_blocking(const std::vector<std::filesystem::path>& fifos, const std::function<void()>& call,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::packaged_task<void()> task([&] {
        try {
            call();
        } catch (...) {
        }
    });
    auto done = task.get_future();
    std::thread runner(std::move(task));
    const bool in_time = done.wait_for(limit) == std::future_status::ready;
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        for (const auto& fifo : fifos) {
            int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    }
    runner.join();
    return in_time;
}

}  // namespace tarnwick::testing
