/*
 * Runs a contents proposal on a detached thread while an upload goes on, and lets the upload
 * collect it or stop waiting. TocProposal::start checks the conditions and shares one State
 * between the thread and the returned object, so either may go first. The thread picks pages, asks
 * the provider, confirms the reply and publishes under the state's mutex; result waits on that
 * same mutex.
 */
#include "drive/toc_ai.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "drive/toc_detect.h"
#include "foundation/build_info.h"
#include "foundation/log.h"
#include "foundation/threads.h"

namespace tarnwick::drive {
namespace {

struct Installed {
    std::mutex mutex;
    std::shared_ptr<TocProvider> provider;
};

// Never freed, so the mutex stays usable while other statics are being destroyed.
Installed& installed() {
    static auto* slot = new Installed();
    return *slot;
}

}  // namespace

struct TocProposal::State {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::optional<std::vector<TocEntry>> toc;
};

void install_toc_provider(std::shared_ptr<TocProvider> provider) {
    std::lock_guard lock(installed().mutex);
    installed().provider = std::move(provider);
}

// Returns a shared copy, so installing another provider does not end one that a running proposal
// still holds.
std::shared_ptr<TocProvider> installed_toc_provider() {
    std::lock_guard lock(installed().mutex);
    return installed().provider;
}

bool toc_ai_allowed(const platform::Env& env) {
    if (foundation::is_packaged()) return false;
    return env.get("QZ_DEVELOPER_MODE") == "1" && env.get(QZ_DRIVE_TOC_AI) == "1";
}

std::unique_ptr<TocProposal> TocProposal::start(const std::vector<std::string>& pages, const platform::Env& env,
                                                std::shared_ptr<TocProvider> provider, platform::Clock& clock) {
    if (!toc_ai_allowed(env) || !provider || !provider->configured() || pages.empty()) return nullptr;
    auto state = std::make_shared<State>();
    // The thread owns everything it reads but the clock, so an upload may give up waiting for it.
    foundation::start_detached(std::string(TOC_AI_THREAD), [state, provider, copy = pages, &clock] {
        std::optional<std::vector<TocEntry>> toc;
        try {
            toc_detect::ContentsStats stats;
            const auto chosen = toc_detect::contents_pages(copy, stats);
            std::vector<std::pair<int, std::string>> sent;
            // Page numbers count from 1, the vector from 0.
            for (int p : chosen) sent.emplace_back(p, copy[static_cast<std::size_t>(p - 1)]);
            const base::json::Json candidates = provider->propose(sent, stats.fallback);
            // In the fallback no page was recognised as contents, so the pages that list the
            // titles are worked out from the candidates, up to the last page sent. Left in, they
            // would match as the titles' own pages.
            const std::vector<int> skip =
                stats.fallback ? toc_detect::listing_pages(candidates, copy,
                                                           chosen.empty() ? toc_detect::SCAN_MAX_PAGES : chosen.back())
                               : stats.skip;
            toc = toc_detect::confirm(candidates, copy, skip, clock);
        } catch (const std::exception& e) {
            foundation::log::caught("drive.toc_ai", e);
        }
        // Reached after a caught exception too, with toc empty, so a waiter wakes at once instead
        // of using up its wait.
        std::lock_guard lock(state->mutex);
        state->toc = std::move(toc);
        state->done = true;
        state->done_changed.notify_all();
    });
    return std::unique_ptr<TocProposal>(new TocProposal(std::move(state)));
}

TocProposal::~TocProposal() = default;

std::optional<std::vector<TocEntry>> TocProposal::result(double wait_s) {
    std::unique_lock lock(state_->mutex);
    if (!state_->done_changed.wait_for(lock, std::chrono::duration<double>(wait_s), [&] { return state_->done; }))
        return std::nullopt;
    // Moves the entries out, so only the first call that finds the work done gets them.
    return std::move(state_->toc);
}

}  // namespace tarnwick::drive
