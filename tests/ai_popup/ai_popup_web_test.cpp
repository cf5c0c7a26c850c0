// The AI answer window's rules in the helper process: docking, sizes, drags and the state that the
// pipe's commands and the page's operations change, on a recorded window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai_popup/ai_popup_web.h"
#include "platform/clock.h"

namespace tarnwick::ai_popup::web {
namespace {

TEST(AiWebSize, TargetSizeKeepsHeightLimitsAndTheWorkArea) {
    const Rect area{0, 0, 1920, 1040};
    using Size = std::pair<int, int>;
    EXPECT_EQ(target_size(300, std::nullopt, 1.0, area), Size(420, 300));
    EXPECT_EQ(target_size(40, std::nullopt, 1.0, area), Size(420, 160));
    EXPECT_EQ(target_size(5000, std::nullopt, 1.0, area), Size(420, 560));
    EXPECT_EQ(target_size(300, std::nullopt, 1.5, area), Size(630, 450));
    EXPECT_EQ(target_size(300, Size(800, 900), 1.0, area), Size(800, 900));  // a user size is kept as it is
    // At most the work area less twice the margin (scaled).
    EXPECT_EQ(target_size(500, Size(3000, 3000), 2.0, area), Size(1920 - 64, 1040 - 64));
}

TEST(AiWebSize, ShowPlacesBelowTheTopAndContentKeepsTheBottomOnScreen) {
    const Rect area{0, 20, 1920, 1000};
    auto placed = place_for_show(area, {420, 300}, Json(), 1.0);
    EXPECT_EQ(placed.rect, (Rect{1920 - 16 - 420, 100, 420, 300}));
    EXPECT_FALSE(placed.scale);
    EXPECT_EQ(place_for_show(area, {630, 450}, Json(), 1.5).rect.y, 20 + 120);
    // Growing near the bottom moves the top up; the left edge stays; never above the top.
    EXPECT_EQ(resize_for_content({700, 600, 420, 300}, {420, 500}, area), (Rect{700, 520, 420, 500}));
    EXPECT_EQ(resize_for_content({700, 100, 420, 300}, {420, 500}, area), (Rect{700, 100, 420, 500}));
    EXPECT_EQ(resize_for_content({700, 600, 420, 300}, {420, 1200}, area), (Rect{700, 20, 420, 1200}));
}

TEST(AiWebDrag, MoveAndResizeRules) {
    const Rect area{0, 0, 1920, 1040};
    Drag move{DragKind::move, "", {1000, 100, 420, 300}, -1};
    EXPECT_EQ(apply_drag(move, 50, 20, area, 1.0), (Rect{1050, 120, 420, 300}));
    // At least 60 px of the width stays on the area on either side; the top between the area's top
    // and 40 px above its bottom.
    EXPECT_EQ(apply_drag(move, -5000, -5000, area, 1.0), (Rect{-420 + 60, 0, 420, 300}));
    EXPECT_EQ(apply_drag(move, 5000, 5000, area, 1.0), (Rect{1920 - 60, 1000, 420, 300}));

    Drag resize{DragKind::resize, "w", {1000, 100, 420, 300}, -1};
    // From the west edge: narrower than 300 stops with the left edge at right - 300 × dpi.
    EXPECT_EQ(apply_drag(resize, 200, 0, area, 1.0), (Rect{1120, 100, 300, 300}));
    EXPECT_EQ(apply_drag(resize, 200, 0, area, 1.25), (Rect{1045, 100, 375, 300}));
    EXPECT_EQ(apply_drag(resize, -5000, 0, area, 1.0), (Rect{0, 100, 1420, 300}));
    resize.direction = "se";
    EXPECT_EQ(apply_drag(resize, 30, 40, area, 1.0), (Rect{1000, 100, 450, 340}));
    EXPECT_EQ(apply_drag(resize, 5000, -5000, area, 1.0), (Rect{1000, 100, 920, 160}));
    resize.direction = "n";
    EXPECT_EQ(apply_drag(resize, 99, -500, area, 1.0), (Rect{1000, 0, 420, 400}));  // n ignores dx
    EXPECT_EQ(resize_direction(Json("nw")), "nw");
    for (const Json& d : {Json(""), Json("x"), Json(nullptr), Json(3), Json("SE")}) EXPECT_EQ(resize_direction(d), "se");
}

TEST(AiWebFollowup, TextOfOneTo500CharactersAfterTrimming) {
    EXPECT_TRUE(followup_text_ok(Json("a")));
    EXPECT_TRUE(followup_text_ok(Json("  " + std::string(500, 'x') + "\n")));
    std::string korean;
    for (int i = 0; i < 500; ++i) korean += "\xED\x95\x9C";  // 500 characters, 1500 bytes
    EXPECT_TRUE(followup_text_ok(Json(korean)));
    EXPECT_FALSE(followup_text_ok(Json(korean + "\xED\x95\x9C")));
    EXPECT_FALSE(followup_text_ok(Json(std::string(501, 'x'))));
    EXPECT_FALSE(followup_text_ok(Json("   ")));
    EXPECT_FALSE(followup_text_ok(Json(7)));
}

// A window that records what the core does to it.
class RecordedSurface : public HelperSurface {
public:
    Rect area{0, 0, 1920, 1040};
    Rect rect{-32000, -32000, 420, 300};
    bool shown = false, activatable = true, front = true;
    std::vector<std::pair<std::string, Json>> page;
    std::optional<Rect> work_area() override { return area; }
    Rect bounds() override { return rect; }
    void set_bounds(const Rect& r) override { rect = r; }
    void show_inactive() override { shown = true; }
    void hide() override { shown = false; }
    bool visible() override { return shown; }
    void set_activatable(bool a) override { activatable = a; }
    bool activate() override { return front; }
    void call_page(std::string_view f, const Json& a) override { page.emplace_back(std::string(f), a); }
};

class AiWebCoreTest : public ::testing::Test {
protected:
    RecordedSurface surface;
    std::vector<Json> events;
    HelperCore core{surface, [this](const OrderedJson& e) { events.push_back(Json::parse(e.dump())); },
                    [] { return std::string("katex();"); }};
    const std::string sid1 = std::string(32, 'a'), sid2 = std::string(32, 'b');

    void show(const std::string& sid, Json size = Json(), Json dock = Json()) {
        Json m = {{"cmd", "show"}, {"sid", sid}, {"name", "Physics"}, {"drive", "Notes"}, {"selection", "E=mc^2"}};
        if (!size.is_null()) m["size"] = size;
        if (!dock.is_null()) m["dock"] = dock;
        core.command(m);
    }
    void fill_ok(const std::string& sid, const std::string& thread) {
        core.command({{"cmd", "fill"}, {"sid", sid}, {"result", {{"status", "ok"}, {"thread_id", thread}, {"answer", "x"}}},
                      {"text", nullptr}});
    }
    Json last_request() {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if ((*it)["ev"] == "request") return *it;
        return Json();
    }
};

TEST_F(AiWebCoreTest, ShowPassesTheMessageWithoutDockPlacesAndEmitsShown) {
    const Json dock = {{"area", {0, 0, 768, 700}}, {"right", 587}};
    surface.area = {0, 0, 960, 900};
    show(sid1, Json(), dock);
    ASSERT_EQ(surface.page.size(), 1u);
    EXPECT_EQ(surface.page[0].first, "show");
    EXPECT_FALSE(surface.page[0].second.contains("dock"));
    EXPECT_EQ(surface.page[0].second["fixed"], false);
    EXPECT_EQ(surface.page[0].second["selection"], "E=mc^2");
    EXPECT_TRUE(surface.shown);
    EXPECT_FALSE(surface.activatable);
    EXPECT_EQ(surface.rect, (Rect{313, 80, 420, 300}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (Json{{"ev", "shown"}, {"sid", sid1}, {"scale", 1.25}}));
}

// Once the page's web process is gone the window would show a frozen answer: it is hidden and
// later commands neither show it nor answer "shown" (the capture side then counts the helper dead).
TEST_F(AiWebCoreTest, APageWhoseWebProcessEndedHidesTheWindowForGood) {
    show(sid1);
    fill_ok(sid1, "t-1");
    surface.activatable = true;
    EXPECT_TRUE(core.web_process_ended("crashed"));
    EXPECT_FALSE(surface.shown);
    EXPECT_FALSE(surface.activatable);
    EXPECT_FALSE(core.shown_sid());
    EXPECT_FALSE(core.thread_id());
    EXPECT_EQ(events.back(), (Json{{"ev", "web_ended"}, {"reason", "crashed"}}));
    const auto seen = events.size();
    const auto calls = surface.page.size();
    show(sid2);
    fill_ok(sid2, "t-2");
    EXPECT_FALSE(surface.shown);
    EXPECT_EQ(events.size(), seen);
    EXPECT_EQ(surface.page.size(), calls);
    // The engine's own report of the same end (or a later one) is not news.
    EXPECT_FALSE(core.web_process_ended("ended"));
    EXPECT_EQ(events.size(), seen);
}

// A shown page is pinged on a tick when nothing is out; a ping out for PAGE_PATIENCE means stuck,
// unless the ticks themselves came late (the helper's own loop was held) or the window was hidden.
TEST(AiWebPageWatch, AnUnansweredPingPastThePatienceMeansStuck) {
    using Step = PageWatch::Step;
    using std::chrono::milliseconds;
    struct Tick {
        milliseconds after;  // clock moved before the tick
        bool shown;
        bool answer_before;  // the page answered before this tick
        Step step;
    };
    struct Case {
        const char* name;
        std::vector<Tick> ticks;
    };
    const milliseconds T = WATCH_TICK;
    const int N = static_cast<int>(PAGE_PATIENCE / T);  // ticks until an unanswered ping is stuck
    // `n` ticks of T each, all with `step`.
    auto quiet = [&](int n, bool shown = true) { return std::vector<Tick>(n, Tick{T, shown, false, Step::idle}); };
    auto then = [](std::vector<Tick> a, const std::vector<Tick>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Tick ping{T, true, false, Step::ping};
    const Tick stuck{T, true, false, Step::unresponsive};
    const std::vector<Case> cases{
        {"hidden: nothing asked", quiet(3, false)},
        {"answered pings go on", {ping, {T, true, true, Step::ping}, {T, true, true, Step::ping}}},
        {"no answer in time", then(then({ping}, quiet(N - 1)), {stuck})},
        {"a late answer still counts", then(then({ping}, quiet(N - 1)), {{T, true, true, Step::ping}})},
        {"hidden in between forgets the ping", then(then({ping, {T, false, false, Step::idle}}, {ping}), quiet(N - 1))},
        {"a stalled loop starts the wait again",
         then(then({ping, {WATCH_STALL + T, true, false, Step::idle}}, quiet(N - 1)), {stuck})},
    };
    for (const auto& c : cases) {
        platform::FakeClock clock;
        PageWatch watch(clock);
        for (std::size_t i = 0; i < c.ticks.size(); ++i) {
            const auto& t = c.ticks[i];
            clock.advance(t.after);
            if (t.answer_before) watch.answered();
            EXPECT_EQ(watch.tick(t.shown), t.step) << c.name << ", tick " << i;
        }
    }
}

TEST_F(AiWebCoreTest, FixedSizeIsKeptAcrossShowsUnlessAPairIsGiven) {
    show(sid1, Json::array({500.7, 400}));
    EXPECT_EQ(core.fixed_size(), std::make_pair(500, 400));
    show(sid2);  // no size: the previous one stays
    EXPECT_EQ(core.fixed_size(), std::make_pair(500, 400));
    show(sid1, Json::array({1, 2, 3}));  // three values: kept as well
    EXPECT_EQ(core.fixed_size(), std::make_pair(500, 400));
    EXPECT_EQ(surface.page.back().second["fixed"], true);
    EXPECT_EQ(surface.rect.width, 500);
}

TEST_F(AiWebCoreTest, ASizePairOfNonNumbersFallsBackAndTheShowGoesOn) {
    const Json bad_pairs[] = {Json::array({"a", 2}), Json::array({500, nullptr}), Json::array({true, 400}),
                              Json::array({Json::array({500}), 400}), Json::array({1e300, 400}),
                              Json::array({-5, 400})};
    for (const Json& pair : bad_pairs) {
        // No saved size yet: the content's size.
        RecordedSurface fresh;
        std::vector<Json> seen;
        HelperCore first{fresh, [&](const OrderedJson& e) { seen.push_back(Json::parse(e.dump())); },
                         [] { return std::string(); }};
        Json m = {{"cmd", "show"}, {"sid", sid1}, {"name", "P"}, {"drive", "D"}, {"selection", "s"}, {"size", pair}};
        ASSERT_NO_THROW(first.command(m)) << pair.dump();
        EXPECT_FALSE(first.fixed_size()) << pair.dump();
        EXPECT_EQ(fresh.rect.width, 420) << pair.dump();
        EXPECT_TRUE(fresh.shown) << pair.dump();
        ASSERT_EQ(seen.size(), 1u) << pair.dump();
        EXPECT_EQ(seen[0]["ev"], "shown") << pair.dump();
        EXPECT_EQ(fresh.page.back().second["fixed"], false) << pair.dump();

        // With a saved size: that one stays.
        show(sid1, Json::array({500, 400}));
        show(sid2, pair);
        EXPECT_EQ(core.fixed_size(), std::make_pair(500, 400)) << pair.dump();
        EXPECT_EQ(surface.rect.width, 500) << pair.dump();
        EXPECT_EQ(core.shown_sid(), sid2) << pair.dump();
        EXPECT_EQ(events.back()["sid"], sid2) << pair.dump();
    }
}

TEST_F(AiWebCoreTest, RequestsCarryTheThreadOfTheShownSessionOnly) {
    show(sid1);
    core.request(Json(sid1), Json("followup"), Json("why?"));
    EXPECT_EQ(last_request()["thread_id"], nullptr);
    fill_ok(sid1, "t-1");
    core.request(Json(sid1), Json("followup"), Json("why?"));
    EXPECT_EQ(last_request(), (Json{{"ev", "request"}, {"sid", sid1}, {"kind", "followup"}, {"text", "why?"},
                                    {"thread_id", "t-1"}}));
    // A fill for another session changes neither the page nor the thread.
    std::size_t page_calls = surface.page.size();
    fill_ok(sid2, "t-other");
    EXPECT_EQ(surface.page.size(), page_calls);
    EXPECT_EQ(core.thread_id(), "t-1");
    core.command({{"cmd", "followup_result"}, {"sid", sid2}, {"result", {{"status", "ok"}}}, {"text", nullptr}});
    EXPECT_EQ(surface.page.size(), page_calls);
    // A failed fill keeps the thread; the next show forgets it.
    core.command({{"cmd", "fill"}, {"sid", sid1}, {"result", {{"error", "busy"}}}, {"text", "x"}});
    EXPECT_EQ(core.thread_id(), "t-1");
    show(sid2);
    events.clear();
    core.request(Json(sid2), Json("followup"), Json("again"));
    EXPECT_EQ(last_request()["thread_id"], nullptr);
    // Old session, unknown kind, too long or empty text: no event.
    events.clear();
    core.request(Json(sid1), Json("followup"), Json("old"));
    core.request(Json(sid2), Json("other"), Json("x"));
    core.request(Json(sid2), Json("followup"), Json(std::string(501, 'x')));
    core.request(Json(sid2), Json("followup"), Json(" "));
    EXPECT_TRUE(events.empty());
    core.request(Json(sid2), Json("selection_only"), Json(""));
    core.request(Json(sid2), Json("retry"), Json(nullptr));
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(AiWebCoreTest, DragStepsApplyInSequenceOrderAndAResizeFixesTheSize) {
    show(sid1);
    const Rect start = surface.rect;
    core.drag_start(Json("move"), Json());
    core.drag_to(Json(10), Json(0), Json(3));
    core.drag_to(Json(20), Json(0), Json(2));  // late: dropped
    EXPECT_EQ(surface.rect.x, start.x + 10);
    core.drag_to(Json(30), Json(5), Json(4));
    EXPECT_EQ(surface.rect.x, start.x + 30);
    core.drag_to(Json("x"), Json(5), Json(9));  // not a number: ignored, and seq not taken
    core.drag_to(Json(40), Json(5), Json(5));
    EXPECT_EQ(surface.rect.x, start.x + 40);
    core.drag_end(Json(), Json(), Json());
    EXPECT_FALSE(core.dragging());
    EXPECT_FALSE(core.fixed_size());  // a move fixes nothing

    surface.rect = {1000, 100, 420, 300};
    const Rect before = surface.rect;
    core.drag_start(Json("resize"), Json("bogus"));  // becomes se
    core.drag_to(Json(50), Json(60), Json(7));
    core.drag_end(Json(90), Json(90), Json(6));  // older than 7: nothing more applied
    EXPECT_EQ(surface.rect, (Rect{before.x, before.y, before.width + 50, before.height + 60}));
    EXPECT_EQ(core.fixed_size(), std::make_pair(before.width + 50, before.height + 60));
    EXPECT_EQ(events.back(), (Json{{"ev", "size"}, {"w", before.width + 50}, {"h", before.height + 60}}));

    core.drag_start(Json("spin"), Json());  // other kinds are ignored
    EXPECT_FALSE(core.dragging());
    core.drag_to(Json(1), Json(1), Json(1));  // without a drag: nothing
}

TEST_F(AiWebCoreTest, ContentHeightResizesOnlyWhenVisibleUnfixedAndNotDragging) {
    core.content_height(Json(400));  // hidden: remembered only
    EXPECT_EQ(surface.rect.height, 300);
    show(sid1);
    EXPECT_EQ(surface.rect.height, 400);
    core.content_height(Json("tall"));
    core.content_height(Json(true));
    EXPECT_EQ(surface.rect.height, 400);
    core.content_height(Json(250));
    EXPECT_EQ(surface.rect.height, 250);
    core.drag_start(Json("move"), Json());
    core.content_height(Json(500));
    EXPECT_EQ(surface.rect.height, 250);
    core.drag_to(Json(-30), Json(20), Json(1));
    const Rect moved = surface.rect;
    core.drag_end(Json(), Json(), Json());
    // Kept during the move, the height applies once it ends, where the move left the window.
    EXPECT_EQ(surface.rect, (Rect{moved.x, moved.y, moved.width, 500}));
    show(sid2, Json::array({350, 200}));
    core.content_height(Json(560));
    EXPECT_EQ(surface.rect.height, 200);
}

TEST_F(AiWebCoreTest, ActivateCloseAndMath) {
    show(sid1);
    surface.front = true;
    core.activate();
    EXPECT_TRUE(surface.activatable);
    EXPECT_EQ(events.back(), (Json{{"ev", "activated"}, {"fg", true}}));
    core.closed(Json(sid1));
    EXPECT_FALSE(surface.shown);
    EXPECT_FALSE(surface.activatable);
    EXPECT_EQ(events.back(), (Json{{"ev", "closed"}, {"sid", sid1}}));
    EXPECT_EQ(core.math_lib(), "katex();");
    EXPECT_EQ(events.back(), (Json{{"ev", "math"}, {"chars", 8}}));
    core.command({{"cmd", "dance"}});  // unknown commands are ignored
    core.set_dpi(0);
    show(sid2);
    EXPECT_EQ(surface.rect.width, 420);
}

}  // namespace
}  // namespace tarnwick::ai_popup::web
