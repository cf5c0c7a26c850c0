#include <glib-unix.h>
#include <glib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>

#include "platform/gui_loop.h"

namespace tarnwick::platform {
namespace {

gboolean run_tick(gpointer data) {
    return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}
void drop_tick(gpointer data) { delete static_cast<std::function<bool()>*>(data); }

// An eventfd: a write from any thread (or a signal handler) makes it readable in the loop's poll set.
class EventFdWaker : public GuiWaker {
public:
    EventFdWaker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    ~EventFdWaker() override { ::close(fd_); }
    void wake() noexcept override {
        const std::uint64_t one = 1;
        // A full counter (never in practice) already means "woken".
        [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
    }
    int signal_fd() const noexcept override { return fd_; }
    void drain() noexcept {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(fd_, &count, sizeof count);
    }

private:
    int fd_;
};

class GlibGuiLoop : public GuiLoop {
public:
    GlibGuiLoop() : loop_(g_main_loop_new(nullptr, FALSE)), waker_(std::make_shared<EventFdWaker>()) {}
    ~GlibGuiLoop() override {
        stop_pump();
        g_main_loop_unref(loop_);
    }
    void every(std::chrono::milliseconds period, std::function<bool()> tick) override {
        g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(period.count()), run_tick,
                           new std::function<bool()>(std::move(tick)), drop_tick);
    }
    void pump(std::chrono::milliseconds first, PumpPass pass) override {
        stop_pump();
        pass_ = std::move(pass);
        wake_source_ = g_unix_fd_add_full(G_PRIORITY_DEFAULT, waker_->signal_fd(), G_IO_IN, on_wake, this, nullptr);
        arm(first);
    }
    std::shared_ptr<GuiWaker> waker() override { return waker_; }
    void run() override {
        if (!quit_early_) g_main_loop_run(loop_);
    }
    void quit() override {
        quit_early_ = true;
        g_main_loop_quit(loop_);
    }

private:
    static gboolean on_wake(gint, GIOCondition, gpointer self) {
        auto* loop = static_cast<GlibGuiLoop*>(self);
        loop->waker_->drain();
        loop->run_pass();
        return G_SOURCE_CONTINUE;  // stop_pump removes it
    }
    static gboolean on_timer(gpointer self) {
        auto* loop = static_cast<GlibGuiLoop*>(self);
        loop->timer_ = 0;  // a one-shot: GLib drops it when this returns
        loop->run_pass();
        return G_SOURCE_REMOVE;
    }
    // A pass may run a nested loop (the close box) in which the other source runs a pass of its
    // own; the timer is re-armed by whichever pass returns last.
    void run_pass() {
        if (!pass_) return;
        const PumpPass pass = pass_;
        const auto next = pass();
        if (!pass_) return;
        if (!next) {
            stop_pump();
            return;
        }
        arm(*next);
    }
    void arm(std::chrono::milliseconds wait) {
        if (timer_ != 0) g_source_remove(timer_);
        timer_ = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(wait.count()), on_timer, this, nullptr);
    }
    void stop_pump() {
        pass_ = nullptr;
        if (timer_ != 0) g_source_remove(timer_);
        if (wake_source_ != 0) g_source_remove(wake_source_);
        timer_ = wake_source_ = 0;
    }

    GMainLoop* loop_;
    std::shared_ptr<EventFdWaker> waker_;
    PumpPass pass_;
    guint timer_ = 0, wake_source_ = 0;
    bool quit_early_ = false;
};

}  // namespace

std::unique_ptr<GuiLoop> make_glib_gui_loop() { return std::make_unique<GlibGuiLoop>(); }

}  // namespace tarnwick::platform
