// test-labels: process
#include <gtest/gtest.h>

#include <thread>

#include "drive/drive_core.h"
#include "drive/page_copy_cache.h"
#include "foundation/paths.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tarnwick::drive {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// Already in lower case, so the ids can be used directly as the folder names on disk.
constexpr const char* kUser = "0a1b2c3d-0000-4000-8000-00000000000a";
constexpr const char* kDoc = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// The child process writes below the same dir, and this cache then inspects what it left. The fake
// clock lets the test age leftovers without waiting.
struct Fixture {
    testing::TempDir dir;
    platform::FakeEnv env{{"LOCALAPPDATA", dir.path().string()}};
    platform::FakeClock clock;
    PageCopyCache cache{env, platform::real_fs(), clock};
    Fixture() { foundation::clear_path_memos(); }
    fs::path account() const { return dir / "TARNWICK" / "drive_cache" / kUser; }
    fs::path copy() const { return account() / kDoc; }
};

// Left unsorted, since the results are compared with lists of one name at most.
std::vector<std::string> names(const fs::path& d) {
    std::vector<std::string> out;
    if (!fs::exists(d)) return out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    return out;
}

}  // namespace
}  // namespace tarnwick::drive

namespace tarnwick::drive {
namespace {

// A writer killed at any moment leaves under the final name a complete copy, nothing, or a remnant
// of the old copy's removal without meta.json; the next prune sweeps the remnant and, once it is an
// hour old, the temporary folder.
TEST(PageCopyCacheProcess, KilledWriterNeverLeavesAHalfCopy) {
    // Two editions, so a kill can land while one is replacing the other. has_copy knows a copy by
    // its hash, so these pages must equal the ones the helper program writes.
    std::vector<std::string> even, odd;
    for (int p = 0; p < 400; ++p) {
        even.push_back("even edition page " + std::to_string(p) + std::string(500, 'w'));
        odd.push_back("odd edition page " + std::to_string(p) + std::string(500, 'w'));
    }
    const auto even_sha = text_sha(even), odd_sha = text_sha(odd);
    for (int attempt = 0; attempt < 5; ++attempt) {
        Fixture f;
        {
            testing::ChildProcess writer(testing::helper_path("page_copy_writer"), {f.dir.path().string()});
            ASSERT_EQ(writer.read_line(), "ready");
            // The delays are 3, 10, 17, 24 and 31 ms after "ready", so the kills fall at different
            // moments of the writing.
            std::this_thread::sleep_for(std::chrono::milliseconds(3 + attempt * 7));
            writer.kill_hard();
            // The process must be gone before the folder is examined, or it could still be
            // changing it.
            writer.wait();
        }
        const bool complete = f.cache.has_copy(kUser, kDoc, even_sha) || f.cache.has_copy(kUser, kDoc, odd_sha);
        // A remnant is acceptable only without meta.json, because that file is what makes a folder
        // claim to be a copy.
        EXPECT_TRUE(complete || !fs::exists(f.copy() / "meta.json")) << attempt;
        if (complete) {
            auto bin = read_file(f.copy() / "pages.bin");
            EXPECT_TRUE(bin.starts_with("even edition page 0") || bin.starts_with("odd edition page 0"));
            EXPECT_EQ(bin.size(), fs::file_size(f.copy() / "pages.bin"));
        }
        // The leftovers carry real times, so a clock two hours ahead puts them past the one-hour
        // limit.
        f.clock.set_utc(std::chrono::system_clock::now() + std::chrono::hours(2));
        f.cache.prune_other_users({kUser});
        // After the prune just the complete copy may remain, or nothing if the kill left none.
        EXPECT_EQ(names(f.account()), complete ? std::vector<std::string>{kDoc} : std::vector<std::string>{})
            << attempt;
    }
}

}  // namespace
}  // namespace tarnwick::drive
