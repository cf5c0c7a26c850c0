// The AI talk's pure pieces: user texts by error code, the gate's order, the dock point and its
// conversion between processes, and the answer controller's rules.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai_popup/ai_dock.h"
#include "ai_popup/ai_popup_controller.h"
#include "ai_popup/ai_texts.h"
#include "foundation/text.h"
#include "platform/env.h"

namespace tarnwick::ai_popup {
namespace {

using base::json::Json;
using Rect = capture::popup_layout::Rect;
using State = AiPopupController::State;
using Mode = AiPopupController::Mode;

// Scope counts only for quota_exceeded, where minute and day have their own texts. A scope without
// one, such as hour, or no scope at all gets the general quota text. Other codes ignore the scope:
// REQUEST_FAILED with day still gives the retry text, as does a result with no code.
TEST(AiTexts, ErrorCodesMapToFixedTexts) {
    struct Case {
        std::optional<std::string_view> code, scope;
        std::string_view text;
    };
    const Case cases[] = {
        {"auth_required", std::nullopt, text::err_login},
        {"quota_exceeded", "minute", text::err_quota_minute},
        {"quota_exceeded", "day", text::err_quota_day},
        {"quota_exceeded", "hour", text::err_quota},
        {"quota_exceeded", std::nullopt, text::err_quota},
        {"network_unavailable", std::nullopt, text::err_network},
        {"busy", std::nullopt, text::err_retry},
        {"REQUEST_FAILED", "day", text::err_retry},
        {std::nullopt, std::nullopt, text::err_retry},
    };
    // Both optionals go through value_or, so a failing row can print its code and scope even when
    // one is empty.
    for (const auto& c : cases)
        EXPECT_EQ(error_text(c.code, c.scope), c.text) << c.code.value_or("none") << "/" << c.scope.value_or("none");
}

// Compares each key with those after it, so a pair is checked once. With a repeated key, a lookup
// by name could not tell the two entries apart.
TEST(AiTexts, TableKeysAreUniqueAndLookedUpByName) {
    for (std::size_t i = 0; i < TEXT.size(); ++i)
        for (std::size_t j = i + 1; j < TEXT.size(); ++j) EXPECT_NE(TEXT[i].first, TEXT[j].first);
    EXPECT_EQ(text_of("busy"), text::busy);
    EXPECT_EQ(text_of("timer_paused"), "⏸");
    // An unknown name gives no value instead of an empty text, so a caller can tell a missing
    // entry from a blank one.
    EXPECT_EQ(text_of("nope"), std::nullopt);
}

// The callbacks made by answer() note their name when called, so `asked` shows both which
// questions the gate put and in what order.
class AiGateCase : public ::testing::Test {
protected:
    // Declared before `state`, which is built from it; members are constructed in the order they
    // are declared.
    platform::FakeEnv env;
    capture::CaptureState state{env};
    std::vector<std::string> asked;
    // The returned callback keeps `this` and the bare name pointer. It must not outlive the
    // fixture, and the name has to be a string that stays valid, as the literals used here do.
    std::function<bool()> answer(const char* name, bool value) {
        return [this, name, value] {
            asked.emplace_back(name);
            return value;
        };
    }
};

// The order is the capture state first, then auth, then detect. A no ends the check, so later
// callbacks are not even called; the recorded names prove that, which the return value alone could
// not.
TEST_F(AiGateCase, StopsAtTheFirstNoInOrder) {
    EXPECT_TRUE(ai_gate(&state, answer("auth", true), answer("detect", true)));
    EXPECT_EQ(asked, (std::vector<std::string>{"auth", "detect"}));

    asked.clear();
    EXPECT_FALSE(ai_gate(&state, answer("auth", false), answer("detect", true)));
    EXPECT_EQ(asked, std::vector<std::string>{"auth"});  // detect_on is not asked

    // With admission off the gate must refuse before it reaches a callback, although both would
    // say yes. The same is checked below for an unhealthy state.
    asked.clear();
    state.admission = false;
    EXPECT_FALSE(ai_gate(&state, answer("auth", true), answer("detect", true)));
    EXPECT_TRUE(asked.empty());

    state.admission = true;
    state.healthy = false;
    EXPECT_FALSE(ai_gate(&state, answer("auth", true), answer("detect", true)));
    EXPECT_TRUE(asked.empty());
}

// Only admission and healthy are read from the state as far as the gate's answer goes: switching
// off enabled and watching leaves it open. A null state passes too, and then the two callbacks
// alone decide.
TEST_F(AiGateCase, WordCaptureSwitchesPlayNoPartAndNoStateCountsAsHealthy) {
    state.enabled = false;
    state.watching = false;
    EXPECT_TRUE(ai_gate(&state, answer("auth", true), answer("detect", true)));
    EXPECT_TRUE(ai_gate(nullptr, answer("auth", true), answer("detect", true)));
}

// The gate fails closed. The thrown 42 is not a std::exception, so a handler for that type alone
// would let it escape. An empty std::function also counts as no; calling it would throw
// std::bad_function_call.
TEST_F(AiGateCase, AThrowOrAMissingCallbackSaysNo) {
    EXPECT_FALSE(ai_gate(&state, [] () -> bool { throw std::runtime_error("x"); }, answer("detect", true)));
    EXPECT_FALSE(ai_gate(&state, answer("auth", true), [] () -> bool { throw 42; }));
    EXPECT_FALSE(ai_gate(&state, {}, answer("detect", true)));
}

// The window ends 12 left of a column that itself sits 20 from the area's right edge. With the
// widest step of 420 that is 960 - 20 - 420 - 12 = 508.
TEST(AiDock, ColumnFromTheCustomPopupsWidthSteps) {
    const Rect area{0, 0, 960, 700};
    struct Case {
        PopupWidths widths;
        int right;
    };
    // The widest column wins. A lone narrow popup still gives 960 - 20 - 300 - 12 = 628, because
    // 300 is always among the candidates. A missing or unknown name counts as 340 and gives 588,
    // also next to a narrow one. With no list or an empty list the widest step is assumed.
    const Case cases[] = {
        {std::vector<std::optional<std::string>>{"wide"}, 960 - 20 - 420 - 12},  // 508
        {std::vector<std::optional<std::string>>{"narrow"}, 628},                 // the default step 300 joins
        {std::vector<std::optional<std::string>>{std::nullopt}, 960 - 20 - 340 - 12},  // missing: W
        {std::vector<std::optional<std::string>>{"odd", "narrow"}, 960 - 20 - 340 - 12},
        {std::nullopt, 508},                                  // no names: the widest step
        {std::vector<std::optional<std::string>>{}, 508},
    };
    for (const auto& c : cases) {
        const DockPoint dock = popup_dock(area, c.widths);
        EXPECT_EQ(dock.right, c.right);
        EXPECT_EQ(dock.area, area);
    }
    // This is the form in which the dock point travels between processes: the area as an array of
    // four numbers, then the right end. dock_x() reads the same form.
    EXPECT_EQ(popup_dock(area, std::nullopt).to_json(), Json::parse(R"({"area":[0,0,960,700],"right":508})"));
}

// The area runs from 100 to 400, so it is 300 wide. The wide step of 420 does not fit and the
// column shrinks to 260, which puts the dock at 400 - 20 - 260 - 12 = 108.
TEST(AiDock, NarrowAreaKeepsTheDockOnTheArea) {
    // The column is at most the usable width; the window's end never lies left of the area.
    EXPECT_EQ(popup_dock(Rect{100, 0, 400, 300}, std::vector<std::optional<std::string>>{"wide"}).right,
              400 - 20 - 260 - 12);
    // In an area only 100 wide the result stops at the area's own left edge, 100.
    EXPECT_EQ(popup_dock(Rect{100, 0, 200, 100}, std::vector<std::optional<std::string>>{"wide"}).right, 100);
}

TEST(AiDock, ConversionIntoTheCallersUnits) {
    // The sender saw the screen as 768 wide and the caller sees it as 960, so the scale is 960 /
    // 768 = 1.25 and the right end 587 becomes 733.75. That is less than 960 - 16 = 944, so it is
    // the edge used: 733.75 - 420 = 313.75, cut to 313.
    const Json from_768 = Json::parse(R"({"area":[0,0,768,600],"right":587})");
    const Rect caller{0, 0, 960, 750};
    const DockX x = dock_x(caller, 420, from_768, 16);
    EXPECT_EQ(x.x, 313);  // edge min(944, 733.75) - 420, truncated
    ASSERT_TRUE(x.scale);
    EXPECT_DOUBLE_EQ(*x.scale, 1.25);

    struct Case {
        const char* dock;
        int x;
    };
    // A dock value that fails a check is ignored as a whole. The window then goes to the caller's
    // right margin, 960 - 16 - 420 = 524, and the missing scale tells the caller that no
    // conversion took place.
    const Case fallbacks[] = {
        {R"({"area":[0,0,768,600],"right":900})", 944 - 420},  // right outside its own area
        {R"({"area":[0,0,768],"right":500})", 944 - 420},       // too few values
        {R"({"area":[0,0,"768",600],"right":500})", 944 - 420}, // wrong type
        {R"({"area":[0,0,0,600],"right":0})", 944 - 420},       // an empty area
        {R"({"area":[0,0,768,600],"right":true})", 944 - 420},
        {"null", 944 - 420},
    };
    for (const auto& c : fallbacks) {
        const DockX fx = dock_x(caller, 420, Json::parse(c.dock), 16);
        EXPECT_EQ(fx.x, c.x) << c.dock;
        EXPECT_FALSE(fx.scale) << c.dock;
    }
    // Same units: the window ends at the dock's right.
    EXPECT_EQ(dock_x(caller, 440, Json::parse(R"({"area":[0,0,960,750],"right":508})"), 16).x, 68);
    // Narrower than margin + width: at the left margin.
    EXPECT_EQ(dock_x(Rect{10, 0, 300, 600}, 420, Json(), 16).x, 26);
}

// ---- the controller ----

class ControllerCase : public ::testing::Test {
protected:
    platform::FakeClock clock;
    // Declared ahead of `c`, as is the clock, because `c` is constructed from both.
    Json popup = Json{{"popup_id", "p1"}, {"name", "물리 도우미"}, {"drive_name", "물리"}};
    AiPopupController c{popup, "The quick brown fox.", clock};

    // The cast is needed because fractional seconds do not convert to whole nanoseconds
    // implicitly.
    void advance(double seconds) { clock.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds))); }
    // Ticks every 100 ms for `seconds`; true when the window asked to close.
    bool run(double seconds) {
        // Adding 0.5 rounds to the nearest number of ticks, so a product that falls just under a
        // whole number does not lose one. For 0.2 seconds this gives two ticks.
        for (int i = 0; i < static_cast<int>(seconds * 10 + 0.5); ++i) {
            advance(0.1);
            // Stops at the first tick that asks to close, so the clock may have moved by less than
            // `seconds` on return.
            if (c.tick()) return true;
        }
        return false;
    }
    // Gives the first question an answer with thread id t1, without which no follow-up could be
    // sent. A failed ASSERT leaves only this helper, and the calling test runs on.
    void answer(Json page = 12) {
        ASSERT_TRUE(c.on_result("ask", Json{{"status", "ok"}, {"thread_id", "t1"}, {"page_no", page}, {"answer", "A"}}));
    }
};

TEST_F(ControllerCase, FollowUpLengthLimitInCharacters) {
    answer();
    std::string at_limit;
    // The syllable takes three bytes in UTF-8, so 500 of them are 1500 bytes. A limit counted in
    // bytes would refuse this text.
    for (int i = 0; i < 500; ++i) at_limit += "가";
    // The four outer spaces would make 504 characters. The text is accepted because it is trimmed
    // before it is counted, and the trimmed form is what gets sent and shown.
    auto sent = c.submit("  " + at_limit + "  ");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->kind, "followup");
    EXPECT_EQ(sent->first, "t1");
    EXPECT_EQ(sent->second, at_limit);
    EXPECT_EQ(c.messages().back(), (ChatLine{"user", at_limit}));
    EXPECT_EQ(c.mode(), Mode::conversation);

    // The follow-up has to be answered before the next submit. Otherwise that one would be refused
    // for being pending, and the length rule would go untested.
    ASSERT_TRUE(c.on_result("followup", Json{{"status", "ok"}, {"answer", "B"}}, sent->id));
    EXPECT_FALSE(c.submit(at_limit + "가"));
    EXPECT_EQ(c.notice(), "이어 묻기는 500자까지");
    // The three lines are the first answer, the user's question and B. The refused text of 501
    // characters leaves a notice but no line.
    EXPECT_EQ(c.messages().size(), 3u);
    EXPECT_FALSE(c.submit("   "));
}

TEST_F(ControllerCase, NoFollowUpWhilePendingOrWithoutThread) {
    EXPECT_FALSE(c.submit("early"));  // still loading
    // An ok result without a thread id is shown like an answer, but follow-ups stay closed because
    // they are addressed to a thread.
    ASSERT_TRUE(c.on_result("ask", Json{{"status", "ok"}, {"answer", "A"}}));
    EXPECT_FALSE(c.can_followup());  // no thread id
    EXPECT_FALSE(c.submit("q"));

    AiPopupController d{popup, "s", clock};
    ASSERT_TRUE(d.on_result("ask", Json{{"status", "ok"}, {"thread_id", "t"}, {"answer", "A"}}));
    ASSERT_TRUE(d.submit("one"));
    EXPECT_FALSE(d.can_followup());
    EXPECT_FALSE(d.submit("two"));
    // The lines are the answer and "one". The refused "two" must not appear, since no request was
    // made for it.
    EXPECT_EQ(d.messages().size(), 2u);
}

TEST_F(ControllerCase, HoverPausesTheCountdown) {
    answer();
    EXPECT_EQ(c.timer_label(), "▶ 10.0s");
    c.set_hover(true);
    // Twice the whole countdown passes under the pointer, yet the window stays and the label still
    // reads 10.0.
    EXPECT_FALSE(run(20.0));
    EXPECT_EQ(c.timer_label(), "⏸ 10.0s");
    c.set_hover(false);
    // After the pointer leaves, the count goes on from 10.0 and 9.5 seconds bring it to 0.5. It
    // would read differently if the hovered time had been charged.
    EXPECT_FALSE(run(9.5));
    EXPECT_EQ(c.timer_label(), "▶ 0.5s");
    EXPECT_TRUE(run(1.0));  // about 30 s after the answer
    EXPECT_TRUE(c.closed());
    // A closed controller keeps answering true, so a caller that ticks once more gets the same
    // request to close.
    EXPECT_TRUE(c.tick());
}

TEST_F(ControllerCase, InputClickStopsTheTimerForGood) {
    answer();
    run(3.0);
    c.enter_conversation();
    EXPECT_EQ(c.timer_label(), "대화 모드 · × 로 닫기");
    // Seven seconds were left when conversation mode began. Sixty more do not close the window,
    // and neither do sixty after a follow-up is sent.
    EXPECT_FALSE(run(60.0));
    ASSERT_TRUE(c.submit("q"));
    EXPECT_FALSE(run(60.0));
    EXPECT_EQ(c.mode(), Mode::conversation);
}

TEST_F(ControllerCase, LoadingTimesOutAndALateAnswerStillApplies) {
    EXPECT_EQ(c.timer_label(), "답을 기다리는 중…");
    // At 25.0 seconds the question is still loading; the time-out shows within the next two ticks.
    EXPECT_FALSE(run(25.0));
    EXPECT_EQ(c.state(), State::loading);
    EXPECT_FALSE(run(0.2));  // never closes while loading
    EXPECT_EQ(c.state(), State::error);
    EXPECT_EQ(c.notice(), text::loading_timeout);
    EXPECT_EQ(c.timer_label(), "");
    // A time-out ends the pending state, yet the question's answer is still accepted until a retry
    // replaces it.
    EXPECT_FALSE(c.pending());

    // The question's answer, 5 s after the time-out, applies like any other.
    EXPECT_FALSE(run(5.0));
    EXPECT_TRUE(c.on_result("ask", Json{{"status", "ok"}, {"thread_id", "t0"}, {"page_no", 4}, {"answer", "late"}}));
    EXPECT_EQ(c.state(), State::answered);
    EXPECT_EQ(c.messages(), std::vector<ChatLine>{(ChatLine{"assistant", "late"})});
    EXPECT_EQ(c.thread_id(), "t0");
    EXPECT_FALSE(c.notice());
    EXPECT_TRUE(c.can_followup());
    // Accepting the late answer used up the question, so a second result for it is refused.
    EXPECT_FALSE(c.on_result("ask", Json{{"status", "ok"}, {"answer", "twice"}})) << "answered once only";
    EXPECT_FALSE(c.retry()) << "nothing to repeat once answered";
}

TEST_F(ControllerCase, LateFailuresAndNotFoundApplyAfterTheTimeOutToo) {
    const struct {
        Json result;
        State state;
        std::optional<std::string> notice;
    } cases[] = {
        {Json{{"status", "not_found"}}, State::not_found, std::string(text::not_found)},
        {Json{{"error", "network_unavailable"}}, State::error, std::string(text::err_network)},
    };
    for (const auto& k : cases) {
        AiPopupController late(popup, "The quick brown fox.", clock);
        // One jump and a single tick are enough, because the wait is measured on the clock and not
        // by counting ticks. Each controller starts its wait at the time it is built, so the
        // shared clock can run on from case to case.
        advance(25.5);
        late.tick();
        ASSERT_EQ(late.state(), State::error);
        EXPECT_TRUE(late.on_result("ask", k.result)) << k.result.dump();
        EXPECT_EQ(late.state(), k.state) << k.result.dump();
        EXPECT_EQ(late.notice(), k.notice) << k.result.dump();
    }
}

TEST_F(ControllerCase, AfterATimedOutRetryOnlyTheRetrysAnswerApplies) {
    run(25.5);
    ASSERT_EQ(c.state(), State::error);
    auto again = c.retry();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->kind, "ask");
    EXPECT_EQ(again->first, "p1");
    EXPECT_EQ(again->second, "The quick brown fox.");
    // The new id is what lets the controller tell the retry's answer from one to the question it
    // replaced; both arrive with the kind "ask".
    EXPECT_NE(again->id, FIRST_REQUEST);
    EXPECT_FALSE(c.retry());  // already pending
    // The first question, replaced by the retry, is dropped when it answers.
    EXPECT_FALSE(c.on_result("ask", Json{{"status", "ok"}, {"answer", "replaced"}}, FIRST_REQUEST));
    EXPECT_EQ(c.state(), State::loading);

    // The retry times out as well; its own late answer still applies, the first one's never.
    run(25.5);
    ASSERT_EQ(c.state(), State::error);
    EXPECT_FALSE(c.on_result("ask", Json{{"status", "ok"}, {"answer", "replaced"}}, FIRST_REQUEST));
    EXPECT_EQ(c.state(), State::error);
    // The id matches the latest request, so its answer is taken even in the error state.
    EXPECT_TRUE(c.on_result("ask", Json{{"status", "ok"}, {"thread_id", "t2"}, {"answer", "fresh"}}, again->id));
    EXPECT_EQ(c.messages(), std::vector<ChatLine>{(ChatLine{"assistant", "fresh"})});
    EXPECT_EQ(c.thread_id(), "t2");
}

TEST_F(ControllerCase, FirstResultsByStatus) {
    struct Case {
        Json result;
        State state;
        std::optional<std::string_view> notice;
    };
    // Only a status of ok or not_found leads away from the error state. A turn limit on a first
    // question gets the plain retry text, unlike on a follow-up, a null result counts as a
    // failure, and ok without an answer text is still answered.
    const Case cases[] = {
        {Json{{"status", "not_found"}}, State::not_found, text::not_found},
        {Json{{"status", "rejected"}, {"reason", "thread_turn_limit"}}, State::error, text::err_retry},
        {Json{{"error", "quota_exceeded"}, {"scope", "day"}}, State::error, text::err_quota_day},
        {Json{{"error", "REQUEST_FAILED"}}, State::error, text::err_retry},
        {Json(), State::error, text::err_retry},  // a missing result
        {Json{{"status", "ok"}}, State::answered, std::nullopt},
    };
    for (const auto& k : cases) {
        AiPopupController d{popup, "s", clock};
        ASSERT_TRUE(d.on_result("ask", k.result));
        EXPECT_EQ(d.state(), k.state) << k.result.dump();
        EXPECT_EQ(d.notice(), k.notice ? std::optional<std::string>(*k.notice) : std::nullopt) << k.result.dump();
    }
}

TEST_F(ControllerCase, NotFoundOffersTheSelectionAlone) {
    ASSERT_TRUE(c.on_result("ask", Json{{"status", "not_found"}}));
    // After not_found, asking again the same way is refused; the way on is selection_only(), which
    // puts the question without the document.
    EXPECT_FALSE(c.retry());
    auto only = c.selection_only();
    ASSERT_TRUE(only);
    EXPECT_EQ(only->kind, "ask_selection_only");
    EXPECT_EQ(c.state(), State::loading);
    EXPECT_FALSE(c.notice());
    // The first call already made a request that is pending, so a second one is refused.
    EXPECT_FALSE(c.selection_only());
    EXPECT_TRUE(c.on_result("ask_selection_only", Json{{"status", "ok"}, {"thread_id", "t"}, {"answer", "A"}}, only->id));
    EXPECT_EQ(c.state(), State::answered);
    EXPECT_EQ(c.header_sub(), "물리");  // no page number known
}

TEST_F(ControllerCase, FollowUpRefusalsKeepTheUsersLine) {
    answer();
    struct Case {
        Json result;
        std::string_view notice;
    };
    const Case cases[] = {
        {Json{{"status", "rejected"}, {"reason", "thread_turn_limit"}}, text::turn_limit},
        {Json{{"status", "rejected"}, {"reason", "other"}}, text::err_retry},
        {Json{{"error", "network_unavailable"}}, text::err_network},
    };
    // Starts at one for the answer already shown. A refused follow-up adds the user's line and no
    // reply, so the count goes to 2, 3 and 4. The state stays answered, which is why the next
    // submit is accepted.
    std::size_t lines = 1;
    for (const auto& k : cases) {
        auto sent = c.submit("q");
        ASSERT_TRUE(sent);
        ++lines;
        ASSERT_TRUE(c.on_result("followup", k.result, sent->id));
        EXPECT_EQ(c.notice(), std::string(k.notice));
        EXPECT_EQ(c.messages().size(), lines);
        EXPECT_EQ(c.state(), State::answered);
    }
}

TEST_F(ControllerCase, SubLineAndSelectionLine) {
    EXPECT_EQ(c.header_sub(), "물리");
    answer(7);
    EXPECT_EQ(c.header_sub(), "물리 · p.7");
    // With no drive name and no page the sub line is empty, and with no name the title falls back
    // to a fixed text.
    AiPopupController bare{Json{{"popup_id", "p"}}, "s", clock};
    ASSERT_TRUE(bare.on_result("ask", Json{{"status", "ok"}, {"answer", "A"}}));
    EXPECT_EQ(bare.header_sub(), "");
    EXPECT_EQ(bare.title(), "AI 팝업");

    std::string eighty;
    // Alternates a three-byte and a one-byte character: 80 characters in 160 bytes, so a cut made
    // by bytes would show.
    for (int i = 0; i < 80; ++i) eighty += (i % 2 ? "a" : "한");
    EXPECT_EQ(quoted_selection(eighty), "\u201c" + eighty + "\u201d");
    // The 81st character is dropped and the ellipsis added after the 80 kept ones, so it does not
    // count against the limit.
    EXPECT_EQ(quoted_selection(eighty + "b"), "\u201c" + eighty + "\u2026\u201d");
}

TEST_F(ControllerCase, StrayResultsAreDroppedAndARetriedAnswerGetsTheFullTimer) {
    answer();
    run(8.0);
    // Nothing is awaited after the answer: a second result for the first question changes nothing.
    EXPECT_FALSE(c.on_result("ask", Json{{"status", "ok"}, {"answer", "x"}}, FIRST_REQUEST));
    EXPECT_EQ(c.messages().size(), 1u);
    AiPopupController d{popup, "s", clock};
    ASSERT_TRUE(d.on_result("ask", Json{{"error", "server_error"}}));
    auto again = d.retry();
    ASSERT_TRUE(again);
    ASSERT_TRUE(d.on_result("ask", Json{{"status", "ok"}, {"thread_id", "t"}, {"answer", "A"}}, again->id));
    // The clock does not move after the retry's answer, so the full countdown is expected exactly.
    EXPECT_DOUBLE_EQ(d.remaining(), TIMER_S);
}

}  // namespace
}  // namespace tarnwick::ai_popup
