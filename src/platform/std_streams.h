#pragma once
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::platform {

// Takes over the process's standard output and standard error at the descriptor level (file
// descriptors 1 and 2 on Linux), so that what C libraries and child processes write there is seen
// as well; the standard error that was in place before stays reachable for last-resort lines.
class StdStreamTap {
public:
    virtual ~StdStreamTap() = default;
    // Keeps the current standard error, then points standard output and standard error at the tap.
    // Once only; false (and nothing changed) when it cannot.
    virtual bool redirect() = 0;
    // Blocks until a write may be waiting; false once the tap is closed.
    virtual bool wait() = 0;
    // One write that reached the tap (a long write may arrive in parts), or none when nothing is
    // waiting. Never blocks.
    virtual std::optional<std::string> take() = 0;
    // Writes to the standard error kept by redirect() (the current one before it); failures ignored.
    virtual void write_saved_stderr(std::string_view bytes) = 0;
};

// The real descriptors. Process-wide, never destroyed.
StdStreamTap& std_stream_tap();

// A tap that tests feed by hand; it records what went to the saved standard error.
class FakeStdStreamTap : public StdStreamTap {
public:
    bool redirect() override;
    bool wait() override;
    std::optional<std::string> take() override;
    void write_saved_stderr(std::string_view bytes) override;

    // As if a write had reached descriptor 1 or 2.
    void push(std::string bytes);
    // Ends wait() for good.
    void close();
    bool redirected() const;
    std::string saved_stderr() const;

    bool refuse_redirect = false;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> waiting_;
    bool redirected_ = false;
    bool closed_ = false;
    std::string saved_stderr_;
};

}  // namespace tarnwick::platform
