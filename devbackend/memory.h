#pragma once
// The local backend's memory budget: what its connections hold (requests being read, requests at
// work, replies waiting for their clients) and what the work on a request builds besides (a body's
// parse, the rows read for a reply, a procedure's result), in bytes, each taken before it is built.
// Past the budget a request is refused with the gateway's busy answer; the work that holds more
// than 64 KiB may use only seven eighths of it, so that small requests are still answered.
#include <atomic>
#include <cstddef>
#include <string_view>

namespace tarnwick::devbackend {

// Work (a request, what is built for it, its reply) that holds no more than this in all is small.
inline constexpr std::size_t SMALL_WORK = 64 * 1024;

class MemoryBudget {
public:
    explicit MemoryBudget(std::size_t max) : max_(max) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    std::size_t max() const { return max_; }
    // Seven eighths of the budget: the most a request still arriving, or large work, may bring the
    // total to.
    std::size_t large_limit() const { return max_ - max_ / 8; }
    // The most the total may reach for work that holds `bytes` in all: the whole budget when that is
    // small, seven eighths otherwise.
    std::size_t limit_for(std::size_t bytes) const { return bytes <= SMALL_WORK ? max_ : large_limit(); }
    // Takes `bytes` when the total stays within `limit`; otherwise takes nothing.
    bool take(std::size_t bytes, std::size_t limit);
    void give(std::size_t bytes);
    bool fits(std::size_t bytes, std::size_t limit) const;
    std::size_t held() const { return held_.load(); }

private:
    const std::size_t max_;
    std::atomic<std::size_t> held_{0};
};

// What the work on one request builds, taken from the budget as it goes and given back when the
// share ends. `holding`: what the request's connection holds already (its head and body), counted
// with the share to tell small work from large. One thread uses a share.
class WorkShare {
public:
    WorkShare(MemoryBudget& budget, std::size_t holding) : budget_(budget), holding_(holding) {}
    ~WorkShare() { budget_.give(taken_); }
    WorkShare(const WorkShare&) = delete;
    WorkShare& operator=(const WorkShare&) = delete;

    // Takes `bytes` more; false, taking nothing, when the budget has no room for them now. A share
    // once refused stays so: whatever the work answers then, its client is told the server is busy.
    bool grow(std::size_t bytes);
    // Whether the budget could ever give this work `bytes` more (with nothing else held).
    bool could_ever(std::size_t bytes) const;
    bool refused() const { return refused_; }
    std::size_t taken() const { return taken_; }
    std::size_t peak() const { return peak_; }
    // Hands up to `bytes` of what the share took to the caller, who gives it back itself later (a
    // reply built within the share); returns how much was handed.
    std::size_t hand_over(std::size_t bytes);

private:
    MemoryBudget& budget_;
    const std::size_t holding_;
    std::size_t taken_ = 0;
    std::size_t peak_ = 0;
    bool refused_ = false;
};

// While one lives, `share` is the share of the request this thread works on.
class ShareScope {
public:
    explicit ShareScope(WorkShare& share);
    ~ShareScope();
    ShareScope(const ShareScope&) = delete;
    ShareScope& operator=(const ShareScope&) = delete;

private:
    WorkShare* outer_;
};

// The share of the request this thread works on; none outside one (start-up, a service called
// directly).
WorkShare* current_share();
// Takes `bytes` for what the request this thread works on builds; true without a share.
bool take_for_request(std::size_t bytes);

// The most that reading `text` as JSON may build (either kind of object, the reader's own buffers
// included), counted without building anything.
std::size_t json_cost(std::string_view text);

}  // namespace tarnwick::devbackend
