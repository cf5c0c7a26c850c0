#include "app/page_detect.h"

#include "app/custom_popup_builder.h"
#include "app/page_api.h"
#include "backend/supa.h"
#include "foundation/digest.h"
#include "foundation/log.h"
#include "foundation/proc_stats.h"

namespace tarnwick::app {

using backend::AuthError;

namespace {

class CaptureRestartUnresolved : public foundation::CodedError {
public:
    CaptureRestartUnresolved()
        : CodedError(CAPTURE_RESTART_UNRESOLVED, "CaptureRestartUnresolved", foundation::ErrorFamily::runtime) {}
};

class EventsUnwritable : public foundation::CodedError {
public:
    EventsUnwritable() : CodedError("CONTROL_EVENTS_UNWRITABLE", "EventsUnwritable", foundation::ErrorFamily::runtime) {}
};

Json restart_result(std::string_view state) { return Json{{"state", state}, {"worker_effective", false}}; }

// Stores or removes the key and, once the store verified it, restarts the child with its present
// detection and watching state.
Json key_change(PageApi& api, bool setting, const Json& params) {
    auto producer = api.optional_producer();
    Json provider = page_arg(params, 0);
    std::string provider_text = provider.is_string() ? provider.get<std::string>() : std::string();
    Json storage;
    if (setting) {
        Json value = page_arg(params, 1);
        std::string secret = value.is_string() ? value.get<std::string>() : std::string();
        storage = producer->set_optional_credentials(provider_text, secret);
        foundation::wipe(secret);
    } else {
        storage = producer->remove_optional_credentials(provider_text);
    }
    Json transition = nullptr;
    if (storage.value("storage_verified", false) == true) {
        Json status = detect_state(api);
        transition = restart_capture(api, status.value("enabled", false), status.value("watching", false));
    }
    Json out = capability_projection(*producer);
    out["storage_result"] = storage;
    out["transition"] = transition;
    return out;
}

}  // namespace

page_api::OrderedJson wrap_locked(PageApi& api, std::string_view name, const page_api::Operation& op,
                                  page_api::WrapOptions options) {
    std::unique_lock<std::recursive_mutex> lock;
    try {
        lock = std::unique_lock(api.transition_lock());
    } catch (...) {
        std::exception_ptr error = std::current_exception();
        return page_api::wrap(name, [error]() -> Json { std::rethrow_exception(error); }, options);
    }
    return page_api::wrap(name, op, options);
}

Json capability_projection(backend::OptionalCredentials& producer) {
    return Json{{"custom_ai", producer.credential_status()},
                {"translation", {{"status", "unavailable"}, {"available", false}, {"requires_user_key", false}}},
                {"translation_observation", "No current server capability response; not probed by Settings"}};
}

Json restart_capture(PageApi& api, bool watch, std::optional<bool> resume_watching) {
    StopResult stop = api.supervisor().stop(false);
    if (!stop.stopped) return restart_result(restart_state::DRAIN_UNRESOLVED);
    if (api.supervisor().is_running()) return restart_result(restart_state::UNOWNED_OR_UNKNOWN_CHILD);
    // The old child is gone either way: a start that fails is an answer of its own, so that a key
    // change still reports the stored key (and that detection went off with the child).
    Json started;
    try {
        started = api.start_authenticated_capture(watch, resume_watching);
    } catch (...) {
        try {
            foundation::log::caught("main.capture_restart", std::current_exception());
        } catch (...) {
        }
        return restart_result(restart_state::CHILD_START_FAILED);
    }
    if (started.value("running", false) != true) return restart_result(restart_state::CHILD_START_FAILED);
    return restart_result(restart_state::AWAITING_VERIFIED_CHILD_ACK);
}

Json detect_state(PageApi& api) {
    if (api.sessions().observe_auth_guard("detect_status")) throw AuthError(backend::auth_code::AUTH_REAUTH_REQUIRED);
    try {
        foundation::proc_stats::maybe_emit();
    } catch (...) {
    }
    api.boot_mark("first_poll");
    CaptureChildStatus st = api.supervisor().status();
    capture::DetectSignal& events = api.detect();
    Json out = status_json(st);
    // The events are trusted only with a capture process running, and for a child of this window's
    // only once it has published them itself.
    const bool published = st.running && st.events_current;
    out["enabled"] = published && events.read_enabled();
    out["watching"] = published && st.healthy && events.read_state();
    out["ready"] = st.running && events.read_ready();
    out["requested"] = st.health ? st.health->state.requested : false;
    try {
        // A background step, so that the window's close waits for the read.
        if (auto read = backend::supa::claim_app_gate_read())
            api.start_background(APP_GATE_THREAD, [read = std::move(read)](PageApi&) { read(); });
    } catch (const std::exception& e) {
        foundation::log::caught("supa.app_gate", e);
    }
    try {
        if (auto notice = backend::supa::server_notice()) out["server_notice"] = *notice;
    } catch (...) {
    }
    return out;
}

void install_detect_operations(PageHost& host, const std::shared_ptr<PageApi>& api) {
    const page_api::WrapOptions no_retry{false, false};
    const page_api::WrapOptions retry{true, false};

    host.install("credential_status", [api, no_retry](const Json&) -> nlohmann::json {
        return nlohmann::json(wrap_locked(*api, "credential_status", [&] {
            return capability_projection(*api->optional_producer());
        }, no_retry));
    });
    // Key changes hold the transition lock for the whole change and restart; it is taken before
    // the operation is admitted.
    host.install("set_optional_credentials", [api, no_retry](const Json& params) -> nlohmann::json {
        return nlohmann::json(wrap_locked(*api, "set_optional_credentials", [&] { return key_change(*api, true, params); }, no_retry));
    });
    host.install("remove_optional_credentials", [api, no_retry](const Json& params) -> nlohmann::json {
        return nlohmann::json(wrap_locked(*api, "remove_optional_credentials", [&] { return key_change(*api, false, params); }, no_retry));
    });
    host.install("detect_status", [api, retry](const Json&) -> nlohmann::json {
        return nlohmann::json(page_api::wrap("detect_status", [&] { return detect_state(*api); }, retry));
    });
    host.install("detect_start", [api, retry](const Json&) -> nlohmann::json {
        return nlohmann::json(page_api::wrap("detect_start", [&]() -> Json {
            CaptureSupervisor& sup = api->supervisor();
            if (sup.is_running()) {
                CaptureChildStatus st = sup.status();
                if (st.owned && !st.healthy && api->detect().read_ready()) {
                    foundation::log::event("capture_restart_unhealthy");
                    Json r = restart_capture(*api, true, std::nullopt);
                    if (r.value("state", "") != restart_state::AWAITING_VERIFIED_CHILD_ACK) throw CaptureRestartUnresolved();
                    api->detect().send_watch(true);
                } else if (!api->detect().send_watch(true)) {
                    throw EventsUnwritable();
                }
            } else {
                api->start_authenticated_capture(true);
                api->detect().send_watch(true);
            }
            return detect_state(*api);
        }, retry));
    });
    host.install("detect_stop", [api, retry](const Json&) -> nlohmann::json {
        return nlohmann::json(page_api::wrap("detect_stop", [&]() -> Json {
            if (api->supervisor().is_running() && !api->detect().send_watch(false)) throw EventsUnwritable();
            return detect_state(*api);
        }, retry));
    });
}

}  // namespace tarnwick::app
