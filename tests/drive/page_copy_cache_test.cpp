/*
 * Runs PageCopyCache against real temporary folders and checks both its answers and the bytes it
 * leaves on disk. A write fills a temporary folder beside the final one, removes the old copy and
 * renames the new one into place. Later calls check the copy, read it through a Locator, delete it
 * or prune it. Failures are staged by replacing the file system handed to the cache, or by
 * damaging files between two calls. The path lookups keep process-wide memos, so a test that makes
 * a new root, or changes one on disk, has to clear them first.
 */
#include "drive/page_copy_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "drive/locator.h"
#include "drive/page_text.h"
#include "foundation/digest.h"
#include "foundation/paths.h"
#include "platform/process_info.h"
#include "support/forwarding_fs.h"
#include "support/planted_fifo.h"
#include "support/temp_dir.h"

namespace tarnwick::drive {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The same account id in two spellings. Callers may pass either one, but the folders on disk carry
// the lower-case form, so tests pass kUser and look under kUserLower. kDoc and kDocLower are
// paired in the same way.
constexpr const char* kUser = "0A1B2C3D-0000-4000-8000-00000000000A";
constexpr const char* kUserLower = "0a1b2c3d-0000-4000-8000-00000000000a";
constexpr const char* kOther = "11111111-2222-4333-8444-555555555555";
constexpr const char* kDoc = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
constexpr const char* kDocLower = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
// Serves as a label of the right length for a SHA-256 in hex. The cache stores and compares it
// without checking it against the pages, which is why these tests can pair it with different
// texts.
const std::string kSha(64, 'f');

// Records what the cache tells its attached memory. forget() copies the id into a string because
// the view need not outlive the call.
struct Memory : CopyMemory {
    std::vector<std::string> forgotten;
    int clears = 0;
    void forget(std::string_view id) override { forgotten.emplace_back(id); }
    void clear_memory() override { ++clears; }
};

// Member order matters: dir must exist before env takes its path, and env and clock before the
// cache is built on them. Destruction runs backwards, so the cache goes before the memory whose
// address it was given.
struct Fixture {
    TempDir dir;
    platform::FakeEnv env{{"LOCALAPPDATA", dir.path().string()}};
    platform::FakeClock clock;
    Memory memory;
    PageCopyCache cache{env, platform::real_fs(), clock};
    Fixture() {
        // Each fixture has a new root, so a path remembered from an earlier test must not answer
        // for this one.
        foundation::clear_path_memos();
        cache.attach_memory(&memory);
    }
    // The layout is spelled out by hand instead of being asked of the cache, so a change of folder
    // names shows up as a failure here.
    fs::path root() const { return dir / "TARNWICK" / "drive_cache"; }
    fs::path copy() const { return root() / kUserLower / kDocLower; }
};

// Turns a refusal into its code, and a normal return into "ok". Other exception types pass through
// and fail the test, so an I/O error cannot be mistaken for a refusal.
std::string code_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const LocateError& e) {
        return e.code();
    }
    return "ok";
}

// Lists one level of a folder. The sort is needed because directory iteration has no fixed order.
// A folder that does not exist gives an empty list, the same as an empty one.
std::vector<std::string> names(const fs::path& d) {
    std::vector<std::string> out;
    if (!fs::exists(d)) return out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(PageCopyCache, OneEmptyPage) {
    Fixture f;
    // One empty string is still a page, so the count is 1. A list with no pages at all is refused,
    // as WriteRefusals shows.
    EXPECT_EQ(f.cache.write_copy(kUser, kDoc, {""}, kSha), 1u);
    EXPECT_EQ(names(f.copy()), (std::vector<std::string>{"meta.json", "pages.bin", "pages.idx", "sig.bin"}));
    EXPECT_EQ(read_file(f.copy() / "pages.bin"), "");
    // The index holds one 8-byte offset more than there are pages: (1 + 1) * 8 = 16 bytes. Both
    // offsets are zero because the text is empty.
    EXPECT_EQ(read_file(f.copy() / "pages.idx"), std::string(16, '\0'));
    // There are 16384 rows, each with one bit per page rounded up to whole bytes. One page needs
    // one byte per row, and no word sets a bit here.
    EXPECT_EQ(read_file(f.copy() / "sig.bin"), std::string(16384, '\0'));
    // Compared as text, not as parsed JSON, so key order and spacing are part of what is pinned.
    EXPECT_EQ(read_file(f.copy() / "meta.json"),
              R"({"v": 2, "text_sha256": ")" + kSha + R"(", "page_count": 1, "sig_bits": 16384})");
    EXPECT_TRUE(f.cache.has_copy(kUser, kDoc, kSha));
    EXPECT_TRUE(f.cache.has_copy(kUserLower, kDocLower, kSha));
    EXPECT_FALSE(f.cache.has_copy(kUser, kDoc, std::string(64, 'e')));
    // The write reports the id once, in the spelling the caller used and not in the folder's lower
    // case. The has_copy calls above add nothing to the list.
    EXPECT_EQ(f.memory.forgotten, std::vector<std::string>{kDoc});
}

TEST(PageCopyCache, NinePagesTextOffsetsAndSignatureBits) {
    Fixture f;
    // Nine is the smallest page count that needs a second signature byte per row. The seven empty
    // pages between the two texts must still take up index entries.
    std::vector<std::string> pages(9, "");
    pages[0] = "Alpha  beta";
    pages[8] = "omega OMEGA omega x";
    f.cache.write_copy(kUser, kDoc, pages, kSha);
    // Text is lower-cased and runs of spaces shrink to one. Pages follow each other without a
    // separator, so only the index tells where "beta" ends and "omega" begins.
    EXPECT_EQ(read_file(f.copy() / "pages.bin"), "alpha betaomega omega omega x");
    auto idx = read_file(f.copy() / "pages.idx");
    // Nine pages give ten offsets of 8 bytes, 80 in all. Offset n starts at byte n * 8 with its
    // low byte first, and since both values checked below are under 256, that byte alone shows
    // them.
    ASSERT_EQ(idx.size(), 80u);
    EXPECT_EQ(static_cast<unsigned char>(idx[8]), 10u);   // end of page 0
    EXPECT_EQ(static_cast<unsigned char>(idx[72]), 29u);  // end of page 8 = size of pages.bin
    auto sig = read_file(f.copy() / "sig.bin");
    ASSERT_EQ(sig.size(), 32768u);
    // A page's bit lies in byte row * 2 + page / 8, at bit page % 8. For page 8 that is the row's
    // second byte, bit 0, so the first byte stays 0.
    const auto omega = signature_row("omega");
    EXPECT_EQ(sig[omega * 2], 0);
    EXPECT_EQ(sig[omega * 2 + 1], 1);  // page 8: bit 0 of the second byte, set once
    EXPECT_EQ(sig[signature_row("alpha") * 2] & 1, 1);
    int set = 0;
    // The cast matters where char is signed: a byte 0x80 would widen to a negative int and count
    // 25 bits instead of 1.
    for (char c : sig) set += __builtin_popcount(static_cast<unsigned char>(c));
    EXPECT_EQ(set, 3);  // alpha, beta, omega; "x" is too short to be a word
}

TEST(PageCopyCache, WriteRefusals) {
    Fixture f;
    EXPECT_EQ(code_of([&] { f.cache.write_copy(kUser, kDoc, {}, kSha); }), "pages_empty");
    EXPECT_EQ(code_of([&] { f.cache.write_copy("not-an-id", kDoc, {"a"}, kSha); }), "id_invalid");
    // Ids become folder names, so a value that could climb out of the root has to be refused as an
    // id before a path is built from it.
    EXPECT_EQ(code_of([&] { f.cache.write_copy(kUser, "../../etc", {"a"}, kSha); }), "id_invalid");
    EXPECT_EQ(code_of([&] { f.cache.user_dir("AAAA"); }), "id_invalid");
    // A relative base would make the cache's place depend on the working directory. Calls that
    // return a path or write throw for it, while has_copy and clear_cache answer false.
    platform::FakeEnv relative{{"LOCALAPPDATA", "relative/dir"}};
    PageCopyCache bad(relative, platform::real_fs(), f.clock);
    EXPECT_EQ(code_of([&] { bad.cache_root(); }), "user_local_path_required");
    EXPECT_EQ(code_of([&] { bad.write_copy(kUser, kDoc, {"a"}, kSha); }), "user_local_path_required");
    EXPECT_FALSE(bad.has_copy(kUser, kDoc, kSha));
    EXPECT_FALSE(bad.clear_cache());
    fs::create_directories(f.dir / "elsewhere");
    fs::create_directory_symlink(f.dir / "elsewhere", f.dir / "TARNWICK");
    // The calls above may have left a remembered result for this root from before the link was
    // planted. Clearing the memos makes cache_root() look at the disk again.
    foundation::clear_path_memos();
    EXPECT_EQ(code_of([&] { f.cache.cache_root(); }), "user_local_path_required");
}

// A link at any level below the cache root (the account folder, a copy, a writer's temporary
// name, the thumbnails) is never written or removed through; what lies outside stays as it was.
TEST(PageCopyCache, LinksBelowTheRootAreRefused) {
    struct Case {
        const char* name;
        // Plants the link, pointing at `outside`.
        std::function<void(const Fixture&, const fs::path& outside)> plant;
        // False just for the thumbnails case: write_copy does not go through that folder, so the
        // write succeeds there and it is the later delete that meets the link.
        bool write_refused;
    };
    // Must match the name write_copy gives its temporary folder: document id, process id and
    // thread id. The guess holds because the test plants the link and writes from the same thread.
    const std::string temp_name =
        std::string(kDocLower) + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(platform::current_thread_id());
    const Case cases[] = {
        {"account folder", [](const Fixture& f, const fs::path& out) {
             fs::create_directories(f.root());
             fs::create_directory_symlink(out, f.root() / kUserLower);
         }, true},
        {"copy folder", [](const Fixture& f, const fs::path& out) {
             fs::create_directories(f.root() / kUserLower);
             fs::create_directory_symlink(out / kDocLower, f.copy());
         }, true},
        {"temporary folder", [&](const Fixture& f, const fs::path& out) {
             fs::create_directories(f.root() / kUserLower);
             fs::create_directory_symlink(out / kDocLower, f.root() / kUserLower / temp_name);
         }, true},
        {"thumbnails folder", [](const Fixture& f, const fs::path& out) {
             fs::create_directories(f.root() / kUserLower);
             fs::create_directory_symlink(out / "thumbs", f.root() / kUserLower / "thumbs");
         }, false},
    };
    for (const auto& c : cases) {
        // A fresh root per case, so a link planted for one level cannot cause the refusal expected
        // at another.
        Fixture f;
        // Outside the cache: something shaped like a copy and a thumbnail, to be left alone.
        const fs::path out = f.dir / "outside";
        write_file(out / kDocLower / "meta.json",
                   R"({"v": 2, "text_sha256": ")" + kSha + R"(", "page_count": 1, "sig_bits": 16384})");
        write_file(out / kDocLower / "keep.txt", "mine");
        write_file(out / "thumbs" / PageCopyCache::thumb_name(kDoc), "png");
        c.plant(f, out);
        if (c.write_refused) {
            EXPECT_EQ(code_of([&] { f.cache.write_copy(kUser, kDoc, {"text"}, kSha); }), "user_local_path_required")
                << c.name;
            EXPECT_FALSE(f.cache.has_copy(kUser, kDoc, kSha)) << c.name;
        } else {
            EXPECT_EQ(f.cache.write_copy(kUser, kDoc, {"text"}, kSha), 1u) << c.name;
        }
        // The return value is left unchecked here, since what counts is that nothing outside was
        // removed. With the account folder linked, account/document resolves to outside/document,
        // so a delete that followed the link would empty the very folder listed next.
        f.cache.delete_copy(kUser, kDoc);
        EXPECT_EQ(names(out / kDocLower), (std::vector<std::string>{"keep.txt", "meta.json"})) << c.name;
        EXPECT_EQ(read_file(out / kDocLower / "keep.txt"), "mine") << c.name;
        EXPECT_TRUE(fs::exists(out / "thumbs" / PageCopyCache::thumb_name(kDoc))) << c.name;
    }
    Fixture f;
    fs::create_directories(f.root());
    // This link points back inside the test's own folder, showing that being a link is enough for
    // refusal, wherever it leads. user_dir throws, while delete_copy reports the same condition as
    // false.
    fs::create_directory_symlink(f.dir.path(), f.root() / kUserLower);
    EXPECT_EQ(code_of([&] { f.cache.user_dir(kUser); }), "user_local_path_required");
    EXPECT_FALSE(f.cache.delete_copy(kUser, kDoc));
}

// Two writers of one copy meet at the rename: both have removed the final folder, the first one's
// rename lands, the second one's finds the name taken. The loser takes away only its own temporary
// folder, so each round ends with one complete copy.
TEST(PageCopyCache, RacingWritersAlwaysLeaveACompleteCopy) {
    // Holds each writer at its rename until a second one has arrived, so both have done all their
    // earlier work before either rename runs.
    struct MeetingFs : testing::ForwardingFileSystem {
        std::mutex m;
        std::condition_variable cv;
        int arrived = 0;
        void replace_file(const path& from, const path& to) override {
            // The first arrival makes the count odd and gives up the lock while it waits. The
            // second makes it even, passes the test at once and renames while still holding the
            // lock, so the two renames cannot overlap. The count is not reset, since every full
            // pair leaves it even. After a timeout the rename goes ahead anyway, so the test fails
            // instead of hanging.
            std::unique_lock lock(m);
            ++arrived;
            cv.notify_all();
            // Generous: only a broken writer makes the other one wait this long.
            cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived % 2 == 0; });
            real().replace_file(from, to);
        }
    };
    Fixture f;
    MeetingFs meeting;
    PageCopyCache cache(f.env, meeting, f.clock);
    const std::string sha_a(64, 'a'), sha_b(64, 'b');
    int losses = 0;
    for (int round = 0; round < 100; ++round) {
        // Atomic because both writer threads may add to it. Only system_error is expected from the
        // losing rename; another exception leaving a thread function would end the whole process.
        std::atomic<int> failed{0};
        auto writer = [&](const std::string& sha) {
            try {
                cache.write_copy(kUser, kDoc, {"page one", "page two " + sha}, sha);
            } catch (const std::system_error&) {
                ++failed;
            }
        };
        std::thread a(writer, sha_a), b(writer, sha_b);
        a.join();
        b.join();
        losses += failed;
        // Unequal booleans mean that exactly one of the two hashes is present: neither no copy nor
        // two matches will pass.
        EXPECT_NE(cache.has_copy(kUser, kDoc, sha_a), cache.has_copy(kUser, kDoc, sha_b)) << "round " << round;
        // The single name also proves that the loser's temporary folder is gone.
        EXPECT_EQ(names(f.root() / kUserLower), std::vector<std::string>{kDocLower}) << "round " << round;
    }
    EXPECT_EQ(losses, 100);  // every round had a loser: the meeting really happened
}

TEST(PageCopyCache, IncompleteOrForeignCopiesAreMissing) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
    };
    // The returned function keeps its own copy of the body, because the parameter is gone by the
    // time the case runs.
    auto meta = [](std::string body) {
        return [body](const fs::path& d) { write_file(d / "meta.json", body); };
    };
    // Carries its JSON quotes with it, so it can be put straight into the bodies below.
    const std::string sha = "\"" + kSha + "\"";
    // Each meta differs from a readable one in a single respect. The file cases rest on sizes:
    // three pages need 16384 signature bytes and 4 * 8 = 32 index bytes, so 16383 is one byte
    // short and 40 is one offset too many.
    const Case cases[] = {
        {"page_count true", meta(R"({"v": 2, "text_sha256": )" + sha + R"(, "page_count": true, "sig_bits": 16384})")},
        {"page_count 0", meta(R"({"v": 2, "text_sha256": )" + sha + R"(, "page_count": 0, "sig_bits": 16384})")},
        {"page_count text", meta(R"({"v": 2, "text_sha256": )" + sha + R"(, "page_count": "3", "sig_bits": 16384})")},
        {"sig_bits 8192", meta(R"({"v": 2, "text_sha256": )" + sha + R"(, "page_count": 3, "sig_bits": 8192})")},
        {"older version", meta(R"({"v": 1, "text_sha256": )" + sha + R"(, "page_count": 3, "sig_bits": 16384})")},
        {"not ascii", meta(R"({"v": 2, "text_sha256": )" + sha + R"(, "page_count": 3, "sig_bits": 16384, "x": "é"})")},
        {"sha not text", meta(R"({"v": 2, "text_sha256": 5, "page_count": 3, "sig_bits": 16384})")},
        {"not json", meta("{")},
        {"meta missing", [](const fs::path& d) { fs::remove(d / "meta.json"); }},
        {"sig.bin short", [](const fs::path& d) { fs::resize_file(d / "sig.bin", 16383); }},
        {"pages.idx long", [](const fs::path& d) { fs::resize_file(d / "pages.idx", 40); }},
        {"pages.bin missing", [](const fs::path& d) { fs::remove(d / "pages.bin"); }},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.cache.write_copy(kUser, kDoc, {"a", "b", "c"}, kSha);
        // Without a good copy first, the false below could come from a failed write instead of the
        // damage.
        ASSERT_TRUE(f.cache.has_copy(kUser, kDoc, kSha));
        c.damage(f.copy());
        EXPECT_FALSE(f.cache.has_copy(kUser, kDoc, kSha)) << c.name;
    }
    Fixture f;
    // A malformed id and a well-formed one with nothing on disk both give a plain false, not an
    // exception.
    EXPECT_FALSE(f.cache.has_copy("bad", kDoc, kSha));
    EXPECT_FALSE(f.cache.has_copy(kUser, kDoc, kSha));
}

// meta.json is read only as a regular file of at most META_MAX_BYTES: a FIFO in its place makes
// the copy missing (and a prune sweeps it) at once, a padded one counts as damaged.
TEST(PageCopyCache, MetaThatIsNoBoundedRegularFileIsMissingAtOnce) {
    const std::string meta = R"({"v": 2, "text_sha256": ")" + kSha + R"(", "page_count": 1, "sig_bits": 16384})";
    for (bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "fifo" : "oversized");
        Fixture f;
        f.cache.write_copy(kUser, kDoc, {"a"}, kSha);
        ASSERT_TRUE(f.cache.has_copy(kUser, kDoc, kSha));
        if (fifo) {
            testing::plant_fifo(f.copy() / "meta.json");
        } else {
            // The padding brings the file to META_MAX_BYTES + 1, one byte over the limit. Trailing
            // spaces keep it valid JSON, so size is the one thing wrong with it.
            write_file(f.copy() / "meta.json", meta + std::string(META_MAX_BYTES - meta.size() + 1, ' '));
        }
        // Starts as true so that a call that did not finish cannot pass the check below.
        bool has = true;
        // A plain open of a FIFO for reading waits until someone opens it for writing, so the call
        // is run under a guard that notices blocking.
        EXPECT_TRUE(testing::returns_without_blocking({f.copy() / "meta.json"},
                                                      [&] { has = f.cache.has_copy(kUser, kDoc, kSha); }));
        EXPECT_FALSE(has);
        // The account is on the keep list, so the folder disappears because its copy is unreadable
        // and not because its user is unknown.
        EXPECT_TRUE(testing::returns_without_blocking({f.copy() / "meta.json"},
                                                      [&] { f.cache.prune_other_users({kUser}); }));
        EXPECT_FALSE(fs::exists(f.copy()));
    }
}

// sig.bin and pages.idx are read only as regular files of the size the meta demands, and pages.bin
// only as a regular file: one that turns into a FIFO or a link (even to identical bytes) after the
// copy was checked makes the document missing for the locator (pages.bin: not found), and nothing
// waits for a writer.
TEST(PageCopyCache, IndexFilesSwappedAfterTheCheckAreNotReadThrough) {
    struct SwappingFs : testing::ForwardingFileSystem {
        fs::path target;  // swapped when the check looks at pages.bin, its last
        bool fifo = true;
        // Takes the status first and swaps afterwards, so the check still sees a regular file and
        // the change is met by the later read.
        std::optional<platform::FileStatus> lstat(const path& p) override {
            auto st = real().lstat(p);
            // An empty target leaves the swap disarmed while the copy is written. symlink_status
            // does not follow links, so once a FIFO or link stands there the condition is false
            // and the swap happens once.
            if (!target.empty() && p.filename() == "pages.bin" && fs::is_regular_file(fs::symlink_status(target))) {
                // Two levels up from the file is the account folder. It is outside the copy but on
                // the same file system, so a rename is enough and the link leads to the identical
                // bytes.
                const fs::path aside = target.parent_path().parent_path() / "aside.bin";
                fs::rename(target, aside);
                if (fifo) {
                    testing::plant_fifo(target);
                } else {
                    fs::create_symlink(aside, target);
                }
            }
            return st;
        }
    };
    for (const std::string file : {"sig.bin", "pages.idx", "pages.bin"}) {
        for (bool fifo : {true, false}) {
            SCOPED_TRACE(file + (fifo ? " fifo" : " link"));
            SwappingFs swapping;
            TempDir dir;
            platform::FakeEnv env{{"LOCALAPPDATA", dir.path().string()}};
            // Fixture is not used because the cache needs the swapping file system, so the memos
            // have to be cleared by hand.
            foundation::clear_path_memos();
            PageCopyCache cache(env, swapping);
            Locator locator(cache);
            cache.attach_memory(&locator);
            const std::vector<std::string> pages{"the quick brown fox jumps over the lazy dog"};
            const LocateDocument doc{kDoc, "a.pdf", kSha, 1, ""};
            cache.write_copy(kUser, kDoc, pages, kSha);
            // Armed after the write, whose own look at pages.bin would otherwise trigger the swap
            // too early.
            swapping.target = dir / "TARNWICK" / "drive_cache" / kUserLower / kDocLower / file;
            swapping.fifo = fifo;
            LocateResult r;
            // The phrase does occur in the page, so reading through the link could produce a hit;
            // the checks below must find none.
            EXPECT_TRUE(testing::returns_without_blocking(
                {swapping.target}, [&] { r = locator.locate(kUser, {doc}, "quick brown fox jumps", ""); }));
            if (file == "pages.bin") {
                EXPECT_EQ(r.outcome, "not_found");
            } else {
                EXPECT_EQ(r.missing, std::vector<std::string>{kDoc});
            }
            EXPECT_FALSE(r.hit);
        }
    }
}

TEST(PageCopyCache, BackgroundWriteIsByteIdentical) {
    Fixture f;
    PageCopyCache real_time(f.env, platform::real_fs(), platform::system_clock());
    std::vector<std::string> pages;
    // The hyphen at a line break, the uneven spaces and the capitals give the text clean-up work
    // on each page. With 3000 pages a signature row takes 375 bytes, so sig.bin alone is 375 *
    // 16384 = 6144000 bytes.
    for (int i = 0; i < 3000; ++i) pages.push_back("Page " + std::to_string(i) + " Some-\n  thing  of   Note " + std::string(200, 'q'));
    real_time.write_copy(kUser, kDoc, pages, kSha, false);
    std::map<std::string, std::string> first;
    // The bytes are kept in memory because the second write replaces the same folder.
    for (const auto& n : names(f.copy())) first[n] = read_file(f.copy() / n);
    real_time.write_copy(kUser, kDoc, pages, kSha, true);
    // A file name the first write did not produce would be compared with the empty string that
    // first[n] creates.
    for (const auto& n : names(f.copy())) EXPECT_EQ(read_file(f.copy() / n), first[n]) << n;
    EXPECT_EQ(names(f.root() / kUserLower), std::vector<std::string>{kDocLower});  // no temporary left
}

// The real file system with one step that fails where a crash or a full disk would stop a write.
class FailingFs : public platform::FaultyFileSystem {
public:
    FailingFs() : FaultyFileSystem(platform::real_fs()) {}
    std::string fail_creating;  // file name whose creation fails
    bool fail_rename = false;
    std::unique_ptr<platform::OutputFile> create_exclusive(const fs::path& p, std::uint32_t mode) override {
        // Thrown before the base class is called, so the named file does not come into being. Only
        // the last path part is compared, because the temporary folder's name varies with process
        // and thread.
        if (p.filename() == fail_creating) throw std::system_error(ENOSPC, std::generic_category());
        return FaultyFileSystem::create_exclusive(p, mode);
    }
    void replace_file(const fs::path& from, const fs::path& to) override {
        // The rename is not tried at all, so the new files stay under the temporary name and the
        // cache has to clear them away.
        if (fail_rename) throw std::system_error(EIO, std::generic_category());
        FaultyFileSystem::replace_file(from, to);
    }
};

TEST(PageCopyCache, FailedWritesLeaveNothingHalfWritten) {
    for (const char* step :
         {"pages.bin", "pages.idx", "sig.bin", "meta.json", "full disk", "rename", "folder sync"}) {
        Fixture f;
        FailingFs failing;
        PageCopyCache cache(f.env, failing, f.clock);
        // Written while no fault is set, so there is an old copy that the failing write could
        // harm.
        cache.write_copy(kUser, kDoc, {"old text"}, kSha);
        const std::string new_sha(64, '1');
        // step is a char pointer, and == on two pointers would compare addresses. The view makes
        // it a comparison of text.
        if (std::string_view(step) == "full disk") failing.disk_full = true;
        else if (std::string_view(step) == "rename") failing.fail_rename = true;
        else if (std::string_view(step) == "folder sync") failing.folder_sync_fails = true;
        else failing.fail_creating = step;
        EXPECT_THROW(cache.write_copy(kUser, kDoc, {"new text", "more"}, new_sha), std::system_error) << step;
        failing.disk_full = false;
        // No temporary folder survives, and the final name never holds the new copy.
        EXPECT_FALSE(cache.has_copy(kUser, kDoc, new_sha)) << step;
        if (std::string_view(step) == "rename" || std::string_view(step) == "folder sync") {
            // The old copy was removed just before the rename, and a renamed copy that could not be
            // synced is taken back: the document has no copy now.
            EXPECT_EQ(names(f.root() / kUserLower), std::vector<std::string>{}) << step;
        } else {
            // These steps fail while the temporary folder is still being filled, before the old
            // copy is touched, so the old one must remain readable.
            EXPECT_TRUE(cache.has_copy(kUser, kDoc, kSha)) << step;
            EXPECT_EQ(read_file(f.copy() / "pages.bin"), "old text") << step;
            EXPECT_EQ(names(f.root() / kUserLower), std::vector<std::string>{kDocLower}) << step;
        }
    }
}

TEST(PageCopyCache, DeleteRemovesCopyAndThumbnail) {
    Fixture f;
    f.cache.write_copy(kUser, kDoc, {"a"}, kSha);
    const auto thumb = f.root() / kUserLower / "thumbs" / PageCopyCache::thumb_name(kDoc);
    write_file(thumb, "png");
    // A neighbour in the same folder, to show that the delete picks out one thumbnail and does not
    // empty the folder.
    write_file(f.root() / kUserLower / "thumbs" / "other.png", "png");
    // The write above has already reported this id, so the list is emptied to leave just what the
    // delete adds.
    f.memory.forgotten.clear();
    EXPECT_TRUE(f.cache.delete_copy(kUser, kDoc));
    EXPECT_FALSE(fs::exists(f.copy()));
    EXPECT_FALSE(fs::exists(thumb));
    EXPECT_TRUE(fs::exists(f.root() / kUserLower / "thumbs" / "other.png"));
    EXPECT_EQ(f.memory.forgotten, std::vector<std::string>{kDoc});
    EXPECT_TRUE(f.cache.delete_copy(kUser, kDoc));  // already gone
    // Unlike write_copy, a malformed id is answered with false and not thrown.
    EXPECT_FALSE(f.cache.delete_copy("bad", kDoc));
}

TEST(PageCopyCache, ThumbNameHashesTheIdAsPassed) {
    // The name is the first 32 of the digest's 64 hex digits. The id is not lower-cased first, so
    // unlike the copy folder a thumbnail is found only under the spelling it was stored with.
    EXPECT_EQ(PageCopyCache::thumb_name(kDoc), foundation::sha256_hex(kDoc).substr(0, 32) + ".png");
    EXPECT_NE(PageCopyCache::thumb_name(kDoc), PageCopyCache::thumb_name(kDocLower));
}

TEST(PageCopyCache, ClearCacheEmptiesMemoryAndDisk) {
    Fixture f;
    // A root that does not exist counts as cleared. The memory is emptied on this call as well,
    // which is why the count at the end is 2.
    EXPECT_TRUE(f.cache.clear_cache());  // never existed
    f.cache.write_copy(kUser, kDoc, {"a"}, kSha);
    EXPECT_TRUE(f.cache.clear_cache());
    EXPECT_FALSE(fs::exists(f.root()));
    EXPECT_EQ(f.memory.clears, 2);
}

TEST(PageCopyCache, PruneOtherUsers) {
    Fixture f;
    f.cache.write_copy(kUser, kDoc, {"a"}, kSha);
    f.cache.write_copy(kOther, kDoc, {"a"}, kSha);
    fs::create_directories(f.root() / "not-an-id");
    // An empty keep list removes nothing, so a caller that knows no users does not wipe every
    // account.
    EXPECT_EQ(f.cache.prune_other_users({}), 0u);
    // One malformed id stops the whole prune, even though kUser beside it is valid.
    EXPECT_EQ(f.cache.prune_other_users({kUser, "bad"}), 0u);
    // A callback that answers false also keeps everything in place.
    EXPECT_EQ(f.cache.prune_other_users({kUser}, [] { return false; }), 0u);
    EXPECT_EQ(names(f.root()).size(), 3u);
    // The two removed are kOther's account and the folder whose name is no id. kUser is passed in
    // upper case and still protects its lower-case folder.
    EXPECT_EQ(f.cache.prune_other_users({kUser}), 2u);
    EXPECT_EQ(names(f.root()), std::vector<std::string>{kUserLower});
    EXPECT_TRUE(f.cache.has_copy(kUser, kDoc, kSha));
}

TEST(PageCopyCache, PruneSweepsStaleTemporariesAndOrphans) {
    Fixture f;
    // Folder times come from the real system while the cache measures age with the fake clock, so
    // the two have to agree before ages mean anything.
    f.clock.set_utc(std::chrono::system_clock::now());
    f.cache.write_copy(kUser, kDoc, {"a"}, kSha);
    const auto user = f.root() / kUserLower;
    const std::string orphan = "22222222-2222-4222-8222-222222222222";
    const std::string tmp_old = "33333333-3333-4333-8333-333333333333.tmp-12-34";
    const std::string tmp_new = "44444444-4444-4444-8444-444444444444.tmp-12-34";
    // Old enough to be swept, but the capital A keeps it from matching the lower-case names a
    // writer produces, so it must survive.
    const std::string tmp_upper = "5555555A-5555-4555-8555-555555555555.tmp-12-34";
    for (const auto& n : {orphan, tmp_old, tmp_new, tmp_upper, std::string("thumbs")}) fs::create_directories(user / n);
    // The folder has a proper document name but a page count of 0, so it does not pass as a copy
    // and is swept whatever its age.
    write_file(user / orphan / "meta.json", R"({"v": 2, "text_sha256": "x", "page_count": 0, "sig_bits": 16384})");
    // Two hours back is past the one-hour limit for leftovers. tmp_new keeps its fresh time, as it
    // could belong to a writer still at work.
    const auto old = fs::last_write_time(user / tmp_old) - std::chrono::hours(2);
    fs::last_write_time(user / tmp_old, old);
    fs::last_write_time(user / tmp_upper, old);
    // The result counts entries removed from the root, not what is swept inside a kept account, so
    // it is 0 although two folders go.
    EXPECT_EQ(f.cache.prune_other_users({kUser}), 0u);
    EXPECT_EQ(names(user), (std::vector<std::string>{tmp_new, tmp_upper, kDocLower, "thumbs"}));
}

}  // namespace
}  // namespace tarnwick::drive
