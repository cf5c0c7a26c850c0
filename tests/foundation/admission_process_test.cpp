// test-labels: process
#include <gtest/gtest.h>

#include "foundation/admission.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tarnwick::foundation {
namespace {

using namespace std::chrono_literals;
using platform::ProbeState;
using testing::ChildProcess;
namespace fs = std::filesystem;

// Admission between real processes over the real objects of one test's own folder.
class AdmissionProcesses : public ::testing::Test {
protected:
    // The order of these members matters: each is built from those above it, and destruction runs
    // backwards, so the folder outlives the objects and the facade that work in it.
    testing::TempDir tmp;
    fs::path root = tmp / "objects";
    std::string install = (tmp / "install").string();
    std::unique_ptr<platform::NamedObjects> objects = platform::make_linux_named_objects(root);
    std::string sid = objects->owner_sid();
    KernelFacade facade{*objects, sid};
    ObjectNames names = object_names(sid, install);

    // Each call starts a new process on the same root as the test's own facade, so the facade can
    // observe what the children hold.
    ChildProcess child() { return ChildProcess(testing::helper_path("named_object_child"), {root.string()}); }
    // Maps an object name to its file under root: the "Global\" prefix is replaced by "G." and
    // ".mutex" is added. The name must carry that prefix, because its length is cut off without a
    // check.
    fs::path file_of(const std::string& name) {
        return root / ("G." + name.substr(std::string_view("Global\\").size()) + ".mutex");
    }
};

TEST_F(AdmissionProcesses, AppLeasesShareAndRefuseMaintenance) {
    auto first = child(), second = child(), maintenance = child();
    EXPECT_EQ(first.ask("enter_app " + install), "OK");
    EXPECT_EQ(second.ask("enter app " + install), "OK");
    EXPECT_EQ(facade.probe(names.app_active), ProbeState::present);
    EXPECT_EQ(maintenance.ask("enter maintenance " + install), "DENIED APP_ACTIVE_OR_UNKNOWN");
    EXPECT_EQ(facade.probe(names.maintenance_active), ProbeState::absent) << "a refusal holds nothing";
    EXPECT_EQ(first.ask("close"), "OK");
    // One app lease is still open in the second child, so closing the first must not let
    // maintenance in.
    EXPECT_EQ(maintenance.ask("enter maintenance " + install), "DENIED APP_ACTIVE_OR_UNKNOWN");
    EXPECT_EQ(second.ask("close"), "OK");
    EXPECT_EQ(maintenance.ask("enter maintenance " + install), "OK");
    // Another installation of the same user is not concerned.
    EXPECT_EQ(first.ask("enter_app " + (tmp / "other").string()), "OK");
}

TEST_F(AdmissionProcesses, AppStartDuringMaintenanceIsRefused) {
    auto maintenance = child(), app = child();
    EXPECT_EQ(maintenance.ask("enter maintenance " + install), "OK");
    EXPECT_EQ(app.ask("enter_app " + install), "DENIED MAINTENANCE_ACTIVE_OR_UNKNOWN");
    EXPECT_EQ(app.ask("enter maintenance " + install), "DENIED MAINTENANCE_ACTIVE_OR_UNKNOWN");
    EXPECT_EQ(facade.probe(names.app_active), ProbeState::absent);
    // The lease of a killed holder goes with it.
    maintenance.kill_hard();
    // Killing a process does not finish at once. Without the wait the probe could still see the
    // dying holder's lease.
    maintenance.wait();
    EXPECT_EQ(facade.probe(names.maintenance_active), ProbeState::absent);
    EXPECT_EQ(app.ask("enter_app " + install), "OK");
}

TEST_F(AdmissionProcesses, KilledGateHolderReleasesTheGate) {
    auto holder = child();
    EXPECT_EQ(holder.ask("gate " + install), "OK");
    holder.kill_hard();
    holder.wait();
    // Entering from the test process itself shows that the gate is free for a process other than
    // the one that died.
    auto lease = InstallationAdmission(facade, sid, install).enter(ROLE_APP);
    EXPECT_TRUE(lease.open());
}

TEST_F(AdmissionProcesses, GateHeldLongerThanTheWaitIsUnknown) {
    auto holder = child(), app = child();
    EXPECT_EQ(holder.ask("gate " + install), "OK");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(app.ask("enter_app " + install, 30s), "DENIED GATE_UNKNOWN");
    auto waited = std::chrono::steady_clock::now() - start;
    // The time covers the whole question and answer. The lower bound shows that the child waited
    // the full GATE_WAIT before refusing, and the extra 5 seconds leave room for process and
    // messaging delays.
    EXPECT_GE(waited, GATE_WAIT);
    EXPECT_LT(waited, GATE_WAIT + 5s);
    EXPECT_EQ(facade.probe(names.app_active), ProbeState::absent) << "a refusal holds nothing";
    EXPECT_EQ(holder.ask("close"), "OK");
    // The same child succeeds after its refusal, so a timeout on the gate leaves nothing behind
    // that blocks a retry.
    EXPECT_EQ(app.ask("enter_app " + install), "OK");
}

// Root passes every permission check, so the owner and mode are given away for real and the
// security test must read them itself.
TEST_F(AdmissionProcesses, ForeignOwnedOrWrongModeObjectIsNeverTrusted) {
    auto app = child();
    EXPECT_EQ(app.ask("enter_app " + install), "OK");
    ASSERT_EQ(facade.probe(names.app_active), ProbeState::present);
    fs::path app_file = file_of(names.app_active);
    ASSERT_TRUE(fs::exists(app_file));

    // The mode becomes 0640 while the child still holds its lease. The probe must then go from
    // present to unknown, not to absent.
    fs::permissions(app_file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(facade.probe(names.app_active), ProbeState::unknown);
    // The inner try checks the code and throws again, so the outer macro can check the type. A
    // create that returned normally would fail here as well.
    EXPECT_THROW(
        {
            try {
                facade.create(names.app_active);
            } catch (const AdmissionDenied& e) {
                EXPECT_EQ(e.code(), code::OWNER_OR_ACL_UNKNOWN);
                throw;
            }
        },
        AdmissionDenied);
    auto maintenance = child();
    // An unknown app object blocks maintenance just like an active one.
    EXPECT_EQ(maintenance.ask("enter maintenance " + install), "DENIED APP_ACTIVE_OR_UNKNOWN");
    EXPECT_EQ(app.ask("enter_app " + install), "DENIED OWNER_OR_ACL_UNKNOWN");
    EXPECT_EQ(app.ask("close"), "OK");
    EXPECT_EQ(facade.probe(names.app_active), ProbeState::unknown) << "held by nobody, still foreign";

    // A maintenance object that another user left behind, held by nobody.
    EXPECT_EQ(maintenance.ask("enter maintenance " + install), "DENIED APP_ACTIVE_OR_UNKNOWN");
    // Only the mode is put back to 0600, and the next request succeeds, so the mode alone caused
    // the refusals above.
    fs::permissions(app_file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(maintenance.ask("enter maintenance " + install), "OK");
    EXPECT_EQ(maintenance.ask("close"), "OK");
    // Without the right to change the owner, the test stops here as skipped; the mode checks above
    // have already run.
    if (!testing::change_owner(file_of(names.maintenance_active), 54321))
        GTEST_SKIP() << "only root can give a file to another user";
    EXPECT_EQ(facade.probe(names.maintenance_active), ProbeState::unknown);
    EXPECT_EQ(app.ask("enter_app " + install), "DENIED MAINTENANCE_ACTIVE_OR_UNKNOWN");
    EXPECT_EQ(maintenance.ask("enter maintenance " + install), "DENIED MAINTENANCE_ACTIVE_OR_UNKNOWN");
    try {
        // Reaching the line after this call means that the object was opened, which is reported as
        // a failure by hand.
        facade.create(names.maintenance_active);
        ADD_FAILURE() << "opened a foreign object";
    } catch (const AdmissionDenied& e) {
        EXPECT_EQ(e.code(), code::OWNER_OR_ACL_UNKNOWN);
    }
    // None of the refused requests above may leave an app object behind.
    EXPECT_EQ(facade.probe(names.app_active), ProbeState::absent);
}

}  // namespace
}  // namespace tarnwick::foundation
