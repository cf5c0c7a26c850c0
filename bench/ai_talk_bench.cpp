// The AI talk from the key press, in real processes (run inside scripts/test-env): the local
// backend, `tarnwick --capture` with the drive enabled and its AI helper prewarmed, a document
// window titled after the uploaded PDF with the prepared passage selected, and Ctrl+C twice typed
// through XTest. Each sample starts when the second C is sent. The answer window is shown before
// the backend's answer is in (the question is asked while the window is placed), so the window's
// figures hold no answer time; the answer's figures do, and the backend's own part (the capture's
// `drive_ask` time: the page search and the `ask-document` call) is given beside them.
//   fire    the capture's keys worker saw the gesture (its `drive_key` "fire" record)
//   mapped  the X server mapped the helper's window (its frame, seen on the root)
//   shown   the capture handled the helper's "shown" (its `drive_ai_web_dock` record)
//   answer  the answer's text is on the page (read through the accessibility bus, polled; one
//           reading takes `read`, the figure's resolution)
//   ask     the backend's part, from the capture's `drive_ask` record
// Between samples the window is closed with its × and the document window comes to the front.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "capture/capture_main.h"
#include "figures.h"
#include "platform/named_objects.h"
#include "support/ai_talk_scene.h"
#include "support/eventually.h"
#include "support/exclusive_turn.h"

namespace {

using namespace tarnwick;
using namespace std::chrono_literals;
using base::json::Json;
using Steady = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

// A log record's time ("2026-03-01T10:00:00.123456+00:00", the fraction optional).
std::optional<Wall::time_point> record_time(const Json& record) {
    const std::string t = record.value("t", "");
    std::tm tm{};
    if (t.size() < 19 || ::strptime(t.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) return std::nullopt;
    auto at = Wall::from_time_t(::timegm(&tm));
    if (t.size() > 20 && t[19] == '.') at += std::chrono::microseconds(std::stoll(t.substr(20, 6)));
    return at;
}

double ms_between(Wall::time_point from, Wall::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}
double ms_between(Steady::time_point from, Steady::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The newest record of `kind` after the first `seen` ones, once it is written.
std::optional<Json> next_record(testing::AiTalkScene& scene, std::string_view kind, std::size_t seen) {
    std::optional<Json> out;
    testing::eventually(
        [&] {
            auto records = scene.logged(kind);
            if (records.size() <= seen) return false;
            out = records.back();
            return true;
        },
        20s);
    return out;
}

void BM_DoubleCopyToAnswerWindowPrewarmed(benchmark::State& state) {
    testing::ExclusiveTurn turn("capture-mutex");
    if (platform::linux_named_objects().probe_mutex(capture::CAPTURE_INSTANCE_MUTEX).state !=
        platform::ProbeState::absent) {
        state.SkipWithError("another capture process of this user runs");
        return;
    }
    testing::AiTalkSceneOptions options;
    options.backend_args = {"--ask-per-minute", "100000", "--ask-per-day", "100000"};
    testing::AiTalkScene scene(options);
    std::string why;
    if (!scene.start_capture(&why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    auto prewarmed = [&] {
        for (const auto& r : scene.logged("drive_ai_web_prewarm"))
            if (r.value("outcome", "") == "ready") return true;
        return false;
    };
    if (!testing::eventually(prewarmed, 60s)) {
        state.SkipWithError("the helper was not prewarmed");
        return;
    }
    testing::MapWatch watch(scene.display(), true);
    const std::string passage(testing::RIVER_PASSAGE);
    std::vector<double> fire, mapped, shown, answer, ask, answer_less_ask, read;
    for (auto _ : state) {
        if (!scene.select(passage)) {
            state.SkipWithError("the document window did not come to the front");
            break;
        }
        watch.drain();
        const std::size_t fires = scene.logged("drive_key").size(), docks = scene.logged("drive_ai_web_dock").size(),
                          asks = scene.logged("drive_ask").size();
        Steady::time_point key;
        scene.double_copy(&key);
        const Wall::time_point key_wall = Wall::now() - std::chrono::duration_cast<Wall::duration>(Steady::now() - key);

        // The frame's map is matched to the helper's window once that is viewable (the window
        // manager may map the frame before the window inside it).
        std::optional<Steady::time_point> map_seen;
        std::vector<testing::MapWatch::Mapped> maps;
        while (!map_seen && Steady::now() - key < 30s) {
            if (auto m = watch.next(5ms)) maps.push_back(*m);
            const std::uint64_t helper = scene.helper_window();
            if (helper == 0) continue;
            const std::uint64_t frame = scene.probe().top_level_of(helper);
            for (const auto& m : maps)
                if (m.window == frame) map_seen = m.seen;
        }
        if (!map_seen) {
            state.SkipWithError("the answer window was not mapped");
            break;
        }
        const std::uint64_t window = scene.helper_window();
        // Seen within one reading of the window (its duration is the `read` figure).
        std::optional<Steady::time_point> answer_seen;
        while (!answer_seen && Steady::now() - key < 30s) {
            const auto read_start = Steady::now();
            auto frame = scene.read_window(window);
            read.push_back(ms_between(read_start, Steady::now()));
            if (frame && frame->has_text("삼각주")) answer_seen = Steady::now();
        }
        auto fired = next_record(scene, "drive_key", fires);
        auto docked = next_record(scene, "drive_ai_web_dock", docks);
        auto asked = next_record(scene, "drive_ask", asks);
        if (!answer_seen || !fired || !docked || !asked) {
            state.SkipWithError("the answer or its records did not come");
            break;
        }
        state.SetIterationTime(ms_between(key, *map_seen) / 1000.0);
        fire.push_back(ms_between(key_wall, record_time(*fired).value_or(key_wall)));
        mapped.push_back(ms_between(key, *map_seen));
        shown.push_back(ms_between(key_wall, record_time(*docked).value_or(key_wall)));
        answer.push_back(ms_between(key, *answer_seen));
        ask.push_back(asked->value("ms", 0.0));
        answer_less_ask.push_back(answer.back() - ask.back());

        // Closed with its ×, as a person closes it, so that the next show maps it again.
        if (auto frame = scene.read_window(window))
            if (auto close = frame->find("push button", "닫기")) scene.click(*close);
        testing::eventually([&] { return scene.helper_window() == 0; }, 10s);
        // Past the gesture's quiet time (0.5 s after a fire, when a first C press is dropped).
        std::this_thread::sleep_for(1s);
    }
    bench::report_ms(state, "fire", fire);
    bench::report_ms(state, "mapped", mapped);
    bench::report_ms(state, "shown", shown);
    bench::report_ms(state, "answer", answer);
    bench::report_ms(state, "ask", ask);
    bench::report_ms(state, "answer_less_ask", answer_less_ask);
    bench::report_ms(state, "read", read);
}
BENCHMARK(BM_DoubleCopyToAnswerWindowPrewarmed)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
