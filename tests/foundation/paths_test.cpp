/*
 * Checks how folders are worked out from environment variables and how one is proved fit for use,
 * on real folders and links in a temporary directory. resolve_paths and user_local only compute
 * and test paths; ensure_directory creates a folder, refuses links on the way and tries out a
 * write. Refusals arrive as PathError, and code_of turns them into text to compare. Link tests are
 * remembered for a while across calls, so the fixture, and some tests between changes of layout,
 * clear that memory. The last test covers the log folder given to developers' test runs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "foundation/paths.h"
#include "support/temp_dir.h"

namespace tarnwick::foundation {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Gives "ok" when nothing is thrown. Only PathError is caught, so any other exception escapes and
// fails the test instead of passing for a code.
std::string code_of(const std::function<void()>& f) {
    try {
        f();
        return "ok";
    } catch (const PathError& e) {
        return e.code();
    }
}

class PathsTest : public ::testing::Test {
protected:
    // The memos are shared by the process, so an answer from an earlier test could otherwise hide
    // what this one sets up.
    void SetUp() override { clear_path_memos(); }
    TempDir tmp;
    platform::FakeClock clock;
};

TEST_F(PathsTest, ResolveRefusesWhatIsNotAnAbsoluteLinkFreeFolder) {
    fs::create_directories(tmp / "real");
    fs::create_directories(tmp / "install/inside");
    fs::create_directory_symlink(tmp / "real", tmp / "link");
    const std::string base = tmp.path().string();
    struct Case {
        const char* name;
        platform::FakeEnv env;
        // Empty means that no installation folder is known, and then nothing is refused for lying
        // inside it.
        std::optional<fs::path> install;
        std::string expected;
    };
    // In the row with /link/../real, tidying the text first would give /real and hide the link, so
    // the link test has to see the path as it was written. The two rows with /install/inside
    // differ only in whether the installation folder is given.
    Case cases[] = {
        {"empty LOCALAPPDATA", {{"LOCALAPPDATA", ""}}, {}, "USER_LOCAL_ABSOLUTE_PATH_REQUIRED"},
        {"relative LOCALAPPDATA", {{"LOCALAPPDATA", "rel/dir"}}, {}, "USER_LOCAL_ABSOLUTE_PATH_REQUIRED"},
        {"nothing to stand for it", {}, {}, "USER_LOCAL_ABSOLUTE_PATH_REQUIRED"},
        {"relative QZ_LOG_DIR", {{"LOCALAPPDATA", base}, {"QZ_LOG_DIR", "logs"}}, {}, "USER_LOCAL_ABSOLUTE_PATH_REQUIRED"},
        {"link in QZ_LOG_DIR", {{"LOCALAPPDATA", base}, {"QZ_LOG_DIR", base + "/link"}}, {}, "RUNTIME_REPARSE_PATH_REFUSED"},
        {"link before .. in QZ_LOG_DIR", {{"LOCALAPPDATA", base}, {"QZ_LOG_DIR", base + "/link/../real"}}, {}, "RUNTIME_REPARSE_PATH_REFUSED"},
        {"LOCALAPPDATA in install", {{"LOCALAPPDATA", base + "/install/inside"}}, tmp / "install", "INSTALL_DIRECTORY_WRITE_REFUSED"},
        {"QZ_LOG_DIR in install", {{"LOCALAPPDATA", base + "/real"}, {"QZ_LOG_DIR", base + "/install/logs"}}, tmp / "install", "INSTALL_DIRECTORY_WRITE_REFUSED"},
        {"install elsewhere", {{"LOCALAPPDATA", base + "/real"}}, tmp / "install", "ok"},
        {"inside install, none given", {{"LOCALAPPDATA", base + "/install/inside"}}, {}, "ok"},
        {"relative install", {{"LOCALAPPDATA", base + "/real"}}, fs::path("install"), "USER_LOCAL_ABSOLUTE_PATH_REQUIRED"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(code_of([&] { resolve_paths(c.env, c.install, platform::real_fs(), clock); }), c.expected) << c.name;
    }
}

TEST_F(PathsTest, ResolveBuildsTheFolders) {
    const std::string base = tmp.path().string();
    // The slash at the end must not alter the root, and an empty QZ_LOG_DIR counts as unset,
    // whereas an empty LOCALAPPDATA is an error.
    auto p = resolve_paths(platform::FakeEnv{{"LOCALAPPDATA", base + "/"}, {"QZ_LOG_DIR", ""}}, {}, platform::real_fs(), clock);
    EXPECT_EQ(p.root, tmp / "TARNWICK");
    EXPECT_EQ(p.logs, tmp / "TARNWICK/logs");
    EXPECT_EQ(p.state, tmp / "TARNWICK/state");
    EXPECT_EQ(p.runtime, tmp / "TARNWICK/runtime");
    EXPECT_EQ(p.webview, tmp / "TARNWICK/webview");
    EXPECT_FALSE(p.external_logs);
    EXPECT_FALSE(fs::exists(p.root)) << "resolving creates nothing";

    // The path is tidied to /elsewhere although x does not exist. It lies outside the root, which
    // is what external_logs reports.
    auto ext = resolve_paths(platform::FakeEnv{{"LOCALAPPDATA", base}, {"QZ_LOG_DIR", base + "/elsewhere/./x/.."}}, {},
                             platform::real_fs(), clock);
    EXPECT_EQ(ext.logs, tmp / "elsewhere");
    EXPECT_TRUE(ext.external_logs);
    // A sibling whose name starts like the root is not under it.
    auto sibling = resolve_paths(platform::FakeEnv{{"LOCALAPPDATA", base}, {"QZ_LOG_DIR", base + "/TARNWICK-logs"}}, {},
                                 platform::real_fs(), clock);
    EXPECT_TRUE(sibling.external_logs);
}

TEST_F(PathsTest, UnsetLocalAppDataFallsBackToXdg) {
    const std::string base = tmp.path().string();
    // HOME is set as well, to a folder that does not exist, to show that XDG_DATA_HOME comes
    // first.
    auto xdg = resolve_paths(platform::FakeEnv{{"XDG_DATA_HOME", base + "/data"}, {"HOME", "/nonexistent"}}, {},
                             platform::real_fs(), clock);
    EXPECT_EQ(xdg.root, tmp / "data/TARNWICK");
    // A relative XDG_DATA_HOME is passed over in favour of HOME, while a relative LOCALAPPDATA is
    // refused.
    auto home = resolve_paths(platform::FakeEnv{{"XDG_DATA_HOME", "relative"}, {"HOME", base}}, {}, platform::real_fs(), clock);
    EXPECT_EQ(home.root, tmp / ".local/share/TARNWICK");
}

// Homes as Linux users keep them: a /home on another disk, a home moved and linked, a dotfile
// manager's ~/.local/share. The base is taken physically; what lies at or below the product
// folder is still link-tested where it is used.
TEST_F(PathsTest, ABaseReachedThroughLinksIsItsRealFolder) {
    // The real folders lie under disk, plain and dotfiles; the links made below lead to them from
    // home, data and .local/share.
    fs::create_directories(tmp / "disk/home/u/.local/share");
    fs::create_directories(tmp / "disk/data");
    fs::create_directories(tmp / "disk/data2");
    fs::create_directories(tmp / "plain/home/.local");
    fs::create_directories(tmp / "dotfiles/share");
    fs::create_directory_symlink(tmp / "disk/home", tmp / "home");
    fs::create_directory_symlink(tmp / "disk/data", tmp / "data");
    fs::create_directory_symlink(tmp / "dotfiles/share", tmp / "plain/home/.local/share");
    const std::string base = tmp.path().string();
    // The temporary folder may itself be reached through a link, so the expected paths are built
    // on its real name.
    const fs::path real_tmp = fs::canonical(tmp.path());
    struct Case {
        const char* name;
        platform::FakeEnv env;
        fs::path root;
    };
    // For home/../data2 the link is followed first: home leads to disk/home, .. goes up to disk,
    // and the result is disk/data2. Tidying the text would give data2 beside the link, which does
    // not exist. For data/new/sub the existing part is resolved and the missing rest is added
    // unchanged.
    const Case cases[] = {
        {"linked HOME", {{"HOME", base + "/home/u"}}, real_tmp / "disk/home/u/.local/share/TARNWICK"},
        {"linked XDG_DATA_HOME", {{"XDG_DATA_HOME", base + "/data"}, {"HOME", "/nonexistent"}}, real_tmp / "disk/data/TARNWICK"},
        {"linked ~/.local/share", {{"HOME", base + "/plain/home"}}, real_tmp / "dotfiles/share/TARNWICK"},
        {"linked LOCALAPPDATA", {{"LOCALAPPDATA", base + "/data"}}, real_tmp / "disk/data/TARNWICK"},
        // (".." after a link leaves the folder the link leads to, as the kernel reads it.)
        {"link before ..", {{"LOCALAPPDATA", base + "/home/../data2"}}, real_tmp / "disk/data2/TARNWICK"},
        {"not made yet, below a link", {{"XDG_DATA_HOME", base + "/data/new/sub"}}, real_tmp / "disk/data/new/sub/TARNWICK"},
    };
    for (const auto& c : cases) {
        // Each case must be decided afresh and not by an answer remembered from the one before.
        clear_path_memos();
        RuntimePaths p;
        ASSERT_EQ(code_of([&] { p = resolve_paths(c.env, {}, platform::real_fs(), clock); }), "ok") << c.name;
        EXPECT_EQ(p.root, c.root) << c.name;
        EXPECT_EQ(p.logs, c.root / "logs") << c.name;
        // user_local has to arrive at the same real base as resolve_paths, or the two would use
        // different folders for one user.
        EXPECT_EQ(user_local({"TARNWICK", "drive_cache"}, c.env, platform::real_fs(), clock), c.root / "drive_cache")
            << c.name;
        EXPECT_EQ(code_of([&] { ensure_directory(p.logs); }), "ok") << c.name;
        EXPECT_TRUE(fs::is_directory(c.root / "logs")) << c.name;
    }
    // The installation folder is compared with the real folder: a root reached through a link into
    // it is still inside it.
    EXPECT_EQ(code_of([&] {
                  // As text, data does not lie below disk; only its real folder disk/data does, so
                  // comparing the names as given would let this through.
                  resolve_paths(platform::FakeEnv{{"LOCALAPPDATA", base + "/data"}}, real_tmp / "disk", platform::real_fs(), clock);
              }),
              "INSTALL_DIRECTORY_WRITE_REFUSED");
}

TEST_F(PathsTest, ALinkAtOrBelowTheProductFolderIsStillRefused) {
    fs::create_directories(tmp / "home/.local/share");
    fs::create_directories(tmp / "elsewhere");
    platform::FakeEnv env{{"HOME", (tmp / "home").string()}};
    const fs::path share = fs::canonical(tmp / "home/.local/share");
    // The link now takes the place of the product folder itself, one step below the base, where
    // links are no longer followed.
    fs::create_directory_symlink(tmp / "elsewhere", share / "TARNWICK");
    const auto p = resolve_paths(env, {}, platform::real_fs(), clock);  // (resolving tests nothing below the base)
    for (const auto& folder : {p.logs, p.state, p.runtime, p.webview})
        EXPECT_EQ(code_of([&] { ensure_directory(folder); }), "RUNTIME_REPARSE_PATH_REFUSED") << folder;
    EXPECT_EQ(code_of([&] { user_local({"TARNWICK", "drive_cache"}, env, platform::real_fs(), clock); }),
              "RUNTIME_REPARSE_PATH_REFUSED");
    // The search runs from the top down, so it names the product folder and not the webview folder
    // below it.
    EXPECT_EQ(first_link(p.webview), share / "TARNWICK");
    EXPECT_TRUE(fs::is_empty(tmp / "elsewhere")) << "nothing is written behind the link";

    // Removes only the link; the folder it leads to stays for the check at the end.
    fs::remove(share / "TARNWICK");
    fs::create_directories(share / "TARNWICK");
    fs::create_directory_symlink(tmp / "elsewhere", share / "TARNWICK/webview");
    // Only webview is a link now, so its neighbour logs must work. No memo is cleared in between,
    // so the earlier refusal of the same path must not stick.
    EXPECT_EQ(code_of([&] { ensure_directory(p.logs); }), "ok");
    EXPECT_EQ(code_of([&] { ensure_directory(p.webview); }), "RUNTIME_REPARSE_PATH_REFUSED");
    EXPECT_EQ(first_link(p.webview), share / "TARNWICK/webview");
    EXPECT_FALSE(first_link(p.logs));
    EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
}

TEST_F(PathsTest, MemoHidesALaterLinkForThirtySeconds) {
    fs::create_directories(tmp / "a");
    platform::FakeEnv env{{"LOCALAPPDATA", tmp.path().string()}, {"QZ_LOG_DIR", (tmp / "a/b").string()}};
    // Nothing exists at a/b yet, so the path passes, and that answer is remembered.
    EXPECT_EQ(code_of([&] { resolve_paths(env, {}, platform::real_fs(), clock); }), "ok");
    fs::create_directory_symlink(tmp.path(), tmp / "a/b");
    // 29 seconds are within the memo's time, and 2 more make 31. A link that appears after a test
    // can thus go unnoticed by resolve_paths for up to half a minute.
    clock.advance(std::chrono::seconds(29));
    EXPECT_EQ(code_of([&] { resolve_paths(env, {}, platform::real_fs(), clock); }), "ok");
    clock.advance(std::chrono::seconds(2));
    EXPECT_EQ(code_of([&] { resolve_paths(env, {}, platform::real_fs(), clock); }), "RUNTIME_REPARSE_PATH_REFUSED");
}

TEST_F(PathsTest, UserLocalValidatesPartsBeforeAnythingElse) {
    // An empty list, the dot names, an empty part, both slashes, a colon and a zero byte. The last
    // needs its length given, because a string made from the bare literal would stop at the zero
    // and be a valid "a".
    const std::vector<std::vector<std::string>> bad = {
        {}, {"TARNWICK", ".."}, {"."}, {""}, {"TARNWICK", "a\\b"}, {"a/b"}, {"c:"}, {std::string("a\0b", 3)}};
    platform::FakeEnv no_local;  // missing LOCALAPPDATA must not hide the part error
    for (const auto& parts : bad)
        EXPECT_EQ(code_of([&] { user_local(parts, no_local, platform::real_fs(), clock); }), "USER_LOCAL_PART_INVALID");
}

TEST_F(PathsTest, UserLocalRefusesALinkOnTheWay) {
    fs::create_directories(tmp / "TARNWICK");
    fs::create_directories(tmp / "target");
    platform::FakeEnv env{{"LOCALAPPDATA", tmp.path().string()}};
    // Only the path is returned and nothing is created, or the link made below could not take its
    // place.
    EXPECT_EQ(user_local({"TARNWICK", "drive_cache"}, env, platform::real_fs(), clock), tmp / "TARNWICK/drive_cache");
    // Without this the good answer just remembered would hide the new link.
    clear_path_memos();
    fs::create_directory_symlink(tmp / "target", tmp / "TARNWICK/drive_cache");
    EXPECT_EQ(code_of([&] { user_local({"TARNWICK", "drive_cache"}, env, platform::real_fs(), clock); }),
              "RUNTIME_REPARSE_PATH_REFUSED");
    // The part is valid here, so the relative base is what gets reported.
    EXPECT_EQ(code_of([&] { user_local({"TARNWICK"}, platform::FakeEnv{{"LOCALAPPDATA", "x"}}, platform::real_fs(), clock); }),
              "USER_LOCAL_ABSOLUTE_PATH_REQUIRED");
}

TEST_F(PathsTest, EnsureDirectoryCreatesAndProves) {
    // All three levels are missing and have to be made in one call.
    auto made = ensure_directory(tmp / "x/y/z");
    EXPECT_TRUE(fs::is_directory(made));
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    // The folder is open to its owner only; the mask keeps the permission bits and drops the file
    // type.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_empty(made)) << "the probe leaves nothing behind";
    EXPECT_EQ(ensure_directory(made), made) << "an existing folder is fine";

    testing::write_file(tmp / "file", "x");
    // A file in the middle of the path is reported like a folder that cannot be written.
    EXPECT_EQ(code_of([&] { ensure_directory(tmp / "file/sub"); }), "USER_LOCAL_DIRECTORY_UNWRITABLE");
    EXPECT_EQ(code_of([&] { ensure_directory("relative/dir"); }), "USER_LOCAL_ABSOLUTE_PATH_REQUIRED");
    fs::create_directory_symlink(made, tmp / "ln");
    // The link is above the last part, so testing only the final name would miss it.
    EXPECT_EQ(code_of([&] { ensure_directory(tmp / "ln/more"); }), "RUNTIME_REPARSE_PATH_REFUSED");
}

TEST_F(PathsTest, EnsureDirectoryReportsAReadOnlyFolder) {
    fs::create_directories(tmp / "ro");
    platform::FaultyFileSystem faulty(platform::real_fs());
    // The fault is injected above the real disk, so it also holds when the tests run as root, whom
    // permission bits would not stop.
    faulty.read_only_under = tmp / "ro";
    EXPECT_EQ(code_of([&] { ensure_directory(tmp / "ro", faulty); }), "USER_LOCAL_DIRECTORY_UNWRITABLE");
    // Here already creating the folder fails; in the line before, the folder exists and the trial
    // write is refused.
    EXPECT_EQ(code_of([&] { ensure_directory(tmp / "ro/new", faulty); }), "USER_LOCAL_DIRECTORY_UNWRITABLE");
    EXPECT_TRUE(fs::is_empty(tmp / "ro"));
}

// A file system without anonymous files (NFS, SSHFS, CephFS, SMB, overlayfs before Linux 6.6),
// noting the names of the exclusive files made through it.
struct NoAnonymousFiles : platform::FaultyFileSystem {
    NoAnonymousFiles() : FaultyFileSystem(platform::real_fs()) { anonymous_refused = true; }
    std::vector<fs::path> created;
    std::unique_ptr<platform::OutputFile> create_exclusive(const fs::path& p, std::uint32_t mode) override {
        // Noted before the call is passed on, so an attempt that then fails is listed too.
        created.push_back(p);
        return FaultyFileSystem::create_exclusive(p, mode);
    }
};

TEST_F(PathsTest, EnsureDirectoryFallsBackWhereAnonymousFilesAreRefused) {
    NoAnonymousFiles nfs;
    EXPECT_EQ(code_of([&] { ensure_directory(tmp / "home/logs", nfs); }), "ok");
    // The second call must prove the folder again instead of trusting the first, which the two
    // names below confirm.
    EXPECT_EQ(code_of([&] { ensure_directory(tmp / "home/logs", nfs); }), "ok");
    ASSERT_EQ(nfs.created.size(), 2u) << "each proof made one named file";
    EXPECT_NE(nfs.created[0], nfs.created[1]) << "random names";
    for (const auto& p : nfs.created) EXPECT_EQ(p.parent_path(), tmp / "home/logs");
    EXPECT_TRUE(fs::is_empty(tmp / "home/logs")) << "the fallback leaves nothing behind";

    // The named file is gone before the write: a full disk fails the proof and leaves nothing.
    nfs.disk_full = true;
    EXPECT_EQ(code_of([&] { ensure_directory(tmp / "home/logs", nfs); }), "USER_LOCAL_DIRECTORY_UNWRITABLE");
    EXPECT_TRUE(fs::is_empty(tmp / "home/logs"));
    // Switched off so that the next failure can come only from the read-only folder.
    nfs.disk_full = false;

    // A folder that refuses writes is still unwritable, with no fallback file left.
    nfs.read_only_under = tmp / "home/logs";
    EXPECT_EQ(code_of([&] { ensure_directory(tmp / "home/logs", nfs); }), "USER_LOCAL_DIRECTORY_UNWRITABLE");
    EXPECT_TRUE(fs::is_empty(tmp / "home/logs"));
}

TEST(DeveloperTestLogDir, OnlyForTestRunsWithoutALogFolder) {
    platform::FakeEnv none;
    // The program's path has a folder named tests, and no log folder is set; both are needed.
    auto dir = developer_test_log_dir(none, "/home/u/build/tests/foundation_x");
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->filename(), "TARNWICK-test-logs");
    // The folder name must match as a whole, so testsuite does not count.
    EXPECT_FALSE(developer_test_log_dir(none, "/home/u/build/testsuite/x"));
    EXPECT_FALSE(developer_test_log_dir(platform::FakeEnv{{"QZ_LOG_DIR", "/var/l"}}, "/b/tests/x"));
    // An empty value counts as unset, as it does in resolve_paths.
    EXPECT_TRUE(developer_test_log_dir(platform::FakeEnv{{"QZ_LOG_DIR", ""}}, "/b/tests/x"));
}

}  // namespace
}  // namespace tarnwick::foundation
