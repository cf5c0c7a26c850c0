// The address of a page in Debian's Chromium, read as the capture's save worker reads it: a long
// local page (thousands of elements) with its accessibility tree exposed, a GTK main loop turning
// on the main thread as in the capture process, and the reader on a thread of its own. Before each
// read the page is made busy as a user makes it (a word selected, copied, the page scrolled).
// Counters: read_p50_ms / read_p90_ms / read_max_ms (one whole get_source), read_rate (reads that
// gave the page's address), reads.
// Run under scripts/test-env (a D-Bus session); skipped without /usr/bin/chromium.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "figures.h"
#include "foundation/threads.h"
#include "lookup/get_source.h"
#include "platform/accessibility.h"
#include "platform/foreground.h"
#include "platform/process_identity.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"
#include "support/x_input.h"
#include "support/x_server.h"

namespace {

using namespace tarnwick;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int READS = 24;

constexpr const char* PAGE_HOST = "reading.tarnwick.test";

// 4,000 paragraphs, each with a link, an emphasis and a text field: about 16,000 elements.
std::string long_page() {
    std::string out = "<!doctype html><html><head><title>Long notes</title></head><body>";
    for (int i = 0; i < 4000; ++i)
        out += "<p>Paragraph " + std::to_string(i) + " of running notes with <a href=\"#p" + std::to_string(i) +
               "\">a link</a>, <em>some emphasis</em> and <input value=\"field " + std::to_string(i) + "\"></p>";
    return out + "</body></html>";
}

void BM_ChromiumLongPageAddress(benchmark::State& state) {
    if (!fs::exists("/usr/bin/chromium")) {
        state.SkipWithError("chromium is not installed");
        return;
    }
    testing::PrivateXServer server("1280x800x24");
    if (server.display().empty() || !server.start_window_manager()) {
        state.SkipWithError("no display");
        return;
    }
    testing::TempDir dir;
    const std::string body = long_page();
    testing::LoopbackServer page(false, [&](const testing::LoopbackRequest&) {
        return testing::LoopbackReply{200, {{"Content-Type", "text/html; charset=utf-8"}}, body};
    });
    const std::string address = std::string("https://") + PAGE_HOST + "/notes";
    const std::string command =
        "exec env DISPLAY=" + server.display() +
        " ACCESSIBILITY_ENABLED=1 chromium --no-sandbox --force-renderer-accessibility --no-first-run"
        " --no-default-browser-check --disable-background-networking --disable-component-update"
        " --disable-sync --disable-default-apps --no-pings --disable-gpu --password-store=basic"
        " --window-position=0,0 --window-size=1200,760 --user-data-dir=" +
        (dir.path() / "profile").string() + " '--host-resolver-rules=MAP " + PAGE_HOST + " 127.0.0.1:" +
        std::to_string(page.port()) + ", MAP * ~NOTFOUND' 'http://" + PAGE_HOST + "/notes' >" +
        (dir.path() / "chromium.log").string() + " 2>&1";
    testing::ChildProcess browser("/bin/sh", {"-c", command});

    // The capture process's GUI: GTK (with its own accessibility bridge) turning on the main thread.
    setenv("DISPLAY", server.display().c_str(), 1);
    int argc = 0;
    char** argv = nullptr;
    const bool gtk = gtk_init_check(&argc, &argv);

    std::atomic<bool> done{false};
    std::vector<double> ms;
    int with_address = 0;
    std::string failure;
    auto reader_thread = foundation::start_thread("address-reader", [&] {
        auto foreground = platform::make_x11_foreground(server.display());
        auto accessibility = platform::make_atspi_accessibility();
        if (!accessibility) {
            failure = "no accessibility bus";
            done = true;
            return;
        }
        lookup::SourceReader reader(*foreground, platform::linux_process_facade(), accessibility.get());
        lookup::SourceDescription seen;
        const bool ready = testing::eventually(
            [&] {
                seen = reader.get_source(std::nullopt);
                return seen.url == address;
            },
            90s);
        if (!ready) {
            failure = "no address: " + seen.process + " " + seen.url.value_or("(none)");
            done = true;
            return;
        }
        testing::XProbe probe(server.display());
        for (int i = 0; i < READS; ++i) {
            // A word double-clicked and copied, then the page moved, as a reader does between taps.
            probe.click(1, 200 + (i % 5) * 60, 150 + (i % 7) * 40);
            probe.click(1, 200 + (i % 5) * 60, 150 + (i % 7) * 40);
            probe.key(i % 2 == 0 ? "Next" : "Prior");
            std::this_thread::sleep_for(100ms);
            const auto start = std::chrono::steady_clock::now();
            seen = reader.get_source(std::nullopt);
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            if (seen.url == address) ++with_address;
        }
        done = true;
    });
    while (!done) {
        if (gtk) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
        }
        std::this_thread::sleep_for(15ms);
    }
    reader_thread.join();
    ::kill(static_cast<pid_t>(browser.pid()), SIGTERM);
    browser.wait();
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    for (auto _ : state) {
    }
    bench::report_ms(state, "read", ms);
    state.counters["read_max_ms"] = *std::max_element(ms.begin(), ms.end());
    state.counters["read_rate"] = static_cast<double>(with_address) / static_cast<double>(ms.size());
    state.counters["reads"] = static_cast<double>(ms.size());
}
BENCHMARK(BM_ChromiumLongPageAddress)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
