/*
 * Runs DriveLocal against a real settings file in a fresh temporary folder and checks both what
 * its methods answer and which bytes end up on disk. The fixture points LOCALAPPDATA at that
 * folder and hands DriveLocal a callback that reads `account`, so a test switches users or signs
 * out by assigning one member. Changes go in through update, rewrite, forget or
 * set_delete_pending. Results are then taken from read, stamp and delete_pending, or from the raw
 * file, because the object can answer from remembered text. Other tests damage the file, hold its
 * lock or make reads fail, and the StoredPath test covers the escaping of paths that are not
 * UTF-8.
 */
#include "drive/drive_local.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "drive/drive_core.h"
#include "platform/byte_lock.h"
#include "support/forwarding_fs.h"
#include "support/temp_dir.h"

namespace tarnwick::drive {
namespace {

namespace fsys = std::filesystem;

// An absent file yields an empty string, since a stream that failed to open delivers no
// characters. Binary mode keeps the comparisons byte for byte.
std::string slurp(const fsys::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// Writes around DriveLocal, without its lock, the way a foreign process might. The temporary
// stream closes at the end of its statement, so the text is in the file when this returns.
void spit(const fsys::path& p, const std::string& text) {
    // Needed because some tests plant a file before DriveLocal has made its folder.
    fsys::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// One settings file under a private user-local folder; `account` is who is signed in.
struct LocalTest : ::testing::Test {
    testing::TempDir dir;
    platform::FakeEnv env;
    // Read through the callback at the moment of a call, so assigning it takes effect with the
    // next read or update and `local` need not be rebuilt. An empty optional means nobody is
    // signed in.
    std::optional<std::string> account = "user-a";
    std::unique_ptr<DriveLocal> local;
    fsys::path file;

    void SetUp() override {
        // Must come before local_path below, which derives the file's place from this variable.
        env.set("LOCALAPPDATA", dir.path().string());
        local = std::make_unique<DriveLocal>(env, platform::real_fs(), platform::system_clock(),
                                             [this] { return account; });
        file = local->local_path();
    }
    // Goes past the text DriveLocal may remember, so a test sees what another process would see.
    Json on_disk() { return Json::parse(slurp(file)); }
};

TEST_F(LocalTest, UpdateWritesTheCurrentFormAndKeepsOtherAccounts) {
    EXPECT_EQ(file, dir.path() / "TARNWICK" / "drive_local.json");
    EXPECT_EQ(local->read(), local_clean(Json::object()));  // no file yet
    local->update([](Json& s) { s["settings"]["ai_detect"] = "off"; });
    account = "user-b";
    local->update([](Json& s) { s["source_paths"]["doc-1"] = "/home/u/책.pdf"; });
    Json disk = on_disk();
    // user-a's section has to survive the update made while user-b was signed in, although that
    // update rewrote the same file.
    EXPECT_EQ(disk["users"]["user-a"]["settings"]["ai_detect"], "off");
    EXPECT_EQ(disk["users"]["user-b"]["source_paths"]["doc-1"], "/home/u/책.pdf");
    EXPECT_NE(slurp(file).find("책"), std::string::npos);  // non-ASCII kept as it is
    EXPECT_NE(slurp(file).find("\n \"users\""), std::string::npos);  // one-space indentation
    EXPECT_EQ(local->read()["source_paths"]["doc-1"], "/home/u/책.pdf");
    account = "user-a";
    EXPECT_TRUE(local->read()["source_paths"].empty());  // one account never sees another's
    // Once the updates have returned, no temporary file may be left beside the settings file.
    for (const auto& entry : fsys::directory_iterator(file.parent_path()))
        EXPECT_EQ(entry.path().extension() == ".tmp", false) << entry.path();
}

TEST_F(LocalTest, CleaningDropsUnknownAndMistypedEntries) {
    // Of user-a only "ai_detect" and "d1" survive. The popup size is a number instead of a string,
    // "theme" and "extra" are unknown keys, "maybe" is no accepted value and "d2" is not a string.
    // user-c is the number 5 instead of an object and becomes an empty section.
    spit(file, R"({"users": {"user-a": {"settings": {"ai_detect": "on", "ai_popup_size": 5, "theme": "dark",
        "account_delete": "maybe"}, "source_paths": {"d1": "/a.pdf", "d2": 7}, "extra": 1}, "user-c": 5}})");
    // The change itself is empty, yet the file is still written, and cleaning reaches user-c as
    // well although user-a is the one signed in.
    local->update([](Json&) {});
    Json disk = on_disk();
    EXPECT_EQ(disk["users"]["user-a"], (Json{{"settings", {{"ai_detect", "on"}}}, {"source_paths", {{"d1", "/a.pdf"}}}}));
    EXPECT_EQ(disk["users"]["user-c"], local_clean(Json::object()));
}

TEST_F(LocalTest, OlderSingleAccountFormIsMigratedToTheSignedInAccount) {
    spit(file, R"({"settings": {"ai_popup_size": "400,300"}, "source_paths": {"d1": "/old.pdf"}})");
    // The older form is understood by a plain read, before any update has converted the file.
    EXPECT_EQ(local->read()["settings"]["ai_popup_size"], "400,300");
    local->update([](Json& s) { s["source_paths"]["d2"] = "/new.pdf"; });
    Json disk = on_disk();
    // "users" is the only top-level key left. Had the old "settings" and "source_paths" stayed
    // beside it, the file would hold both forms at once.
    ASSERT_EQ(disk.size(), 1u);
    ASSERT_EQ(disk["users"].size(), 1u);
    EXPECT_EQ(disk["users"]["user-a"]["settings"]["ai_popup_size"], "400,300");
    // Two paths: "d1" carried over from the older form and "d2" added by the update.
    EXPECT_EQ(disk["users"]["user-a"]["source_paths"].size(), 2u);
}

// Without an account there is no section to write into, so update runs the change, returns its
// result and leaves the file's bytes alone. The modification time still has to move forward, so
// that anyone comparing stamps notices the call.
TEST_F(LocalTest, BeforeSignInOnlyTheStampMoves) {
    local->update([](Json& s) { s["settings"]["ai_detect"] = "off"; });
    const std::string before_text = slurp(file);
    auto before = local->stamp();
    account.reset();
    EXPECT_EQ(local->read(), local_clean(Json::object()));
    Json answered = local->update([](Json& s) { s["settings"]["ai_detect"] = "on"; });
    EXPECT_EQ(answered["settings"]["ai_detect"], "on");  // answered as if written
    EXPECT_EQ(slurp(file), before_text);
    auto after = local->stamp();
    ASSERT_TRUE(before && after);
    EXPECT_GT(after->mtime_ns, before->mtime_ns);
}

TEST_F(LocalTest, IdenticalRewriteStillMovesTheStamp) {
    local->update([](Json& s) { s["settings"]["ai_detect"] = "off"; });
    // The size is the same in each round, so only mtime_ns can reveal the rewrite. It must grow
    // strictly even when two writes fall within one tick of the file system's clock.
    for (int i = 0; i < 5; ++i) {
        auto before = local->stamp();
        local->update([](Json&) {});
        auto after = local->stamp();
        ASSERT_TRUE(before && after);
        EXPECT_EQ(after->size, before->size);
        EXPECT_GT(after->mtime_ns, before->mtime_ns) << i;
    }
    // An absent file has a stamp of its own, distinct from the nullopt that stamp gives when the
    // folder is unusable.
    EXPECT_EQ(local->file_stamp(dir / "none"), (FileStamp{true, 0, 0}));
}

TEST_F(LocalTest, HeldLockGivesLocalBusyAndWritesNothing) {
    local->update([](Json& s) { s["settings"]["ai_detect"] = "off"; });
    const std::string text = slurp(file);
    // The lock is taken on a separate file beside the settings, so replacing the settings file
    // does not disturb it. It is held until `held` is reset.
    auto held = platform::try_lock_first_byte(file.string() + ".lock");
    ASSERT_TRUE(held);
    // The lock belongs to the open file: another thread of this process is refused as well.
    auto started = std::chrono::steady_clock::now();
    try {
        local->update([](Json& s) { s["settings"]["ai_detect"] = "on"; });
        FAIL() << "written under a held lock";
    } catch (const DriveError& e) {
        EXPECT_EQ(e.code(), "local_busy");
    }
    // The update keeps trying for about a second before it gives up. 900 ms leaves some slack and
    // still rules out a refusal on the first attempt.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    // These two report a busy lock by returning false, where update throws.
    EXPECT_FALSE(local->forget("user-a"));
    EXPECT_FALSE(local->set_delete_pending("user-a", true));
    EXPECT_EQ(slurp(file), text);
    // The same object succeeds once the lock is free, so the refused attempt has left nothing
    // behind in it.
    held.reset();
    local->update([](Json& s) { s["settings"]["ai_detect"] = "on"; });
    EXPECT_EQ(on_disk()["users"]["user-a"]["settings"]["ai_detect"], "on");
}

// The real file system whose reads fail (EIO) while `failing` is set.
struct FailingReads : testing::ForwardingFileSystem {
    bool failing = false;
    // Only this call is intercepted and the rest still reaches the disk. A write would therefore
    // go through, and an unchanged file shows that update refused by itself.
    std::string read_regular_file(const path& p, std::uint64_t max_bytes) override {
        if (failing) throw std::system_error(EIO, std::generic_category());
        return ForwardingFileSystem::read_regular_file(p, max_bytes);
    }
};

TEST_F(LocalTest, UnreadableFileIsNeverOverwrittenFromTheRememberedText) {
    FailingReads files;
    // Replaces the fixture's object with one that reads through `files`, so that failures can be
    // switched on later.
    local = std::make_unique<DriveLocal>(env, files, platform::system_clock(), [this] { return account; });
    local->update([](Json& s) { s["settings"]["ai_detect"] = "off"; });
    EXPECT_EQ(local->read()["settings"]["ai_detect"], "off");  // remembered
    // Another process's newer file that cannot be read now.
    spit(file, R"({"users": {"user-b": {}}})");
    files.failing = true;
    EXPECT_EQ(local->read()["settings"]["ai_detect"], "off");  // a reader may use the remembered text
    try {
        // The remembered text knows nothing of user-b. Writing from it would erase the other
        // process's section, so update must fail just as it does under a held lock.
        local->update([](Json& s) { s["settings"]["ai_detect"] = "on"; });
        FAIL() << "written on a remembered text";
    } catch (const DriveError& e) {
        EXPECT_EQ(e.code(), "local_busy");
    }
    EXPECT_EQ(slurp(file), R"({"users": {"user-b": {}}})");
}

// What no writer of ours makes: a value that is no object, nesting far past any reader's depth, a
// file past the size bound, a FIFO (a plain open would wait for a writer forever) and a folder.
// Each reads as empty, and the next write sets it aside and writes a new file.
TEST_F(LocalTest, FileThatIsNotAnObjectIsSetAsideBeforeANewOne) {
    // Balanced brackets, 100,000 levels deep: well-formed JSON whose only trouble is its depth.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    // Also a well-formed object. The padding alone fills LOCAL_MAX_BYTES, so the text around it
    // pushes the file past the bound.
    const std::string large = R"({"users": {}, "pad": ")" + std::string(LOCAL_MAX_BYTES, ' ') + "\"}";
    struct Case {
        const char* name;
        std::function<void(const fsys::path&)> make;
        std::optional<std::string> kept;  // the set-aside file's bytes, where it is a file
    };
    const Case cases[] = {
        {"array", [](const fsys::path& p) { spit(p, "[1, 2, 3]"); }, "[1, 2, 3]"},
        {"deep", [&](const fsys::path& p) { spit(p, "{\"users\": " + deep + "}"); }, "{\"users\": " + deep + "}"},
        {"large", [&](const fsys::path& p) { spit(p, large); }, large},
        {"fifo", [](const fsys::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, std::nullopt},
        {"folder", [](const fsys::path& p) { fsys::create_directory(p); }, std::nullopt},
    };
    fsys::create_directories(file.parent_path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts in an empty folder; otherwise files set aside by the case before would
        // be counted in `kept`.
        for (const auto& entry : fsys::directory_iterator(file.parent_path())) fsys::remove_all(entry.path());
        // A process that remembers no earlier text.
        local = std::make_unique<DriveLocal>(env, platform::real_fs(), platform::system_clock(),
                                             [this] { return account; });
        c.make(file);
        EXPECT_EQ(local->read(), local_clean(Json::object()));
        EXPECT_TRUE(local->delete_pending().empty());
        local->update([](Json& s) { s["settings"]["ai_detect"] = "off"; });
        EXPECT_EQ(on_disk()["users"]["user-a"]["settings"]["ai_detect"], "off");
        int kept = 0;
        // rfind with position 0 matches only at the start of the name, so this finds the set-aside
        // files and ignores the settings file and its lock.
        for (const auto& entry : fsys::directory_iterator(file.parent_path()))
            if (entry.path().filename().string().rfind("drive_local.json.unreadable-", 0) == 0) {
                // The FIFO and the folder carry no expected bytes. Opening the FIFO for comparison
                // would also block, as nobody writes to it.
                if (c.kept) {
                    EXPECT_EQ(slurp(entry.path()), *c.kept);
                }
                ++kept;
            }
        EXPECT_EQ(kept, 1);
    }
    // The other writers set it aside the same way.
    for (const auto& entry : fsys::directory_iterator(file.parent_path())) fsys::remove_all(entry.path());
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_TRUE(local->set_delete_pending("user-b", true));
    EXPECT_EQ(local->delete_pending(), (std::vector<std::string>{"user-b"}));
    // This time the deep array is the whole file, not a member of an object. It is built under
    // another name and renamed over the good file that set_delete_pending has just written.
    spit(file.string() + ".new", deep);
    fsys::rename(file.string() + ".new", file);
    EXPECT_TRUE(local->forget("user-b"));
    // forget leaves a fresh file with an empty "users" object, even though it could not read the
    // old one.
    EXPECT_EQ(on_disk()["users"], Json::object());
}

// A write that would make the file too large to read back is refused; the old file stays.
TEST_F(LocalTest, WritePastTheSizeBoundIsRefused) {
    local->update([](Json& s) { s["settings"]["ai_detect"] = "off"; });
    const std::string before = slurp(file);
    try {
        // This path alone is longer than the whole file may be, so no other content matters to the
        // refusal.
        local->update([](Json& s) { s["source_paths"]["d1"] = "/" + std::string(LOCAL_MAX_BYTES, 'a'); });
        FAIL() << "written";
    } catch (const DriveError& e) {
        EXPECT_EQ(e.code(), "local_busy");
    }
    EXPECT_EQ(slurp(file), before);
    // The refused section must not be remembered either: a later read answers with the old value.
    EXPECT_EQ(local->read()["settings"]["ai_detect"], "off");
}

TEST_F(LocalTest, ForgetAndPendingDeletionMark) {
    EXPECT_TRUE(local->set_delete_pending("user-a", false));
    EXPECT_FALSE(fsys::exists(file));  // clearing creates no file
    EXPECT_TRUE(local->forget("user-a"));
    // A mark has to belong to someone, so neither a missing nor an empty account id can be marked.
    EXPECT_FALSE(local->set_delete_pending(std::nullopt, true));
    EXPECT_FALSE(local->set_delete_pending("", true));
    EXPECT_TRUE(local->set_delete_pending("user-b", true));
    EXPECT_TRUE(local->set_delete_pending("user-a", true));
    // user-b was marked first, yet the ids come back in sorted order.
    EXPECT_EQ(local->delete_pending(), (std::vector<std::string>{"user-a", "user-b"}));
    auto before = local->stamp();
    EXPECT_TRUE(local->set_delete_pending("user-a", true));  // nothing changes: not rewritten
    // Unlike update, setting a mark that is already there does not move the stamp.
    EXPECT_EQ(local->stamp(), before);
    EXPECT_TRUE(local->set_delete_pending("user-b", false));
    EXPECT_EQ(local->delete_pending(), (std::vector<std::string>{"user-a"}));
    // Clearing needs no account id. Here it removes the one mark left, that of user-a.
    EXPECT_TRUE(local->set_delete_pending(std::nullopt, false));
    EXPECT_TRUE(local->delete_pending().empty());
    local->update([](Json& s) { s["settings"]["ai_detect"] = "off"; });
    EXPECT_TRUE(local->forget("user-a"));
    EXPECT_FALSE(on_disk()["users"].contains("user-a"));
    // user-b's section outlives both the clearing of its mark and the forgetting of user-a.
    EXPECT_TRUE(on_disk()["users"].contains("user-b"));
}

TEST_F(LocalTest, PendingMarkOnAnOlderFile) {
    spit(file, R"({"settings": {"ai_detect": "off"}})");
    EXPECT_TRUE(local->delete_pending().empty());
    EXPECT_TRUE(local->set_delete_pending("user-a", false));  // older file, clearing: left alone
    EXPECT_EQ(slurp(file), R"({"settings": {"ai_detect": "off"}})");
    // The older settings move to the account named in the call, user-z, and not to user-a, who is
    // signed in.
    EXPECT_TRUE(local->set_delete_pending("user-z", true));
    EXPECT_EQ(on_disk()["users"]["user-z"]["settings"],
              (Json{{"ai_detect", "off"}, {"account_delete", "pending"}}));
}

TEST_F(LocalTest, RewriteReadsAndWritesOneAccountUnderTheLock) {
    local->update([](Json& s) { s["source_paths"]["a"] = "/a.pdf"; });
    account = "user-b";
    local->update([](Json& s) { s["source_paths"]["b"] = "/b.pdf"; });
    // The account is asked once, under the lock: a switch around the rewrite never puts one
    // account's section under the other.
    int asked = 0;
    // Odd calls answer user-a and even calls user-b. A rewrite asking twice would read one section
    // and store it under the other id.
    DriveLocal switching(env, platform::real_fs(), platform::system_clock(), [&]() -> std::optional<std::string> {
        return ++asked % 2 ? "user-a" : "user-b";
    });
    const std::string before = slurp(file);
    // Four rewrites ask four times, giving a, b, a, b. Each puts a section back where it came
    // from, so the parsed content ends as it began.
    for (int i = 0; i < 4; ++i) switching.rewrite();
    EXPECT_EQ(on_disk(), Json::parse(before));
    EXPECT_EQ(asked, 4);
}

// All threads share one DriveLocal. Each writer adds keys nobody else uses, so an update
// overwritten by a stale copy shows up as a missing key in the final count.
TEST_F(LocalTest, ConcurrentRewritesAndUpdatesOfDifferentKeysLoseNothing) {
    constexpr int kWriters = 4, kEach = 25;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < kEach; ++i) {
                // A caller meets "local_busy" only past the lock's 1 s; a loaded machine may get there.
                for (int attempt = 0; attempt < 5; ++attempt) {
                    try {
                        // Trying again is harmless because the same key gets the same value.
                        local->update([&](Json& s) {
                            s["source_paths"]["w" + std::to_string(w) + "-" + std::to_string(i)] = "/d.pdf";
                        });
                        break;
                    } catch (const DriveError&) {
                    }
                }
            }
        });
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach * 2; ++i) {
                try {
                    // A rewrite that meets a busy lock is simply dropped, as it carries no data of
                    // its own.
                    local->rewrite();
                } catch (const DriveError&) {
                }
            }
        });
    for (auto& t : threads) t.join();
    // 4 writers with 25 keys each make 100. A key whose five attempts all failed would be missing
    // here too.
    EXPECT_EQ(on_disk()["users"]["user-a"]["source_paths"].size(), static_cast<std::size_t>(kWriters * kEach));
}

// Paths are byte strings: CP949 names from another system's archives are not UTF-8.
TEST(StoredPath, EveryByteStringRoundTripsAndUtf8StaysAsItIs) {
    struct Case {
        const char* what;
        std::string path;
        bool plain;  // stored as it is
    };
    // A percent sign in a valid UTF-8 path is stored untouched, because it only means an escape
    // after the prefix. In the mixed case the literal "%41" must come back as those three
    // characters and not as "A", so the escaped form has to escape the percent sign as well.
    const Case cases[] = {
        {"ascii", "/home/u/a.pdf", true},
        {"korean utf-8", "/home/u/강의 자료.pdf", true},
        {"percent in utf-8", "/home/u/100%.pdf", true},
        {"cp949 name", "/home/u/\xB0\xAD\xC0\xC7.pdf", false},
        {"cp949 beside utf-8 and percent", "/home/강/\xB0\xAD%41.pdf", false},
        {"lone continuation byte", "/x/\x80.pdf", false},
        {"cut utf-8 sequence", "/x/\xEA\xB0.pdf", false},
        {"encoded surrogate", "/x/\xED\xA0\x80.pdf", false},
        {"every high byte", [] {
             std::string p = "/";
             // The counter is an int because an unsigned char could never exceed 0xFF and the loop
             // would not end.
             for (int b = 0x80; b <= 0xFF; ++b) p += static_cast<char>(b);
             return p + ".pdf";
         }(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string stored = stored_path(c.path);
        EXPECT_TRUE(base::json::parse(Json(stored).dump()).has_value());  // writable as UTF-8 JSON
        EXPECT_EQ(stored == c.path, c.plain);
        EXPECT_EQ(stored.starts_with(STORED_BYTES_PREFIX), !c.plain);
        EXPECT_EQ(path_from_stored(stored), c.path);
    }
    // 0xB0 becomes "%B0" and 0xAD becomes "%AD", in capital hex digits, while the ASCII around
    // them stays readable.
    EXPECT_EQ(stored_path("/x/\xB0\xAD.pdf"), "bytes:/x/%B0%AD.pdf");
    // One hex digit missing, a digit that is not hex, and nothing after the percent sign. Each
    // gives nullopt instead of a half-decoded path.
    for (const char* broken : {"bytes:/x/%B", "bytes:/x/%G0.pdf", "bytes:/x/%"})
        EXPECT_EQ(path_from_stored(broken), std::nullopt) << broken;
}

TEST_F(LocalTest, NonUtf8PathsAreWrittenEscapedAndReadBack) {
    const std::string cp949 = "/home/u/\xB0\xAD\xC0\xC7.pdf";
    local->update([&](Json& s) {
        // The caller hands over raw bytes. They are escaped on the way to the file and decoded by
        // read, so users of update and read never meet the stored form.
        s["source_paths"]["d1"] = cp949;
        s["source_paths"]["d2"] = "/home/u/책.pdf";
    });
    const std::string text = slurp(file);
    ASSERT_TRUE(base::json::parse(text).has_value()) << "the file stays UTF-8 JSON";
    EXPECT_EQ(on_disk()["users"]["user-a"]["source_paths"]["d1"], "bytes:/home/u/%B0%AD%C0%C7.pdf");
    EXPECT_EQ(on_disk()["users"]["user-a"]["source_paths"]["d2"], "/home/u/책.pdf");
    EXPECT_EQ(local->read()["source_paths"]["d1"], cp949);
    // Another process's reader (nothing remembered) and later rewrites keep the bytes.
    DriveLocal other(env, platform::real_fs(), platform::system_clock(), [] { return std::optional<std::string>("user-a"); });
    EXPECT_EQ(other.read()["source_paths"]["d1"], cp949);
    other.update([](Json& s) { s["settings"]["ai_detect"] = "off"; });
    EXPECT_TRUE(local->set_delete_pending("user-a", true));
    EXPECT_TRUE(local->forget("user-z"));
    EXPECT_EQ(local->read()["source_paths"]["d1"], cp949);
    // An escaped form that does not decode is no path.
    spit(file, R"({"users": {"user-a": {"source_paths": {"d1": "bytes:/x/%Z1.pdf", "d2": "/plain.pdf"}}}})");
    // Only the broken entry is dropped; its neighbour in the same map stays.
    EXPECT_EQ(local->read()["source_paths"], (Json{{"d2", "/plain.pdf"}}));
}

TEST_F(LocalTest, UnfinishedUploadMarksAreKeptPerAccount) {
    local->update([](Json& s) { s[std::string(LOCAL_UPLOADING)]["doc-1"] = "2026-01-01T00:00:00.000000+00:00"; });
    EXPECT_EQ(on_disk()["users"]["user-a"][std::string(LOCAL_UPLOADING)].size(), 1u);
    account = "user-b";
    // user-b does not even see an empty map, so callers must test for the key before they use it.
    EXPECT_FALSE(local->read().contains(std::string(LOCAL_UPLOADING)));
    account = "user-a";
    local->update([](Json& s) { s[std::string(LOCAL_UPLOADING)].erase("doc-1"); });
    EXPECT_FALSE(on_disk()["users"]["user-a"].contains(std::string(LOCAL_UPLOADING)));  // an empty map is not kept
}

TEST_F(LocalTest, UnusableFolderIsUserLocalPathRequired) {
    // Changed after SetUp, and the same object notices, so the environment is consulted again at
    // each call.
    env.set("LOCALAPPDATA", "relative/path");
    try {
        local->local_path();
        FAIL();
    } catch (const DriveError& e) {
        EXPECT_EQ(e.code(), "user_local_path_required");
    }
    // Only local_path throws for the bad folder here. stamp answers nullopt and forget answers
    // false.
    EXPECT_EQ(local->stamp(), std::nullopt);
    EXPECT_FALSE(local->forget("user-a"));
}

}  // namespace
}  // namespace tarnwick::drive
