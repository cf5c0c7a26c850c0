/*
 * Checks admission from its pure parts upwards: the normal form of paths, the object names derived
 * from it, and the test of owner and mode. The decisions of InstallationAdmission then run over
 * fake named objects that count their open handles, so a test can check both the code of a refusal
 * and that nothing stayed held. A wrapper around the fake plays a second process that creates an
 * object between probe and create. The rest covers entering as an app, the installer's stage
 * folders and the comparison of process identities.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/admission.h"
#include "foundation/digest.h"
#include "support/temp_dir.h"

namespace tarnwick::foundation {
namespace {

using platform::FakeNamedObjects;
using platform::ObjectSecurity;
using platform::ProbeState;

// The fake objects and the facade under test both use this SID, so objects count as the user's own
// unless a test gives them another owner.
const std::string kSid = "S-1-22-1-1000";

// Turns a refusal into its code so that it can be compared in one line. A call that throws nothing
// gives "no denial", which then shows up in the failure message. Exceptions of another type are
// not caught and fail the test.
std::string denial(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const AdmissionDenied& e) {
        EXPECT_EQ(e.kind(), "AdmissionDenied");
        return e.code();
    }
    return "no denial";
}

TEST(CanonicalPath, LexicalNormalForm) {
    // The rows need no such folders on disk. In "//opt///tarnwick/./bin/../lib//" the empty and
    // "." parts drop out and ".." takes "bin" with it, leaving "/opt/tarnwick/lib". A ".." at the
    // root has nothing to remove, so "/a/b/../../.." ends at "/". Names such as "..b" and "c.."
    // are ordinary parts.
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"/opt/Tarnwick/bin/", "/opt/Tarnwick/bin"},
        {"//opt///tarnwick/./bin/../lib//", "/opt/tarnwick/lib"},
        {"/", "/"},
        {"///", "/"},
        {"/..", "/"},
        {"/a/b/../../..", "/"},
        {"/a/./b/.", "/a/b"},
        {"/a/..b/c..", "/a/..b/c.."},
        {"/Ünïcode/경로", "/Ünïcode/경로"},
    };
    for (const auto& c : cases) EXPECT_EQ(canonical_path(c.in), c.out) << c.in;
    // A path must begin with a slash. The home shorthand is not expanded, and a drive letter does
    // not make a path absolute here.
    for (std::string_view relative : {"", "opt/tarnwick", "./opt", "~/x", "C:\\Program Files"})
        EXPECT_EQ(denial([&] { canonical_path(relative); }), code::ABSOLUTE_PATH_REQUIRED) << relative;
}

TEST(ObjectNames, HashesOfSidAndCanonicalFolder) {
    auto names = object_names(kSid, "/opt/tarnwick");
    // Half of the 64 hex digits are kept from each hash, so the names have a fixed length however
    // long the folder's path is.
    std::string sid_hash = sha256_hex(kSid).substr(0, 32);
    std::string path_hash = sha256_hex("/opt/tarnwick").substr(0, 32);
    std::string prefix = "Global\\TARNWICK_" + sid_hash + "_" + path_hash + "_";
    EXPECT_EQ(names.gate, prefix + "gate");
    EXPECT_EQ(names.app_active, prefix + "app_active");
    EXPECT_EQ(names.maintenance_active, prefix + "maintenance_active");
}

TEST(ObjectNames, SameFolderSameNamesOtherFolderOrUserOthers) {
    auto base = object_names(kSid, "/opt/tarnwick");
    // The folder is brought to its normal form before hashing: "x/.." cancels out, and the extra
    // slashes and the dot disappear, which leaves "/opt/tarnwick".
    EXPECT_EQ(object_names(kSid, "//opt/./x/../tarnwick/").gate, base.gate);
    // Case matters on this platform: another spelling is another folder.
    EXPECT_NE(object_names(kSid, "/opt/Tarnwick").gate, base.gate);
    EXPECT_NE(object_names(kSid, "/opt/tarnwick2").gate, base.gate);
    EXPECT_NE(object_names("S-1-22-1-1001", "/opt/tarnwick").gate, base.gate);
    EXPECT_EQ(denial([] { object_names(kSid, "opt/tarnwick"); }), code::ABSOLUTE_PATH_REQUIRED);
}

TEST(ObjectNames, SidMustHaveTwoDigitGroups) {
    // "S-1-" must be followed by at least two groups of digits: "S-1-5-18" has 5 and 18, while
    // "S-1-5" below has only one.
    for (std::string_view good : {"S-1-5-18", "S-1-22-1-0", "S-1-5-21-1-2-3-1001"})
        EXPECT_NO_THROW(object_names(good, "/opt")) << good;
    // The whole text must match, so a trailing space, an empty group, a lower-case s or another
    // first number is refused.
    for (std::string_view bad : {"", "S-1-5", "S-1-", "S-1-22-", "S-1--5", "S-2-22-1-0", "s-1-22-1-0",
                                 "S-1-22-1-x", "S-1-22-1-0 ", "1000"})
        EXPECT_EQ(denial([&] { object_names(bad, "/opt"); }), code::SID_UNKNOWN) << bad;
}

TEST(SecurityTest, OwnerFileAndMode) {
    // The mode must be exactly 0600. Fewer rights (0400) fail just like more (0640), and the
    // special bits count too, so 04600 and 01600 fail although their lower nine bits are right.
    // Root as owner gets no exception.
    struct Case {
        const char* name;
        ObjectSecurity security;
        bool valid;
    } cases[] = {
        {"owner-only file", {kSid, 0600, true}, true},
        {"other owner", {"S-1-22-1-1001", 0600, true}, false},
        {"root owner", {"S-1-22-1-0", 0600, true}, false},
        {"group readable", {kSid, 0640, true}, false},
        {"world writable", {kSid, 0606, true}, false},
        {"owner read only", {kSid, 0400, true}, false},
        {"set-uid bit", {kSid, 04600, true}, false},
        {"sticky bit", {kSid, 01600, true}, false},
        {"a link", {kSid, 0600, false}, false},
        {"no owner read", {"", 0600, true}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(security_test(c.security, kSid), c.valid) << c.name;
}

// Admission decisions over the fake objects; every handle of one fake stands for another process.
class AdmissionFake : public ::testing::Test {
protected:
    // Each member below refers to the one before it, so this order of declaration must stay.
    FakeNamedObjects objects{kSid};
    KernelFacade facade{objects, kSid};
    InstallationAdmission admission{facade, kSid, "/opt/tarnwick"};
    const ObjectNames& names = admission.names();
    // Gives the one legacy answer with which these tests see maintenance admitted. Passing it
    // rules out the legacy check as the cause of a refusal.
    InstallationAdmission::LegacyProbe inactive = [] { return std::string(LEGACY_INACTIVE_EXCLUSIVE); };

    // Counts leases that are still alive as well, so a test must let its own leases go out of
    // scope before calling this.
    void expect_nothing_held() {
        EXPECT_EQ(objects.open_handles(names.gate), 0);
        EXPECT_EQ(objects.open_handles(names.app_active), 0);
        EXPECT_EQ(objects.open_handles(names.maintenance_active), 0);
    }
};

TEST_F(AdmissionFake, AppLeasesShareAndCloseOnce) {
    auto first = admission.enter(ROLE_APP);
    auto second = admission.enter(ROLE_APP);
    EXPECT_EQ(objects.open_handles(names.app_active), 2);
    EXPECT_EQ(objects.open_handles(names.gate), 0);  // the gate is released after each decision
    first.close();
    // Closing twice must count once. The remaining handle belongs to the second lease and must
    // survive.
    first.close();
    EXPECT_EQ(objects.open_handles(names.app_active), 1);
    {
        // The handle moves to the inner lease and is released at the end of the block. The emptied
        // outer lease keeps nothing, so the probe below finds the object absent.
        Lease moved = std::move(second);
    }
    EXPECT_EQ(facade.probe(names.app_active), ProbeState::absent);
}

TEST_F(AdmissionFake, RefusalsCarryTheirCodeAndHoldNothing) {
    EXPECT_EQ(denial([&] { admission.enter("ui"); }), code::INVALID_ROLE);
    expect_nothing_held();
    {
        auto app = admission.enter(ROLE_APP);
        EXPECT_EQ(denial([&] { admission.enter(ROLE_MAINTENANCE, inactive); }), code::APP_ACTIVE_OR_UNKNOWN);
        // The app lease is still open here, so the other two objects are checked one by one.
        EXPECT_EQ(objects.open_handles(names.maintenance_active), 0);
        EXPECT_EQ(objects.open_handles(names.gate), 0);
    }
    // Leaving out the legacy probe counts as not knowing, and so do a different answer and a probe
    // that throws. All three give the same code.
    EXPECT_EQ(denial([&] { admission.enter(ROLE_MAINTENANCE); }), code::LEGACY_PROCESS_OR_IMAGE_UNKNOWN);
    EXPECT_EQ(denial([&] { admission.enter(ROLE_MAINTENANCE, [] { return std::string("ACTIVE"); }); }),
              code::LEGACY_PROCESS_OR_IMAGE_UNKNOWN);
    EXPECT_EQ(denial([&] {
                  // The return type must be written out: a body that only throws would be deduced
                  // as void, which does not fit a probe returning text.
                  admission.enter(ROLE_MAINTENANCE, []() -> std::string { throw std::runtime_error("x"); });
              }),
              code::LEGACY_PROCESS_OR_IMAGE_UNKNOWN);
    expect_nothing_held();
    {
        auto maintenance = admission.enter(ROLE_MAINTENANCE, inactive);
        EXPECT_EQ(denial([&] { admission.enter(ROLE_APP); }), code::MAINTENANCE_ACTIVE_OR_UNKNOWN);
        EXPECT_EQ(denial([&] { admission.enter(ROLE_MAINTENANCE, inactive); }),
                  code::MAINTENANCE_ACTIVE_OR_UNKNOWN);
        EXPECT_EQ(objects.open_handles(names.app_active), 0);
        // One handle is left after two refusals, the one held by the admitted maintenance lease.
        EXPECT_EQ(objects.open_handles(names.maintenance_active), 1);
    }
    expect_nothing_held();
}

TEST_F(AdmissionFake, ForeignObjectIsUnknownAndNeverOpened) {
    objects.set_security(names.maintenance_active, ObjectSecurity{"S-1-22-1-1001", 0600, true});
    EXPECT_EQ(facade.probe(names.maintenance_active), ProbeState::unknown);
    EXPECT_EQ(denial([&] { facade.create(names.maintenance_active); }), code::OWNER_OR_ACL_UNKNOWN);
    // The app cannot tell whether a foreign maintenance object is in use, so it is refused as if
    // maintenance were running.
    EXPECT_EQ(denial([&] { admission.enter(ROLE_APP); }), code::MAINTENANCE_ACTIVE_OR_UNKNOWN);
    expect_nothing_held();

    objects.set_security(names.app_active, ObjectSecurity{kSid, 0644, true});
    EXPECT_EQ(facade.probe(names.app_active), ProbeState::unknown);
    objects.set_security(names.gate, ObjectSecurity{kSid, 0600, false});
    // The maintenance object is still foreign from above, yet the code is that of the gate, which
    // shows that the gate is opened before the other objects are judged.
    EXPECT_EQ(denial([&] { admission.enter(ROLE_APP); }), code::OWNER_OR_ACL_UNKNOWN);
    expect_nothing_held();
}

TEST_F(AdmissionFake, FailuresOfTheObjectsMapToCodes) {
    objects.fail(names.app_active, platform::NamedObjectError::Reason::system);
    EXPECT_EQ(facade.probe(names.app_active), ProbeState::unknown);
    // An unknown app object does not stop another app by itself. The refusal comes from the
    // attempt to create the object, hence the create code.
    EXPECT_EQ(denial([&] { admission.enter(ROLE_APP); }), code::CREATE_UNKNOWN);
    objects.fail(names.gate, platform::NamedObjectError::Reason::namespace_unsafe);
    EXPECT_EQ(denial([&] { admission.enter(ROLE_APP); }), code::OWNER_OR_ACL_UNKNOWN);
    expect_nothing_held();
    // A facade for a SID that is not this process's user cannot make owner-only objects.
    KernelFacade other(objects, "S-1-22-1-1001");
    EXPECT_EQ(denial([&] { other.create(names.app_active); }), code::ACL_UNKNOWN);
    // This SID has only one digit group, so it fails the same rule as in object_names, but here
    // the code is ACL_UNKNOWN.
    KernelFacade malformed(objects, "S-1-22");
    EXPECT_EQ(denial([&] { malformed.create(names.app_active); }), code::ACL_UNKNOWN);
}

TEST_F(AdmissionFake, GateWaitResults) {
    struct Case {
        platform::WaitResult result;
        bool admitted;
    } cases[] = {
        {platform::WaitResult::acquired, true},
        {platform::WaitResult::abandoned, true},
        {platform::WaitResult::timeout, false},
        {platform::WaitResult::failed, false},
    };
    for (const auto& c : cases) {
        objects.force_wait(names.gate, c.result);
        if (c.admitted) {
            EXPECT_NO_THROW(admission.enter(ROLE_APP)) << static_cast<int>(c.result);
        } else {
            EXPECT_EQ(denial([&] { admission.enter(ROLE_APP); }), code::GATE_UNKNOWN);
        }
        // This holds for admitted rows too, because the returned lease is a temporary that ends
        // with its statement.
        expect_nothing_held();
    }
}

// Another process makes the object between the probe and the create: the create finds it existing.
struct LateCreator : platform::NamedObjects {
    FakeNamedObjects inner{kSid};
    std::string racing_name;
    std::unique_ptr<platform::NamedMutex> racer;  // the other process's handle
    std::string owner_sid() const override { return inner.owner_sid(); }
    // Probes pass straight through, so the racing object still looks absent when admission decides
    // to go on.
    platform::MutexProbe probe_mutex(std::string_view name) override { return inner.probe_mutex(name); }
    std::unique_ptr<platform::NamedMutex> create_mutex(std::string_view name) override {
        // The first create of the racing name makes the other process's handle just before the
        // caller's own. While racer is set, later creates add no further rival.
        if (name == racing_name && !racer) racer = inner.create_mutex(name);
        return inner.create_mutex(name);
    }
    std::unique_ptr<platform::NamedEvent> create_event(std::string_view name, platform::EventReset reset,
                                                       bool initially_set) override {
        return inner.create_event(name, reset, initially_set);
    }
    std::optional<platform::FileObjectId> mutex_object(std::string_view name) override {
        return inner.mutex_object(name);
    }
};

TEST(AdmissionRace, MaintenanceObjectMadeMeanwhileIsRefusedAppObjectShared) {
    LateCreator objects;
    KernelFacade facade{objects, kSid};
    InstallationAdmission admission{facade, kSid, "/opt/tarnwick"};
    const auto& names = admission.names();
    auto inactive = [] { return std::string(LEGACY_INACTIVE_EXCLUSIVE); };

    objects.racing_name = names.maintenance_active;
    // Maintenance must be the first to make its object. Finding it already there is a refusal even
    // though the probe just before saw nothing.
    EXPECT_EQ(denial([&] { admission.enter(ROLE_MAINTENANCE, inactive); }), code::ERROR_ALREADY_EXISTS);
    EXPECT_EQ(objects.inner.open_handles(names.maintenance_active), 1) << "only the other process's handle";
    EXPECT_EQ(objects.inner.open_handles(names.gate), 0);
    // Ends the rival's maintenance lease, which would otherwise block the app below, and empties
    // the slot so that the second race can take place.
    objects.racer.reset();

    objects.racing_name = names.app_active;
    auto lease = admission.enter(ROLE_APP);
    // One handle is the rival's and one the lease's.
    EXPECT_EQ(objects.inner.open_handles(names.app_active), 2) << "an app object made meanwhile is shared";
}

TEST(EnterApp, NeedsOwnIdentity) {
    FakeNamedObjects objects{kSid};
    platform::FakeProcessFacade processes;
    processes.set_self_pid(42);
    // The process number is known but has no identity record yet, so there is no SID to build
    // object names from.
    EXPECT_EQ(denial([&] { enter_app("/opt/tarnwick", processes, objects); }), code::SELF_IDENTITY_UNKNOWN);
    processes.set(platform::ProcessIdentity{42, 7, "/opt/tarnwick/tarnwick", kSid, 1});
    auto lease = enter_app("/opt/tarnwick", processes, objects);
    EXPECT_EQ(objects.open_handles(object_names(kSid, "/opt/tarnwick").app_active), 1);
    EXPECT_EQ(denial([&] { enter_app("opt", processes, objects); }), code::ABSOLUTE_PATH_REQUIRED);
}

// The installer's stages (packaging/uninstall) as a killed run leaves them, beside the installation
// folder or inside it: only one whose switch began and that belongs to this folder keeps the
// program from starting.
TEST(InstallUnsettled, OnlyAStageOfThisFolderWhoseSwitchBegan) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        const char* stage;   // relative to the folder above the installation
        const char* target;  // the stage's `target` file, "" for none; "@" for the installation
        bool switching;
        bool expected;
    };
    // Rows two to four each change one condition of the first row. Beside the installation, a
    // stage counts only if it names this folder and its switch began.
    const Case cases[] = {
        {"beside, naming it, switching", ".tarnwick-install.a", "@", true, true},
        {"beside, naming it, before its switch", ".tarnwick-install.a", "@", false, false},
        {"beside, naming another folder", ".tarnwick-install.a", "/elsewhere/tarnwick", true, false},
        {"beside, naming nothing", ".tarnwick-install.a", "", true, false},
        {"inside, whatever it names (it moved with the folder)", "tarnwick/.tarnwick-install.b", "/old/place", true, true},
        {"not a stage's name", ".tarnwick-installer.a", "@", true, false},
        {"a stage's settled remainder", ".tarnwick-install-kept.a", "@", true, false},
    };
    for (const auto& c : cases) {
        // Each row gets a fresh folder, so a stage from one row cannot affect the next.
        testing::TempDir tmp;
        const fs::path install = tmp / "tarnwick";
        fs::create_directories(install);
        const fs::path stage = tmp / c.stage;
        fs::create_directories(stage);
        // The temporary path is known only at run time, so the table writes "@" and it is replaced
        // here.
        const std::string named = std::string(c.target) == "@" ? install.string() : c.target;
        if (!named.empty()) testing::write_file(stage / "target", named);
        if (c.switching) testing::write_file(stage / "switching", "");
        // The files made by this test belong to the effective user, so this owner matches them and
        // owner + 1 does not.
        const auto owner = static_cast<std::uint32_t>(::geteuid());
        EXPECT_EQ(install_unsettled(install, owner), c.expected) << c.name;
        EXPECT_FALSE(install_unsettled(install, owner + 1)) << c.name << ": another user's stage never counts";
    }
    testing::TempDir tmp;
    fs::create_directories(tmp / "tarnwick");
    fs::create_directory_symlink(tmp / "tarnwick", tmp / ".tarnwick-install.l");
    testing::write_file(tmp / "tarnwick/switching", "");
    EXPECT_FALSE(install_unsettled(tmp / "tarnwick", static_cast<std::uint32_t>(::geteuid())))
        << "a link named like a stage is no stage";
}

TEST(ProcessIdentityRecord, MatchesOnlyWhenAllFiveAgree) {
    const platform::ProcessIdentity base{42, 7, "/opt/tarnwick/tarnwick", kSid, 1};
    EXPECT_TRUE(base.matches(base));
    // Each copy differs from base in one field only, so dropping any single comparison would let
    // one of them match. The creation time matters because a system can give the number of an
    // ended process to a new one.
    auto pid = base, time = base, exe = base, sid = base, session = base;
    pid.pid = 43;
    time.creation_time = 8;
    exe.absolute_exe_path = "/opt/Tarnwick/tarnwick";
    sid.user_sid = "S-1-22-1-1001";
    session.session_id = 2;
    for (const auto& other : {pid, time, exe, sid, session}) EXPECT_FALSE(base.matches(other));
}

}  // namespace
}  // namespace tarnwick::foundation
