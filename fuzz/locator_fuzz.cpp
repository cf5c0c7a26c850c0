// The locator: any selection (word soup, repeated words, spans over a page end, very long text)
// against a small fixed set of page copies. The clock moves a little at every reading, so the
// time budget bounds a search the same way on every run.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unistd.h>

#include "drive/drive_core.h"
#include "drive/locator.h"
#include "foundation/paths.h"
#include "fuzz_input.h"
#include "platform/env.h"
#include "support/step_clock.h"

namespace drive = tarnwick::drive;
namespace fs = std::filesystem;

namespace {

constexpr const char* ACCOUNT = "0a1b2c3d-0000-4000-8000-00000000000a";

struct World {
    fs::path root = fs::path("/dev/shm") / ("tarnwick-locator-fuzz-" + std::to_string(::getpid()));
    tarnwick::platform::FakeEnv env{{"LOCALAPPDATA", root.string()}};
    drive::PageCopyCache cache{env};
    drive::Locator locator{cache};
    tarnwick::testing::StepClock clock;
    std::vector<drive::LocateDocument> documents;

    World() {
        tarnwick::foundation::clear_path_memos();
        cache.attach_memory(&locator);
        clock.step = std::chrono::microseconds(1);
        add("0000000A-0000-4000-8000-000000000000", "notes.pdf",
            {"The quick brown fox jumps over the lazy dog. The dog sleeps.",
             "the the the the the the the the the the the the the the the the",
             "A passage that runs over the end of the page and conti-",
             "nues on the next one with more words about foxes and dogs."});
        add("0000000B-0000-4000-8000-000000000000", "korean.pdf",
            {"\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 text mixed with English words, caf\xC3\xA9 na\xC3\xAFve",
             "", "Short.", std::string(3000, 'a') + " tail words here"});
        add("0000000C-0000-4000-8000-000000000000", "",
            {"Repeated phrase repeated phrase repeated phrase repeated phrase.", "1 2 3 4 5 6 7 8 9 10 11 12"});
    }
    ~World() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void add(const std::string& id, const std::string& name, const std::vector<std::string>& pages) {
        drive::LocateDocument d{id, name, drive::text_sha(pages), static_cast<int>(pages.size()),
                                "2026-01-0" + std::to_string(documents.size() + 1) + "T00:00:00Z"};
        cache.write_copy(ACCOUNT, d.document_id, pages, d.text_sha256);
        documents.push_back(d);
    }
};

World& world() {
    static auto* w = new World();  // lives for the whole run
    return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parts = tarnwick::fuzzing::fields(tarnwick::fuzzing::as_text(data, size), 2);
    World& w = world();
    // A second field is the window title, which steers the search order.
    std::string title = parts.size() > 1 ? parts[0] : "";
    const std::string& selection = parts.back();
    auto result = w.locator.locate(ACCOUNT, w.documents, selection, title, drive::LOCATE_BUDGET_S, w.clock);
    if (result.hit && (result.hit->page_no < 1 || result.hit->page_no > 4)) std::abort();
    return 0;
}
