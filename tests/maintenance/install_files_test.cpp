/*
 * Drives installation, local state removal and log clearing on real temporary folders, and
 * compares refusals by their code. An install test follows the installer's order: make_build
 * writes the payload, prepare_install judges it against the target and the state root, copy_build
 * stands for the installer's copying, and finalize_install compares the result, removes leftovers
 * and writes the inventory. The inventory left in the target is what the next run takes as the old
 * version. State tests fill a root and a fake credential store, so that a failed deletion can be
 * staged and the order of the steps read from what survives.
 */
#include "maintenance/install_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>

#include "foundation/digest.h"
#include "foundation/log_files.h"
#include "support/temp_dir.h"
#include "maintenance/build_fixture.h"

namespace tarnwick::maintenance {
namespace {

namespace fsys = std::filesystem;
using base::json::Json;
using testing::TempDir;
using testing::write_file;
using namespace fixture;

// Turns an outcome into text that one EXPECT_EQ can compare: the code of a CodedError, or "passed"
// when nothing was thrown. Another kind of exception is not caught here and fails the test, so a
// crash in parsing cannot pass for a refusal.
std::string refusal_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const foundation::CodedError& e) {
        return e.code();
    }
    return "passed";
}

TEST(AppVersion, ParsesAndCompares) {
    EXPECT_EQ(parse_version(Json("0.2.0")).base(), "0.2.0");
    // The fourth part compares as a number: 5 is below 29102, although "5" sorts after "29102" as
    // text.
    EXPECT_LT(parse_version(Json("0.2.0.5")), parse_version(Json("0.2.0.29102")));
    EXPECT_EQ(parse_version(Json("1.2.3")), parse_version(Json("1.2.3.0")));
    // One fault each: too few parts, too many, a part of six digits, an empty part, a letter, no
    // text at all and a leading space.
    for (const char* bad : {"1.2", "1.2.3.4.5", "123456.1.1", "1..2", "1.2.x", "", " 1.2.3"})
        EXPECT_EQ(refusal_of([&] { parse_version(Json(bad)); }), "APP_VERSION_UNKNOWN") << bad;
    // A JSON number must end in the same refusal as bad text, not in the JSON library's type
    // error.
    EXPECT_EQ(refusal_of([&] { parse_version(Json(123)); }), "APP_VERSION_UNKNOWN");
}

TEST(Inventory, RefusesBadEntriesAndShapes) {
    // Has the shape of a digest but belongs to no file. The "plain" case passes although lib/a.so
    // does not exist, so inventory() judges the entries and does not ask for the files to be
    // there.
    const std::string hash(64, 'a');
    struct Case {
        const char* name;
        Json files;
        const char* expected;
    };
    const Case cases[] = {
        {"parent segment", Json{{"../x", hash}}, "INVENTORY_ENTRY_REFUSED"},
        {"empty segment", Json{{"a//b", hash}}, "INVENTORY_ENTRY_REFUSED"},
        {"dot segment", Json{{"a/./b", hash}}, "INVENTORY_ENTRY_REFUSED"},
        {"absolute", Json{{"/etc/passwd", hash}}, "INVENTORY_ENTRY_REFUSED"},
        {"backslash", Json{{"a\\b", hash}}, "INVENTORY_ENTRY_REFUSED"},
        {"colon", Json{{"c:x", hash}}, "INVENTORY_ENTRY_REFUSED"},
        {"itself", Json{{"tarnwick-inventory.json", hash}}, "INVENTORY_ENTRY_REFUSED"},
        {"upper-case hash", Json{{"a", std::string(64, 'A')}}, "INVENTORY_ENTRY_REFUSED"},
        {"short hash", Json{{"a", "abc"}}, "INVENTORY_ENTRY_REFUSED"},
        {"plain", Json{{"lib/a.so", hash}}, "passed"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir / "tarnwick-inventory.json",
                   Json{{"schema_version", 1}, {"app_version", "0.2.0"}, {"profile_sha256", hash}, {"files", c.files}}
                       .dump());
        EXPECT_EQ(refusal_of([&] { inventory(dir.path()); }), c.expected) << c.name;
    }
    TempDir dir;
    Json base{{"schema_version", 1}, {"app_version", "0.2.0"}, {"profile_sha256", hash}, {"files", Json::object()}};
    // Writes the valid base with one member changed and returns the outcome. A null value removes
    // the member, so with("files", Json()) tests a missing "files", not one that is null.
    auto with = [&](const char* key, Json value) {
        Json v = base;
        if (value.is_null()) v.erase(key);
        else v[key] = value;
        write_file(dir / "tarnwick-inventory.json", v.dump());
        return refusal_of([&] { inventory(dir.path()); });
    };
    // The set of members is exact: one too many is refused like one too few, and both share the
    // code of an unknown schema version.
    EXPECT_EQ(with("extra", Json(1)), "INVENTORY_VERSION_UNKNOWN");
    EXPECT_EQ(with("schema_version", Json(2)), "INVENTORY_VERSION_UNKNOWN");
    EXPECT_EQ(with("files", Json()), "INVENTORY_VERSION_UNKNOWN");
    // "0.2" has two parts, so the refusal comes from the version rules and keeps their code.
    EXPECT_EQ(with("app_version", Json("0.2")), "APP_VERSION_UNKNOWN");
    write_file(dir / "tarnwick-inventory.json", "{not json");
    EXPECT_EQ(refusal_of([&] { inventory(dir.path()); }), "INVENTORY_VERSION_UNKNOWN");
}

TEST(Inventory, ListedPathThroughALinkIsRefused) {
    // The digest is the right one for the file behind the link, which leaves the link in the
    // folder part of the path as the only reason to refuse.
    TempDir dir, elsewhere;
    write_file(elsewhere / "a.so", "x");
    fsys::create_directory_symlink(elsewhere.path(), dir / "lib");
    write_file(dir / "tarnwick-inventory.json",
               Json{{"schema_version", 1},
                    {"app_version", "0.2.0"},
                    {"profile_sha256", std::string(64, 'a')},
                    {"files", Json{{"lib/a.so", foundation::sha256_hex("x")}}}}
                   .dump());
    EXPECT_EQ(refusal_of([&] { inventory(dir.path()); }), "REPARSE_REFUSED");
}

// The records of a listing, split at their NUL ends.
std::vector<std::string> records_of(const std::string& listing) {
    // Each pass takes the text from start up to the next NUL and moves start one past it. "a\0b\0"
    // gives "a" and "b" and ends with start at 4, the size of the listing; a tail without its NUL
    // would leave start short of it.
    std::vector<std::string> out;
    std::size_t start = 0;
    for (auto end = listing.find('\0'); end != std::string::npos; end = listing.find('\0', start)) {
        out.push_back(listing.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_EQ(start, listing.size()) << "a record without its NUL end";
    return out;
}

// What the installer acts on: only the inventory's file names (tricks of the raw JSON text, such
// as a quote in a key or the profile digest's member, name nothing), each one record even with a
// line break in it, the folders that hold them deepest first, and the files a removal needs last.
TEST(Inventory, ListingNamesExactlyTheListedFilesAndTheirFolders) {
    const std::string hash(64, 'a');
    TempDir dir;
    // The keys with a quote or a line break pass the parent segment check because their first
    // segments are x".. and keep\n.., not "..". They are ordinary, if odd, folder names and must
    // come out unchanged.
    const Json files{{"x\"../victim.txt", hash},
                     {"keep\n../victim.txt", hash},
                     {"tarnwick", hash},
                     {"uninstall", hash},
                     {"compatibility.json", hash},
                     {"_internal/public_profile.json", hash},
                     {"_internal/ui/fonts/a.woff2", hash},
                     {"_internal/ui/index.html", hash},
                     {"share/tarnwick.svg", hash}};
    write_file(dir / "tarnwick-inventory.json",
               Json{{"schema_version", 1}, {"app_version", "0.2.0"}, {"profile_sha256", hash}, {"files", files}}
                   .dump());
    const auto records = records_of(installed_listing(inventory(dir.path())));
    // The order has three parts: ordinary files by name, then the profile, the policy, the program
    // and the uninstaller, then the folders. Folders go by depth and by name within a depth, so
    // _internal/ui/fonts comes before _internal/ui and that before _internal, and each is empty of
    // listed content when its turn comes.
    const std::vector<std::string> expected{
        "file:_internal/ui/fonts/a.woff2",
        "file:_internal/ui/index.html",
        "file:keep\n../victim.txt",
        "file:share/tarnwick.svg",
        "file:x\"../victim.txt",
        "file:_internal/public_profile.json",
        "file:compatibility.json",
        "file:tarnwick",
        "file:uninstall",
        "dir:_internal/ui/fonts",
        "dir:_internal/ui",
        "dir:_internal",
        "dir:keep\n..",
        "dir:share",
        "dir:x\"..",
    };
    EXPECT_EQ(records, expected);
}

// Gives each test an empty target, payload, old build and home. The target counts as a first
// install until install_old puts an inventory there; prepare and finalize return a code or
// "passed", so one test can run them again after changing a file.
class Install : public ::testing::Test {
protected:
    TempDir target, payload, old_build, home;
    fsys::path root() const { return home / "TARNWICK"; }
    // Installs `old_build` as it was (files and inventory).
    void install_old(const std::string& version, std::map<std::string, std::string> files,
                     const std::string& profile = kProfile) {
        make_build(old_build.path(), version, std::move(files), profile);
        copy_build(old_build.path(), target.path());
        // Copies without the overwrite option, so it throws when the target already has an
        // inventory. Call install_old once in a test, and before a finalize that passes.
        fsys::copy_file(old_build / "tarnwick-inventory.json", target / "tarnwick-inventory.json");
    }
    std::string prepare() { return refusal_of([&] { prepare_install(target.path(), payload.path(), root()); }); }
    std::string finalize() { return refusal_of([&] { finalize_install(target.path(), payload.path()); }); }
};

TEST_F(Install, VersionRules) {
    struct Case {
        const char* old_version;
        const char* new_version;
        const char* expected;
    };
    const Case cases[] = {
        {"", "0.3.0", "passed"},                       // first install
        {"0.3.0", "0.3.0", "passed"},                  // the same version again
        {"0.2.0", "0.3.0", "passed"},                  // an upgrade from a listed version
        {"0.3.0", "0.2.0", "DOWNGRADE_REFUSED"},       // both listed, but lower
        {"0.2.0.29102", "0.2.0.5", "DOWNGRADE_REFUSED"},
        {"0.1.0", "0.3.0", "TRANSITION_UNKNOWN"},      // the old base is not in the new policy
    };
    for (const auto& c : cases) {
        // New folders for each row, since files and an inventory left by the row before would turn
        // a first install into an upgrade.
        TempDir t, p, o;
        make_build(p.path(), c.new_version, {{"tarnwick", "new"}});
        if (*c.old_version) {
            make_build(o.path(), c.old_version, {{"tarnwick", "old"}});
            copy_build(o.path(), t.path());
            fsys::copy_file(o / "tarnwick-inventory.json", t / "tarnwick-inventory.json");
        }
        EXPECT_EQ(refusal_of([&] { prepare_install(t.path(), p.path(), root()); }), c.expected)
            << c.old_version << " -> " << c.new_version;
    }
}

TEST_F(Install, PayloadAndProfileChecks) {
    make_build(payload.path(), "0.3.0", {{"tarnwick", "new"}});
    // Changed after make_build took the digests, so the inventory still lists the digest of "new".
    write_file(payload / "tarnwick", "tampered");
    EXPECT_EQ(prepare(), "PAYLOAD_HASH_MISMATCH");

    // Writes the whole build again, which undoes the change above and leaves one fault for the
    // next check.
    make_build(payload.path(), "0.3.0", {{"tarnwick", "new"}});
    // This file's digest stands twice in the inventory, as profile_sha256 and among the files. The
    // mismatch must be reported as one of identity, not as an ordinary payload mismatch.
    write_file(payload / "_internal/public_profile.json", R"({"project_id":"other","schema_version":1})");
    EXPECT_EQ(prepare(), "PROFILE_IDENTITY_MISMATCH");

    make_build(payload.path(), "0.4.0", {{"tarnwick", "new"}}, kProfile, Json::array({"0.3.0"}));
    EXPECT_EQ(prepare(), "APP_COMPATIBILITY_UNKNOWN");  // the build does not list itself
}

// A payload file replaced by a FIFO is refused at once: the digest reads only regular files, so the
// command never waits for a writer.
TEST_F(Install, FifoInThePayloadIsRefusedWithoutBlocking) {
    make_build(payload.path(), "0.3.0", {{"tarnwick", "new"}, {"share/icon.svg", "svg"}});
    fsys::remove(payload / "share/icon.svg");
    ASSERT_EQ(::mkfifo((payload / "share/icon.svg").c_str(), 0600), 0);
    // Runs on a thread of its own, so that a check that blocks shows up as a timeout after 30
    // seconds and not as a test run that hangs.
    auto checking = std::async(std::launch::async, [&] { return prepare(); });
    if (checking.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        int writer = ::open((payload / "share/icon.svg").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        checking.wait();
        if (writer >= 0) ::close(writer);
        FAIL() << "the check waited on the FIFO";
    }
    EXPECT_EQ(checking.get(), "PAYLOAD_HASH_MISMATCH");
}

TEST_F(Install, ProjectChangeIsRefused) {
    // The installed profile names proj-b and the payload's names proj-a. The version step alone,
    // 0.2.0 to 0.3.0, would be allowed.
    install_old("0.2.0", {{"tarnwick", "old"}}, R"({"project_id":"proj-b","schema_version":1})");
    make_build(payload.path(), "0.3.0", {{"tarnwick", "new"}});
    EXPECT_EQ(prepare(), "PROJECT_CHANGE_REFUSED");
    // A profile edited after installation no longer matches the old inventory.
    write_file(target / "_internal/public_profile.json", kProfile);
    // The edited profile now names the payload's project, but its digest is not the one the old
    // inventory holds. Editing the file therefore does not get round the project rule.
    EXPECT_EQ(prepare(), "TRANSITION_UNKNOWN");
}

TEST_F(Install, ForeignFiles) {
    make_build(payload.path(), "0.3.0", {{"tarnwick", "new"}, {"lib/x.so", "lib"}});
    // The target has no inventory yet, so nothing shows that an earlier version installed this
    // file, and its content differs from the payload's.
    write_file(target / "lib/x.so", "someone else's");
    EXPECT_EQ(prepare(), "FOREIGN_FILE_COLLISION");
    write_file(target / "lib/x.so", "lib");  // identical content passes
    EXPECT_EQ(prepare(), "passed");
    // A file the old version installed may be overwritten whatever it holds now.
    install_old("0.2.0", {{"tarnwick", "old"}, {"lib/x.so", "old lib"}});
    // The old inventory lists lib/x.so, which is enough to let the new version replace it.
    // Leftovers are treated more strictly: they must still hold what was installed.
    write_file(target / "lib/x.so", "changed by the user");
    EXPECT_EQ(prepare(), "passed");
}

TEST_F(Install, StateOfAnotherProjectRefusesInstall) {
    make_build(payload.path(), "0.3.0", {{"tarnwick", "new"}});
    // The target is empty here, so the conflict can only come from the state root: it was last
    // used with proj-b and the payload is for proj-a.
    write_file(root() / "state/auth_project_id.json",
               Json{{"schema_version", 1}, {"project_id", "proj-b"}, {"profile_sha256", std::string(64, 'b')}}.dump());
    EXPECT_EQ(prepare(), "STATE_COMPATIBILITY_UNKNOWN");
}

TEST_F(Install, FinalizeRemovesLeftoversAndWritesTheInventory) {
    install_old("0.2.0", {{"tarnwick", "old"}, {"gone/a.txt", "a"}, {"gone/b.txt", "b"}});
    make_build(payload.path(), "0.3.0", {{"tarnwick", "new"}});
    // The target still holds "old" where the payload lists the digest of "new". Finalize must
    // refuse here before it touches the leftovers or the inventory.
    EXPECT_EQ(finalize(), "INSTALLED_PAYLOAD_MISMATCH");  // not copied yet
    copy_build(payload.path(), target.path());
    EXPECT_EQ(finalize(), "passed");
    // Both files are in the old inventory and not in the new one, which is what makes a file a
    // leftover.
    EXPECT_FALSE(fsys::exists(target / "gone/a.txt"));
    EXPECT_FALSE(fsys::exists(target / "gone/b.txt"));
    EXPECT_EQ(inventory(target.path()).app_version, "0.3.0");
    // Finalize writes the inventory in canonical form, not as a byte copy of the payload's, so the
    // expected text is parsed and written again in the same way.
    EXPECT_EQ(testing::read_file(target / "tarnwick-inventory.json"),
              base::json::canonical_utf8(*base::json::parse(
                  testing::read_file(payload / "tarnwick-inventory.json"))));
}

// The leftovers are checked before anything is copied and named to the installer, which moves them
// aside with the replaced files; finalize then has nothing left to delete.
TEST_F(Install, PrepareChecksTheLeftoversAndNamesThem) {
    // The old list without the new one leaves gone/a.txt and gone/z.txt; kept.txt is in both and
    // is a replaced file, not a leftover. With z deleted below, only gone/a.txt is named.
    install_old("0.2.0", {{"tarnwick", "old"}, {"gone/a.txt", "a"}, {"gone/z.txt", "z"}, {"kept.txt", "k"}});
    make_build(payload.path(), "0.3.0", {{"tarnwick", "new"}, {"kept.txt", "k2"}});
    fsys::remove(target / "gone/z.txt");  // a leftover the user already deleted is no leftover
    const auto prepared = prepare_install(target.path(), payload.path(), root());
    EXPECT_EQ(prepared.stale, std::vector<std::string>{"gone/a.txt"});
    const auto listing = installed_listing(prepared.fresh, prepared.stale);
    using namespace std::string_literals;
    // The s suffix keeps the NULs inside the literal, which a plain C string would cut at the
    // first one. The leading NUL proves that "stale:" begins a record.
    EXPECT_NE(listing.find("\0stale:gone/a.txt\0"s), std::string::npos) << listing;
    // Meaningful only after the check above, because a missing "stale:" gives npos, which is
    // greater than every position.
    EXPECT_LT(listing.find("file:tarnwick\0"s), listing.find("stale:"s));

    write_file(target / "gone/a.txt", "edited by the user");
    // A leftover is to be taken away, not replaced, so content that no longer has the digest of
    // the old inventory is kept as the user's work.
    EXPECT_EQ(prepare(), "STALE_FILE_MODIFIED");
    fsys::remove(target / "gone/a.txt");
    // A link inside the target to a regular file is still refused, and with the code for links,
    // not as a changed file.
    fsys::create_symlink(target / "kept.txt", target / "gone/a.txt");
    EXPECT_EQ(prepare(), "REPARSE_REFUSED");
}

TEST_F(Install, ModifiedLeftoverLeavesEveryLeftoverInPlace) {
    install_old("0.2.0", {{"tarnwick", "old"}, {"gone/a.txt", "a"}, {"gone/z.txt", "z"}});
    write_file(target / "gone/z.txt", "edited by the user");
    make_build(payload.path(), "0.3.0", {{"tarnwick", "new"}});
    copy_build(payload.path(), target.path());
    EXPECT_EQ(finalize(), "STALE_FILE_MODIFIED");
    // "a" sorts before "z": checked first, but it must not be deleted before "z" was checked.
    EXPECT_TRUE(fsys::exists(target / "gone/a.txt"));
    EXPECT_TRUE(fsys::exists(target / "gone/z.txt"));
    // The old inventory must stay as well: it is the record that the two files left in place came
    // from version 0.2.0.
    EXPECT_EQ(inventory(target.path()).app_version, "0.2.0");
}

class LocalState : public ::testing::Test {
protected:
    TempDir home;
    platform::FakeCredentialStore store;
    fsys::path root() const { return home / "TARNWICK"; }
    // Puts what the cleanup owns beside files that look alike or share its folders, so that
    // deleting by a loose prefix or emptying a whole folder would show. It also writes a value for
    // each allowed account, four in all, as later counts expect.
    void seed() {
        write_file(root() / "state/auth_project_id.json",
                   Json{{"schema_version", 1}, {"project_id", "proj-a"}, {"profile_sha256", std::string(64, 'a')}}
                       .dump());
        write_file(root() / "runtime/capture-0123456789abcdef0123456789abcdef.json", "{}");
        write_file(root() / "runtime/keep.json", "{}");
        write_file(root() / "webview/a/b/c.bin", "x");
        write_file(root() / "webview/top.bin", "x");
        write_file(root() / "drive_cache/doc/pages.json", "x");
        write_file(root() / "drive_local.json", "{}");
        write_file(root() / "drive_local.json.lock", "");
        write_file(root() / "drive_local.json.0123456789abcdef0123456789abcdef.tmp", "");
        write_file(root() / "drive_local.json.unreadable-0123456789abcdef", "{\"users\": paths");  // set aside
        write_file(root() / "drive_local.json.unreadable-mine", "not a name the program gives");
        write_file(root() / "notes.txt", "the user's");
        write_file(root() / "logs/keep.txt", "x");
        for (auto account : credential_accounts()) store.write("TARNWICK", account, "secret");
    }
    foundation::c10_config_support::CleanupOutcome clear() { return clear_local_state(root(), "proj-a", store); }
};

TEST_F(LocalState, ClearsOnlyWhatIsOurs) {
    seed();
    auto outcome = clear();
    EXPECT_TRUE(outcome.credentials_absent_verified);
    EXPECT_FALSE(outcome.cleanup_incomplete);
    // The cleanup is local: the outcome states that the tokens were not revoked at the server,
    // even when everything here succeeded.
    EXPECT_EQ(outcome.remote_refresh_revoke_result, "NOT_ATTEMPTED");
    EXPECT_TRUE(store.entries().empty());
    // webview and drive_cache go as whole trees, the rest by exact name. The set-aside copy ending
    // in 16 hex digits is removed, while "unreadable-mine" stays; runtime and state lose files but
    // remain as folders.
    for (const char* gone : {"webview", "drive_cache", "drive_local.json", "drive_local.json.lock",
                             "drive_local.json.0123456789abcdef0123456789abcdef.tmp",
                             "drive_local.json.unreadable-0123456789abcdef",
                             "runtime/capture-0123456789abcdef0123456789abcdef.json", "state/auth_project_id.json"})
        EXPECT_FALSE(fsys::exists(root() / gone)) << gone;
    for (const char* kept : {"runtime/keep.json", "notes.txt", "logs/keep.txt", "state", "runtime", "logs",
                             "drive_local.json.unreadable-mine"})
        EXPECT_TRUE(fsys::exists(root() / kept)) << kept;
}

TEST_F(LocalState, LinkInsideWebviewRefusesBeforeAnythingIsDeleted) {
    seed();
    TempDir outside;
    write_file(outside / "precious", "x");
    // Placed deep in the tree, so that a cleanup which checks while it deletes could already have
    // removed other files when it meets the link. The surviving files and the four credentials
    // show that the whole tree is checked first.
    fsys::create_directory_symlink(outside.path(), root() / "webview/a/link");
    EXPECT_EQ(refusal_of([&] { clear(); }), "REPARSE_REFUSED");
    EXPECT_TRUE(fsys::exists(root() / "webview/top.bin"));
    EXPECT_TRUE(fsys::exists(root() / "drive_local.json"));
    EXPECT_TRUE(fsys::exists(outside / "precious"));
    EXPECT_EQ(store.entries().size(), 4u);
}

TEST_F(LocalState, UndeletableCredentialLeavesAVerifiedGuardAndTheMarker) {
    seed();
    // The entries stay in the store in spite of the removal, so success must be judged by looking
    // for them afterwards.
    store.set_ignore_removes(true);
    auto outcome = clear();
    EXPECT_FALSE(outcome.credentials_absent_verified);
    EXPECT_TRUE(outcome.suppression_marker_verified);
    EXPECT_TRUE(outcome.cleanup_incomplete);
    EXPECT_EQ(outcome.next_launch_restore_protection, "VERIFIED");
    // In the clean run this marker is deleted. Here it stays with the credentials that could not
    // be removed, next to the guard that asks for a new sign-in.
    EXPECT_TRUE(fsys::exists(root() / "state/auth_project_id.json"));
    EXPECT_EQ(*base::json::parse(testing::read_file(root() / "state/reauth_required.json")),
              (Json{{"schema_version", 1}, {"required", true}, {"reason_code", "credential_delete_failed"}}));
}

TEST_F(LocalState, GuardStandsBeforeTheFilesWhenADeletionFailsPartWay) {
    seed();
    store.set_ignore_removes(true);
    platform::FaultyFileSystem fs(platform::real_fs());
    // Deleting in drive_cache fails, which ends the cleanup with an exception after the
    // credentials were tried. The guard can be on disk afterwards only if it was written before
    // this step.
    fs.read_only_under = root() / "drive_cache";
    EXPECT_ANY_THROW(clear_local_state(root(), "proj-a", store, fs));
    // The refresh tokens are still there, and the next start must not restore them.
    EXPECT_TRUE(fsys::exists(root() / "state/reauth_required.json"));
}

TEST_F(LocalState, InspectRules) {
    seed();
    // Has the name of a temporary file from an interrupted write of the guard. inspect_state
    // accepts it and removes it, so the inspection is not purely a reading step.
    write_file(root() / "state/reauth_required.json.0123456789abcdef0123456789abcdef.tmp", "half");
    EXPECT_EQ(refusal_of([&] { inspect_state(root(), "proj-a"); }), "passed");
    EXPECT_FALSE(fsys::exists(root() / "state/reauth_required.json.0123456789abcdef0123456789abcdef.tmp"));
    EXPECT_EQ(refusal_of([&] { inspect_state(root(), "proj-b"); }), "STATE_COMPATIBILITY_UNKNOWN");
    write_file(root() / "state/unknown.json", "{}");
    EXPECT_EQ(refusal_of([&] { inspect_state(root(), "proj-a"); }), "STATE_INVENTORY_UNKNOWN");
    // The cleanup applies the same rule and stops before the credentials, whose count below is
    // still four.
    EXPECT_EQ(refusal_of([&] { clear(); }), "STATE_INVENTORY_UNKNOWN");
    EXPECT_EQ(store.entries().size(), 4u);
}

TEST(DeleteVerified, AllowListAndFailures) {
    platform::FakeCredentialStore store;
    // An account outside the list is refused by exception, while a deletion that fails returns
    // false. Callers have to handle both.
    EXPECT_EQ(refusal_of([&] { delete_verified(store, "someone_else"); }), "ACCOUNT_NOT_ALLOWLISTED");
    EXPECT_TRUE(delete_verified(store, "optional_custom_ai_key"));  // absent is gone
    store.write("TARNWICK", "session_refresh_token_ui", "t");
    store.set_unavailable(true);
    // While the store cannot be reached, absence cannot be confirmed, so the answer is false. The
    // same call succeeds once the store is back.
    EXPECT_FALSE(delete_verified(store, "session_refresh_token_ui"));
    store.set_unavailable(false);
    EXPECT_TRUE(delete_verified(store, "session_refresh_token_ui"));
    EXPECT_TRUE(store.entries().empty());
}

TEST(ClearLogs, ManagedFilesOnly) {
    TempDir home;
    auto logs = home / "TARNWICK/logs";
    write_file(logs / "keep.txt", "x");
    const std::string managed = "20261216T101500Z-123-0123456789ab_ui_123_0123456789ab_0.log";
    TempDir other;
    write_file(other / "target.log", "x");
    const std::string linked = "20261216T101500Z-123-0123456789ab_ui_123_0123456789ab_1.log";
    fsys::create_symlink(other / "target.log", logs / linked);
    // If the name pattern changed, clear_logs would skip this file and the count below would
    // mislead; this check names the real cause.
    bool pattern_known = foundation::log::parse_managed_name(managed).has_value();
    ASSERT_TRUE(pattern_known) << "fixture name no longer matches the managed-name pattern";
    write_file(logs / managed, "x");
    write_file(logs / (managed + ".closed"), "");
    // Only the plain managed file counts. The link has a managed name too, but neither it nor its
    // target is touched, and the ".closed" companion stays.
    EXPECT_EQ(clear_logs(home / "TARNWICK"), 1u);
    EXPECT_FALSE(fsys::exists(logs / managed));
    EXPECT_TRUE(fsys::exists(logs / (managed + ".closed")));
    EXPECT_TRUE(fsys::exists(logs / "keep.txt"));
    EXPECT_TRUE(fsys::exists(other / "target.log"));
    EXPECT_TRUE(fsys::is_symlink(logs / linked));
}

TEST(AtomicJson, SortedCompactAndNoTemporaryLeft) {
    TempDir dir;
    atomic_json(dir / "sub/receipt.json", Json{{"b", 1}, {"a", "한"}});
    EXPECT_EQ(testing::read_file(dir / "sub/receipt.json"), "{\"a\":\"한\",\"b\":1}");
    // One entry in the folder means that the temporary file of the atomic write is gone.
    EXPECT_EQ(std::distance(fsys::directory_iterator(dir / "sub"), fsys::directory_iterator()), 1);
    EXPECT_EQ(refusal_of([&] { atomic_json("relative.json", Json(1)); }), "ABSOLUTE_PATH_REQUIRED");
    TempDir outside;
    fsys::create_directory_symlink(outside.path(), dir / "link");
    EXPECT_EQ(refusal_of([&] { atomic_json(dir / "link/x.json", Json(1)); }), "REPARSE_REFUSED");
}

}  // namespace
}  // namespace tarnwick::maintenance
