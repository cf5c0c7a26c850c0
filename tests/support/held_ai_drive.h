#pragma once
// The AI talk's drive client for tests: answers every question at once with fixed texts, records
// each call ("ask:<mode>", "followup:<thread>", "set:<value>"), and holds answers back while told.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai_popup/drive_ai_runtime.h"

namespace tarnwick::testing {

class HeldAiDrive : public ai_popup::AiDriveClient {
public:
    using Json = base::json::Json;
    Json active_popup() override { return Json{{"popup_id", "p1"}, {"name", "도우미"}, {"drive_name", "물리"}}; }
    Json ask(const Json&, const Json&, const Json& mode) override {
        std::unique_lock lock(mutex);
        calls.push_back("ask:" + mode.get<std::string>());
        held.wait(lock, [&] { return !hold && !(hold_selection_only && mode == "selection_only"); });
        return Json{{"status", "ok"}, {"thread_id", "t1"}, {"page_no", 3}, {"answer", "답"}};
    }
    Json ask_followup(const Json& thread, const Json&) override {
        std::unique_lock lock(mutex);
        calls.push_back("followup:" + thread.get<std::string>());
        held.wait(lock, [&] { return !hold_followup; });
        return Json{{"status", "ok"}, {"answer", "또"}};
    }
    std::optional<std::string> get_setting(std::string_view) override { return setting; }
    Json set_setting(std::string_view, const Json& value) override {
        std::lock_guard lock(mutex);
        calls.push_back("set:" + value.get<std::string>());
        return Json::object();
    }
    long count(const std::string& prefix) {
        std::lock_guard lock(mutex);
        return std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return calls;
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            hold = hold_followup = hold_selection_only = false;
        }
        held.notify_all();
    }
    std::mutex mutex;
    std::condition_variable held;
    bool hold = false, hold_followup = false, hold_selection_only = false;
    std::optional<std::string> setting;  // what get_setting answers (the stored window size)
    std::vector<std::string> calls;
};

}  // namespace tarnwick::testing
