// test-labels: backend process
// A proposed table of contents during an upload (development runs): a document with text and no
// bookmarks gets one from a fake provider on the "drive-toc-ai" thread, confirmed against its pages,
// only with QZ_DEVELOPER_MODE and QZ_DRIVE_TOC_AI both "1" and a configured provider; otherwise,
// and for a document with bookmarks, nothing changes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "drive/drive_server.h"
#include "drive/toc_ai.h"
#include "foundation/threads.h"
#include "platform/env.h"
#include "support/backend_account.h"
#include "support/pdf_maker.h"
#include "support/temp_dir.h"

namespace tarnwick::drive {
namespace {

namespace fsys = std::filesystem;
using base::json::Json;

// The contents page, the chapter openings, the provider's answer and the expected rows all take
// their titles from here, so a plain substring search finds them. The loops over these titles
// count to 6, so a title added or removed means changing those too.
const char* const kChapters[] = {"Getting Started", "Reading Files", "Plotting Data",
                                 "Fitting Curves", "Writing Scripts", "Advanced Topics"};
// Counted from 1. Chapter c opens on page 5 + 5 * c, so the six open on pages 5, 10, 15, 20, 25
// and 30, all within the 40 pages.
constexpr int kFirstChapterPage = 5;

// 40 pages without bookmarks: a printed contents page (page 2), then chapters every 5 pages from
// page 5, each opening with its title.
testing::PdfSpec book(bool with_bookmarks) {
    testing::PdfSpec spec;
    for (int p = 1; p <= 40; ++p)
        spec.pages.push_back({"Body text of page " + std::to_string(p) + " explains a little more about the tool."});
    // Index 1 is page 2. The assignment drops the body line, so the page holds only the heading
    // and the six entries appended below.
    spec.pages[1] = {"Contents"};
    for (int c = 0; c < 6; ++c) {
        const int page = kFirstChapterPage + 5 * c;
        spec.pages[1].push_back(std::string(kChapters[c]) + " .......... " + std::to_string(page));
        // Page numbers start at 1 and the vector at 0, so chapter 0 on page 5 goes to index 4.
        // Inserting at the front puts the title above the body line.
        spec.pages[static_cast<std::size_t>(page - 1)].insert(spec.pages[static_cast<std::size_t>(page - 1)].begin(),
                                                              kChapters[c]);
    }
    // A single bookmark gives one row, which can't be confused with the six rows of a proposal or
    // the zero of neither.
    if (with_bookmarks) spec.outline.push_back(testing::PdfBookmark{"Everything", 1, false, {}});
    return spec;
}

// Answers the contents lines it was sent as candidates, and remembers how it was called.
struct FakeProvider : TocProvider {
    bool ready = true;
    // Held while a call records its pages and thread name. The call count is atomic, so it can be
    // read without this lock.
    std::mutex mutex;
    std::vector<int> pages_seen;
    std::string thread;
    std::atomic<int> calls{0};
    bool configured() const override { return ready; }
    // Each page yields one candidate per title found in its text. Page 2 alone yields all six; a
    // chapter page sent along with it yields its own title a second time, so the answer may hold
    // duplicates, yet the upload must still store six rows.
    Json propose(const std::vector<std::pair<int, std::string>>& pages, bool) override {
        std::lock_guard lock(mutex);
        ++calls;
        thread = foundation::current_thread_name();
        Json out = Json::array();
        for (const auto& [no, text] : pages) {
            pages_seen.push_back(no);
            for (int c = 0; c < 6; ++c)
                if (text.find(kChapters[c]) != std::string::npos)
                    out.push_back({{"title", kChapters[c]}, {"level", 1}, {"printed", kFirstChapterPage + 5 * c}});
        }
        out.push_back("not a candidate");  // untrusted: ignored
        return out;
    }
};

class DriveTocAiTest : public ::testing::Test {
protected:
    // The order of these members matters: the account needs the server, the environment needs the
    // directory, and the local store needs both the environment and the account's user id.
    testing::DevBackend server;
    testing::BackendAccount me{server, "drive-toc-ai@example.com"};
    testing::TempDir dir;
    platform::FakeEnv env{{"LOCALAPPDATA", (dir / "local").string()}};
    DriveLocal local{env, platform::real_fs(), platform::system_clock(),
                     [this]() -> std::optional<std::string> { return me.user_id(); }};
    PageCopyCache copies{env, platform::real_fs(), platform::system_clock()};

    // Reads with the account's own client, so the rows checked are those the server stored, not
    // what the upload reported.
    Json server_rows(const std::string& path) {
        backend::postgrest::Request request{"GET", path, {}, {}};
        return me.client().execute(request, backend::postgrest::ReplyBound(backend::postgrest::REPLY_MAX)).data;
    }
};

TEST_F(DriveTocAiTest, AProposedContentsOnlyForADevelopmentRunWithAConfiguredProvider) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> vars;
        bool provider, configured, bookmarks;
        bool asked;
        std::size_t toc_rows;
    };
    const std::vector<std::pair<std::string, std::string>> both{{"QZ_DEVELOPER_MODE", "1"}, {"QZ_DRIVE_TOC_AI", "1"}};
    const Case cases[] = {
        {"development run, configured provider", both, true, true, false, true, 6},
        {"no provider", both, false, false, false, false, 0},
        {"provider not configured", both, true, false, false, false, 0},
        {"QZ_DRIVE_TOC_AI unset", {{"QZ_DEVELOPER_MODE", "1"}}, true, true, false, false, 0},
        {"QZ_DEVELOPER_MODE unset", {{"QZ_DRIVE_TOC_AI", "1"}}, true, true, false, false, 0},
        {"values other than 1", {{"QZ_DEVELOPER_MODE", "1"}, {"QZ_DRIVE_TOC_AI", "true"}}, true, true, false, false, 0},
        {"bookmarks win", both, true, true, true, false, 1},
    };
    // One drive, made by a server without a provider, takes the uploads of all the cases.
    Json made = DriveServer(DriveServer::Deps{local, copies, platform::pdf_reader(), platform::real_fs(),
                                              platform::system_clock(), {}, {}})
                    .create_drive("책");
    const std::string drive_id = made["drive_id"];
    int n = 0;
    for (const auto& c : cases) {
        // A new environment for each case keeps the variables of one case from reaching the next.
        platform::FakeEnv run_env{{"LOCALAPPDATA", (dir / "local").string()}};
        for (const auto& [k, v] : c.vars) run_env.set(k, v);
        // Made even when the case doesn't hand it over, so the call count can be checked in every
        // case and starts at zero.
        auto provider = std::make_shared<FakeProvider>();
        provider->ready = c.configured;
        DriveServer::Deps deps{local, copies, platform::pdf_reader(), platform::real_fs(), platform::system_clock(), {}, {}};
        deps.env = &run_env;
        if (c.provider) deps.toc_provider = provider;
        DriveServer drive(deps);
        const fsys::path file = dir / ("book" + std::to_string(++n) + ".pdf");
        // Each upload a different text, so none is a duplicate of the one before.
        auto spec = book(c.bookmarks);
        // Index 39 is page 40, which has no chapter title, so the extra line changes the text
        // without touching the contents.
        spec.pages[39].push_back("Edition " + std::to_string(n));
        testing::write_pdf(file, spec);
        Json r = drive.upload_document(drive_id, file.string(), {});
        // The upload must end ready whether or not a proposal was made; the later checks also need
        // its document id.
        ASSERT_EQ(r.value("status", ""), "ready") << c.name << " " << r.dump();
        const std::string doc = r["document_id"];
        EXPECT_EQ(provider->calls.load(), c.asked ? 1 : 0) << c.name;
        Json toc = server_rows("/drive_toc?select=title,page_start&order=ord.asc&document_id=eq." + doc);
        EXPECT_EQ(toc.size(), c.toc_rows) << c.name << " " << toc.dump();
        if (c.asked) {
            EXPECT_EQ(provider->thread, "drive-toc-ai") << c.name;
            // Page 2 must be among the pages sent, since it alone lists the titles with their
            // printed numbers.
            EXPECT_NE(std::find(provider->pages_seen.begin(), provider->pages_seen.end(), 2), provider->pages_seen.end())
                << c.name;
            ASSERT_EQ(toc.size(), 6u);
            for (int k = 0; k < 6; ++k) {
                EXPECT_EQ(toc[k]["title"], kChapters[k]);
                // Printed numbers and actual page positions agree in this book, so the start pages
                // are 5, 10 and so on to 30.
                EXPECT_EQ(toc[k]["page_start"], kFirstChapterPage + 5 * k);
            }
        }
        // Lets this server's background work settle before the server and the environment it
        // points to go out of scope.
        drive.wait_backfill_idle(30);
    }
}

TEST(TocAiAllowed, BothVariablesOutsideThePackagedProgram) {
    platform::FakeEnv env;
    EXPECT_FALSE(toc_ai_allowed(env));
    env.set("QZ_DEVELOPER_MODE", "1");
    EXPECT_FALSE(toc_ai_allowed(env));
    env.set("QZ_DRIVE_TOC_AI", "1");
    EXPECT_TRUE(toc_ai_allowed(env));  // this build is not the packaged program
    auto provider = std::make_shared<FakeProvider>();
    // Both variables are set by now, so the null result here comes from the absent provider, and
    // the one below from a provider that isn't configured.
    EXPECT_EQ(TocProposal::start({"page"}, env, nullptr, platform::system_clock()), nullptr);
    provider->ready = false;
    EXPECT_EQ(TocProposal::start({"page"}, env, provider, platform::system_clock()), nullptr);
}

}  // namespace
}  // namespace tarnwick::drive
