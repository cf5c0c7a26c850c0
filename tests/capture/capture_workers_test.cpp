/*
 * Drives the lookup, save and reload workers, and the hooks that follow a save, through their
 * handle, step and run calls, with the outside world replaced by lambdas that script replies and
 * record calls. A snapshot goes into the lookup worker, which sends card messages to a recording
 * GUI and may put a work in the save queue; the save worker finds a source for that work and
 * starts the write. The fixtures own the queues, registry and recordings and hand the workers
 * callbacks into them, so several workers in one test share that state. Most tests run a worker on
 * the test's own thread with a fake clock; those that start a thread poll with a bound and join
 * before they read the recorded vectors. The last test links both workers, the registry and the
 * hooks on the system clock.
 */
#include "capture/capture_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend_error.h"
#include "capture/input_classification.h"
#include "foundation/log.h"
#include "lookup/lookup_presentation.h"
#include "lookup/source_resolver.h"
#include "platform/env.h"
#include "platform/http.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace tarnwick::capture {
namespace {

using base::json::Json;
using namespace std::chrono_literals;

// The fixtures' account check compares context pointers, not their contents. Two calls therefore
// give two accounts as far as the tests are concerned, even with the same generation, and a test
// has to pass the one pointer it made around.
backend::ContextPtr make_context(long long generation = 1) {
    return std::make_shared<const backend::AuthContext>(backend::AuthContext{"user-1", generation, nullptr, "capture"});
}

// The second sense has no example and the phonetic is null, so tests using this answer also cover
// entries with absent parts. Word and lemma differ by default, which is the condition for a
// retitle.
Json dictionary_ok(std::string word = "running", std::string lemma = "run") {
    return Json{{"status", "ok"},
                {"word", word},
                {"lemma", lemma},
                {"phonetic", nullptr},
                {"senses", Json::array({Json{{"korean", "달리다"}, {"definition", "to move fast"}, {"example", "I run."}},
                                        Json{{"korean", "운영하다"}, {"definition", "to manage"}}})},
                {"korean", "달리다, 운영하다"}};
}

Json translation_ok() {
    return Json{{"status", "ok"}, {"korean", "나는 매일 달린다."}, {"original", "I run every day."},
                {"provider", "google_v2"}, {"target", "ko"}, {"source", "en"}, {"chars", 16}};
}

// Returns the error instead of throwing it, so callers write the throw themselves and only the
// status varies between cases.
backend::BackendError http_failure(int status) {
    return backend::BackendError("BACKEND_HTTP_STATUS", backend::BackendError::Service::rest, status, Json::object(),
                                 {});
}

// ---- Lookup worker.

class Lookup : public ::testing::Test {
protected:
    // Members are initialised in declaration order: env has to stand before shared and clock
    // before registry, because the later one is built from the earlier one.
    platform::FakeEnv env;
    CaptureShared shared{env, [] { return true; }};
    LookupQueue lookup_queue;
    SaveQueue save_queue;
    LoadedPopups popups;
    platform::FakeClock clock;
    backend::SaveRegistry registry{clock};
    // snap() puts this same pointer in the snapshot, and the worker's account check accepts no
    // other.
    backend::ContextPtr ctx = make_context();
    // Setting this to false makes the account stale without touching the context pointer.
    bool current = true;

    std::vector<GuiItem> gui;
    // Counting entries shows how often the engine was called; an entry's contents show which
    // sources that call named.
    std::vector<std::vector<std::string>> asked;  // one entry per lookup call
    // A source that is asked but has no entry here is passed over in silence: on_partial is not
    // called for it.
    std::map<std::string, Json> answers;          // reported in the order asked
    // Runs in the middle of a lookup, after the call is recorded and before an answer is reported.
    // Tests use it to let time pass or to throw.
    std::function<void()> during_lookup;
    std::vector<std::string> notes;

    // Builds a new worker over the fixture's queues, registry and recordings. The callbacks
    // capture this, so a change to answers, current or during_lookup also takes effect for a
    // worker that already exists.
    LookupWorker worker() {
        return LookupWorker(LookupWorkerDeps{
            shared, lookup_queue, save_queue, popups,
            [this](GuiMessage m, backend::ContextPtr c) {
                gui.push_back(GuiItem{std::move(c), std::move(m)});
                return true;
            },
            clock,
            [this](std::string_view, const lookup::OnPartial& on_partial, const std::vector<std::string>& sources,
                   const std::optional<std::string>&, const backend::Deadline&, const std::function<bool()>&) {
                // Recorded ahead of the hook, so a lookup that throws still counts as asked.
                asked.push_back(sources);
                if (during_lookup) during_lookup();
                // Answers arrive synchronously, inside the lookup call itself. By the time
                // handle() returns, the messages they caused are already in gui and no waiting is
                // needed.
                for (const auto& s : sources)
                    if (auto it = answers.find(s); it != answers.end()) on_partial(s, it->second, lookup::via::API);
            },
            {"mydict", "papago"},
            [this](const backend::ContextPtr& c) { return current && c == ctx; },
            [this](const backend::SaveWork& w) { return registry.accept(w, true); },
            [this](const std::string& id) { registry.cancel(id); },
            [this](std::string_view n) { notes.emplace_back(n); }});
    }

    // Builds a snapshot as if it had just been captured: its time is the fake clock's present and
    // its classification comes from the real classify(). The text a test chooses thus decides
    // between word, sentence and notice. Tests that reuse a worker raise the sequence, since a
    // repeated one is dropped.
    CaptureSnapshot snap(const std::string& text, std::uint64_t sequence = 1) {
        CaptureSnapshot s;
        s.capture_id = "0123456789abcdef0123456789abcdef";
        s.sequence = sequence;
        s.captured_at = clock.monotonic();
        // Window and title travel on into the save payload's capture object, where the save side
        // reads them to resolve a source.
        s.hwnd = 77;
        s.raw_title = "Running shoes - Chromium";
        s.text = text;
        s.classification = classify(text);
        // Agrees with the default generation of make_context().
        s.account_generation = 1;
        s.auth_context = ctx;
        return s;
    }

    // Picks the messages of one type out of the recording and keeps their order, so indexes in the
    // tests follow the order of sending within that type only.
    template <typename M>
    std::vector<M> sent() const {
        std::vector<M> out;
        for (const auto& item : gui)
            if (const auto* m = std::get_if<M>(&item.message)) out.push_back(*m);
        return out;
    }
    // Matches on the popup name alone. Fills from several snapshots in one test add up unless gui
    // is cleared between them.
    std::vector<FillCard> fills_of(const std::string& name) const {
        std::vector<FillCard> out;
        for (const auto& f : sent<FillCard>())
            if (f.key.name == name) out.push_back(f);
        return out;
    }
};

// Three popups are loaded, but a word suits only the two with dictionary contents. The translation
// popup stays out of the cards, the sources asked and the saves.
TEST_F(Lookup, OneCardPerMatchingPopupAndTheSourcesAskedOnce) {
    popups.replace({normalise_popup("예문", {"example"}, true, Json::object()),
                    normalise_popup("뜻", {"korean"}, false, Json{{"duration", 5}}),
                    normalise_popup("번역", {"translation"}, true, Json::object())});
    answers["mydict"] = dictionary_ok();
    auto w = worker();
    w.handle(snap("running"));

    auto spawns = sent<SpawnCard>();
    ASSERT_EQ(spawns.size(), 2u) << "the sentence popup opens no card for a word";
    EXPECT_EQ(spawns[0].key, (CardKey{1, "예문"}));
    EXPECT_EQ(spawns[1].key, (CardKey{1, "뜻"}));
    EXPECT_EQ(spawns[0].headword, "running");
    ASSERT_TRUE(spawns[1].options);
    // The popup gave its duration as the integer 5; the card's options carry it as a
    // floating-point number.
    EXPECT_EQ(spawns[1].options->duration, 5.0);
    for (const auto& item : gui) EXPECT_EQ(item.context, ctx) << "every message carries the snapshot's account";

    ASSERT_EQ(asked.size(), 1u);
    // The source papago is available to the worker too, but no card that opened needs it, so it is
    // not asked.
    EXPECT_EQ(asked[0], (std::vector<std::string>{"mydict"})) << "two cards, one source asked once";
    for (const char* name : {"예문", "뜻"}) {
        auto fills = fills_of(name);
        ASSERT_EQ(fills.size(), 1u) << name << " is filled once";
        EXPECT_FALSE(lookup::is_empty_placeholder(fills[0].sections)) << name;
    }
    // Two of the loaded popups have saving on, but the translation one has no card here. Only the
    // example popup's save counts, which leaves one work and not two.
    EXPECT_EQ(save_queue.waiting(), 1u) << "one popup saves";
}

// With saving off, the card is filled as usual while neither the queue nor the registry sees a
// work.
TEST_F(Lookup, SentenceWithATranslationCardThatDoesNotSave) {
    popups.replace({normalise_popup("번역", {"translation"}, false, Json::object())});
    answers["papago"] = translation_ok();
    auto w = worker();
    w.handle(snap("I run every day."));
    auto spawns = sent<SpawnCard>();
    ASSERT_EQ(spawns.size(), 1u);
    // A sentence card is headed by a fixed word, not by the copied text.
    EXPECT_EQ(spawns[0].headword, "문장");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], (std::vector<std::string>{"papago"}));
    ASSERT_EQ(fills_of("번역").size(), 1u);
    EXPECT_EQ(save_queue.waiting(), 0u);
    EXPECT_EQ(registry.stats().accepted, 0);
}

TEST_F(Lookup, SavingAddsTheSaveSourceToTheUnion) {
    // A sentence card that saves needs "papago" anyway; a word card that saves but shows nothing of
    // the dictionary does not exist, so the union is shown with two word cards of one source.
    popups.replace({normalise_popup("번역", {"translation"}, true, Json::object())});
    answers["papago"] = translation_ok();
    auto w = worker();
    w.handle(snap("I run every day."));
    ASSERT_EQ(asked.size(), 1u);
    // The card and the save both need papago, and the union names it once.
    EXPECT_EQ(asked[0], (std::vector<std::string>{"papago"}));
    EXPECT_EQ(save_queue.waiting(), 1u);
    // A zero wait is enough, because handle() has already queued the work when it returns.
    auto work = save_queue.get(0ms);
    ASSERT_TRUE(work);
    EXPECT_EQ(work->kind(), "sentence");
    // The save worker resolves the source from these capture fields, so the lookup worker has to
    // copy them from the snapshot into the payload.
    EXPECT_EQ(work->payload()["capture"]["raw_title"], "Running shoes - Chromium");
    EXPECT_EQ(work->payload()["capture"]["hwnd"], 77);
}

// The dictionary's lemma replaces the headword on each open card. The message also carries the
// captured word, so the card can still refer to what was copied.
TEST_F(Lookup, RetitledOnceByLemma) {
    popups.replace({normalise_popup("예문", {"example"}, false, Json::object()),
                    normalise_popup("뜻", {"korean"}, false, Json::object())});
    answers["mydict"] = dictionary_ok("running", "run");
    auto w = worker();
    w.handle(snap("running"));
    auto retitles = sent<RetitleCard>();
    ASSERT_EQ(retitles.size(), 2u) << "once per card";
    EXPECT_EQ(retitles[0].key, (CardKey{1, "예문"}));
    EXPECT_EQ(retitles[1].key, (CardKey{1, "뜻"}));
    EXPECT_EQ(retitles[0].lemma, "run");
    EXPECT_EQ(retitles[0].captured, "running");

    // Without this the two retitles of the first snapshot would still be in the recording and the
    // emptiness check below would fail. The second snapshot takes sequence 2 so that it is not
    // dropped as a repeat.
    gui.clear();
    answers["mydict"] = dictionary_ok("run", "run");
    w.handle(snap("run", 2));
    EXPECT_TRUE(sent<RetitleCard>().empty()) << "a lemma equal to the captured word retitles nothing";
}

// When the dictionary has no entry, the card still gets exactly one fill, with a single unlabelled
// section whose text depends on the generation status and reason.
TEST_F(Lookup, FillTextsInPlaceOfThePlaceholder) {
    struct Case {
        const char* name;
        Json mydict;
        std::string expected;
    };
    // A pending generation gives the same text as one that is unavailable without a reason, hence
    // the nullopt. The reason server_busy changes that text. A rejected word and a status of
    // context_policy_open both end in the plain not-found text.
    const Case cases[] = {
        {"generation pending",
         Json{{"status", "not_found"}, {"gen_status", "pending"}, {"generation_status", "pending"}},
         lookup::generation_unavailable_text(std::nullopt)},
        {"generation unavailable with a reason",
         Json{{"status", "not_found"}, {"generation_status", "unavailable"}, {"generation_reason", "server_busy"}},
         lookup::generation_unavailable_text("server_busy")},
        {"generation rejected",
         Json{{"status", "not_found"}, {"generation_status", "unavailable"}, {"generation_reason", "rejected"}},
         "사전에 없는 단어"},
        {"no title, generation not asked",
         Json{{"status", "not_found"}, {"generation_status", "context_policy_open"}}, "사전에 없는 단어"},
    };
    popups.replace({normalise_popup("뜻", {"korean"}, true, Json::object())});
    std::uint64_t sequence = 0;
    for (const auto& c : cases) {
        // Each case expects exactly one fill, so the previous case's messages have to go first.
        // The save queue needs no draining, since no case puts anything in it.
        gui.clear();
        answers["mydict"] = c.mydict;
        auto w = worker();
        w.handle(snap("serendipity", ++sequence));
        auto fills = fills_of("뜻");
        ASSERT_EQ(fills.size(), 1u) << c.name;
        ASSERT_EQ(fills[0].sections.size(), 1u) << c.name;
        EXPECT_EQ(fills[0].sections[0].label, "") << c.name;
        EXPECT_EQ(fills[0].sections[0].body, c.expected) << c.name;
        EXPECT_EQ(save_queue.waiting(), 0u) << c.name << ": nothing found, nothing saved";
    }
}

// A dictionary error still fills the card: the first section is labelled as a failure. The popup
// has saving on, so the empty queue shows that an error answer by itself prevents the save.
TEST_F(Lookup, DictionaryTimeOutShowsTheFailureSectionAndSavesNothing) {
    popups.replace({normalise_popup("뜻", {"korean"}, true, Json::object())});
    answers["mydict"] = Json{{"status", "error"}, {"reason", "caller_timeout"}, {"detail", "caller_timeout"}};
    auto w = worker();
    w.handle(snap("running"));
    auto fills = fills_of("뜻");
    ASSERT_EQ(fills.size(), 1u);
    ASSERT_FALSE(fills[0].sections.empty());
    EXPECT_EQ(fills[0].sections[0].label, lookup::presentation::FAILURE_LABEL);
    EXPECT_EQ(save_queue.waiting(), 0u);
}

// The limit is exclusive: a lookup that took 11,900 ms is saved, while one of exactly 12,000 ms is
// not. Only the save depends on the time; the card is filled in each case.
TEST_F(Lookup, SaveOnlyWithinTwelveSecondsOfTheLookupStart) {
    popups.replace({normalise_popup("뜻", {"korean"}, true, Json::object())});
    answers["mydict"] = dictionary_ok();
    struct Case {
        std::chrono::milliseconds took;
        bool saved;
    };
    std::uint64_t sequence = 0;
    for (const Case c : {Case{11900ms, true}, Case{12000ms, false}, Case{12500ms, false}}) {
        // The fake clock moves inside the lookup call, so the elapsed time the worker measures is
        // exactly the case's value and the test itself does not wait.
        during_lookup = [&] { clock.advance(c.took); };
        auto w = worker();
        w.handle(snap("running", ++sequence));
        EXPECT_EQ(save_queue.waiting(), c.saved ? 1u : 0u) << c.took.count() << " ms";
        // The recording is not cleared in this loop, so the number of fills grows by one per case,
        // in step with sequence. The loop below empties the queue so that the next case counts
        // from zero.
        EXPECT_EQ(fills_of("뜻").size(), sequence) << "the card is filled either way";
        while (save_queue.get(0ms)) save_queue.task_done();
    }
}

// The same worker handles all three snapshots. The second repeats number 5 and is dropped for
// that; the third has the new number 6, so only the stale account can explain why it is not looked
// up.
TEST_F(Lookup, SameClipboardNumberTwiceAndStaleAccountsAreDropped) {
    popups.replace({normalise_popup("뜻", {"korean"}, false, Json::object())});
    answers["mydict"] = dictionary_ok();
    auto w = worker();
    w.handle(snap("running", 5));
    w.handle(snap("running", 5));
    EXPECT_EQ(asked.size(), 1u) << "a copy handled twice";
    current = false;
    w.handle(snap("running", 6));
    EXPECT_EQ(asked.size(), 1u) << "an account no longer current";
    EXPECT_EQ(sent<SpawnCard>().size(), 1u);
}

TEST_F(Lookup, OverLongSentenceGivesANoticeCard) {
    popups.replace({normalise_popup("번역", {"translation"}, true, Json::object())});
    // The opening words with their final space are 31 characters long; with 300 letters added the
    // text has 331, the number the notice shows. The limit it reports is 300.
    const std::string text = "This sentence is far too long. " + std::string(300, 'a');
    auto w = worker();
    auto s = snap(text);
    // The notice depends on this flag from classify(). If the text stopped setting it, the checks
    // below would be testing another path, so the test ends here.
    ASSERT_TRUE(s.classification.notify);
    w.handle(s);
    EXPECT_TRUE(asked.empty());
    auto spawns = sent<SpawnCard>();
    ASSERT_EQ(spawns.size(), 1u);
    // The notice card is not one of the loaded popups: it has its own fixed name and no options.
    // The translation popup opens no card and no source is asked.
    EXPECT_EQ(spawns[0].key, (CardKey{1, "알림"}));
    EXPECT_EQ(spawns[0].headword, "문장");
    EXPECT_EQ(spawns[0].popup_name, "알림");
    EXPECT_FALSE(spawns[0].options);
    auto fills = fills_of("알림");
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0].sections, (std::vector<lookup::Section>{
                                     {"", "문장이 300자를 넘어 번역하지 않았어요 (복사된 텍스트: 331자)"}}));

    // A copy the capture's read cut: the card tells the whole copy's length.
    auto cut = snap("That copy was cut where the capture stops reading. " + std::string(400, 'b'), 2);
    // The text held here is 451 characters long, 51 plus 400. The notice has to show copied_chars,
    // 120000, and not the length of the text that was kept.
    cut.copied_chars = 120000;
    w.handle(cut);
    auto cut_fills = fills_of("알림");
    // The first notice is still in the recording, so the cut copy's fill is the second one, at
    // index 1.
    ASSERT_EQ(cut_fills.size(), 2u);
    EXPECT_EQ(cut_fills[1].sections, (std::vector<lookup::Section>{
                                         {"", "문장이 300자를 넘어 번역하지 않았어요 (복사된 텍스트: 120000자)"}}));
}

// The queue is checked for room before the registry accepts a work. In the other order, a full
// queue would leave the registry holding an accepted work that no save worker receives.
TEST_F(Lookup, FullSaveQueueGivesSaveCapacityAndTheCardsStay) {
    popups.replace({normalise_popup("뜻", {"korean"}, true, Json::object())});
    answers["mydict"] = dictionary_ok();
    // These fillers go straight into the queue without passing through the registry, so the
    // accepted count stays at 0 unless the worker itself adds to it.
    auto other = backend::SaveWork::create("word", ctx, Json{{"x", 1}});
    for (std::size_t i = 0; i < SAVE_QUEUE_LIMIT; ++i) ASSERT_TRUE(save_queue.put(other));
    auto w = worker();
    w.handle(snap("running"));
    EXPECT_EQ(shared.rejections.snapshot().counts[*rejection_index("SAVE_CAPACITY")], 1u);
    EXPECT_EQ(registry.stats().accepted, 0) << "refused before the registry took it";
    EXPECT_EQ(fills_of("뜻").size(), 1u) << "the result stays on the card";
}

TEST_F(Lookup, RegistryRefusalIsAdmissionClosedOrFull) {
    popups.replace({normalise_popup("뜻", {"korean"}, true, Json::object())});
    answers["mydict"] = dictionary_ok();
    registry.freeze();
    // Frozen still takes upstream-accepted works; a stopped registry refuses.
    registry.stop();
    auto w = worker();
    w.handle(snap("running"));
    // A refusal by the registry is counted under a different code from a full queue, so the two
    // causes can be told apart in the rejection counts.
    EXPECT_EQ(shared.rejections.snapshot().counts[*rejection_index("SAVE_ADMISSION_CLOSED_OR_FULL")], 1u);
    EXPECT_EQ(save_queue.waiting(), 0u);
}

// The exception from the lookup does not leave step(), which still returns true because it took a
// snapshot. The item must be marked done on this path as well, or unfinished() would stay at 1.
// The second step finds the queue empty and returns false.
TEST_F(Lookup, StepMarksTheSnapshotDoneAlsoAfterAFailure) {
    popups.replace({normalise_popup("뜻", {"korean"}, false, Json::object())});
    during_lookup = [] { throw std::runtime_error("engine fault"); };
    auto w = worker();
    ASSERT_TRUE(lookup_queue.put(snap("running")));
    EXPECT_TRUE(w.step(0ms));
    EXPECT_EQ(lookup_queue.unfinished(), 0u);
    EXPECT_FALSE(w.step(0ms));
}

// ---- Save worker.

class Save : public ::testing::Test {
protected:
    // As in the lookup fixture, env comes before shared and clock before registry because of how
    // they are constructed.
    platform::FakeEnv env;
    CaptureShared shared{env, [] { return true; }};
    SaveQueue save_queue;
    platform::FakeClock clock;
    backend::SaveRegistry registry{clock};
    backend::ContextPtr ctx = make_context();
    bool current = true;

    std::vector<GuiItem> gui;
    std::vector<backend::SaveWork> started;
    // Counts the same events as started, but is atomic so that a test can poll it while the worker
    // runs on another thread. The vector itself is read after the join.
    std::atomic<int> starts{0};
    std::vector<Duration> waits;
    // Entry n scripts attempt n, and the index is taken from the size of resolved_for. A test that
    // loops has to clear resolved_for before it scripts again, and an attempt beyond the last
    // entry makes at() throw std::out_of_range.
    std::vector<std::function<Json()>> resolutions;  // one per attempt
    std::vector<std::pair<std::uint64_t, std::string>> resolved_for;
    // By default there is no accessibility client. A test that needs another factory sets it
    // before it calls worker().
    std::function<std::unique_ptr<platform::Accessibility>()> make_accessibility = [] { return nullptr; };
    // Runs before the start is recorded, so a hook that throws leaves started and starts as they
    // were.
    std::function<void(const backend::SaveWork&)> start_hook;

    // The wait callback records the requested delay, advances the fake clock by it and returns
    // false, meaning no stop was asked for. Retries therefore run at once while the registry's
    // clock still sees the time pass.
    SaveWorker worker() {
        return SaveWorker(SaveWorkerDeps{
            shared, save_queue, registry,
            [this](GuiMessage m, backend::ContextPtr c) {
                gui.push_back(GuiItem{std::move(c), std::move(m)});
                return true;
            },
            [this](const backend::ContextPtr& c) { return current && c == ctx; },
            [this](const backend::SaveWork& w) {
                if (start_hook) start_hook(w);
                started.push_back(w);
                ++starts;
            },
            [this](const backend::ContextPtr&, std::uint64_t window, const std::string& title) {
                resolved_for.emplace_back(window, title);
                auto next = resolutions.at(resolved_for.size() - 1);
                return next();
            },
            [this](Duration d) {
                waits.push_back(d);
                clock.advance(d);
                return false;
            },
            make_accessibility, nullptr});
    }

    // Gives a work that the registry knows and that has no source yet. Use the returned work, not
    // the local one: the tests look up its outcome in the registry by its operation id.
    backend::SaveWork accepted_work() {
        auto work = backend::SaveWork::create(
            "word", ctx,
            Json{{"lemma", "run"}, {"capture", Json{{"hwnd", 77}, {"raw_title", "Running shoes - Chromium"}}}});
        return registry.accept(work, true);
    }
};

// Two failures with status 503 are followed by a success. The waits are 400 ms after the first
// attempt and 1,200 ms after the second; the third succeeds, so nothing follows it.
TEST_F(Save, RetryWaitsThenPinned) {
    resolutions = {[]() -> Json { throw http_failure(503); }, []() -> Json { throw http_failure(503); },
                   [] { return Json{{"source_id", "src-1"}, {"title", "Running shoes"}}; }};
    auto w = worker();
    auto work = accepted_work();
    w.handle(work);
    EXPECT_EQ(waits, (std::vector<Duration>{400ms, 1200ms}));
    ASSERT_EQ(resolved_for.size(), 3u);
    // Window and title come from the capture object in the work's payload.
    EXPECT_EQ(resolved_for[0], (std::pair<std::uint64_t, std::string>{77, "Running shoes - Chromium"}));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].source_id(), "src-1") << "the write starts with the pinned source";
}

// Errors fall into two groups. One ends the work after a single attempt, without a wait, and is
// logged as rejected; the other uses up three attempts and is logged as a network failure. In both
// the work ends as a terminal failure with an attempt count of 0, since that count covers sends
// and not source lookups.
TEST_F(Save, RefusalFailsAtOnceAndNetworkGivesUpAfterThree) {
    struct Case {
        const char* name;
        std::function<Json()> fails;
        std::size_t attempts;
        std::vector<Duration> waits;
        std::string reason;
    };
    // The two SourceError cases land in different groups: a stale resolution is tried again, while
    // a changed account is final. The stale resolution is also logged under the network reason
    // although no connection failed.
    const Case cases[] = {
        {"403", []() -> Json { throw http_failure(403); }, 1, {}, "source_resolve_rejected"},
        {"connection refused", []() -> Json { throw platform::HttpError(platform::HttpErrorKind::connect); }, 3,
         {400ms, 1200ms}, "source_resolve_network"},
        {"reload interfered",
         []() -> Json { throw lookup::SourceError(lookup::source_code::STALE_SOURCE_RESOLUTION); }, 3,
         {400ms, 1200ms}, "source_resolve_network"},
        {"account changed", []() -> Json { throw lookup::SourceError(lookup::source_code::STALE_AUTH_CONTEXT); }, 1,
         {}, "source_resolve_rejected"},
    };
    testing::TempDir dir;
    testing::TestLog log(dir.path(), "capture");
    ASSERT_TRUE(log.ready());
    // The log is shared by all cases, so the expected number of events grows by one each time and
    // back() is the event of the current case.
    std::size_t logged = 0;
    for (const auto& c : cases) {
        waits.clear();
        resolved_for.clear();
        started.clear();
        // Three entries cover the longest case; a case that gives up after one attempt leaves the
        // others unused.
        resolutions.assign(3, c.fails);
        auto w = worker();
        auto work = accepted_work();
        w.handle(work);
        EXPECT_EQ(resolved_for.size(), c.attempts) << c.name;
        EXPECT_EQ(waits, c.waits) << c.name;
        EXPECT_TRUE(started.empty()) << c.name;
        auto row = registry.result(work.operation_id());
        EXPECT_EQ(row.state, backend::save_state::FAILED_TERMINAL) << c.name << ": rejected unsent";
        EXPECT_EQ(row.attempt_count, 0) << c.name << ": never sent";
        auto events = log.events("save_operation_unconfirmed");
        ASSERT_EQ(events.size(), ++logged) << c.name;
        EXPECT_EQ(events.back()["reason"], c.reason) << c.name;
        EXPECT_EQ(events.back()["count"], c.attempts) << c.name;
    }
}

// Builds its own dependencies because the wait has to return true, which tells the worker to stop.
// The first attempt fails, the wait reports the stop, and neither a second attempt nor a write
// follows.
TEST_F(Save, StopDuringTheWaitEndsTheRetries) {
    resolutions.assign(3, []() -> Json { throw http_failure(503); });
    auto w = SaveWorker(SaveWorkerDeps{shared, save_queue, registry, {},
                                       [this](const backend::ContextPtr& c) { return c == ctx; },
                                       [this](const backend::SaveWork& s) { started.push_back(s); },
                                       [this](const backend::ContextPtr&, std::uint64_t, const std::string&) {
                                           resolved_for.emplace_back(0, "");
                                           return resolutions.at(0)();
                                       },
                                       [](Duration) { return true; }, make_accessibility, nullptr});
    auto work = accepted_work();
    w.handle(work);
    EXPECT_EQ(resolved_for.size(), 1u);
    EXPECT_TRUE(started.empty());
}

// The work is created with its source, so the resolver is skipped and the write starts at once. No
// resolutions are scripted for that reason.
TEST_F(Save, WorkWithASourceIsStartedWithoutResolving) {
    auto w = worker();
    auto work = registry.accept(backend::SaveWork::create("sentence", ctx, Json{{"korean", "문장"}}, std::nullopt,
                                                          std::string("src-9")),
                                true);
    w.handle(work);
    EXPECT_TRUE(resolved_for.empty());
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].source_id(), "src-9");
    EXPECT_EQ(registry.result(work.operation_id()).state, backend::save_state::READY)
        << "out of resolving, so the registry's driver may take it";
}

// The account goes stale after the registry has accepted the work but before the worker handles
// it. The check comes ahead of the resolver, so no lookup is made for an account that has gone.
TEST_F(Save, StaleAccountIsRejectedUnsent) {
    auto w = worker();
    auto work = accepted_work();
    current = false;
    w.handle(work);
    EXPECT_TRUE(resolved_for.empty());
    auto row = registry.result(work.operation_id());
    EXPECT_EQ(row.state, backend::save_state::FAILED_TERMINAL);
    EXPECT_EQ(row.error_code, "stale_account");
}

// A factory that returns null and one that throws must have the same effect: the save goes
// through, the worker stays healthy and no error card appears.
TEST_F(Save, NoAccessibilityBusStillSaves) {
    for (bool throws : {false, true}) {
        started.clear();
        resolved_for.clear();
        make_accessibility = [throws]() -> std::unique_ptr<platform::Accessibility> {
            if (throws) throw std::runtime_error("no bus");
            return nullptr;
        };
        resolutions = {[] { return Json{{"source_id", "src-1"}}; }};
        auto w = worker();
        ASSERT_TRUE(save_queue.put(accepted_work()));
        foundation::ThreadEvent stop;
        // This test uses run() and not handle(), so the worker goes through its start-up on its
        // own thread, with the accessibility factory under test in its dependencies.
        std::thread t([&] { w.run(stop); });
        const int before = starts.load();
        // Polls for at most 400 times 5 ms, about 2 s, so a save that never starts ends in a
        // failed check and not in a hang.
        for (int i = 0; i < 400 && starts.load() == before; ++i) std::this_thread::sleep_for(5ms);
        stop.set();
        // Only after the join may this thread read started and gui, which the worker's thread
        // writes without a lock.
        t.join();
        ASSERT_FALSE(started.empty()) << "throws=" << throws;
        EXPECT_EQ(started[0].source_id(), "src-1") << "throws=" << throws;
        EXPECT_TRUE(shared.state.healthy) << "throws=" << throws;
        EXPECT_TRUE(gui.empty()) << "no save-error card";
    }
}

TEST(AccessibilityBus, NoSessionBusMeansNoClient) {
    const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // The value is copied before the variable is removed, because the pointer from getenv need not
    // stay valid once the environment changes. The environment belongs to the whole process, so
    // the old value is put back at the end for later tests.
    std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    EXPECT_EQ(platform::make_atspi_accessibility(), nullptr);
    if (keep) ::setenv("DBUS_SESSION_BUS_ADDRESS", keep->c_str(), 1);
}

// The hook throws an int, which a handler for std::exception would not catch. The worker has to
// turn even that into an unhealthy state, a fatal code and a notice card rather than let it end
// the thread's function by exception, which would terminate the process.
TEST_F(Save, WorkerFailureMarksUnhealthyWithItsNotice) {
    // An error that escapes the loop (here from starting a due work).
    start_hook = [](const backend::SaveWork&) { throw 42; };
    auto w = worker();
    auto work = accepted_work();
    // The work is not put in save_queue. It becomes due through the registry alone, so the failure
    // comes from the loop's idle turn and not from handling a queued work.
    registry.pin_source(work.operation_id(), "src-1");  // ready: due at the next idle turn
    foundation::ThreadEvent stop;
    std::thread t([&] { w.run(stop); });
    // Waits up to about 1 s for the health flag to drop; stopping earlier could end the loop
    // before it reaches the due work.
    for (int i = 0; i < 200 && shared.state.healthy; ++i) std::this_thread::sleep_for(5ms);
    stop.set();
    t.join();
    EXPECT_FALSE(shared.state.healthy);
    EXPECT_EQ(shared.state.fatal(), FatalCode::save_worker_died);
    // The card must be opened before it is filled, so the order of the two messages matters as
    // well as their number.
    ASSERT_EQ(gui.size(), 2u);
    const auto* spawn = std::get_if<SpawnCard>(&gui[0].message);
    ASSERT_TRUE(spawn);
    EXPECT_EQ(spawn->key, save_error_key());
    EXPECT_EQ(spawn->headword, "저장 오류");
    EXPECT_EQ(spawn->popup_name, "알림");
    ASSERT_TRUE(spawn->options);
    EXPECT_EQ(spawn->options->duration, 30.0);
    const auto* fill = std::get_if<FillCard>(&gui[1].message);
    ASSERT_TRUE(fill);
    EXPECT_EQ(fill->sections, (std::vector<lookup::Section>{{"", "저장 기능이 멈췄어요 — 앱을 재시작해 주세요."}}));
}

// Covers the decision behind the save worker's retries. Both ends of the 5xx range count as
// retryable, while 429 and 403 do not. Transport errors are split by kind: a time-out or protocol
// error may be tried again, a reply that is too large may not.
TEST(SourceRetry, WhatIsWorthRetrying) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        bool retry;
    };
    const Case cases[] = {
        {"500", [] { throw http_failure(500); }, true},
        {"599", [] { throw http_failure(599); }, true},
        {"429", [] { throw http_failure(429); }, false},
        {"403", [] { throw http_failure(403); }, false},
        {"read time-out", [] { throw platform::HttpError(platform::HttpErrorKind::read_timeout); }, true},
        {"protocol", [] { throw platform::HttpError(platform::HttpErrorKind::remote_protocol); }, true},
        {"too large", [] { throw platform::HttpError(platform::HttpErrorKind::too_large); }, false},
        {"refused by the system",
         [] { throw std::system_error(std::make_error_code(std::errc::connection_refused)); }, true},
        {"no such file", [] { throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory)); },
         false},
        {"stale resolution", [] { throw lookup::SourceError(lookup::source_code::STALE_SOURCE_RESOLUTION); }, true},
        {"commit unknown", [] { throw lookup::SourceError(lookup::source_code::SOURCE_COMMIT_UNKNOWN); }, false},
        {"plain", [] { throw std::runtime_error("x"); }, false},
    };
    for (const auto& c : cases) {
        // The errors are thrown and caught as std::exception because source_failure_retryable()
        // takes the base class and has to find the concrete type itself. A new case must therefore
        // throw something derived from std::exception.
        try {
            c.raise();
        } catch (const std::exception& e) {
            EXPECT_EQ(source_failure_retryable(e), c.retry) << c.name;
        }
    }
}

// ---- Reload worker.

class Reload : public ::testing::Test {
protected:
    LoadedPopups popups;
    // The event callback uses up one per call and returns false once none is left, so with the
    // default of 1 a second step sees no event.
    int signals = 1;  // reload events still to come
    int invalidated_sources = 0, invalidated_titles = 0;
    std::function<Json()> read;
    std::vector<Duration> sleeps;
    std::vector<std::string> notes;

    // Without an argument, waits are recorded and return false at once, so no test time is spent.
    // A test about stopping passes a wait of its own that really blocks.
    ReloadWorker worker(std::function<bool(Duration)> wait_stop = nullptr) {
        if (!wait_stop)
            wait_stop = [this](Duration d) {
                sleeps.push_back(d);
                return false;
            };
        return ReloadWorker(ReloadWorkerDeps{popups,
                                             [this](int) {
                                                 if (signals <= 0) return false;
                                                 --signals;
                                                 return true;
                                             },
                                             [this] { ++invalidated_sources; }, [this] { ++invalidated_titles; },
                                             [this] { return read(); }, wait_stop,
                                             [this](std::string_view n) { notes.emplace_back(n); }});
    }
};

// When no attempt succeeds, the loaded popups stay in use and step() returns false. A 2 s wait
// follows each failed attempt, the last one included, which gives three waits for three reads.
TEST_F(Reload, OfflineKeepsTheOldPopups) {
    popups.replace({normalise_popup("뜻", {"korean"}, true, Json::object())});
    int reads = 0;
    read = [&]() -> Json {
        ++reads;
        throw platform::HttpError(platform::HttpErrorKind::connect);
    };
    auto w = worker();
    foundation::ThreadEvent stop;
    EXPECT_FALSE(w.step(stop));
    EXPECT_EQ(reads, 3);
    EXPECT_EQ(sleeps, (std::vector<Duration>{2s, 2s, 2s})) << "three attempts over about 6 s";
    ASSERT_EQ(popups.copy().size(), 1u);
    EXPECT_EQ(popups.copy()[0].name, "뜻");
    // The two caches are invalidated once per event, not once per attempt, and this happens even
    // though the popup list could not be read.
    EXPECT_EQ(invalidated_sources, 1);
    EXPECT_EQ(invalidated_titles, 1);
    // The single signal is spent, so this step returns without reading.
    EXPECT_FALSE(w.step(stop)) << "no event: nothing happens";
    EXPECT_EQ(reads, 3);
}

// One failed read costs one wait of 2 s, and the second read succeeds. The new list then replaces
// the old one entirely: the earlier popup is gone and not merged.
TEST_F(Reload, ReplacesTheListAfterAFailedAttempt) {
    popups.replace({normalise_popup("뜻", {"korean"}, true, Json::object())});
    int reads = 0;
    read = [&]() -> Json {
        if (++reads == 1) throw platform::HttpError(platform::HttpErrorKind::read_timeout);
        // Only the first of the three rows is usable: the second has a number for a name and the
        // third is not an object. Within the first row, the unknown content "nope" is dropped and
        // "example" is kept, so one bad row or value does not spoil the others.
        return Json::array({Json{{"name", "예문"}, {"contents", {"example", "nope"}}, {"save", false},
                                 {"options", Json{{"width", "wide"}}}},
                            Json{{"name", 5}}, Json("not a row")});
    };
    auto w = worker();
    foundation::ThreadEvent stop;
    EXPECT_TRUE(w.step(stop));
    auto list = popups.copy();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "예문");
    EXPECT_EQ(list[0].contents, (std::vector<std::string>{"example"}));
    EXPECT_FALSE(list[0].save);
    EXPECT_EQ(list[0].resolved.width, "wide");
    EXPECT_EQ(sleeps, (std::vector<Duration>{2s}));
    EXPECT_EQ(notes.size(), 1u);
}

// An object where a list of rows is expected must not be taken for an empty list, which would
// remove the popups the user has.
TEST_F(Reload, MalformedReplyKeepsTheList) {
    popups.replace({normalise_popup("뜻", {"korean"}, true, Json::object())});
    read = [] { return Json{{"rows", 1}}; };
    auto w = worker();
    foundation::ThreadEvent stop;
    EXPECT_FALSE(w.step(stop));
    EXPECT_EQ(popups.copy().size(), 1u);
}

// Exit must not have to sit out a retry wait. The wait here blocks on the stop event for real, and
// the reads always fail, so the worker is in a 2 s wait when the stop arrives.
TEST_F(Reload, SleepsWaitOnTheStopFlag) {
    signals = 1000;
    read = []() -> Json { throw platform::HttpError(platform::HttpErrorKind::connect); };
    foundation::ThreadEvent stop;
    auto w = worker([&stop](Duration d) { return stop.wait_for(d); });
    // A thread's join has no time limit, so the end of run() is signalled through a promise, whose
    // future can be waited on for a limited time.
    std::promise<void> ended;
    auto done = ended.get_future();
    std::thread t([&] {
        w.run(stop);
        ended.set_value();
    });
    std::this_thread::sleep_for(50ms);  // inside the first 2 s sleep
    stop.set();
    // The limit of 500 ms is well below the 2 s wait, so this holds only if setting the event cuts
    // the wait short.
    EXPECT_EQ(done.wait_for(500ms), std::future_status::ready) << "a 0.5 s join at exit finds it ended";
    t.join();
}

// ---- Save accounting and hooks.

TEST(SaveHooksTest, AccountingFollowsTheRegistry) {
    platform::FakeClock clock;
    backend::SaveRegistry registry(clock);
    platform::FakeEnv env;
    CaptureShared shared(env, [] { return true; });
    SaveAccounting accounting;
    install_save_hooks(SaveHooks{accounting, shared.stops, [](const backend::ContextPtr&) { return true; }, {}},
                       registry);
    auto ctx = make_context();
    auto work = registry.accept(backend::SaveWork::create("word", ctx, Json{{"a", 1}}), true);
    EXPECT_EQ(accounting.read().pending, 1);
    registry.reject_unsent(work.operation_id(), "stale_account");
    EXPECT_EQ(accounting.read(), SaveCounts{});

    // Feeds hand-made statistics in directly. Of the expected {2, 3, 0, 4}, the 2 is
    // commit_unknown, the 3 is pending and the 4 comes from the retry_scheduled state; the one
    // ready work does not appear separately.
    backend::SaveStats stats;
    stats.commit_unknown = 2;
    stats.pending = 3;
    stats.states = {{"retry_scheduled", 4}, {"ready", 1}};
    accounting.update(stats);
    EXPECT_EQ(accounting.read(), (SaveCounts{2, 3, 0, 4}));
    // Acknowledging clears the unknown commits without a new update from the registry.
    accounting.acknowledge_unknown();
    EXPECT_EQ(accounting.read().commit_unknown, 0);
}

TEST(SaveHooksTest, TitleHandOffOnlyForConfirmedCapturesWithATitle) {
    platform::FakeEnv env;
    CaptureShared shared(env, [] { return true; });
    SaveAccounting accounting;
    auto ctx = make_context();
    bool current = true;
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> requests;
    // The account check reads current by reference, so the test can make the account stale later
    // without building the hooks again.
    SaveHooks hooks{accounting, shared.stops, [&](const backend::ContextPtr& c) { return current && c == ctx; },
                    [&](const backend::ContextPtr& c, const std::optional<std::string>& key,
                        const std::optional<std::string>& source) {
                        EXPECT_EQ(c, ctx);
                        requests.emplace_back(key, source);
                    }};
    // The works already carry a source, because the hand-off passes it on together with a key
    // derived from the raw title.
    auto work_with = [&](std::string kind, std::string title) {
        return backend::SaveWork::create(kind, ctx, Json{{"capture", Json{{"hwnd", 1}, {"raw_title", title}}}},
                                         std::nullopt, std::string("src-1"));
    };
    backend::SaveResult confirmed;
    confirmed.state = "confirmed";
    backend::SaveResult failed;
    failed.state = "failed_terminal";

    title_hand_off(hooks, work_with("word", "Running shoes - Chromium"), confirmed);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].first, lookup::title_key_for("Running shoes - Chromium"));
    EXPECT_EQ(requests[0].second, "src-1");

    // Each call from here on breaks one condition: a save that failed, an empty title, a kind of
    // review, a stale account and a requested exit. The request count must still be 1 after them.
    // The exit comes last because nothing here takes it back, whereas current is restored.
    title_hand_off(hooks, work_with("word", "x"), failed);
    title_hand_off(hooks, work_with("word", ""), confirmed);
    title_hand_off(hooks, work_with("review", "x"), confirmed);
    current = false;
    title_hand_off(hooks, work_with("sentence", "x"), confirmed);
    current = true;
    shared.stops.request_exit("signal");
    title_hand_off(hooks, work_with("sentence", "x"), confirmed);
    EXPECT_EQ(requests.size(), 1u);
}

// ---- The whole road in one process: lookup, save queue, save worker, registry write, hooks.

TEST(Pipeline, WordTapToConfirmedSaveAndTitleHandOff) {
    platform::FakeEnv env;
    CaptureShared shared(env, [] { return true; });
    LookupQueue lookup_queue;
    SaveQueue save_queue;
    LoadedPopups popups;
    popups.replace({normalise_popup("뜻", {"korean"}, true, Json::object())});
    backend::SaveRegistry registry(platform::system_clock());
    auto ctx = make_context();
    auto current = [&](const backend::ContextPtr& c) { return c == ctx; };
    SaveAccounting accounting;
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> titles;
    // Installed before any work exists, so the accounting and title lists cover the work from its
    // acceptance to its confirmation.
    install_save_hooks(SaveHooks{accounting, shared.stops, current,
                                 [&](const backend::ContextPtr&, const std::optional<std::string>& key,
                                     const std::optional<std::string>& source) { titles.emplace_back(key, source); }},
                       registry);
    std::vector<GuiItem> gui;
    auto gui_put = [&](GuiMessage m, backend::ContextPtr c) {
        gui.push_back(GuiItem{std::move(c), std::move(m)});
        return true;
    };
    LookupWorker lookup(LookupWorkerDeps{
        shared, lookup_queue, save_queue, popups, gui_put, platform::system_clock(),
        [](std::string_view, const lookup::OnPartial& on_partial, const std::vector<std::string>& sources,
           const std::optional<std::string>&, const backend::Deadline&, const std::function<bool()>&) {
            // Each source asked gets the dictionary answer, which is enough because the only popup
            // shows dictionary contents.
            for (const auto& s : sources) on_partial(s, dictionary_ok(), lookup::via::API);
        },
        {"mydict", "papago"}, current, [&](const backend::SaveWork& w) { return registry.accept(w, true); },
        [&](const std::string& id) { registry.cancel(id); }, [](std::string_view) {}});
    std::string written_source;
    SaveWorker save(SaveWorkerDeps{
        shared, save_queue, registry, gui_put, current,
        [&](const backend::SaveWork& w) {
            // The start callback hands the work to the registry with a sender that stands for the
            // backend: it notes the source it was given and reports a confirmed insert.
            registry.step(w.operation_id(),
                          [&](const backend::SaveWork& sent) {
                              written_source = sent.source_id().value_or("");
                              return backend::Outcome::confirmed(Json{{"state", "inserted"}});
                          },
                          current);
        },
        [](const backend::ContextPtr&, std::uint64_t window, const std::string& title) {
            // Checked inside the resolver to show that window and title came through the lookup
            // worker, the payload and the queue unchanged.
            EXPECT_EQ(window, 77u);
            EXPECT_EQ(title, "Running shoes - Chromium");
            return Json{{"source_id", "src-1"}};
        },
        [](Duration) { return false; }, [] { return nullptr; }, nullptr});

    CaptureSnapshot snap;
    snap.sequence = 1;
    snap.hwnd = 77;
    snap.raw_title = "Running shoes - Chromium";
    snap.text = "running";
    snap.classification = classify("running");
    snap.auth_context = ctx;
    snap.captured_at = platform::system_clock().monotonic();
    ASSERT_TRUE(lookup_queue.put(snap));
    ASSERT_TRUE(lookup.step(0ms));
    EXPECT_EQ(accounting.read().pending, 1) << "accepted before it entered the save queue";
    ASSERT_TRUE(save.step(0ms));
    auto works = registry.stats();
    ASSERT_EQ(works.accepted, 1);
    // The write runs on the registry's own thread.
    for (int i = 0; i < 400 && registry.stats().confirmed == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(registry.stats().confirmed, 1);
    EXPECT_EQ(written_source, "src-1");
    // Once confirmed, the save is no longer pending and leaves nothing behind in the counts.
    EXPECT_EQ(accounting.read(), SaveCounts{});
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_EQ(titles[0].first, lookup::title_key_for("Running shoes - Chromium"));
    EXPECT_EQ(titles[0].second, "src-1");
    // Each step marked its item done, so neither queue still waits for work to finish.
    EXPECT_EQ(lookup_queue.unfinished(), 0u);
    EXPECT_EQ(save_queue.unfinished(), 0u);
}

}  // namespace
}  // namespace tarnwick::capture
