#include "app/main_window.h"

#include <algorithm>
#include <fmt/format.h>

#include "app/page_api.h"
#include "backend/auth_context.h"
#include "backend/auth_sessions.h"
#include "backend/save_execution.h"
#include "capture/ui_theme.h"
#include "foundation/log.h"

namespace tarnwick::app::main_window {
namespace {

constexpr std::string_view NO_COUNTS = "미완료 작업 수를 확인하지 못했습니다. ";
constexpr std::string_view CLOSE_TEXT =
    "아직 끝나지 않았거나 완료 여부를 확인하지 못한 작업이 있습니다. ‘다시 시도’는 기다리기, ‘취소’는 닫기 취소, "
    "‘계속’은 경고를 확인하고 종료하기입니다. 종료하면 메모리에 남은 작업이 사라질 수 있으며, 서버에 저장된 내용은 "
    "되돌려지지 않습니다. 닫기를 취소해도 로그인 상태가 유효할 때만 저장을 재개합니다. 감지는 이미 중지되었을 수 "
    "있습니다.";

void log_event(std::string_view kind, const Json& fields) {
    try {
        foundation::log::event(kind, fields);
    } catch (...) {
    }
}

}  // namespace

StartGeometry start_geometry(const std::optional<platform::Rect>& frame) {
    StartGeometry g;
    g.bounds = {0, 0, WIDTH, HEIGHT};
    if (frame) {
        g.bounds.width = std::min(WIDTH, frame->width);
        g.bounds.height = std::min(HEIGHT, frame->height);
    } else {
        g.frame_known = false;
    }
    g.min_width = std::min(MIN_WIDTH, g.bounds.width);
    g.min_height = std::min(MIN_HEIGHT, g.bounds.height);
    return g;
}

std::optional<Fit> fit_work_area(const platform::Rect& window, int min_width, int min_height,
                                 const std::optional<platform::Rect>& area) {
    if (!area || area->width <= 0 || area->height <= 0) return std::nullopt;
    Fit f;
    f.bounds.width = std::min(window.width, area->width);
    f.bounds.height = std::min(window.height, area->height);
    f.min_width = std::min(min_width, f.bounds.width);
    f.min_height = std::min(min_height, f.bounds.height);
    const int right = area->x + area->width, bottom = area->y + area->height;
    f.bounds.x = std::max(area->x, std::min(window.x, right - f.bounds.width));
    f.bounds.y = std::max(area->y, std::min(window.y, bottom - f.bounds.height));
    return f;
}

std::string close_box_text(const Json& result) {
    static constexpr std::pair<std::string_view, std::string_view> labels[] = {
        {"pending", "대기 중"}, {"confirmed", "저장됨"}, {"commit_unknown", "저장 여부 미확인"}, {"failed_terminal", "실패"}};
    std::string summary;
    const Json counts = result.is_object() ? result.value("counts", Json()) : Json();
    if (counts.is_object()) {
        for (const auto& [key, label] : labels) {
            auto it = counts.find(std::string(key));
            if (it == counts.end() || !it->is_number_integer()) continue;
            if (!summary.empty()) summary += ", ";
            summary += fmt::format("{}: {}", label, it->get<long long>());
        }
    }
    std::string text = summary.empty() ? std::string(NO_COUNTS) : summary + ". ";
    return text + std::string(CLOSE_TEXT);
}

std::string choose_close(const Json& result, platform::WebToolkit& toolkit) {
    switch (toolkit.ask_try_cancel_continue(std::string(TITLE), close_box_text(result))) {
        case platform::BoxButton::try_again: return std::string(choice::WAIT);
        case platform::BoxButton::cancel: return std::string(choice::CANCEL_CLOSE);
        case platform::BoxButton::continue_: return std::string(choice::EXIT_WITH_WARNING);
        default: return std::string(choice::UNKNOWN);
    }
}

Json stop_result_json(const StopResult& r) {
    Json out{{"stopped", r.stopped}, {"forced", r.forced}, {"outcome", r.outcome}};
    if (!r.choices.empty()) out["choices"] = r.choices;
    return out;
}

bool UILifecycleController::close() {
    if (pause_) pause_();
    while (true) {
        StopResult child = child_stop_(false);
        if (child.stopped) {
            bool keeper = keeper_stop_();
            last_ = Json{{"state", keeper ? close_state::COMPLETED : close_state::UNRESOLVED},
                         {"child", stop_result_json(child)},
                         {"keeper_stopped", keeper}};
            closed_ = keeper;
            return keeper;  // the admission stays closed either way
        }
        std::string picked = choose_ ? choose_(stop_result_json(child)) : std::string(choice::UNKNOWN);
        if (picked == choice::WAIT) continue;
        if (picked == choice::CANCEL_CLOSE) {
            if (resume_) resume_();
            last_ = Json{{"state", close_state::CANCELLED_CLOSE}, {"child", stop_result_json(child)}};
            return false;
        }
        if (picked == choice::EXIT_WITH_WARNING) {
            StopResult forced = child_stop_(true);
            bool keeper = keeper_stop_();
            last_ = Json{{"state", close_state::EXIT_WITH_WARNING},
                         {"child", stop_result_json(forced)},
                         {"keeper_stopped", keeper}};
            closed_ = true;
            return true;
        }
        last_ = Json{{"state", close_state::UNRESOLVED}, {"child", stop_result_json(child)}};
        return false;
    }
}

bool PageRecovery::may_reload() {
    if (gave_up_) return false;
    const platform::MonoTime now = clock_.monotonic();
    std::erase_if(ends_, [&](platform::MonoTime t) { return now - t >= window_; });
    if (static_cast<int>(ends_.size()) >= limit_) {
        gave_up_ = true;
        return false;
    }
    ends_.push_back(now);
    return true;
}

SaveSeams real_save_seams() {
    SaveSeams s;
    s.save_close = [](double timeout_s, const std::optional<std::string>& c) { return backend::save_close(timeout_s, c); };
    s.guard_allows = [] { return backend::auth_guard_allows_current(); };
    s.resume_saves = [] { backend::save_works().resume(); };
    return s;
}

void release_after_close(capture::DetectSignal& events, backend::reload_signal::ReloadSignal& reload,
                         const std::function<void()>& close_lease) {
    events.close_handles();
    reload.close_handle();
    if (close_lease) close_lease();
}

std::function<bool()> real_stop_keeper() {
    return [] {
        if (auto* runtime = backend::session_runtime()) return runtime->stop_keeper();
        // No session runtime: nothing keeps a session, only the saves must settle.
        return backend::save_close().value("state", "") == close_state::COMPLETED;
    };
}

bool close_ui_with_choices(UILifecycleController& lifecycle, const SaveSeams& saves, const Choose& choose) {
    auto resume_if_allowed = [&] {
        if (saves.guard_allows()) saves.resume_saves();
    };
    Json result = saves.save_close(SAVE_CLOSE_ROUND_S, std::nullopt);
    bool exit_with_warning = false;
    while (result.value("state", "") != close_state::COMPLETED) {
        std::string picked = choose(result);
        if (picked == choice::WAIT) {
            result = saves.save_close(SAVE_CLOSE_ROUND_S, std::string(choice::WAIT));
            continue;
        }
        if (picked == choice::CANCEL_CLOSE) {
            saves.save_close(0.0, std::string(choice::CANCEL_CLOSE));
            resume_if_allowed();
            return false;
        }
        if (picked == choice::EXIT_WITH_WARNING) {
            saves.save_close(0.0, std::string(choice::EXIT_WITH_WARNING));  // stops the registry
            exit_with_warning = true;
            break;
        }
        // A box that gave no answer keeps the window open; the registry is resumed like on every
        // other path that stays open, or saves would stay frozen for the rest of the run.
        resume_if_allowed();
        return false;
    }
    Choose previous;
    if (exit_with_warning)
        previous = lifecycle.swap_choose([](const Json&) { return std::string(choice::EXIT_WITH_WARNING); });
    bool closed = lifecycle.close();
    if (exit_with_warning) lifecycle.swap_choose(std::move(previous));
    if (!closed) resume_if_allowed();
    return closed;
}

Json run_ui(RunDeps deps) {
    platform::WebToolkit& toolkit = *deps.toolkit;
    CaptureSupervisor* supervisor = deps.supervisor;
    Choose choose = [&toolkit](const Json& result) { return choose_close(result, toolkit); };
    auto holder = std::make_shared<platform::WebWindow*>(nullptr);  // the handlers' view of the window
    // One wait of the close, off the GUI thread: the window keeps painting and says what it waits for.
    auto waiting = [&toolkit, holder](std::string_view text, const std::function<void()>& work) {
        if (platform::WebWindow* w = *holder) w->show_notice(std::string(text));
        toolkit.wait_pumping(work);
    };
    UILifecycleController lifecycle(
        [supervisor, waiting](bool force) {
            if (supervisor == nullptr) return StopResult{true, false, std::string(stop_outcome::NO_OWNED_CHILD), {}};
            StopResult stopped;
            waiting(closing_text::CAPTURE, [&] { stopped = supervisor->stop(force); });
            return stopped;
        },
        [keeper = deps.stop_keeper, waiting] {
            bool stopped = false;
            waiting(closing_text::SESSION, [&] { stopped = keeper(); });
            return stopped;
        },
        choose,
        [supervisor] {
            if (supervisor != nullptr) supervisor->close_admission();
        },
        [supervisor] {
            if (supervisor != nullptr) supervisor->resume_admission();
        });
    std::unique_ptr<platform::WebWindow> window;
    std::exception_ptr failure;
    try {
        if (auto code = toolkit.init(); !code.empty()) throw foundation::CodedError(code, "RendererError", foundation::ErrorFamily::value);
        if (deps.prepare_paths) deps.prepare_paths();
        StartGeometry geometry = start_geometry(toolkit.screen_frame());
        if (!geometry.frame_known) log_event("ui_workarea_unavailable", Json::object());

        platform::WebWindowSpec spec;
        spec.title = std::string(TITLE);
        spec.bounds = geometry.bounds;
        spec.min_width = geometry.min_width;
        spec.min_height = geometry.min_height;
        spec.html = std::move(deps.html);
        spec.script_nonce = deps.script_nonce;
        spec.host = deps.host;
        spec.automation = deps.automation;
        spec.busy_answer = Json(page_api::request_failed());
        // the toolkit's parts (a select's list, menus) follow the shared theme like the page
        spec.dark_parts = [] { return capture::ui_theme::get_mode() == "dark"; };
        SaveSeams saves = deps.saves;
        saves.save_close = [inner = deps.saves.save_close, waiting](double timeout_s, const std::optional<std::string>& c) {
            Json result;
            waiting(closing_text::SAVES, [&] { result = inner(timeout_s, c); });
            return result;
        };
        spec.events.close_requested = [&lifecycle, saves, choose, &toolkit, before = deps.before_close, waiting, holder,
                                       closing = std::make_shared<bool>(false)] {
            // The loop turns during the waits, so the close can be asked for again meanwhile.
            if (*closing) return false;
            *closing = true;
            struct Done {
                std::shared_ptr<bool> flag;
                ~Done() { *flag = false; }
            } done{closing};
            if (before) waiting(closing_text::WORK, before);
            bool closed = close_ui_with_choices(lifecycle, saves, choose);
            if (closed) {
                toolkit.quit();
            } else if (platform::WebWindow* w = *holder) {
                w->show_notice("");
            }
            return closed;
        };
        spec.events.shown = [holder] {
            platform::WebWindow* w = *holder;
            if (w == nullptr) return;
            auto current_bounds = w->bounds();
            auto fit = fit_work_area(current_bounds, MIN_WIDTH, MIN_HEIGHT, w->work_area());
            if (!fit) {
                log_event("ui_workarea_unavailable", Json::object());
                return;
            }
            w->set_min_size(fit->min_width, fit->min_height);
            if (!(fit->bounds == current_bounds)) w->set_bounds(fit->bounds);
        };
        // What attaches to the page is attached once per page: again only after the page was
        // loaded again in a fresh web process.
        auto attached = std::make_shared<bool>(false);
        spec.events.loaded = [holder, loaded = deps.loaded, attached] {
            platform::WebWindow* w = *holder;
            if (w == nullptr || !loaded || *attached) return;
            *attached = true;
            loaded(*w);
        };
        spec.events.web_process_ended = [holder, attached,
                                         recovery = std::make_shared<PageRecovery>(
                                             deps.clock != nullptr ? *deps.clock : platform::system_clock())](
                                            std::string_view reason) {
            platform::WebWindow* w = *holder;
            if (w == nullptr) return;
            const bool again = recovery->may_reload() && w->reload_page();
            log_event("ui_web_process_ended", Json{{"reason", reason}, {"outcome", again ? "reloaded" : "gave_up"}});
            if (!again) {
                w->show_notice(std::string(recovery_text::GAVE_UP), platform::NoticeKind::lasting);
                return;
            }
            *attached = false;
            w->show_notice(std::string(reason == platform::WEB_PROCESS_OUT_OF_MEMORY ? recovery_text::RELOADED_MEMORY
                                                                                     : recovery_text::RELOADED),
                           platform::NoticeKind::passing);
        };
        // GTK lays the web view out again by itself after a restore; the record stays.
        spec.events.restored = [] { log_event("ui_native_restore_complete", Json{{"success", true}, {"status", "ok"}}); };
        spec.events.navigation_refused = [open = deps.open_elsewhere](const std::string& uri) {
            if (open) open(uri);
        };
        spec.events.context_menu = deps.context_menu;
        window = toolkit.create(std::move(spec));
        *holder = window.get();
        if (deps.created) deps.created(*window);
        toolkit.run();
        *holder = nullptr;
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        if (!lifecycle.closed()) {
            if (deps.before_close) deps.before_close();
            lifecycle.close();
        }
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    log_event("ui_lifecycle", Json{{"outcome", lifecycle.last()}});
    if (lifecycle.closed() && deps.release) deps.release();
    if (window && deps.window_gone) deps.window_gone();
    window.reset();
    if (failure) std::rethrow_exception(failure);
    return lifecycle.last();
}

}  // namespace tarnwick::app::main_window
