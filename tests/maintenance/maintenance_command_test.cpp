/*
 * Tests the maintenance command from its arguments to the files it leaves for the installer. The
 * Command fixture installs a real build and runs cli() with a scripted admission, a fake
 * environment and a fake credential store; the tests then read the exit code, the receipt and the
 * handle and listing files beside it. A call passes through parsing, the receipt path rules and
 * admission before the operation itself, so an empty list of admission calls proves that an
 * earlier stage stopped it. Both kinds of refusal, by admission and by the operation, must end in
 * a receipt.
 */
#include "maintenance/maintenance_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <sstream>
#include <system_error>

#include "foundation/errors.h"
#include "maintenance/build_fixture.h"
#include "maintenance/install_files.h"
#include "support/temp_dir.h"

namespace tarnwick::maintenance {
namespace {

namespace fsys = std::filesystem;
using base::json::Json;
using namespace fixture;

TEST(MaintenanceCommand, ParsesTheCommandLine) {
    const std::vector<std::string> base{"--target", "/t", "--parent-pid", "12", "--receipt", "/r.json"};
    // Puts the given arguments in front of the required options, because the operation has to come
    // first. An empty list thus makes "--target" the first argument, which is no operation.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = extra;
        args.insert(args.end(), base.begin(), base.end());
        return parse_command(args);
    };
    auto ok = with({"prepare-install", "--payload", "/p", "--lease-handle", "99", "--keep-state"});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->operation, "prepare-install");
    EXPECT_EQ(ok->lease_handle, 99);
    EXPECT_TRUE(ok->keep_state);
    EXPECT_TRUE(with({"prepare-uninstall", "--delete-logs"}));
    EXPECT_FALSE(with({"install-everything"}));                  // unknown operation
    EXPECT_FALSE(with({}));                                      // no operation
    EXPECT_FALSE(with({"clear-local-state", "--force"}));        // unknown option
    EXPECT_FALSE(with({"clear-local-state", "--lease-handle", "x"}));
    // The base already has a --target, so this repeats the option; the parser refuses it and does
    // not let one value win.
    EXPECT_FALSE(with({"clear-local-state", "--target", "/again"}));
    EXPECT_FALSE(parse_command({"clear-local-state", "--target", "/t", "--receipt", "/r.json"}));  // no parent
    EXPECT_FALSE(parse_command({"clear-local-state", "--target", "/t", "--parent-pid", "1", "--receipt"}));
    // Help is accepted without the target, parent and receipt that the operations need.
    auto help = parse_command({"--help"});
    ASSERT_TRUE(help);
    EXPECT_TRUE(help->help);
}

TEST(MaintenanceCommand, ErrorCodesAndRefusals) {
    // Takes the error by value with its own type, so the exception_ptr holds that type and
    // error_code_of can tell the classes apart.
    auto code_of = [](auto error) { return error_code_of(std::make_exception_ptr(error)); };
    EXPECT_EQ(code_of(MaintenanceRefusal("FOREIGN_FILE_COLLISION")), "FOREIGN_FILE_COLLISION");
    EXPECT_EQ(code_of(foundation::AdmissionDenied("APP_ACTIVE_OR_UNKNOWN")), "APP_ACTIVE_OR_UNKNOWN");
    // Only some classes pass their text on as the code. A PathError gives its type name, although
    // its text looks like a code.
    EXPECT_EQ(code_of(foundation::PathError("USER_LOCAL_ABSOLUTE_PATH_REQUIRED")), "PathError");
    // Text with spaces and small letters does not have the form of a code, so the type name takes
    // its place.
    EXPECT_EQ(code_of(MaintenanceRefusal("not a code")), "MaintenanceRefusal");
    EXPECT_EQ(code_of(FileSystemFailure("WRITE_READBACK_FAILED")), "FileSystemError");
    // The message contains a path, which must not reach the receipt; only the type name does.
    EXPECT_EQ(code_of(std::system_error(std::make_error_code(std::errc::io_error), "/secret/path")), "system_error");
    struct Case {
        const char* code;
        const char* refusal;
    };
    // Several codes share one refusal, and a code without an entry of its own, such as
    // DOWNGRADE_REFUSED, falls to REFUSAL_OTHER.
    for (auto c : {Case{"APP_ACTIVE_OR_UNKNOWN", "REFUSAL_APP_RUNNING"},
                   Case{"LEGACY_PROCESS_OR_IMAGE_UNKNOWN", "REFUSAL_APP_RUNNING"},
                   Case{"MAINTENANCE_ACTIVE_OR_UNKNOWN", "REFUSAL_APP_RUNNING"},
                   Case{"STATE_INVENTORY_UNKNOWN", "REFUSAL_STATE_FILES"},
                   Case{"FOREIGN_FILE_COLLISION", "REFUSAL_INSTALL_LEFTOVER"},
                   Case{"DOWNGRADE_REFUSED", "REFUSAL_OTHER"}, Case{"PathError", "REFUSAL_OTHER"}})
        EXPECT_EQ(refusal_of(c.code), c.refusal) << c.code;
    // The extension is replaced, or added when there is none, so both receipts lead to the same
    // handle file.
    EXPECT_EQ(handle_path("/a/receipt.json"), "/a/receipt.handle");
    EXPECT_EQ(handle_path("/a/receipt"), "/a/receipt.handle");
}

// Stands in for the process and lease check. It records the call before it refuses, so refused
// calls count too; otherwise it returns the handle it was given, or 4242 as a newly taken lease.
class ScriptedAdmission : public Admission {
public:
    std::int64_t admit(const fsys::path&, std::int64_t parent, std::optional<std::int64_t> handle) override {
        calls.push_back({parent, handle});
        if (!refusal.empty()) throw foundation::AdmissionDenied(refusal);
        return handle.value_or(4242);
    }
    std::string refusal;
    std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> calls;
};

class Command : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("LOCALAPPDATA", home.path().string());
        make_build(build.path(), "0.3.0", {{"tarnwick", "program"}});
        install_build(build.path(), target.path());
        testing::write_file(profile, kProfile);
        deps.admission = &admission;
        deps.env = &env;
        deps.fs = &platform::real_fs();
        // Each request gets the same shared store, so the tests can see afterwards what the
        // command did to the credentials.
        deps.credentials = [this] { return store; };
        deps.profile = profile;
        deps.err = &err;
        for (auto account : credential_accounts()) store->write("TARNWICK", account, "secret");
    }
    // Adds the required options behind the given ones, so callers write just the operation and its
    // own options.
    int run(std::vector<std::string> args) {
        for (auto extra : {"--target", target.path().c_str(), "--parent-pid", "77", "--receipt", receipt.c_str()})
            args.push_back(extra);
        return cli(args, deps);
    }
    Json receipt_json() const { return *base::json::parse(testing::read_file(receipt)); }

    testing::TempDir home, target, build, files;
    // Members are initialised in the order of declaration, so "files" must stay above the two
    // paths built from it. The "out" folder is not created by the fixture; the command has to make
    // it.
    fsys::path receipt = files / "out/receipt.json";
    fsys::path profile = files / "public_profile.json";
    platform::FakeEnv env;
    std::shared_ptr<platform::FakeCredentialStore> store = std::make_shared<platform::FakeCredentialStore>();
    ScriptedAdmission admission;
    std::ostringstream err;
    CommandDeps deps;
};

TEST_F(Command, UsageErrorsWriteNoReceipt) {
    EXPECT_EQ(run({"explode"}), EXIT_USAGE);
    EXPECT_NE(err.str().find("usage:"), std::string::npos);
    // Without a valid command line there is no receipt path to rely on, so the exit code and the
    // usage text are the only answer.
    EXPECT_FALSE(fsys::exists(receipt));
    EXPECT_TRUE(admission.calls.empty());
}

TEST_F(Command, ReceiptPathRules) {
    auto run_with_receipt = [&](const std::string& r) {
        return cli({"clear-local-state", "--target", target.path().string(), "--parent-pid", "77", "--receipt", r},
                   deps);
    };
    EXPECT_EQ(run_with_receipt("relative.json"), EXIT_UNEXPECTED);
    // The handle file for receipt.handle would be receipt.handle itself, and the listing collides
    // with receipt.files in the same way, so one file would overwrite the other.
    EXPECT_EQ(run_with_receipt((files / "receipt.handle").string()), EXIT_UNEXPECTED);
    EXPECT_EQ(run_with_receipt((files / "receipt.files").string()), EXIT_UNEXPECTED);
    testing::TempDir elsewhere;
    fsys::create_directories(files / "out");
    // The link points to a file that does not exist yet. Writing the handle through it would
    // create that file, which the check on "victim" would notice.
    fsys::create_symlink(elsewhere / "victim", files / "out/receipt.handle");
    EXPECT_EQ(run_with_receipt(receipt.string()), EXIT_UNEXPECTED);  // the handle file would follow a link
    EXPECT_FALSE(fsys::exists(elsewhere / "victim"));
    EXPECT_TRUE(admission.calls.empty());
}

TEST_F(Command, RefusedAdmission) {
    admission.refusal = "APP_ACTIVE_OR_UNKNOWN";
    EXPECT_EQ(run({"clear-local-state"}), EXIT_FAIL);
    auto r = receipt_json();
    EXPECT_EQ(r["status"], "FAIL");
    EXPECT_EQ(r["error_code"], "APP_ACTIVE_OR_UNKNOWN");
    EXPECT_EQ(r["refusal"], "REFUSAL_APP_RUNNING");
    EXPECT_EQ(r["remote_revoke"], "NOT_ATTEMPTED");
    EXPECT_EQ(r["server_data"], "UNTOUCHED");
    // A refused admission gives no lease, so the installer must not find a handle to use or
    // release.
    EXPECT_FALSE(r.contains("lease_handle"));
    EXPECT_EQ(store->entries().size(), 4u);
}

// Finalize has to continue under the lease taken earlier. Without a handle, admission hands out a
// new one, 4242, and the step fails; the receipt and the handle file still carry the number,
// because the lease is now held and the installer must know of it. With 4242 passed in, the step
// succeeds, since the target already holds this build.
TEST_F(Command, FinalizeNeedsTheLeaseButReportsTheNewOne) {
    EXPECT_EQ(run({"finalize-install", "--payload", build.path().string()}), EXIT_FAIL);
    auto r = receipt_json();
    EXPECT_EQ(r["error_code"], "LEASE_REQUIRED");
    EXPECT_EQ(r["lease_handle"], 4242);
    EXPECT_EQ(testing::read_file(handle_path(receipt)), "4242");
    EXPECT_EQ(run({"finalize-install", "--payload", build.path().string(), "--lease-handle", "4242"}), EXIT_PASS);
    EXPECT_EQ(admission.calls.back().second, 4242);
    EXPECT_EQ(receipt_json()["status"], "PASS");
}

// The installer acts on the listing only, so it stands beside the receipt exactly when the step
// passed: the new build's files after prepare-install, the installed ones at removal.
TEST_F(Command, ListingBesideAPassingReceipt) {
    const auto listing = listing_path(receipt);
    EXPECT_EQ(listing, files / "out/receipt.files");
    using namespace std::string_literals;
    testing::TempDir next;
    make_build(next.path(), "0.3.1", {{"tarnwick", "program"}, {"share/new.txt", "n"}}, kProfile,
               Json::array({"0.3.0", "0.3.1"}));
    EXPECT_EQ(run({"prepare-install", "--payload", next.path().string()}), EXIT_PASS);
    EXPECT_EQ(testing::read_file(listing),
              "file:share/new.txt\0file:_internal/public_profile.json\0file:compatibility.json\0"
              "file:tarnwick\0dir:_internal\0dir:share\0"s);

    // Takes the default policy, which lists both 0.2.0 and 0.3.0, so the lower version is the only
    // reason to refuse. The listing of the passing run before it must be deleted, or the installer
    // could act on the wrong build.
    make_build(next.path(), "0.2.0", {{"tarnwick", "program"}});  // a downgrade
    EXPECT_EQ(run({"prepare-install", "--payload", next.path().string()}), EXIT_FAIL);
    EXPECT_FALSE(fsys::exists(listing)) << "a refused step left a listing";

    // The listing comes from the target's own inventory. share/new.txt is missing from it because
    // prepare-install copies nothing.
    EXPECT_EQ(run({"prepare-uninstall", "--keep-state"}), EXIT_PASS);
    EXPECT_EQ(testing::read_file(listing),
              "file:_internal/public_profile.json\0file:compatibility.json\0file:tarnwick\0dir:_internal\0"s);
}

TEST_F(Command, PrepareInstallWithoutPayload) {
    // The parser lets this through, so a missing payload is a failure with a receipt and not a
    // usage error.
    EXPECT_EQ(run({"prepare-install"}), EXIT_FAIL);
    EXPECT_EQ(receipt_json()["refusal"], "REFUSAL_OTHER");
}

TEST_F(Command, ClearLocalStateAndLogs) {
    testing::write_file(home / "TARNWICK/webview/x", "x");
    const std::string log = "20261216T101500Z-123-0123456789ab_ui_123_0123456789ab_0.log";
    testing::write_file(home / ("TARNWICK/logs/" + log), "x");
    // The two options are independent: the state and the four credentials stay while the one
    // managed log goes. The receipt has "logs_removed" but no "cleanup", as no cleanup ran.
    EXPECT_EQ(run({"prepare-uninstall", "--keep-state", "--delete-logs"}), EXIT_PASS);
    auto r = receipt_json();
    EXPECT_FALSE(r.contains("cleanup"));
    EXPECT_EQ(r["logs_removed"], 1);
    EXPECT_TRUE(fsys::exists(home / "TARNWICK/webview/x"));
    EXPECT_EQ(store->entries().size(), 4u);

    EXPECT_EQ(run({"clear-local-state"}), EXIT_PASS);
    r = receipt_json();
    EXPECT_EQ(r["cleanup"]["credentials_absent_verified"], true);
    // The run before left a receipt with this member at the same path, so its absence shows that
    // the receipt is written anew and not merged.
    EXPECT_FALSE(r.contains("logs_removed"));
    EXPECT_FALSE(fsys::exists(home / "TARNWICK/webview"));
    EXPECT_TRUE(store->entries().empty());
}

TEST_F(Command, IncompleteCleanupFailsWithItsOutcome) {
    store->set_ignore_removes(true);
    EXPECT_EQ(run({"clear-local-state", "--delete-logs"}), EXIT_FAIL);
    auto r = receipt_json();
    EXPECT_EQ(r["error_code"], "LOCAL_STATE_CLEANUP_INCOMPLETE");
    EXPECT_EQ(r["cleanup"]["cleanup_incomplete"], true);
    EXPECT_EQ(r["cleanup"]["suppression_marker_verified"], true);
    // The logs were to be deleted too, but the incomplete cleanup ends the run first; the missing
    // member says that this step was not reached.
    EXPECT_FALSE(r.contains("logs_removed"));
}

TEST_F(Command, InstalledPolicyMustBeTheListedOne) {
    // This policy still supports the installed version 0.3.0, but its bytes no longer match the
    // digest in the inventory. The command stops before the credentials.
    testing::write_file(target / "compatibility.json",
                        Json{{"schema_version", 1}, {"supported_app_versions", {"0.3.0"}}, {"auth_guard_aware", true},
                             {"rpc_only", true}}
                            .dump());
    EXPECT_EQ(run({"clear-local-state"}), EXIT_FAIL);
    EXPECT_EQ(receipt_json()["error_code"], "INSTALLED_COMPATIBILITY_UNKNOWN");
    EXPECT_EQ(store->entries().size(), 4u);
}

// Files a tampered build or installation may hold: every step answers with a refusal receipt,
// never a crash (a list nested past any reader's depth) or a wait (a FIFO no one writes).
TEST_F(Command, TamperedFilesGiveARefusalReceipt) {
    // Opens and closes 200,000 nested lists, so the JSON is well formed. A reader that recurses
    // without a limit would run out of stack, which no catch block could turn into a receipt.
    const std::string deep_policy = R"({"schema_version":1,"auth_guard_aware":true,"rpc_only":true,)"
                                    R"("supported_app_versions":)" +
                                    std::string(200'000, '[') + std::string(200'000, ']') + "}";
    const auto compatibility = std::string(COMPATIBILITY_FILE), inventory = std::string(INVENTORY_FILE);
    struct Case {
        const char* name;
        std::function<void()> tamper;
        std::vector<std::string> args;
        const char* code;
    };
    const std::vector<std::string> prepare{"prepare-install", "--payload", build.path().string()};
    // The cases cover the policy and the inventory, in the payload and in the installation. The
    // last inventory is one byte above MAX_READ_BYTES, the smallest size that breaks the bound.
    const Case cases[] = {
        {"deep payload policy", [&] { testing::write_file(build / compatibility, deep_policy); }, prepare,
         "APP_COMPATIBILITY_UNKNOWN"},
        {"payload inventory a FIFO",
         [&] {
             fsys::remove(build / inventory);
             ASSERT_EQ(::mkfifo((build / inventory).c_str(), 0600), 0);
         },
         prepare, "INVENTORY_VERSION_UNKNOWN"},
        {"deep installed policy", [&] { testing::write_file(target / compatibility, deep_policy); },
         {"clear-local-state"}, "INSTALLED_COMPATIBILITY_UNKNOWN"},
        {"installed inventory past the size bound",
         [&] { testing::write_file(target / inventory, std::string(MAX_READ_BYTES + 1, ' ')); },
         {"clear-local-state"}, "INVENTORY_VERSION_UNKNOWN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // make_build writes to this path, and opening a FIFO for writing waits for a reader, so it
        // must be removed before the build is written again.
        fsys::remove(build / inventory);  // the FIFO of a case before
        make_build(build.path(), "0.3.0", {{"tarnwick", "program"}});
        install_build(build.path(), target.path());
        c.tamper();
        // Removes the receipt of the case before, so that a run which writes none cannot pass on
        // an old answer.
        fsys::remove(receipt);
        EXPECT_EQ(run(c.args), EXIT_FAIL);
        auto r = receipt_json();
        EXPECT_EQ(r["status"], "FAIL");
        EXPECT_EQ(r["error_code"], c.code);
        EXPECT_EQ(store->entries().size(), 4u);
    }
}

}  // namespace
}  // namespace tarnwick::maintenance
