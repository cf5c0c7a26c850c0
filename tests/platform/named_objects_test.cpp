// test-labels: process
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

#include "foundation/threads.h"
#include "platform/named_objects.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::helper_path;
namespace fs = std::filesystem;

// Checks named mutexes and events that live as files in one folder, first between handles of this
// process and then between real processes. Each test has its own folder, which does not exist
// until the first object is created. An object exists only while some handle to it is open, so
// tests keep or drop handles to steer its life, whatever file is left behind. Helper processes get
// the same folder and session number, so equal names meet, and they are driven by text commands
// with one-line answers. The last test holds the in-memory fake to the same rules.
class NamedObjectsLinux : public ::testing::Test {
protected:
    // The member order matters: the root path is built from tmp and the objects from root.
    // Destruction runs the other way, so the objects are gone before the temporary folder.
    testing::TempDir tmp;
    fs::path root = tmp / "objects";
    std::unique_ptr<NamedObjects> objects = make_linux_named_objects(root, 7);

    ChildProcess child() { return ChildProcess(helper_path("named_object_child"), {root.string(), "7"}); }
    // Reads the entry's own status without following a symbolic link, so a link cannot pass off
    // its target's permissions as its own.
    static fs::perms perms(const fs::path& p) { return fs::symlink_status(p).permissions(); }
};

// Follows one mutex from absent to present and back, with two handles closed one after the other.
TEST_F(NamedObjectsLinux, MutexExistsWhileAnyHandleIsOpen) {
    EXPECT_EQ(objects->probe_mutex("Local\\m").state, ProbeState::absent);
    EXPECT_FALSE(fs::exists(root)) << "a probe creates nothing";
    auto first = objects->create_mutex("Local\\m");
    EXPECT_FALSE(first->already_existed());
    EXPECT_EQ(perms(root), fs::perms::owner_all);
    // The file name is built from the namespace, the session and the name: "Local\m" in session 7
    // becomes "L7.m.mutex".
    EXPECT_EQ(perms(root / "L7.m.mutex"), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(first->security().owner_sid, objects->owner_sid());
    EXPECT_EQ(first->security().mode, 0600u);

    auto probe = objects->probe_mutex("Local\\m");
    EXPECT_EQ(probe.state, ProbeState::present) << "a handle of this process counts";
    auto second = objects->create_mutex("m");  // no prefix: session-local
    EXPECT_TRUE(second->already_existed());
    // The first handle made the object, but closing it must not end the object while the second is
    // open.
    first.reset();
    EXPECT_EQ(objects->probe_mutex("Local\\m").state, ProbeState::present);
    second.reset();
    EXPECT_EQ(objects->probe_mutex("Local\\m").state, ProbeState::absent) << "the file stays, the object does not";
    // The file from the earlier handles is still in the folder, yet this create counts as new:
    // existence follows open handles, not files.
    EXPECT_FALSE(objects->create_mutex("Local\\m")->already_existed());
}

// The same short name must give separate objects per namespace and per session, while separate
// factories with equal root and session share them.
TEST_F(NamedObjectsLinux, NamespacesAndSessionsAreApart) {
    auto local = objects->create_mutex("Local\\same");
    EXPECT_EQ(objects->probe_mutex("Global\\same").state, ProbeState::absent);
    EXPECT_FALSE(objects->create_mutex("Global\\same")->already_existed());
    auto other_session = make_linux_named_objects(root, 8);
    EXPECT_EQ(other_session->probe_mutex("Local\\same").state, ProbeState::absent);
    auto same_session = make_linux_named_objects(root, 7);
    EXPECT_EQ(same_session->probe_mutex("Local\\same").state, ProbeState::present);
    // Names are escaped into one file name each.
    auto odd = objects->create_mutex("Global\\a/b c%");
    // Global names carry no session number. Characters unfit for the file name become percent
    // codes: "/" is %2f, a space %20 and "%" itself %25, so an escaped name cannot clash with a
    // literal one.
    EXPECT_TRUE(fs::exists(root / "G.a%2fb%20c%25.mutex"));
    // A prefix with nothing after it is refused, and so is a further backslash in the name proper.
    for (std::string_view bad : {"", "Local\\", "Global\\a\\b"})
        EXPECT_THROW(objects->create_mutex(bad), std::invalid_argument) << bad;
    // One character over the limit, so this pins the boundary from above.
    EXPECT_THROW(objects->create_mutex(std::string(MAX_OBJECT_NAME + 1, 'x')), std::invalid_argument);
}

// Ownership belongs to the handle, not to the process or thread: two handles in one process
// exclude each other, and a handle acquired on one thread can be released on another.
TEST_F(NamedObjectsLinux, OwnershipIsExclusiveBetweenHandles) {
    auto a = objects->create_mutex("Global\\own");
    auto b = objects->create_mutex("Global\\own");
    EXPECT_EQ(a->wait(0ms), WaitResult::acquired);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(b->wait(100ms), WaitResult::timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    auto releaser = foundation::start_thread("test-releaser", [&] {
        std::this_thread::sleep_for(50ms);
        a->release();
    });
    // The release comes after about 50 ms, so the 5 s limit is only there to end a hang.
    EXPECT_EQ(b->wait(5s), WaitResult::acquired);
    releaser.join();
    EXPECT_EQ(a->wait(0ms), WaitResult::timeout);
    b.reset();  // closing an owned handle gives the mutex up
    EXPECT_EQ(a->wait(0ms), WaitResult::acquired);
}

// A folder open to others, or reached through a link, must not be used. A probe answers unknown
// instead of absent, because absent would claim knowledge of a folder it refuses to read.
TEST_F(NamedObjectsLinux, UnsafeFolderIsRefused) {
    fs::create_directory(root);
    // Gives the folder mode 0750: the group can read and enter but not write, and that alone is
    // enough for a refusal.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_EQ(objects->probe_mutex("Local\\m").state, ProbeState::unknown);
    try {
        objects->create_mutex("Local\\m");
        ADD_FAILURE() << "created in a group-readable folder";
    } catch (const NamedObjectError& e) {
        EXPECT_EQ(e.reason(), NamedObjectError::Reason::namespace_unsafe);
    }
    EXPECT_THROW(objects->create_event("Local\\e", EventReset::manual), NamedObjectError);

    fs::path real = tmp / "real";
    fs::create_directory(real);
    fs::permissions(real, fs::perms::owner_all);
    // The factory is made before the link exists, so the refusal has to come from a check made at
    // use, not at construction.
    auto linked = make_linux_named_objects(tmp / "link", 7);
    fs::create_directory_symlink(real, tmp / "link");
    EXPECT_EQ(linked->probe_mutex("Local\\m").state, ProbeState::unknown);
    EXPECT_THROW(linked->create_mutex("Local\\m"), NamedObjectError);
    // The link's target has proper owner-only permissions, so the link itself is the reason for
    // the refusal, and nothing may have been written through it.
    EXPECT_TRUE(fs::is_empty(real));
}

// The link points at a genuine, open mutex in the same folder, so following it would seem to work.
// It has to be refused for being a link.
TEST_F(NamedObjectsLinux, ObjectThatIsALinkIsForeign) {
    auto made = objects->create_mutex("Local\\target");
    fs::create_symlink(root / "L7.target.mutex", root / "L7.link.mutex");
    auto probe = objects->probe_mutex("Local\\link");
    EXPECT_EQ(probe.state, ProbeState::unknown);
    ASSERT_TRUE(probe.security);
    // The reported details describe the link, not its target, which would count as a regular file.
    EXPECT_FALSE(probe.security->regular_file);
    try {
        objects->create_mutex("Local\\link");
        ADD_FAILURE() << "opened through a link";
    } catch (const NamedObjectError& e) {
        EXPECT_EQ(e.reason(), NamedObjectError::Reason::foreign_object);
    }
}

// Waiting does not clear a manual-reset event; it stays set for each handle until reset() is
// called on one of them.
TEST_F(NamedObjectsLinux, ManualEventStaysSetUntilReset) {
    auto e = objects->create_event("Local\\manual", EventReset::manual);
    EXPECT_FALSE(e->already_existed());
    EXPECT_FALSE(e->wait(0ms));
    e->set();
    EXPECT_TRUE(e->wait(0ms));
    EXPECT_TRUE(e->wait(0ms));
    // Asks for the other kind on purpose: the kind is fixed when the event is created, and a later
    // opener's wish is ignored.
    auto opener = objects->create_event("Local\\manual", EventReset::automatic);
    EXPECT_TRUE(opener->already_existed());
    EXPECT_EQ(opener->reset_kind(), EventReset::manual) << "the creator's kind holds";
    EXPECT_TRUE(opener->wait(0ms));
    EXPECT_TRUE(e->wait(0ms));
    e->reset();
    EXPECT_FALSE(opener->wait(0ms));
}

// An automatic event is a flag and not a counter, and a successful wait clears it.
TEST_F(NamedObjectsLinux, AutoEventSignalIsConsumedOnce) {
    auto e = objects->create_event("Local\\auto", EventReset::automatic);
    e->set();
    e->set();  // no count: two sets are one signal
    EXPECT_TRUE(e->wait(0ms));
    EXPECT_FALSE(e->wait(0ms));
    e->set();
    // A reset drops a signal that nobody has waited for yet.
    e->reset();
    EXPECT_FALSE(e->wait(0ms));
}

// A wait must last its full time when nothing happens, and must end early when another handle sets
// the event.
TEST_F(NamedObjectsLinux, TimedWaitEndsOnSetOrTimeout) {
    auto e = objects->create_event("Local\\timed", EventReset::automatic);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(e->wait(150ms));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 150ms);
    auto setter = objects->create_event("Local\\timed", EventReset::automatic);
    auto t = foundation::start_thread("test-setter", [&] {
        std::this_thread::sleep_for(50ms);
        setter->set();
    });
    EXPECT_TRUE(e->wait(10s));
    t.join();
    // The wait that ended consumed the signal, so the handle that set it finds the event clear.
    EXPECT_FALSE(setter->wait(0ms));
}

// The first event is created already set and manual. The second must show neither trait, which
// proves that state left in the file is not taken over once the last handle has closed.
TEST_F(NamedObjectsLinux, EventStartsAfreshAfterLastClose) {
    {
        auto e = objects->create_event("Local\\fresh", EventReset::manual, true);
        EXPECT_TRUE(e->wait(0ms));
    }
    auto again = objects->create_event("Local\\fresh", EventReset::automatic);
    EXPECT_FALSE(again->already_existed());
    EXPECT_EQ(again->reset_kind(), EventReset::automatic);
    EXPECT_FALSE(again->wait(0ms));
}

TEST_F(NamedObjectsLinux, MalformedEventFileIsForeign) {
    // This handle keeps the event in use, so the next create meets a live object with a damaged
    // file instead of starting a new one.
    auto keep = objects->create_event("Local\\bad", EventReset::manual);
    fs::resize_file(root / "L7.bad.event", 10);
    try {
        objects->create_event("Local\\bad", EventReset::manual);
        ADD_FAILURE() << "opened a malformed event";
    } catch (const NamedObjectError& e) {
        EXPECT_EQ(e.reason(), NamedObjectError::Reason::foreign_object);
    }
}

// Cut short by someone else after it was opened: every call fails as a malformed object.
TEST_F(NamedObjectsLinux, EventFileCutShortAfterOpeningFailsItsCalls) {
    auto event = objects->create_event("Local\\cut", EventReset::automatic);
    event->set();
    // The file is first emptied, then grown to 16 bytes. The growth fills with zeros, so the
    // second pass covers a file that has bytes again but neither its old size nor its old content.
    for (std::uintmax_t size : {std::uintmax_t{0}, std::uintmax_t{16}}) {
        fs::resize_file(root / "L7.cut.event", size);
        // Both a zero wait and a timed wait are tried, because a call that may block must fail
        // just as one that only tests.
        const std::function<void()> calls[] = {[&] { event->set(); }, [&] { event->reset(); },
                                               [&] { event->wait(0ms); }, [&] { event->wait(20ms); }};
        for (const auto& call : calls) {
            try {
                call();
                ADD_FAILURE() << "a call on a file of " << size << " bytes succeeded";
            } catch (const NamedObjectError& e) {
                EXPECT_EQ(e.reason(), NamedObjectError::Reason::foreign_object);
            }
        }
    }
}

// Another process cuts event files and lets them grow back, again and again, while other
// processes use them: one waits long on one event, one runs zero-wait tests, sets and resets
// without pause on another. The page cut under a call never ends a process: each call that meets
// a changed file fails as a malformed object, and the long wait learns of the change at once
// rather than at its time-out.
TEST_F(NamedObjectsLinux, EventFileCutByAnotherProcessWhileWaitsRun) {
    // These handles keep both events alive, so the helpers answer EXISTED, which shows that they
    // joined the same objects.
    auto waited_on = objects->create_event("Local\\cut_wait", EventReset::automatic);
    auto spun_on = objects->create_event("Local\\cut_spin", EventReset::automatic);
    auto waiter = child(), spinner = child();
    ASSERT_EQ(waiter.ask("event Local\\cut_wait auto"), "EXISTED");
    ASSERT_EQ(spinner.ask("event Local\\cut_spin auto"), "EXISTED");
    waiter.send("wait Local\\cut_wait 60000");
    spinner.send("spin Local\\cut_spin 3000");
    std::this_thread::sleep_for(100ms);  // both are at work (a late start only shortens the spin)
    const fs::path files[] = {root / "L7.cut_wait.event", root / "L7.cut_spin.event"};
    std::optional<std::string> waited, spun;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    // Cutting goes on until both helpers have answered, with 30 s as the limit so that a stuck
    // helper fails the test instead of hanging it. That limit is also half the 60 s wait, so an
    // answer read here cannot be that wait's time-out.
    for (int round = 0; (!waited || !spun) && std::chrono::steady_clock::now() < give_up; ++round) {
        for (const auto& f : files) ::truncate(f.c_str(), 0);
        std::this_thread::sleep_for(20us);
        // Growing the file back gives zeroed content, not the old state, so a helper can meet a
        // missing page in one moment and a blank one in the next.
        for (const auto& f : files) ::truncate(f.c_str(), 4096);
        std::this_thread::sleep_for(20us);
        // Each read may block for 5 ms, far longer than the 20 us pauses. Reading on every 64th
        // round only keeps the cuts dense.
        if (round % 64 != 0) continue;
        if (!waited) waited = waiter.read_line(5ms);
        if (!spun) spun = spinner.read_line(5ms);
    }
    // A process ended by a signal answers nothing: its output ends.
    EXPECT_EQ(waited.value_or("no answer"), "ERROR foreign_object");
    // Both start at -1, so if the answer cannot be parsed the two checks below fail as well
    // instead of passing on leftover zeros.
    long refused = -1, other = -1;
    EXPECT_EQ(std::sscanf(spun.value_or("no answer").c_str(), "OK %ld %ld", &refused, &other), 2)
        << spun.value_or("no answer");
    // At least one refusal is required; otherwise the cuts might never have met a call and the
    // test would prove nothing.
    EXPECT_GT(refused, 0);
    EXPECT_EQ(other, 0);
    const std::pair<ChildProcess*, std::string> answered[] = {{&waiter, "Local\\cut_wait"}, {&spinner, "Local\\cut_spin"}};
    for (const auto& [c, name] : answered) {
        // Only a helper that has answered is asked again; one that is still silent has already
        // failed above and may not be reading commands.
        if ((c == &waiter ? waited : spun).has_value()) {
            EXPECT_EQ(c->ask("set " + name), "ERROR foreign_object") << "alive, and still refusing";
        }
    }
}

// Real second processes.

TEST_F(NamedObjectsLinux, MutexOfAnotherProcessAndItsDeath) {
    // The object must outlive this process's handle and the first killed helper, and end with the
    // last holder even though that one gets no chance to clean up.
    auto holder = child();
    EXPECT_EQ(holder.ask("mutex Local\\held"), "NEW");
    EXPECT_EQ(objects->probe_mutex("Local\\held").state, ProbeState::present);
    auto mine = objects->create_mutex("Local\\held");
    EXPECT_TRUE(mine->already_existed());
    mine.reset();
    auto second = child();
    EXPECT_EQ(second.ask("mutex Local\\held"), "EXISTED");
    second.kill_hard();
    // Waiting for the killed process makes sure it has ended before the object is looked at again.
    second.wait();
    holder.kill_hard();
    holder.wait();
    EXPECT_EQ(objects->probe_mutex("Local\\held").state, ProbeState::absent) << "SIGKILL releases";
}

// Sends a signal across the process boundary in both directions, and checks each time that the
// process which set it finds nothing left to consume.
TEST_F(NamedObjectsLinux, AutoEventSetInOneProcessIsConsumedInAnother) {
    auto e = objects->create_event("Local\\cross", EventReset::automatic);
    auto other = child();
    EXPECT_EQ(other.ask("event Local\\cross auto"), "EXISTED");
    auto setter = foundation::start_thread("test-setter", [&] {
        std::this_thread::sleep_for(100ms);
        e->set();
    });
    // The set comes after about 100 ms, normally while the helper is already blocked, so this
    // tests waking a waiter and not just finding a set event.
    EXPECT_EQ(other.ask("wait Local\\cross 10000"), "SIGNALLED");
    setter.join();
    EXPECT_FALSE(e->wait(0ms)) << "consumed by the other process";

    EXPECT_EQ(other.ask("set Local\\cross"), "OK");
    EXPECT_TRUE(e->wait(0ms));
    EXPECT_EQ(other.ask("wait Local\\cross 0"), "TIMEOUT");
}

// One set with two other processes waiting: a manual-reset event releases both and stays set, an
// auto-reset event releases exactly one and is then clear.
TEST_F(NamedObjectsLinux, OneSetAndTwoWaitingProcesses) {
    // Each row holds the kind, its word in the helper's commands, how many of the two waiters one
    // set releases, and whether the event is still set afterwards.
    struct Case {
        EventReset reset;
        const char* kind;
        int released;
        bool still_set;
    } cases[] = {{EventReset::manual, "manual", 2, true}, {EventReset::automatic, "auto", 1, false}};
    for (const auto& c : cases) {
        // The kind becomes part of the name, as in "Local\two_manual", so the two cases use
        // separate events.
        std::string name = std::string("Local\\two_") + c.kind;
        auto e = objects->create_event(name, c.reset);
        auto a = child(), b = child();
        EXPECT_EQ(a.ask("event " + name + " " + c.kind), "EXISTED");
        EXPECT_EQ(b.ask("event " + name + " " + c.kind), "EXISTED");
        // Long enough for a loaded machine; a waiter the auto-reset signal passes by waits it out.
        a.send("wait " + name + " 3000");
        b.send("wait " + name + " 3000");
        // Gives both helpers time to be blocked in their waits before the single set.
        std::this_thread::sleep_for(100ms);
        e->set();
        auto ra = a.read_line(), rb = b.read_line();
        ASSERT_TRUE(ra && rb) << c.kind;
        // Each comparison counts as 0 or 1: two SIGNALLED answers give 2 for manual, while one
        // SIGNALLED and one TIMEOUT give 1 for automatic.
        EXPECT_EQ((*ra == "SIGNALLED") + (*rb == "SIGNALLED"), c.released) << c.kind << ": " << *ra << " " << *rb;
        EXPECT_EQ(e->wait(0ms), c.still_set) << c.kind;
    }
}

// The helper creates and sets the event, and this process opens it to see that state.
TEST_F(NamedObjectsLinux, EventOfAKilledLastHolderIsGone) {
    auto other = child();
    EXPECT_EQ(other.ask("event Local\\gone manual"), "NEW");
    EXPECT_EQ(other.ask("set Local\\gone"), "OK");
    auto e = objects->create_event("Local\\gone", EventReset::manual);
    EXPECT_TRUE(e->already_existed());
    EXPECT_TRUE(e->wait(0ms));
    // Closing this handle first leaves the helper as the last holder, so killing it must end the
    // event. The one created next is new and not set, although the old one was never reset.
    e.reset();
    other.kill_hard();
    other.wait();
    auto fresh = objects->create_event("Local\\gone", EventReset::manual);
    EXPECT_FALSE(fresh->already_existed());
    EXPECT_FALSE(fresh->wait(0ms));
}

// The in-memory stand-in behaves like the real objects where unit tests rely on it.
TEST(FakeNamedObjectsTest, MirrorsTheRealObjects) {
    FakeNamedObjects objects;
    auto m = objects.create_mutex("Local\\m");
    EXPECT_FALSE(m->already_existed());
    EXPECT_TRUE(objects.create_mutex("m")->already_existed());
    EXPECT_EQ(objects.probe_mutex("Global\\m").state, ProbeState::absent);
    EXPECT_EQ(objects.probe_mutex("Local\\m").state, ProbeState::present);
    auto other = objects.create_mutex("Local\\m");
    EXPECT_EQ(m->wait(0ms), WaitResult::acquired);
    EXPECT_EQ(other->wait(10ms), WaitResult::timeout);
    // Closing the handle that owns the mutex frees it, so the other handle acquires it without
    // waiting.
    m.reset();
    EXPECT_EQ(other->wait(0ms), WaitResult::acquired);

    auto a = objects.create_event("Local\\a", EventReset::automatic);
    auto a2 = objects.create_event("Local\\a", EventReset::manual);
    EXPECT_EQ(a2->reset_kind(), EventReset::automatic);
    a->set();
    EXPECT_TRUE(a2->wait(0ms));
    EXPECT_FALSE(a->wait(0ms));
    auto t = foundation::start_thread("test-setter", [&] {
        std::this_thread::sleep_for(20ms);
        a->set();
    });
    EXPECT_TRUE(a2->wait(5s));
    t.join();
    // From here on the named event fails on purpose: calls on a handle opened earlier throw, and
    // so does a new create, which lets unit tests reach their error paths.
    objects.fail("Local\\a");
    EXPECT_THROW(a->set(), NamedObjectError);
    EXPECT_THROW(a->wait(0ms), NamedObjectError);
    EXPECT_THROW(objects.create_event("Local\\a", EventReset::manual), NamedObjectError);
}

}  // namespace
}  // namespace tarnwick::platform
