// Unit tables of the drive service: page batches of an upload, days in the trash, and the checks a
// page-copy download makes of what the server sent (the exact set of page numbers, the fingerprint).
#include <gtest/gtest.h>

#include <regex>

#include "drive/drive_server.h"
#include "platform/env.h"
#include "support/signed_in.h"
#include "support/temp_dir.h"

namespace tarnwick::drive {
namespace {

// Reduces each batch to the index of its first page, counted from 0. Batches of 200, 200 and 50
// pages read as 0, 200, 400.
std::vector<std::size_t> firsts(const std::vector<UploadBatch>& batches) {
    std::vector<std::size_t> out;
    for (const auto& b : batches) out.push_back(b.first);
    return out;
}

TEST(UploadBatches, PagesAndCharactersBoundEachBatch) {
    struct Case {
        const char* name;
        std::vector<std::string> pages;
        std::vector<std::size_t> first;
    };
    auto many = [](std::size_t n, std::size_t chars) { return std::vector<std::string>(n, std::string(chars, 'a')); };
    // Two such pages make 3,000,000 characters, over the 2,000,000 a batch holds, so each of the
    // three starts a batch of its own.
    std::vector<std::string> mixed = many(3, 1'500'000);
    std::string korean;
    // 200 of these pages come to exactly 2,000,000 characters and stay in one batch. Counted in
    // bytes they would be 6,000,000 and be split.
    for (int i = 0; i < 10'000; ++i) korean += "한";  // 30,000 bytes, 10,000 characters
    const Case cases[] = {
        {"450 short pages", many(450, 40), {0, 200, 400}},
        {"exactly 200", many(200, 10), {0}},
        {"201", many(201, 10), {0, 200}},
        {"pages of 20,000 characters make batches of 100", many(250, 20'000), {0, 100, 200}},
        {"the first page of a batch is always taken", mixed, {0, 1, 2}},
        {"characters, not bytes", std::vector<std::string>(200, korean), {0}},
        {"empty document", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(firsts(upload_batches(c.pages)), c.first) << c.name;
    // Just at the cut: 2,000,000 characters fit, one more starts a new batch.
    std::vector<std::string> edge = many(100, 20'000);
    EXPECT_EQ(upload_batches(edge).size(), 1u);
    // 101 pages are well under the limit of 200, so only the character limit can cause this cut.
    edge.push_back("x");
    EXPECT_EQ(firsts(upload_batches(edge)), (std::vector<std::size_t>{0, 100}));
}

TEST(DaysSince, WholeDaysOfTheTrash) {
    using namespace std::chrono;
    // A fixed time, so the table doesn't depend on the clock. Part days are dropped: 23:59:59 ago
    // is 0 days and one second more is 1. A future time or unreadable text also gives 0.
    auto now = sys_days{year{2026} / 10 / 15} + hours{9} + minutes{30};
    struct Case {
        const char* when;
        int days;
    } cases[] = {
        {"2026-10-15T09:30:00.000000+00:00", 0},
        {"2026-09-14T09:30:00+00:00", 31},
        {"2026-10-14T09:30:01Z", 0},
        {"2026-10-14T09:30:00Z", 1},
        {"2026-10-14T18:30:00+09:00", 1},  // 09:30 UTC
        {"2026-10-14T09:30:00", 1},        // no offset: UTC
        {"2026-10-20T00:00:00+00:00", 0},  // in the future
        {"yesterday", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(days_since(c.when, now), c.days) << c.when;
}

// The local store and the signed-in context both use this id, so a download for it belongs to the
// current account.
const std::string ACCOUNT = "5a5a5a5a-1b1b-4c4c-8d8d-9e9e9e9e9e9e";

// Serves drive_pages reads from a map of page number to text.
class PagesBackend : public Backend {
public:
    explicit PagesBackend(backend::ContextPtr ctx) : ctx_(std::move(ctx)) {}
    // Ordered by page number, which lets a range be served by walking on from its lower bound.
    std::map<int, std::string> pages;
    int reads = 0;

    backend::ContextPtr ctx() override { return ctx_; }
    backend::TableResult table(const backend::postgrest::Request& request, backend::postgrest::ReplyBound) override {
        ++reads;
        std::smatch m;
        // Expects the lower bound before the upper one in the path; the two captures are the page
        // numbers.
        static const std::regex range("page_no=gte\\.(\\d+).*page_no=lte\\.(\\d+)");
        backend::TableResult r;
        r.status = 200;
        r.data = Json::array();
        // A path without a page range gets an empty result with status 200, though the read is
        // still counted.
        if (!std::regex_search(request.path, m, range)) return r;
        int from = std::stoi(m[1]), to = std::stoi(m[2]);
        // Both ends are included. A page absent from the map is left out without an error: pages 1
        // to 100 with 57 erased give 99 rows, so the caller has to notice the gap itself.
        for (auto it = pages.lower_bound(from); it != pages.end() && it->first <= to; ++it)
            r.data.push_back({{"page_no", it->first}, {"text", it->second}});
        return r;
    }

private:
    backend::ContextPtr ctx_;
};

class Backfill : public ::testing::Test {
protected:
    testing::TempDir dir;
    platform::FakeEnv env{{"LOCALAPPDATA", dir.path().string()}};
    DriveLocal local{env, platform::real_fs(), platform::system_clock(), [] { return std::optional<std::string>(ACCOUNT); }};
    PageCopyCache copies{env, platform::real_fs(), platform::system_clock()};
    DriveServer drive{DriveServer::Deps{local, copies, platform::pdf_reader(), platform::real_fs(),
                                        platform::system_clock(), {}, {}}};
    std::shared_ptr<PagesBackend> fake = std::make_shared<PagesBackend>(testing::signed_in_context("https://client-test.invalid", ACCOUNT));
    const std::string id = "0f0e0d0c-0b0a-4908-8706-050403020100";

    // The adapter lives outside the fixture, so it is taken away again after each test; otherwise
    // the next one could reach this fake.
    void SetUp() override { set_backend_adapter(fake); }
    void TearDown() override { set_backend_adapter(nullptr); }

    // Also fills the fake backend with the same texts the fingerprint is computed from. A test
    // that edits the pages afterwards therefore makes the two disagree. Pages already there beyond
    // the count are left in place.
    DriveDocument document(int page_count) {
        std::vector<std::string> texts;
        for (int p = 1; p <= page_count; ++p) {
            texts.push_back("page " + std::to_string(p));
            fake->pages[p] = texts.back();
        }
        return DriveDocument{id, "drive", "a.pdf", text_sha(texts), page_count, "2026-01-01T00:00:00+00:00"};
    }
};

TEST_F(Backfill, OnlyTheExactPagesWithTheRightFingerprintAreWritten) {
    struct Case {
        const char* name;
        std::function<void(PagesBackend&, DriveDocument&)> change;
        bool written;
    } cases[] = {
        {"every page", [](PagesBackend&, DriveDocument&) {}, true},
        {"page 57 missing", [](PagesBackend& b, DriveDocument&) { b.pages.erase(57); }, false},
        {"the last page missing", [](PagesBackend& b, DriveDocument&) { b.pages.erase(250); }, false},
        {"a page beyond the count does not count", [](PagesBackend& b, DriveDocument&) { b.pages[251] = "x"; }, true},
        {"a page changed", [](PagesBackend& b, DriveDocument&) { b.pages[120] = "page 120 edited"; }, false},
        {"another fingerprint", [](PagesBackend&, DriveDocument& d) { d.text_sha256 = std::string(64, 'a'); }, false},
    };
    for (const auto& c : cases) {
        // The rounds share one document id and mostly one fingerprint, so a copy left by an
        // earlier round would pass for one written now.
        copies.clear_cache();
        fake->pages.clear();
        fake->reads = 0;
        DriveDocument d = document(250);
        // Applied after the fingerprint was taken, so an edited or erased page no longer matches
        // it.
        c.change(*fake, d);
        EXPECT_EQ(drive.backfill_one(ACCOUNT, d), c.written) << c.name;
        EXPECT_EQ(copies.has_copy(ACCOUNT, id, d.text_sha256), c.written) << c.name;
        if (c.written) {
            // 250 pages take three reads of 100, 100 and 50. The count is checked only for a
            // written copy; a refused download isn't held to a number of reads.
            EXPECT_EQ(fake->reads, 3) << c.name;  // 100 pages a read
        }
    }
}

TEST_F(Backfill, AFailedDownloadIsNotQueuedAgainButAnotherFingerprintIs) {
    DriveDocument d = document(120);
    // The record still claims 120 pages and their fingerprint, so the download can't succeed.
    fake->pages.erase(57);
    EXPECT_FALSE(drive.backfill_one(ACCOUNT, d));
    int before = fake->reads;
    drive.backfill_async(fake->ctx(), ACCOUNT, {d});
    // The queue is worked in the background, so the read count means something only once it is
    // idle.
    ASSERT_TRUE(drive.wait_backfill_idle(10));
    EXPECT_EQ(fake->reads, before);  // remembered: nothing read
    // A new upload of it (other text, other fingerprint) is downloaded at once.
    DriveDocument renewed = document(120);
    // The call above put page 57 back, so all 120 pages are there again and only page 1 differs.
    fake->pages[1] = "page 1 new";
    std::vector<std::string> texts;
    // The map yields the pages in number order, the same order in which the first fingerprint was
    // built.
    for (const auto& [n, t] : fake->pages) texts.push_back(t);
    renewed.text_sha256 = text_sha(texts);
    drive.backfill_async(fake->ctx(), ACCOUNT, {renewed});
    ASSERT_TRUE(drive.wait_backfill_idle(10));
    EXPECT_TRUE(copies.has_copy(ACCOUNT, id, renewed.text_sha256));
}


TEST_F(Backfill, EveryQueuedJobGetsAWorkerEvenWhenOneIsJustEnding) {
    DriveDocument d = document(3);
    // Each round queues its job as soon as the last one reports idle, when a worker may be just
    // ending. A job left without a worker would keep the queue from going idle and fail the round.
    for (int i = 0; i < 60; ++i) {
        drive.backfill_async(fake->ctx(), ACCOUNT, {d});
        ASSERT_TRUE(drive.wait_backfill_idle(10)) << "round " << i;
    }
    EXPECT_LE(drive.take_peak_downloads(), 2);
    EXPECT_TRUE(copies.has_copy(ACCOUNT, id, d.text_sha256));
}


TEST_F(Backfill, SigningOutDuringADownloadWritesNoCopyAndRemembersNothing) {
    DriveDocument d = document(250);
    struct SignsOut : PagesBackend {
        using PagesBackend::PagesBackend;
        bool out = false;
        backend::ContextPtr ctx() override { return out ? nullptr : PagesBackend::ctx(); }
        backend::TableResult table(const backend::postgrest::Request& request, backend::postgrest::ReplyBound bound) override {
            // The base class counts the read afterwards, so a count of 2 means this is the third
            // call, for the last 50 of 250 pages. That call still returns its rows, so the pages
            // are complete and match the fingerprint; only the lost sign-in can stop the copy.
            if (reads == 2) out = true;  // during the last range
            return PagesBackend::table(request, bound);
        }
    };
    // Takes over the context and the pages but starts its own read count at 0, which the sign-out
    // above relies on.
    auto quitting = std::make_shared<SignsOut>(fake->ctx());
    quitting->pages = fake->pages;
    set_backend_adapter(quitting);
    EXPECT_FALSE(drive.backfill_one(ACCOUNT, d));
    EXPECT_FALSE(copies.has_copy(ACCOUNT, id, d.text_sha256));
    // Not remembered: signed in again, it is downloaded at once.
    set_backend_adapter(fake);
    // Queued rather than called directly, because the queue is where a remembered failure would be
    // skipped without a read.
    drive.backfill_async(fake->ctx(), ACCOUNT, {d});
    ASSERT_TRUE(drive.wait_backfill_idle(10));
    EXPECT_TRUE(copies.has_copy(ACCOUNT, id, d.text_sha256));
}

}  // namespace
}  // namespace tarnwick::drive
