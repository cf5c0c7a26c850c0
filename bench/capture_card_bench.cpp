// The word tap as the user feels it: `tarnwick --capture` signed in on the local backend on a
// private Xvfb with openbox, a window holding a selected word, the tap typed with XTest. Measured
// from the tap's last key release to the first card mapped (the server's MapNotify of a new
// override-redirect window, read on a connection of the bench's own): the first tap after the
// start (first_ms, one tap), a word this process already looked up (cached) and a dictionary word
// it never asked for (fresh), and, for the fresh goal, the dictionary's round trip to the local
// backend asked from the bench. Counters in milliseconds; log_clip and log_look are the capture
// process's own "capture" log figures for the same taps (tap to handling start, which is the copy
// of the selection, and the lookup).
// Run under scripts/test-env (a D-Bus session with an unlocked keyring). With TARNWICK_BENCH_KEEP_LOGS
// naming a folder, the capture process's log is copied there, and each tap without a card is named.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <thread>
#include <vector>

#include "backend/auth_context.h"
#include "capture/key_gestures.h"
#include "foundation/digest.h"
#include "lookup/dict_supabase.h"
#include "platform/keyboard.h"
#include "support/capture_account.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/exclusive_turn.h"
#include "support/log_reader.h"
#include "support/x_input.h"
#include "support/x_server.h"

namespace {

using namespace tarnwick;
using namespace std::chrono_literals;

const std::vector<platform::KeyStroke> WORD_TAP = {
    {capture::VK_LCONTROL, true}, {capture::VK_LMENU, true}, {capture::VK_LMENU, false}, {capture::VK_LCONTROL, false}};

// Dictionary words of the local backend, each tapped once: none is in the process's cache.
const std::vector<std::string> FRESH = {"able",   "accept", "accident", "account", "achieve", "act",    "address",
                                        "admit",  "advice", "afford",   "afraid",  "agree",   "allow",  "amount",
                                        "answer", "appear", "apply",    "argue",   "arrive",  "article"};
constexpr int CACHED_TAPS = 20;

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

void percentiles(benchmark::State& state, const std::string& name, std::vector<double> ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters[name + "_p50_ms"] = ms[ms.size() / 2];
    state.counters[name + "_p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

class TapSession {
public:
    TapSession() {
        if (server.display().empty() || !server.start_window_manager()) throw std::runtime_error("no display");
        tab = std::make_unique<testing::ChildProcess>(testing::helper_path("selection_window"),
                                                      std::vector<std::string>{server.display(), "notes.txt - Editor"});
        auto ready = tab->read_line();
        if (!ready || ready->rfind("ready ", 0) != 0) throw std::runtime_error("no selection window");
        tab_window = std::stoull(ready->substr(6));
        auto args = account.capture_command(foundation::random_hex(16));
        args.insert(args.begin(), "DISPLAY=" + server.display());
        capture = std::make_unique<testing::ChildProcess>("/usr/bin/env", args);
        if (!testing::eventually([&] { return !testing::logged_events(account.paths().logs, "capture_ready").empty(); },
                                 60s))
            throw std::runtime_error("the capture process did not boot");
        // The pills: mapped at the boot, never a card.
        while (auto m = watch.next(1500ms)) pills.insert(m->window);
        keys = platform::make_xtest_key_output(server.display());
    }
    ~TapSession() {
        ::kill(static_cast<pid_t>(capture->pid()), SIGINT);
        capture->wait();
        tab->ask("quit");
    }

    // Key release of the tap to the first card mapped, in ms; none when no card came.
    std::optional<double> tap(const std::string& word) {
        tab->ask("select " + word);
        testing::XProbe probe(server.display());
        if (!testing::eventually(
                [&] {
                    tab->ask("activate");
                    return probe.active_window() == tab_window;
                },
                5s))
            return std::nullopt;
        watch.drain();
        if (!keys->send(WORD_TAP)) return std::nullopt;
        const auto released = std::chrono::steady_clock::now();
        std::optional<double> out;
        while (auto m = watch.next(5s)) {
            if (pills.count(m->window) != 0) continue;
            out = ms_between(released, m->seen);
            break;
        }
        ++taps;
        if (!out)
            std::cerr << "no card for tap " << taps << " (" << word << ") at "
                      << std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() << '\n';
        // Cards of earlier taps close by themselves; no more than five are open at once.
        std::this_thread::sleep_for(1s);
        return out;
    }

    testing::ExclusiveTurn turn{"capture-mutex"};
    testing::PrivateXServer server{"1280x800x24"};
    testing::DevBackend backend;
    testing::CaptureAccount account{backend};
    testing::MapWatch watch{server.display()};
    std::unique_ptr<testing::ChildProcess> tab;
    std::uint64_t tab_window = 0;
    std::unique_ptr<testing::ChildProcess> capture;
    std::unique_ptr<platform::KeyOutput> keys;
    std::set<std::uint64_t> pills;
    int taps = 0;
};

void BM_TapToFirstCard(benchmark::State& state) {
    for (auto _ : state) {
        TapSession session;
        std::vector<double> cached, fresh, round_trip;
        // The first tap after the start (the word's first lookup also fills the cache).
        const auto first = session.tap("running");
        if (!first) {
            state.SkipWithError("no card for the first tap");
            return;
        }
        state.counters["first_ms"] = *first;
        for (int i = 0; i < CACHED_TAPS; ++i)
            if (auto ms = session.tap("running")) cached.push_back(*ms);
        for (const auto& word : FRESH)
            if (auto ms = session.tap(word)) fresh.push_back(*ms);
        // The same lookups asked from here: the dictionary's round trip to the local backend.
        for (const auto& word : FRESH) {
            const auto start = std::chrono::steady_clock::now();
            backend::run_in_context(backend::auth_context(), [&] {
                lookup::fetch_supabase(word, std::nullopt);
                return 0;
            });
            round_trip.push_back(ms_between(start, std::chrono::steady_clock::now()));
        }
        // Where the time goes, as the capture process logs each lookup: tap to handling start
        // (the copy of the selection) and the lookup itself.
        std::vector<double> clip, look;
        for (const auto& e : testing::logged_events(session.account.paths().logs, "capture")) {
            clip.push_back(e.value("ms_clip", 0.0));
            look.push_back(e.value("ms_look", 0.0));
        }
        percentiles(state, "log_clip", clip);
        percentiles(state, "log_look", look);
        state.counters["captures_logged"] = static_cast<double>(clip.size());
        percentiles(state, "cached", cached);
        percentiles(state, "fresh", fresh);
        percentiles(state, "round_trip", round_trip);
        state.counters["cards_missing"] = static_cast<double>(CACHED_TAPS + FRESH.size() - cached.size() - fresh.size());
        if (const char* keep = std::getenv("TARNWICK_BENCH_KEEP_LOGS"); keep && *keep) {
            std::error_code ec;
            std::filesystem::copy(session.account.paths().logs, keep,
                                  std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing, ec);
        }
    }
}
BENCHMARK(BM_TapToFirstCard)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
