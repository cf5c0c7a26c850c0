// test-labels: process
// The maintenance command as the installer runs it: a harness parent (tests/helpers/fake_installer)
// starts the real program directly and keeps the lease it hands over; later runs prove the lease,
// a running program copy refuses, and the lease is free again once the installer is gone.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "foundation/admission.h"
#include "base/json.h"
#include "maintenance/build_fixture.h"
#include "platform/named_objects.h"
#include "platform/process_identity.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/exclusive_turn.h"
#include "support/temp_dir.h"

namespace tarnwick::maintenance {
namespace {

namespace fsys = std::filesystem;
using base::json::Json;
using namespace fixture;

fsys::path program() { return testing::helper_path("none").parent_path().parent_path() / "src" / "tarnwick"; }

class Installer {
public:
    explicit Installer(const fsys::path& home)
        : child_(testing::helper_path("fake_installer"), {program().string(), home.string()}) {}
    int pid() const { return static_cast<int>(child_.pid()); }
    // Runs `tarnwick --maintenance <args> --parent-pid <installer>` and answers its exit code.
    int run(std::vector<std::string> args) {
        std::string line = "--maintenance";
        args.push_back("--parent-pid");
        args.push_back(std::to_string(pid()));
        for (const auto& a : args) line += "\t" + a;
        auto answer = child_.ask(line, std::chrono::seconds(30));
        return answer.rfind("EXIT ", 0) == 0 ? std::stoi(answer.substr(5)) : -1000;
    }
    void kill_hard() { child_.kill_hard(); child_.wait(); }

private:
    testing::ChildProcess child_;
};

// The legacy probe sees every process's single-instance objects of this user: take turns with the
// other tests that hold them (always in this order).
class MaintenanceProcess : public ::testing::Test {
protected:
    testing::ExclusiveTurn capture_turn{"capture-mutex"};
    testing::ExclusiveTurn ui_turn{"ui-mutex"};
    void SetUp() override {
        make_build(payload.path(), "0.3.0", {{"tarnwick", "program"}});
    }
    std::vector<std::string> prepare_args(std::optional<long long> lease = std::nullopt) {
        std::vector<std::string> a{"prepare-install", "--target", target.path().string(), "--payload",
                                   payload.path().string(), "--receipt", receipt.string()};
        if (lease) {
            a.push_back("--lease-handle");
            a.push_back(std::to_string(*lease));
        }
        return a;
    }
    Json receipt_json() const { return *base::json::parse(testing::read_file(receipt)); }

    testing::TempDir home, target, payload, files;
    fsys::path receipt = files / "receipt.json";
};

bool alive(long long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

TEST_F(MaintenanceProcess, LeaseIsHandedOverProvenAndFreedWithTheInstaller) {
    auto installer = std::make_unique<Installer>(home.path());
    ASSERT_EQ(installer->run(prepare_args()), 0) << testing::read_file(receipt);
    auto first = receipt_json();
    EXPECT_EQ(first["status"], "PASS");
    const long long lease = first["lease_handle"].get<long long>();
    EXPECT_EQ(testing::read_file(fsys::path(files / "receipt.handle")), std::to_string(lease));
    EXPECT_TRUE(alive(lease)) << "the lease keeper holds the lease after the command ended";

    // A second run that does not prove the lease is refused while the installer holds it.
    EXPECT_EQ(installer->run(prepare_args()), 20);
    EXPECT_EQ(receipt_json()["error_code"], "MAINTENANCE_ACTIVE_OR_UNKNOWN");
    EXPECT_EQ(receipt_json()["refusal"], "REFUSAL_APP_RUNNING");

    // With the lease: admitted, and the receipt repeats the value.
    EXPECT_EQ(installer->run(prepare_args(lease)), 0);
    EXPECT_EQ(receipt_json()["lease_handle"], lease);

    // A value that names another process of the installer's user is no lease.
    EXPECT_EQ(installer->run(prepare_args(installer->pid())), 20);
    EXPECT_EQ(receipt_json()["error_code"], "PARENT_LEASE_MISMATCH");

    // A second installer cannot borrow the first one's lease.
    Installer other(home.path());
    EXPECT_EQ(other.run(prepare_args(lease)), 20);
    EXPECT_EQ(receipt_json()["error_code"], "PARENT_LEASE_MISMATCH");

    // The installer ends (killed): its keeper follows and the lease is free again.
    installer->kill_hard();
    EXPECT_TRUE(testing::eventually([&] { return !alive(lease); }, std::chrono::seconds(10)));
    EXPECT_EQ(other.run(prepare_args()), 0);
    EXPECT_NE(receipt_json()["lease_handle"], lease);
}

TEST_F(MaintenanceProcess, RunningProgramRefuses) {
    Installer installer(home.path());
    {
        // This process stands for a running capture process of an older copy.
        auto held = platform::linux_named_objects().create_mutex("Local\\quon_mvp2_capture_instance");
        EXPECT_EQ(installer.run(prepare_args()), 20);
        EXPECT_EQ(receipt_json()["error_code"], "LEGACY_PROCESS_OR_IMAGE_UNKNOWN");
        EXPECT_EQ(receipt_json()["refusal"], "REFUSAL_APP_RUNNING");
    }
    {
        // And for a running management window of this installation, which holds the app lease.
        auto lease = foundation::enter_app(target.path().string());
        EXPECT_EQ(installer.run(prepare_args()), 20);
        EXPECT_EQ(receipt_json()["error_code"], "APP_ACTIVE_OR_UNKNOWN");
    }
}

TEST_F(MaintenanceProcess, ParentMustBeTheRealParent) {
    // The test process is not the command's parent (the installer is).
    Installer installer(home.path());
    auto result = testing::run_to_end(program(),
                                      {"--maintenance", "prepare-install", "--target", target.path().string(),
                                       "--payload", payload.path().string(), "--receipt", receipt.string(),
                                       "--parent-pid", std::to_string(installer.pid())},
                                      {{"LOCALAPPDATA", home.path().string()}});
    EXPECT_EQ(result.exit_code, 20);
    EXPECT_EQ(receipt_json()["error_code"], "PARENT_IDENTITY_UNKNOWN");
    EXPECT_EQ(receipt_json()["refusal"], "REFUSAL_OTHER");
}

}  // namespace
}  // namespace tarnwick::maintenance
