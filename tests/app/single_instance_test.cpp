// The single-instance rule with fake windows, processes and objects: which window counts as the
// running management window, the search's retries, the raising, and the box when none is found.
#include "app/single_instance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::app {
namespace {

using platform::FakeProcessFacade;
using platform::FakeWindowSystem;
using platform::ProcessIdentity;
using platform::TopWindow;

constexpr std::int64_t SELF = 100;
const ProcessIdentity self_identity{SELF, 5, "/opt/tarnwick/tarnwick", "S-1-22-1-1000", 3};

ProcessIdentity other(std::int64_t pid) {
    auto id = self_identity;
    id.pid = pid;
    id.creation_time = 7;  // creation time and pid are never compared
    return id;
}

class SingleInstance : public ::testing::Test {
protected:
    platform::FakeNamedObjects objects;
    FakeProcessFacade processes;
    FakeWindowSystem windows;
    FakeWindowSystem raiser;  // the raising thread's own connection
    platform::FakeMessageBox box;
    platform::FakeClock clock;
    std::vector<std::string> lines;
    int sleeps = 0;

    void SetUp() override {
        processes.set_self_pid(SELF);
        processes.set(self_identity);
    }

    SingleInstanceDeps deps() {
        SingleInstanceDeps d;
        d.objects = &objects;
        d.processes = &processes;
        d.windows = &windows;
        d.raiser_windows = [this] {
            struct Forward : platform::WindowSystem {
                FakeWindowSystem* to;
                explicit Forward(FakeWindowSystem* t) : to(t) {}
                std::vector<TopWindow> top_windows() override { return to->top_windows(); }
                std::uint32_t window_pid(std::uint64_t id) override { return to->window_pid(id); }
                bool bring_to_front(std::uint64_t id) override { return to->bring_to_front(id); }
            };
            return std::unique_ptr<platform::WindowSystem>(new Forward(&raiser));
        };
        d.box = &box;
        d.clock = &clock;
        d.sleep = [this](std::chrono::milliseconds pause) {
            ++sleeps;
            clock.advance(pause);
        };
        d.console = [this](std::string_view line) { lines.emplace_back(line); };
        return d;
    }

    std::optional<std::uint64_t> find() { return find_running_window(windows, processes, processes.self()); }
};

TEST_F(SingleInstance, OnlyTheSameUserSessionAndExecutableWithTheExactTitleCount) {
    struct Case {
        const char* name;
        std::string title;
        std::function<void(ProcessIdentity&)> change;
        bool candidate;
    };
    const Case cases[] = {
        {"same program", "TARNWICK", [](ProcessIdentity&) {}, true},
        {"other user", "TARNWICK", [](ProcessIdentity& p) { p.user_sid = "S-1-22-1-1001"; }, false},
        {"other session", "TARNWICK", [](ProcessIdentity& p) { p.session_id = 4; }, false},
        {"other installation", "TARNWICK", [](ProcessIdentity& p) { p.absolute_exe_path = "/opt/b/tarnwick"; }, false},
        {"trailing blank", "TARNWICK ", [](ProcessIdentity&) {}, false},
        {"longer title", "TARNWICK AI", [](ProcessIdentity&) {}, false},
        {"other case", "Tarnwick", [](ProcessIdentity&) {}, false},
        {"empty title", "", [](ProcessIdentity&) {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        windows.clear();
        auto owner = other(200);
        c.change(owner);
        processes.set(owner);
        windows.add({11, c.title, true, false}, 200);
        EXPECT_EQ(find().has_value(), c.candidate);
    }
}

TEST_F(SingleInstance, OwnWindowUnknownOwnerAndUnreadableIdentitiesAreNoCandidates) {
    windows.add({1, "TARNWICK", true, false}, SELF);  // this process's own
    windows.add({2, "TARNWICK", true, false}, 0);     // owner unknown
    windows.add({3, "TARNWICK", true, false}, 300);   // owner's identity cannot be read
    EXPECT_EQ(find(), std::nullopt);
    processes.set(other(300));
    EXPECT_EQ(find(), 3u);
    // Without this process's own identity nothing matches.
    EXPECT_EQ(find_running_window(windows, processes, std::nullopt), std::nullopt);
}

TEST_F(SingleInstance, VisibleWindowsFirstElseListOrder) {
    processes.set(other(200));
    processes.set(other(201));
    windows.add({5, "TARNWICK", false, true}, 200);
    windows.add({6, "TARNWICK", false, false}, 201);
    EXPECT_EQ(find(), 5u);
    windows.add({7, "TARNWICK", true, false}, 201);
    EXPECT_EQ(find(), 7u);
}

TEST_F(SingleInstance, FirstStartHoldsTheMutexForLife) {
    EXPECT_EQ(single_instance_or_exit(deps()), std::nullopt);
    EXPECT_EQ(objects.open_handles(UI_INSTANCE_MUTEX), 1);
    EXPECT_EQ(windows.listings(), 0);
    EXPECT_TRUE(box.requests.empty());
}

TEST_F(SingleInstance, SecondStartBringsTheWindowForwardAndExitsZero) {
    auto first = objects.create_mutex(UI_INSTANCE_MUTEX);
    processes.set(other(200));
    windows.add({9, "TARNWICK", false, true}, 200);  // minimised
    EXPECT_EQ(single_instance_or_exit(deps()), 0);
    EXPECT_EQ(raiser.brought_forward(), std::vector<std::uint64_t>{9});
    EXPECT_TRUE(windows.brought_forward().empty());  // never on the search's connection
    EXPECT_EQ(lines, std::vector<std::string>{std::string(DUPLICATE_FOUND_LINE)});
    EXPECT_TRUE(box.requests.empty());
    EXPECT_EQ(sleeps, 0);
}

TEST_F(SingleInstance, WindowThatDoesNotComeForwardStillExitsZero) {
    auto first = objects.create_mutex(UI_INSTANCE_MUTEX);
    processes.set(other(200));
    windows.add({9, "TARNWICK", true, false}, 200);
    raiser.set_activation_works(false);
    EXPECT_EQ(single_instance_or_exit(deps()), 0);
    EXPECT_EQ(lines, std::vector<std::string>{std::string(DUPLICATE_FOUND_LINE)});
}

TEST_F(SingleInstance, WindowAppearingDuringTheSearchIsFound) {
    auto first = objects.create_mutex(UI_INSTANCE_MUTEX);
    processes.set(other(200));
    auto d = deps();
    d.sleep = [&](std::chrono::milliseconds pause) {
        clock.advance(pause);
        if (++sleeps == 5) windows.add({9, "TARNWICK", true, false}, 200);
    };
    EXPECT_EQ(single_instance_or_exit(d), 0);
    EXPECT_EQ(sleeps, 5);
    EXPECT_EQ(raiser.brought_forward(), std::vector<std::uint64_t>{9});
}

TEST_F(SingleInstance, NoWindowAfterAboutSixSecondsShowsTheBox) {
    auto first = objects.create_mutex(UI_INSTANCE_MUTEX);
    auto stranger = other(200);
    stranger.user_sid = "S-1-22-1-1001";
    processes.set(stranger);
    windows.add({9, "TARNWICK", true, false}, 200);
    auto start = clock.monotonic();
    EXPECT_EQ(single_instance_or_exit(deps()), 0);
    EXPECT_EQ(windows.listings(), SEARCH_TRIES);
    EXPECT_EQ(clock.monotonic() - start, SEARCH_TRIES * SEARCH_PAUSE);
    EXPECT_TRUE(raiser.brought_forward().empty());
    EXPECT_EQ(lines, std::vector<std::string>{std::string(DUPLICATE_NOT_FOUND_LINE)});
    ASSERT_EQ(box.requests.size(), 1u);
    EXPECT_EQ(box.requests[0].caption, "TARNWICK");
    EXPECT_EQ(box.requests[0].icon, platform::BoxIcon::information);
    EXPECT_TRUE(box.requests[0].topmost);
    EXPECT_EQ(box.requests[0].text,
              "TARNWICK is already running.\n\nLook for its window on the taskbar. If you can't find it, wait a few "
              "seconds and try again.");
}

TEST_F(SingleInstance, BoxThatCannotBeShownStillExitsZero) {
    auto first = objects.create_mutex(UI_INSTANCE_MUTEX);
    box.shows = false;
    EXPECT_EQ(single_instance_or_exit(deps()), 0);
}

TEST_F(SingleInstance, MutexThatCannotBeMadeFailsTheStart) {
    objects.fail(UI_INSTANCE_MUTEX);
    try {
        single_instance_or_exit(deps());
        FAIL() << "no failure";
    } catch (const StartupError& e) {
        EXPECT_STREQ(e.what(), "UI_MUTEX_UNKNOWN");
    }
}

}  // namespace
}  // namespace tarnwick::app
