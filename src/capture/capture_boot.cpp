#include "capture/capture_boot.h"

#include <fmt/core.h>

#include <algorithm>
#include <random>

#include "backend/auth_credentials.h"
#include "backend/auth_sessions.h"
#include "capture/capture_workers.h"
#include "foundation/log.h"
#include "foundation/log_record.h"

namespace tarnwick::capture {
namespace {

using base::json::Json;

// A boot step's failure: its stage and the fields of its event.
struct BootFailure {
    std::string_view stage;
    Json fields = Json::object();
};

class Boot {
public:
    Boot(CaptureShared& shared, const BootSeam& seam, platform::MonoTime start)
        : shared_(shared), seam_(seam), start_(start) {}

    BootOutcome run() {
        try {
            if (auto failed = steps()) fail(*failed);
        } catch (...) {
            foundation::log::caught("capture.boot", std::current_exception());
            fail({boot_stage::UNEXPECTED});
        }
        return out_;
    }

private:
    bool exit_requested() const { return shared_.stops.exit_requested.is_set(); }
    void note(std::string_view line) const {
        if (seam_.console) seam_.console(line);
    }

    void fail(const BootFailure& failure) {
        out_.failed_stage = std::string(failure.stage);
        Json fields = failure.fields;
        fields["stage"] = std::string(failure.stage);
        foundation::log::event("capture_boot_failed", fields);
        note(fmt::format("capture boot failed: {}", failure.stage));
        // An exit asked for while booting (a signal, a pill's close) made the boot give up: its
        // reason is the one the exit keeps.
        if (exit_requested()) shared_.hold_admission();
        else request_exit(shared_, exit_reason::BOOT_FAILED);
    }

    std::optional<BootFailure> steps() {
        if (auto failed = login()) return failed;
        if (auto failed = profile()) return failed;
        if (auto failed = custom_popups()) return failed;
        note(fmt::format("detection {}, watching {}", shared_.state.enabled ? "on" : "off",
                         shared_.state.watching ? "on" : "off"));
        if (seam_.start_snapshot_worker) seam_.start_snapshot_worker();
        if (seam_.start_workers) seam_.start_workers();
        if (exit_requested()) return std::nullopt;
        if (seam_.start_keys_and_hook) seam_.start_keys_and_hook();
        if (seam_.context_generation && seam_.set_health_generation)
            seam_.set_health_generation(seam_.context_generation());
        if (exit_requested()) return std::nullopt;
        // A failed boot always ends in an exit request: a process that became unhealthy while it
        // booted would otherwise hold the capture mutex unready, and no new child could start.
        if (!shared_.state.healthy) return BootFailure{boot_stage::UNEXPECTED};
        shared_.state.ready = true;
        if (seam_.publish_ready) seam_.publish_ready(true);
        out_.ready = true;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock().monotonic() - start_).count();
        foundation::log::event("capture_ready", {{"ms_boot", ms}});
        note("capture ready");
        if (seam_.start_prefetch) {
            try {
                seam_.start_prefetch();
            } catch (const std::exception& e) {
                foundation::log::caught("capture.drive_prefetch", e);
            }
        }
        return std::nullopt;
    }

    platform::Clock& clock() const { return seam_.clock ? *seam_.clock : platform::system_clock(); }

    std::string auth_state() const { return seam_.auth_state ? seam_.auth_state() : std::string(); }

    std::optional<std::string> restore_once() {
        ++out_.restore_tries;
        return seam_.restore ? seam_.restore() : std::nullopt;
    }

    std::optional<std::string> restore_with_retries() {
        for (int attempt = 1;; ++attempt) {
            auto user = restore_once();
            if (user) return user;
            const std::string state = auth_state();
            if (!exit_requested() && state == backend::auth_state::RATE_LIMITED) return rate_limit_wait();
            if (attempt > BOOT_READ_RETRIES || exit_requested() || state != backend::auth_state::OFFLINE_OR_UNAVAILABLE)
                return std::nullopt;
            foundation::log::event("capture_restore_retry", {{"count", attempt}});
            seam_.sleep(BOOT_READ_BACKOFF_S * attempt);
        }
    }

    std::optional<std::string> rate_limit_wait() {
        double wait = seam_.first_rate_limit_wait ? seam_.first_rate_limit_wait() : random_first_rate_limit_wait();
        for (int attempt = 1; attempt <= AUTH_RATE_LIMIT_TRIES; ++attempt) {
            if (seam_.backoff_remaining) wait = std::max(wait, seam_.backoff_remaining());
            foundation::log::event("capture_restore_retry",
                                   {{"reason", "auth_rate_limited"},
                                    {"count", attempt},
                                    {"ms", static_cast<long long>(wait * 1000)}});
            if (seam_.wait_exit && seam_.wait_exit(wait)) return std::nullopt;
            if (exit_requested()) return std::nullopt;
            auto user = restore_once();
            if (user || auth_state() != backend::auth_state::RATE_LIMITED) return user;
            wait = seam_.backoff_remaining ? seam_.backoff_remaining() : 0.0;
        }
        return std::nullopt;
    }

    std::optional<BootFailure> login() {
        try {
            auto user = restore_with_retries();
            if (user) {
                if (seam_.install_logged_out_handler) seam_.install_logged_out_handler();
                if (seam_.start_keeper) seam_.start_keeper();
                note("capture session restored");
                return std::nullopt;
            }
            const Json spawned = {{"spawned_by_ui", seam_.spawned_by_ui}};
            const std::string state = auth_state();
            if (state == backend::auth_state::OFFLINE_OR_UNAVAILABLE) return BootFailure{boot_stage::OFFLINE, spawned};
            if (state == backend::auth_state::RATE_LIMITED) return BootFailure{boot_stage::AUTH_RATE_LIMITED, spawned};
            if (!seam_.spawned_by_ui && seam_.open_main_window) {
                try {
                    seam_.open_main_window();
                    out_.opened_main = true;
                } catch (const std::exception& e) {
                    foundation::log::caught("capture.boot.open_main", e);
                }
            }
            return BootFailure{boot_stage::LOGIN, {{"opened_main", out_.opened_main}, {"spawned_by_ui", seam_.spawned_by_ui}}};
        } catch (...) {
            return BootFailure{boot_stage::LOGIN, {{"exc", foundation::log::exception_class_name(std::current_exception())}}};
        }
    }

    // Up to three tries; only a network failure with no exit requested is tried again.
    template <typename Fn>
    auto boot_read(Fn&& fn) -> decltype(fn()) {
        for (int attempt = 1;; ++attempt) {
            try {
                return fn();
            } catch (...) {
                auto error = std::current_exception();
                const bool network = seam_.is_network_failure ? seam_.is_network_failure(error)
                                                              : is_network_failure(error);
                if (!network || attempt > BOOT_READ_RETRIES || exit_requested()) throw;
                foundation::log::caught("capture.boot.read_retry", error, {{"count", attempt}});
                seam_.sleep(BOOT_READ_BACKOFF_S * attempt);
            }
        }
    }

    std::optional<BootFailure> profile() {
        bool found = false;
        try {
            found = boot_read([&] { return seam_.has_profile && seam_.has_profile(); });
        } catch (...) {
            auto error = std::current_exception();
            foundation::log::caught("capture.boot.profile", error);
            return BootFailure{boot_stage::PROFILE_READ, {{"exc", foundation::log::exception_class_name(error)}}};
        }
        if (!found) return BootFailure{boot_stage::PROFILE};
        note("capture account profile read");
        return std::nullopt;
    }

    std::optional<BootFailure> custom_popups() {
        try {
            long long count = boot_read([&] { return seam_.count_assistants ? seam_.count_assistants() : 0LL; });
            // Never retried: a repeated insert could double the defaults.
            if (count == 0 && seam_.seed_default_assistants) seam_.seed_default_assistants();
            Json rows = boot_read([&] { return seam_.get_assistants ? seam_.get_assistants() : Json::array(); });
            auto popups = normalise_popup_rows(rows);
            note(fmt::format("custom popups loaded: {}", popups.size()));
            if (seam_.store_popups) seam_.store_popups(std::move(popups));
            return std::nullopt;
        } catch (...) {
            auto error = std::current_exception();
            foundation::log::caught("capture.boot.assistants", error);
            return BootFailure{boot_stage::ASSISTANTS, {{"exc", foundation::log::exception_class_name(error)}}};
        }
    }

    CaptureShared& shared_;
    const BootSeam& seam_;
    platform::MonoTime start_;
    BootOutcome out_;
};

}  // namespace

BootOutcome run_boot(CaptureShared& shared, const BootSeam& seam, platform::MonoTime boot_start) {
    return Boot(shared, seam, boot_start).run();
}

void CaptureKeeper::wire(BootSeam& seam) {
    seam.start_keeper = [this] {
        std::lock_guard lock(mutex_);
        if (!stopped_ && start_) start_();
    };
}

bool CaptureKeeper::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    return stop_ ? stop_() : true;
}

double random_first_rate_limit_wait() {
    thread_local std::mt19937_64 random{std::random_device{}()};
    return std::uniform_real_distribution<double>(AUTH_RATE_LIMIT_FIRST_WAIT_MIN_S, AUTH_RATE_LIMIT_FIRST_WAIT_MAX_S)(random);
}

bool is_network_failure(std::exception_ptr error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return backend::network_failure(e);
    } catch (...) {
        return false;
    }
}

}  // namespace tarnwick::capture
