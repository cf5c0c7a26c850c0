#pragma once
// A scripted capture supervisor for the page operations' tests: records every start with the
// environment it was given and every stop, and answers from fields the test sets.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/capture_supervisor.h"

namespace tarnwick::app::fakes {

class FakeCaptureSupervisor : public CaptureSupervisor {
public:
    struct Start {
        bool watch = false;
        std::vector<std::pair<std::string, std::string>> environment;
        std::string value(const std::string& name) const {
            for (const auto& [k, v] : environment)
                if (k == name) return v;
            return {};
        }
    };

    // Scripted answers.
    std::atomic<bool> stop_stops{true};           // stop() reports stopped
    std::atomic<bool> foreign_running{false};     // a capture process this window did not start
    std::string next_instance = std::string(32, 'e');
    std::function<void()> on_stop;      // runs inside stop() (pauses, other threads)
    std::function<void()> on_start;     // runs inside start()

    std::string capture_probe() override { return is_running() ? std::string(PROBE_PRESENT) : std::string(PROBE_ABSENT); }
    bool is_running() override {
        std::lock_guard lock(mutex_);
        return own_.running || foreign_running;
    }
    CaptureChildStatus status() override {
        std::lock_guard lock(mutex_);
        if (foreign_running && !own_.running) {
            CaptureChildStatus s;
            s.running = true;
            s.owned = false;
            return s;
        }
        return own_;
    }
    CaptureAccounts capture_accounts() override {
        std::lock_guard lock(mutex_);
        return accounts_;
    }
    CaptureChildStatus start(bool watch) override { return start_with(watch, {}); }
    CaptureChildStatus start_with(bool watch, const CaptureHandOver& hand_over) override {
        if (on_start) on_start();
        std::lock_guard lock(mutex_);
        Start record{watch, {}};
        auto put = [&](std::string_view name, const std::optional<std::string>& value) {
            if (value) record.environment.emplace_back(std::string(name), *value);
        };
        put(TARNWICK_AUTH_EXPECTED_USER, hand_over.expected_user);
        put("TARNWICK_OPTIONAL_CONFIG_TOKEN", hand_over.optional_config_token);
        put("TARNWICK_OPTIONAL_RESUME_WATCHING", hand_over.resume_watching);
        starts_.push_back(record);
        own_ = CaptureChildStatus{};
        own_.running = true;
        own_.owned = true;
        own_.pid = 4242;
        own_.launcher_pid = 4242;
        own_.instance = next_instance;
        own_.healthy = true;
        own_.health_status = "VERIFIED";
        return own_;
    }
    StopResult stop(bool force) override {
        if (on_stop) on_stop();
        std::lock_guard lock(mutex_);
        ++stops_;
        StopResult r;
        if (!own_.running) {
            r.stopped = true;
            r.outcome = std::string(stop_outcome::NO_OWNED_CHILD);
            return r;
        }
        if (!stop_stops && !force) {
            r.outcome = std::string(stop_outcome::UNRESOLVED);
            return r;
        }
        own_ = CaptureChildStatus{};
        r.stopped = true;
        r.outcome = std::string(stop_outcome::EXITED);
        return r;
    }
    void close_admission() override {}
    void resume_admission() override {}

    // Test side.
    std::vector<Start> starts() {
        std::lock_guard lock(mutex_);
        return starts_;
    }
    int stops() {
        std::lock_guard lock(mutex_);
        return stops_;
    }
    void crash() {
        std::lock_guard lock(mutex_);
        own_ = CaptureChildStatus{};
    }
    void set_accounts(CaptureAccounts accounts) {
        std::lock_guard lock(mutex_);
        accounts_ = std::move(accounts);
    }
    void set_own(CaptureChildStatus s) {
        std::lock_guard lock(mutex_);
        own_ = std::move(s);
    }

private:
    std::mutex mutex_;
    CaptureChildStatus own_;
    CaptureAccounts accounts_;
    std::vector<Start> starts_;
    int stops_ = 0;
};

}  // namespace tarnwick::app::fakes
