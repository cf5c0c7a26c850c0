// test-labels: process
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "capture/detect_signal.h"
#include "capture/health_file.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace tarnwick::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::eventually;
using testing::helper_path;
using testing::TempDir;

// Names the health file for the writer in the child and the reader here, so both must use the same
// value.
constexpr const char* INSTANCE = "00112233445566778899aabbccddeeff";

// The management window's side in this process, the capture side in a real second process, on
// named objects of a folder and session of the test's own.
struct ControlProcesses : ::testing::Test {
    // Declared first and thus destroyed last, after the handles opened on files below it.
    TempDir tmp;
    fs::path objects_root = tmp / "objects";
    fs::path runtime = tmp / "runtime";
    // Lies between 1000 and 1000999, so that runs side by side rarely meet on the same names. A
    // draw of 2000042 gives 42 + 1000 = 1042.
    std::string session = std::to_string(std::random_device{}() % 1000000 + 1000);
    std::unique_ptr<platform::NamedObjects> objects;
    // Built on *objects, so it must be declared after it and be destroyed before it.
    std::unique_ptr<DetectSignal> window;

    void SetUp() override {
        objects = platform::make_linux_named_objects(objects_root, static_cast<std::uint32_t>(std::stoul(session)));
        window = std::make_unique<DetectSignal>(*objects);
    }
    // The child gets the same folder and session as this side; with other values the two would not
    // share their named objects.
    std::unique_ptr<ChildProcess> child() {
        return std::make_unique<ChildProcess>(helper_path("capture_control_child"),
                                              std::vector<std::string>{objects_root.string(), session});
    }
    // A pid can be reused after its process ends, so the identity also carries the creation time.
    std::optional<platform::ProcessIdentity> identity_of(const ChildProcess& c) {
        return platform::linux_process_facade().query(c.pid());
    }
};

TEST_F(ControlProcesses, CommandsCrossAndHealthGatesTheState) {
    auto capture = child();
    ASSERT_EQ(capture->ask("control " + runtime.string() + " " + INSTANCE), "OK");
    auto id = identity_of(*capture);
    ASSERT_TRUE(id);

    ASSERT_TRUE(window->send_watch(true));
    EXPECT_TRUE(eventually([&] { return window->read_enabled() && window->read_state(); }));
    EXPECT_TRUE(eventually([&] {
        auto h = read_health(INSTANCE, id, runtime);
        return h && h->state.enabled && h->state.requested;
    })) << "the health file written each tick reflects the command";

    ASSERT_TRUE(window->send_watch(false));
    EXPECT_TRUE(eventually([&] { return !window->read_enabled() && !window->read_state(); }));

    // Unhealthy: detection published off whatever the desired state; healthy again: the stored one.
    ASSERT_EQ(capture->ask("healthy 0"), "OK");
    ASSERT_TRUE(window->send_watch(true));
    EXPECT_TRUE(eventually([&] {
        auto h = read_health(INSTANCE, id, runtime);
        return h && h->state.requested && !h->state.healthy;
    }));
    // Read without waiting: the command before had turned detection off, and the new request must
    // not have turned it on while the capture is unhealthy.
    EXPECT_FALSE(window->read_enabled());
    ASSERT_EQ(capture->ask("healthy 1"), "OK");
    // No new command is sent, so this can only come from the request stored while the capture was
    // unhealthy.
    EXPECT_TRUE(eventually([&] { return window->read_enabled() && window->read_state(); }));

    ASSERT_EQ(capture->ask("ready 1"), "OK");
    EXPECT_TRUE(window->read_ready());
    // The capture raised the event and this side lowers it, which shows that both work on one
    // object.
    window->reset_ready();
    EXPECT_FALSE(window->read_ready());

    ASSERT_EQ(capture->ask("stop"), "OK");
    // The events keep their last values after the thread ends, while handles are open.
    EXPECT_TRUE(window->read_enabled());
}

TEST_F(ControlProcesses, HealthFileAcceptedOnlyForItsProcessAndAFreshHeartbeat) {
    auto capture = child();
    auto id = identity_of(*capture);
    ASSERT_TRUE(id);
    // The last number sets the age of the heartbeat in seconds: 0 is accepted here, 3.5 is refused
    // further down.
    ASSERT_EQ(capture->ask("health " + runtime.string() + " " + INSTANCE + " 0"), "OK");
    auto record = read_health(INSTANCE, id, runtime);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->pid, capture->pid());
    EXPECT_EQ(record->start_id, id->creation_time);

    // Same pid with another creation time, as if a later process had taken over the number.
    auto wrong = *id;
    wrong.creation_time += 1;
    EXPECT_FALSE(read_health(INSTANCE, wrong, runtime)) << "identity mismatch";

    ASSERT_EQ(capture->ask("health " + runtime.string() + " " + INSTANCE + " 3.5"), "OK");
    EXPECT_FALSE(read_health(INSTANCE, id, runtime)) << "stale heartbeat";

    // Another process given the same instance never overwrites the first one's file.
    auto second = child();
    EXPECT_EQ(second->ask("health " + runtime.string() + " " + INSTANCE + " 0"),
              "ERR HEALTH_FOREIGN_OR_UNKNOWN_PRESERVED");

    // Written fresh and read once before the kill, so the refusal at the end is due to the dead
    // process and not to an old heartbeat.
    ASSERT_EQ(capture->ask("health " + runtime.string() + " " + INSTANCE + " 0"), "OK");
    EXPECT_TRUE(read_health(INSTANCE, id, runtime));
    capture->kill_hard();
    // Without waiting for the exit, the read could still find the process alive.
    capture->wait();
    EXPECT_FALSE(read_health(INSTANCE, id, runtime)) << "the process has exited";
}

}  // namespace
}  // namespace tarnwick::capture
