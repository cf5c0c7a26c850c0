// test-labels: process
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/named_objects.h"
#include "platform/path_form.h"
#include "platform/process_identity.h"
#include "platform/process_info.h"
#include "support/child_process.h"

namespace tarnwick::platform {
namespace {

using testing::ChildProcess;
using testing::helper_path;

TEST(ProcessQuery, OwnIdentity) {
    auto& facade = linux_process_facade();
    auto self = facade.self();
    ASSERT_TRUE(self);
    EXPECT_EQ(self->pid, facade.self_pid());
    EXPECT_GT(self->creation_time, 0u);
    EXPECT_EQ(self->absolute_exe_path, canonical_path(executable_path().string()));
    EXPECT_EQ(self->user_sid, linux_named_objects().owner_sid());
    EXPECT_TRUE(self->matches(*facade.query(self->pid)));
}

TEST(ProcessQuery, ChildThenEndedChild) {
    ChildProcess child(helper_path("named_object_child"), {"/nonexistent"});
    auto& facade = linux_process_facade();
    auto id = facade.query(child.pid());
    ASSERT_TRUE(id);
    EXPECT_EQ(id->absolute_exe_path, canonical_path(helper_path("named_object_child").string()));
    auto self = facade.self();
    EXPECT_EQ(id->user_sid, self->user_sid);
    EXPECT_EQ(id->session_id, self->session_id);
    EXPECT_FALSE(id->matches(*self));

    auto handle = ProcessHandle::open(child.pid());
    ASSERT_TRUE(handle);
    EXPECT_TRUE(handle->running());
    EXPECT_TRUE(handle->identity()->matches(*id));
    child.kill_hard();
    EXPECT_TRUE(handle->wait_exit(std::chrono::seconds(10)));
    EXPECT_FALSE(handle->running());
    EXPECT_FALSE(facade.query(child.pid())) << "an ended, unreaped process";
    EXPECT_FALSE(handle->identity());
    child.wait();
    EXPECT_FALSE(facade.query(child.pid())) << "a reaped process";
    EXPECT_FALSE(facade.query(0));
    EXPECT_FALSE(facade.query(-1));
}

// Forces the kernel to hand out one process id twice (root may set the last id it gave).
TEST(ProcessQuery, ReusedIdDiffersInCreationTime) {
    auto& facade = linux_process_facade();
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::optional<ProcessIdentity> first;
        long pid = 0;
        {
            ChildProcess child(helper_path("named_object_child"), {"/nonexistent"});
            pid = child.pid();
            first = facade.query(pid);
        }
        ASSERT_TRUE(first);
        // Start times count clock ticks (usually 10 ms): let at least a few pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        {
            std::ofstream last("/proc/sys/kernel/ns_last_pid");
            if (!(last << (pid - 1)) || !last.flush()) GTEST_SKIP() << "cannot choose process ids here";
        }
        ChildProcess again(helper_path("named_object_child"), {"/nonexistent"});
        if (again.pid() != pid) continue;  // another process took the id first
        auto second = facade.query(pid);
        ASSERT_TRUE(second);
        EXPECT_EQ(second->pid, first->pid);
        EXPECT_EQ(second->absolute_exe_path, first->absolute_exe_path);
        EXPECT_GT(second->creation_time, first->creation_time);
        EXPECT_FALSE(second->matches(*first));
        return;
    }
    GTEST_SKIP() << "the process id was always taken by another process";
}

}  // namespace
}  // namespace tarnwick::platform
