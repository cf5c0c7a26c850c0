#include "platform/web_window.h"

#include <algorithm>

namespace tarnwick::platform {

void FakeWebWindow::page_call(nlohmann::json name, nlohmann::json params, std::string call_id) {
    PageCall call{std::move(name), std::move(params), std::move(call_id)};
    bridge_dispatch_table().get(0).fn(*this, call);
}

void FakeWebWindow::call_page(std::string function, nlohmann::json args) {
    std::lock_guard lock(mutex_);
    page_calls.emplace_back(std::move(function), std::move(args));
}

void FakeWebWindow::run_script(std::string script) {
    std::lock_guard lock(mutex_);
    scripts.push_back(std::move(script));
}

void FakeWebWindow::attach_drop(std::string selector, DropHandler drop, std::function<void(bool)> attached) {
    bool exists = false;
    {
        std::lock_guard lock(mutex_);
        exists = std::find(elements.begin(), elements.end(), selector) != elements.end();
        bool known = std::any_of(drops_.begin(), drops_.end(), [&](const auto& d) { return d.first == selector; });
        if (exists && !known) drops_.emplace_back(std::move(selector), std::move(drop));
    }
    if (attached) attached(exists);
}

std::vector<std::string> FakeWebWindow::attached_drops() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& d : drops_) out.push_back(d.first);
    return out;
}

void FakeWebWindow::drag(std::vector<std::string> paths, nlohmann::json records) {
    std::lock_guard lock(mutex_);
    drag_paths_ = std::move(paths);
    drag_records_ = std::move(records);
}

bool FakeWebWindow::drop(const std::string& selector) {
    DropHandler handler;
    std::vector<std::string> paths;
    nlohmann::json records = nlohmann::json::array();
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(drops_.begin(), drops_.end(), [&](const auto& d) { return d.first == selector; });
        if (it == drops_.end()) return false;
        handler = it->second;
        paths.swap(drag_paths_);
        records.swap(drag_records_);
    }
    if (handler) handler(*this, std::move(paths), std::move(records));
    return true;
}

std::vector<std::string> FakeWebWindow::scripts_run() {
    std::lock_guard lock(mutex_);
    return scripts;
}

void FakeWebWindow::answer(const std::string& id, const nlohmann::json& envelope) {
    std::lock_guard lock(mutex_);
    answers.emplace_back(id, envelope);
}

void FakeWebWindow::answer_failed(const std::string& id) {
    std::lock_guard lock(mutex_);
    failed.push_back(id);
}

std::unique_ptr<WebWindow> FakeWebToolkit::create(WebWindowSpec spec) {
    auto window = std::make_unique<FakeWebWindow>(std::move(spec));
    window->current = window->spec.bounds;
    window->min_size = {window->spec.min_width, window->spec.min_height};
    windows.push_back(window.get());
    return window;
}

BoxButton FakeWebToolkit::ask_try_cancel_continue(const std::string&, const std::string& text) {
    box_texts.push_back(text);
    if (box_answers.empty()) return BoxButton::cancel;
    BoxButton b = box_answers.front();
    box_answers.erase(box_answers.begin());
    return b;
}

}  // namespace tarnwick::platform
