// The AI helper's own main routine (app/ai_helper_main) on the real WebKitGTK toolkit, with what
// its window does to its page written down for the stuck-page tests. Started as the helper is
// (HelperOptions::program); its protocol on standard input and output is the real helper's.
//
// Environment:
//   TARNWICK_TEST_PAGE_WATCH  file that gets one line per event, each with the CLOCK_MONOTONIC
//                             nanoseconds: "ping <n> <ns>" when ping n is sent to the page,
//                             "answered <n> <ns>" when the page answered it, "end <ns>" when the
//                             page's web process is ended, "ended <reason> <ns>" when the engine
//                             reports that process gone
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "app/ai_helper_main.h"
#include "foundation/threads.h"
#include "platform/web_window.h"

using namespace tarnwick;

namespace {

long long monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// One whole line per write, so lines of the GUI thread and the engine's callbacks never mix.
class Record {
public:
    explicit Record(const char* path)
        : fd_(path != nullptr ? ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1) {}
    void line(const std::string& text) {
        if (fd_ < 0) return;
        const std::string l = fmt::format("{} {}\n", text, monotonic_ns());
        if (::write(fd_, l.data(), l.size()) < 0) return;
    }

private:
    int fd_;
};

// The real window with its page pings and process ends recorded on the way through.
class WatchedWindow : public platform::WebWindow {
public:
    WatchedWindow(std::unique_ptr<platform::WebWindow> inner, std::shared_ptr<Record> record)
        : inner_(std::move(inner)), record_(std::move(record)) {}
    void call_page(std::string f, nlohmann::json a) override { inner_->call_page(std::move(f), std::move(a)); }
    void run_script(std::string s) override { inner_->run_script(std::move(s)); }
    void attach_drop(std::string selector, platform::DropHandler drop, std::function<void(bool)> attached) override {
        inner_->attach_drop(std::move(selector), std::move(drop), std::move(attached));
    }
    std::optional<platform::Rect> work_area() override { return inner_->work_area(); }
    platform::Rect bounds() override { return inner_->bounds(); }
    void set_bounds(const platform::Rect& r) override { inner_->set_bounds(r); }
    void set_min_size(int w, int h) override { inner_->set_min_size(w, h); }
    void destroy() override { inner_->destroy(); }
    void answer(const std::string& id, const nlohmann::json& e) override { inner_->answer(id, e); }
    void answer_failed(const std::string& id) override { inner_->answer_failed(id); }
    std::vector<std::string> exposed_functions() override { return inner_->exposed_functions(); }
    const platform::HostObject* host() override { return inner_->host(); }
    void show_inactive() override { inner_->show_inactive(); }
    void hide() override { inner_->hide(); }
    bool visible() override { return inner_->visible(); }
    void set_activatable(bool a) override { inner_->set_activatable(a); }
    bool activate() override { return inner_->activate(); }
    double scale() override { return inner_->scale(); }
    void show_notice(const std::string& text, platform::NoticeKind kind) override { inner_->show_notice(text, kind); }
    bool reload_page() override { return inner_->reload_page(); }
    void ping_page(std::function<void()> answered) override {
        const long n = ++pings_;
        record_->line(fmt::format("ping {}", n));
        inner_->ping_page([record = record_, n, answered = std::move(answered)] {
            record->line(fmt::format("answered {}", n));
            if (answered) answered();
        });
    }
    void end_page_process() override {
        record_->line("end");
        inner_->end_page_process();
    }

private:
    std::unique_ptr<platform::WebWindow> inner_;
    std::shared_ptr<Record> record_;
    std::atomic<long> pings_{0};
};

// The real toolkit, whose windows come wrapped and whose engine's word on an ended web process is
// recorded before the helper hears it.
class WatchedToolkit : public platform::WebToolkit {
public:
    WatchedToolkit(platform::WebToolkit& inner, std::shared_ptr<Record> record)
        : inner_(inner), record_(std::move(record)) {}
    std::string init() override { return inner_.init(); }
    std::optional<platform::Rect> screen_frame() override { return inner_.screen_frame(); }
    std::unique_ptr<platform::WebWindow> create(platform::WebWindowSpec spec) override {
        auto ended = std::move(spec.events.web_process_ended);
        spec.events.web_process_ended = [record = record_, ended = std::move(ended)](std::string_view reason) {
            record->line(fmt::format("ended {}", reason));
            if (ended) ended(reason);
        };
        return std::make_unique<WatchedWindow>(inner_.create(std::move(spec)), record_);
    }
    void run() override { inner_.run(); }
    void quit() override { inner_.quit(); }
    void post(std::function<void()> fn) override { inner_.post(std::move(fn)); }
    void post_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
        inner_.post_after(delay, std::move(fn));
    }
    platform::BoxButton ask_try_cancel_continue(const std::string& caption, const std::string& text) override {
        return inner_.ask_try_cancel_continue(caption, text);
    }
    platform::NewWindowHooks& new_window_hooks() override { return inner_.new_window_hooks(); }
    void wait_pumping(const std::function<void()>& work) override { inner_.wait_pumping(work); }

private:
    platform::WebToolkit& inner_;
    std::shared_ptr<Record> record_;
};

}  // namespace

int main() {
    auto record = std::make_shared<Record>(std::getenv("TARNWICK_TEST_PAGE_WATCH"));
    // The helper's loop, page threads and timers use it until the process ends; never destroyed.
    auto* toolkit = new WatchedToolkit(platform::gtk_web_toolkit(foundation::start_thread), record);
    return app::helper_main(*toolkit);
}
