// test-labels: display process
// The real AI helper (`tarnwick --drive-ai-helper`) under the test display through HelperProcess:
// ready, a show with Korean text answered by "shown" for that session, a fill, the page's math
// script fetched once, and a stop that ends with "bye" and "exited". With TARNWICK_AI_SHOT set to a
// file name, the screen is saved there once the answer is shown.
// Then the helper on a display of its own follows the shared theme event: the colour that covers
// most of its window, read back from the X server, turns light and dark again as the event is
// switched the way the management window switches it. With TARNWICK_AI_THEME_SHOTS set to a
// folder, the window is saved there in both looks (ai-helper-window-light.png, -dark.png).
// And the real helper read hostile command lines straight off its pipe: nesting 100,000 deep, a
// fill whose result is as deep, and 64 MiB without a line feed are skipped, and it still shows.
// Answers whose formulas define macros (one doubling a macro 17 times, which costs the math script
// seconds of CPU per formula) are shown as text, read back through the accessibility bus, and the
// page still answers its close button; the times are printed as figures. With
// TARNWICK_AI_PAGE_SHOTS set to a folder, the window is saved there with the twenty formulas shown
// (ai-helper-math-as-text.png) and, in the next test, waiting with its follow-up field disabled
// (ai-helper-waiting.png).
// And on a display of its own with openbox, the page's follow-up input sends nothing before the
// first answer, after "not found" or while a follow-up is awaited, and sends once an answer with
// its thread is shown. And the window fits what it shows, its follow-up field always whole (with
// TARNWICK_AI_PAGE_SHOTS, an answer taller than the window: ai-helper-long-answer.png).
// On each desktop Korean users type on (korean_desktops()), real keys into the
// follow-up field show on the screen at once, key by key, read back from the X server; where an
// engine runs, 2-beolsik "tnfl" composes 수리, each syllable shown underlined while it is composed,
// and the follow-up is sent as typed. With TARNWICK_AI_PAGE_SHOTS set to a folder, the field with 수리 being composed over
// ibus's XIM front end is saved there (ai-helper-korean-followup.png).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "ai_popup/helper_process.h"
#include "ai_popup/helper_protocol.h"
#include "capture/ui_theme.h"
#include "foundation/threads.h"
#include "platform/child_process.h"
#include "support/atspi_tree.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/korean_desktop.h"
#include "support/x_input.h"
#include "support/x_server.h"

namespace tarnwick::ai_popup {
namespace {

using namespace std::chrono_literals;

std::optional<Json> wait_event(HelperProcess& helper, const std::string& ev) {
    for (int i = 0; i < 40; ++i) {
        auto e = helper.next_event(std::chrono::milliseconds(500));
        if (e && (*e)["ev"] == ev) return e;
        if (e && (*e)["ev"] == "exited") return std::nullopt;
    }
    return std::nullopt;
}

TEST(HelperWindowReal, ShowsFillsAndStops) {
    HelperOptions o;
    o.program = testing::program_path();
    HelperProcess helper(o);
    ASSERT_TRUE(helper.start()) << helper.failed();
    const std::string sid(32, 'c');
    ASSERT_TRUE(helper.send(OrderedJson{{"cmd", "show"},
                                        {"sid", sid},
                                        {"name", "\xEB\xAC\xBC\xEB\xA6\xAC \xEA\xB0\x9C\xEB\x85\x90"},  // 물리 개념
                                        {"drive", "Physics 101"},
                                        {"selection", "The energy of a body at rest is E = mc^2, where c is the speed of light."},
                                        {"size", nullptr},
                                        {"dock", nullptr}}));
    auto shown = wait_event(helper, "shown");
    ASSERT_TRUE(shown);
    EXPECT_EQ((*shown)["sid"], sid);
    ASSERT_TRUE(helper.send(OrderedJson{
        {"cmd", "fill"},
        {"sid", sid},
        {"result",
         {{"status", "ok"},
          {"thread_id", "t-1"},
          {"page_no", 12},
          {"answer", "\xEC\xA0\x95\xEC\xA7\x80 \xEC\x97\x90\xEB\x84\x88\xEC\xA7\x80\xEB\x8A\x94 $E = mc^2$ "
                     "\xEC\x9E\x85\xEB\x8B\x88\xEB\x8B\xA4. <b>not bold</b>"}}},
        {"text", nullptr}}));
    auto math = wait_event(helper, "math");
    ASSERT_TRUE(math);
    EXPECT_GT((*math)["chars"].get<long long>(), 1000);
    if (const char* shot = std::getenv("TARNWICK_AI_SHOT")) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        std::string command = std::string("import -window root ") + shot;
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    helper.stop();
    EXPECT_TRUE(wait_event(helper, "bye"));
    EXPECT_FALSE(helper.alive());
}

TEST(HelperWindowReal, HostileCommandLinesAreSkipped) {
    platform::SpawnRequest request{testing::program_path(), {"--drive-ai-helper"}, testing::environment_with({}), "/"};
    request.piped_stdio = true;
    auto child = platform::linux_child_processes(foundation::start_thread).spawn(request);
    std::string line;
    auto next_event = [&]() -> std::optional<Json> {
        while (child->read_output_line(line, helper_protocol::MAX_LINE_BYTES))
            if (auto e = helper_protocol::decode_line(line)) return e;
        return std::nullopt;
    };
    auto ready = next_event();
    ASSERT_TRUE(ready);
    ASSERT_EQ((*ready)["ev"], "ready");
    constexpr int DEPTH = 100000;
    const std::string deep = std::string(DEPTH, '[') + std::string(DEPTH, ']');
    ASSERT_TRUE(child->write_input(deep + "\n"));
    ASSERT_TRUE(child->write_input("{\"cmd\": \"fill\", \"sid\": \"" + std::string(32, 'e') + "\", \"result\": " + deep +
                                   ", \"text\": null}\n"));
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(child->write_input(block));
    ASSERT_TRUE(child->write_input("\n"));
    const std::string sid(32, 'e');
    ASSERT_TRUE(child->write_input(helper_protocol::encode_line(
        OrderedJson{{"cmd", "show"}, {"sid", sid}, {"name", "x"}, {"drive", nullptr}, {"selection", "y"},
                    {"size", nullptr}, {"dock", nullptr}})));
    std::optional<Json> shown;
    while (auto e = next_event()) {
        if ((*e)["ev"] == "shown") {
            shown = e;
            break;
        }
    }
    ASSERT_TRUE(shown) << "the helper ended";
    EXPECT_EQ((*shown)["sid"], sid);
    EXPECT_TRUE(child->running());
    ASSERT_TRUE(child->write_input(helper_protocol::encode_line(OrderedJson{{"cmd", "quit"}})));
    child->close_input();
    EXPECT_TRUE(child->wait_exit(std::chrono::seconds(20)));
}

// `$\def\a{x}\edef\a{\a\a}` then sixteen more `\edef\a{\a\a}` then `\a$`: every \edef doubles \a.
std::string macro_bomb() {
    std::string formula = "$\\def\\a{x}\\edef\\a{\\a\\a}";
    for (int i = 0; i < 16; ++i) formula += "\\edef\\a{\\a\\a}";
    return formula + "\\a$";
}

TEST(HelperWindowReal, FormulasThatDefineMacrosAreShownAsTextAndThePageStillAnswers) {
    const std::string bomb = macro_bomb();
    ASSERT_EQ(bomb.size(), 234u);
    std::string twenty;
    for (int i = 0; i < 20; ++i) twenty += (i ? " and " : "") + bomb;
    const struct {
        const char* name;
        std::string answer;
    } cases[] = {{"one formula", "Answer: " + bomb}, {"twenty formulas", "Twenty: " + twenty}};

    HelperOptions o;
    o.program = testing::program_path();
    HelperProcess helper(o);
    ASSERT_TRUE(helper.start()) << helper.failed();
    char sid_letter = 'f';
    for (const auto& c : cases) {
        const std::string sid(32, sid_letter++);
        ASSERT_TRUE(helper.send(OrderedJson{{"cmd", "show"}, {"sid", sid}, {"name", "Math"}, {"drive", "Notes"},
                                            {"selection", c.name}, {"size", nullptr}, {"dock", nullptr}}));
        ASSERT_TRUE(wait_event(helper, "shown")) << c.name;
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(helper.send(OrderedJson{{"cmd", "fill"},
                                            {"sid", sid},
                                            {"result", {{"status", "ok"}, {"thread_id", "t-m"}, {"answer", c.answer}}},
                                            {"text", nullptr}}));
        // The formula as written, once the page has put the answer up.
        const std::string shown_text = "\\edef\\a{\\a\\a}\\edef";
        std::optional<testing::AccessibleFrame> frame;
        const bool answered = testing::eventually(
            [&] {
                for (auto& f : testing::accessible_frames(static_cast<std::uint32_t>(helper.pid()), "TARNWICK AI"))
                    if (f.showing && f.has_text(c.name) && f.has_text(shown_text)) {
                        frame = std::move(f);
                        return true;
                    }
                return false;
            },
            30s);
        const auto shown_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count();
        ASSERT_TRUE(answered) << c.name << ": the answer did not show as text within 30 s";
        if (const char* shots = std::getenv("TARNWICK_AI_PAGE_SHOTS"); shots != nullptr && c.name == cases[1].name) {
            const char* display = std::getenv("DISPLAY");
            testing::XProbe probe(display != nullptr ? display : "");
            auto windows = probe.windows_of_pid(static_cast<long>(helper.pid()));
            ASSERT_FALSE(windows.empty());
            EXPECT_TRUE(probe.screenshot((std::filesystem::path(shots) / "ai-helper-math-as-text.png").string(),
                                         windows.back()));
        }
        std::printf("[ figure ] %s: fill sent to the formula shown as text: %lld ms\n", c.name,
                    static_cast<long long>(shown_ms));

        // The close button is answered by the page: "closed" for this session.
        auto close = frame->find("push button", "\xEB\x8B\xAB\xEA\xB8\xB0");  // 닫기
        ASSERT_TRUE(close) << c.name;
        const char* display = std::getenv("DISPLAY");
        ASSERT_NE(display, nullptr);
        testing::XProbe probe(display);
        const auto clicked = std::chrono::steady_clock::now();
        probe.click(1, close->center_x(), close->center_y());
        auto closed = wait_event(helper, "closed");
        ASSERT_TRUE(closed) << c.name << ": the close button went unanswered";
        EXPECT_EQ((*closed)["sid"], sid);
        std::printf("[ figure ] %s: close clicked to \"closed\": %lld ms\n", c.name,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - clicked)
                                               .count()));
    }
    helper.stop();
    EXPECT_TRUE(wait_event(helper, "bye"));
}

// The real helper on a display of its own with openbox, looked at through the X server and the
// accessibility bus.
struct HelperOnItsDisplay {
    explicit HelperOnItsDisplay(const char* screen) : xs(screen) {}

    // Call through ASSERT_NO_FATAL_FAILURE.
    void start() {
        ASSERT_FALSE(xs.display().empty());
        ASSERT_TRUE(xs.start_window_manager());
        HelperOptions o;
        o.program = testing::program_path();
        o.env = testing::environment_with({{"DISPLAY", xs.display()}});
        process.emplace(o);
        ASSERT_TRUE(process->start()) << process->failed();
        probe.emplace(xs.display());
    }

    // The shown window and its input field as they are now (the field only in a frame that holds
    // every one of `texts`).
    testing::XProbe::Geometry window() { return probe->geometry(probe->find_window("TARNWICK AI")); }
    std::optional<testing::AccessibleNode> field(const std::vector<std::string>& texts = {}) {
        for (auto& f : testing::accessible_frames(static_cast<std::uint32_t>(process->pid()), "TARNWICK AI"))
            if (f.showing && std::all_of(texts.begin(), texts.end(), [&](const std::string& t) { return f.has_text(t); }))
                return f.find("entry");
        return std::nullopt;
    }
    static bool whole(const std::optional<testing::AccessibleNode>& field, const testing::XProbe::Geometry& window) {
        return field && window.viewable && field->y >= window.y && field->y + field->height <= window.y + window.height;
    }

    testing::PrivateXServer xs;
    std::optional<HelperProcess> process;
    std::optional<testing::XProbe> probe;
};

TEST(HelperWindowReal, TheFollowUpInputSendsOnlyOnceAnAnswerWithItsThreadIsShown) {
    HelperOnItsDisplay on{"1024x700x24"};
    ASSERT_NO_FATAL_FAILURE(on.start());
    HelperProcess& helper = *on.process;
    testing::XProbe& probe = *on.probe;
    const std::string sid(32, 'a');
    const auto pid = static_cast<std::uint32_t>(helper.pid());
    auto frame_with = [&](const std::string& text) {
        std::optional<testing::AccessibleFrame> seen;
        testing::eventually(
            [&] {
                for (auto& f : testing::accessible_frames(pid, "TARNWICK AI"))
                    if (f.showing && f.has_text(text)) {
                        seen = std::move(f);
                        return true;
                    }
                return false;
            },
            30s);
        return seen;
    };
    // Clicks into the input field where it is now, whole in the window (which grows as lines come),
    // and types a follow-up with Enter.
    auto type_followup = [&](const testing::AccessibleFrame&, const std::string& text) {
        std::optional<testing::AccessibleNode> entry;
        ASSERT_TRUE(testing::eventually([&] { return HelperOnItsDisplay::whole(entry = on.field(), on.window()); }, 20s))
            << "no input field whole in the window";
        probe.click(1, entry->center_x(), entry->center_y());
        std::this_thread::sleep_for(300ms);  // the window takes the focus when the field is enabled
        probe.type(text);
        probe.key("Return");
        probe.sync();
    };
    auto fill = [&](const Json& result) {
        ASSERT_TRUE(helper.send(OrderedJson{{"cmd", "fill"}, {"sid", sid}, {"result", OrderedJson(result)}, {"text", "x"}}));
    };

    ASSERT_TRUE(helper.send(OrderedJson{{"cmd", "show"}, {"sid", sid}, {"name", "Rules"}, {"drive", "Notes"},
                                        {"selection", "first selection"}, {"size", nullptr}, {"dock", nullptr}}));
    ASSERT_TRUE(wait_event(helper, "shown"));
    auto waiting = frame_with("first selection");
    ASSERT_TRUE(waiting);
    if (const char* shots = std::getenv("TARNWICK_AI_PAGE_SHOTS")) {
        std::this_thread::sleep_for(500ms);  // for the picture only: the page painted
        auto windows = probe.windows_of_pid(static_cast<long>(helper.pid()));
        ASSERT_FALSE(windows.empty());
        EXPECT_TRUE(probe.screenshot((std::filesystem::path(shots) / "ai-helper-waiting.png").string(), windows.back()));
    }
    type_followup(*waiting, "early");

    fill(Json{{"status", "not_found"}});
    auto not_found = frame_with("\xEC\xBC\x9C \xEB\x91\x94");  // 켜 둔 (드라이브 문서가 아닌 것 같음)
    ASSERT_TRUE(not_found);
    type_followup(*not_found, "nf");

    fill(Json{{"status", "ok"}, {"thread_id", "t-9"}, {"answer", "first answer"}});
    auto answered = frame_with("first answer");
    ASSERT_TRUE(answered);
    type_followup(*answered, "late");
    auto request = wait_event(helper, "request");
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["text"], "late") << "nothing was sent before the answer or after not found";
    EXPECT_EQ((*request)["kind"], "followup");
    EXPECT_EQ((*request)["thread_id"], "t-9");

    // While the follow-up is awaited the field sends nothing; once it is answered it sends again.
    type_followup(*answered, "again");
    ASSERT_TRUE(helper.send(OrderedJson{{"cmd", "followup_result"}, {"sid", sid},
                                        {"result", {{"status", "ok"}, {"answer", "second answer"}}}, {"text", nullptr}}));
    auto followed = frame_with("second answer");
    ASSERT_TRUE(followed);
    EXPECT_FALSE(followed->has_text("\xEB\x8B\xB5\xEC\x9D\x84 \xEA\xB8\xB0\xEB\x8B\xA4\xEB\xA6\xAC\xEB\x8A\x94"))  // 답을 기다리는
        << "the wait line ended";
    type_followup(*followed, "third");
    request = wait_event(helper, "request");
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["text"], "third") << "nothing was sent while the follow-up was awaited";

    helper.stop();
    EXPECT_TRUE(wait_event(helper, "bye"));
}

// The answer window as the AI talk fills it: shown, and its answer sent right behind the show, as
// a quick answer arrives while a fresh helper's page still fetches its math script. Once the
// answer is up, the window's height is what the page shows, within 160..560: the follow-up field
// whole inside the window, its form the last thing in it (a gap below the field of no more than the
// form's own padding); an answer taller than 560 px scrolls above a field that stays whole.
TEST(HelperWindowReal, TheWindowFitsItsAnswerAndTheFollowUpFieldIsAlwaysWhole) {
    HelperOnItsDisplay on{"1024x900x24"};
    ASSERT_NO_FATAL_FAILURE(on.start());
    HelperProcess& helper = *on.process;

    std::string paragraph;
    for (int i = 0; i < 4; ++i)
        paragraph += "강은 매년 봄 고운 흙을 하류의 삼각주까지 실어 나르고, 그 흙이 쌓여 넓은 평야가 만들어집니다. ";
    std::string long_answer;
    for (int i = 0; i < 6; ++i) long_answer += paragraph + "\n\n";
    const struct {
        const char* name;
        std::string answer;
        bool taller;  // than the window may grow
    } cases[] = {{"a sentence", "짧게 답하면 삼각주입니다.", false},
                 {"a paragraph", paragraph, false},
                 {"two paragraphs", paragraph + "\n\n" + paragraph, false},
                 {"six paragraphs", long_answer, true}};

    char sid_letter = 'p';
    for (const auto& c : cases) {
        const std::string sid(32, sid_letter++);
        const std::string mark = std::string("question ") + c.name;
        ASSERT_TRUE(helper.send(OrderedJson{{"cmd", "show"}, {"sid", sid}, {"name", "쉽게 설명"}, {"drive", "강의 노트"},
                                            {"selection", mark}, {"size", nullptr}, {"dock", nullptr}}));
        ASSERT_TRUE(helper.send(OrderedJson{{"cmd", "fill"}, {"sid", sid},
                                            {"result", {{"status", "ok"}, {"thread_id", "t-fit"}, {"page_no", 3}, {"answer", c.answer}}},
                                            {"text", nullptr}}));
        // The window and its field as they are once the answer is up and the size settled.
        testing::XProbe::Geometry window;
        std::optional<testing::AccessibleNode> field;
        const bool fits = testing::eventually(
            [&] {
                window = on.window();
                field = on.field({mark, "p.3"});
                if (!HelperOnItsDisplay::whole(field, window)) return false;
                return window.y + window.height - (field->y + field->height) <= 16 && window.height >= 160 &&
                       window.height <= 560;
            },
            20s);
        EXPECT_TRUE(fits) << c.name << ": the window is " << window.width << " x " << window.height << " at y " << window.y
                          << ", its field " << (field ? std::to_string(field->y) + " + " + std::to_string(field->height)
                                                      : std::string("not found"));
        if (c.taller) {
            EXPECT_EQ(window.height, 560) << c.name << ": as tall as the window may grow";
        } else {
            EXPECT_LT(window.height, 560) << c.name;
        }
        EXPECT_EQ(window.width, 420) << c.name;
        if (const char* shots = std::getenv("TARNWICK_AI_PAGE_SHOTS"); shots != nullptr && c.taller) {
            EXPECT_TRUE(on.probe->screenshot((std::filesystem::path(shots) / "ai-helper-long-answer.png").string(),
                                             on.probe->find_window("TARNWICK AI")));
        }
    }
    helper.stop();
    EXPECT_TRUE(wait_event(helper, "bye"));
}

struct KoreanFollowUp : ::testing::TestWithParam<testing::KoreanDesktopKind> {};

TEST_P(KoreanFollowUp, TheFieldShowsEveryKeyAndTheFollowUpIsSentAsTyped) {
    testing::PrivateXServer xs{"1024x700x24"};
    ASSERT_FALSE(xs.display().empty());
    ASSERT_TRUE(xs.start_window_manager());
    testing::KoreanDesktop desktop(GetParam());
    ASSERT_EQ(desktop.start(xs.display()), "");
    auto env = desktop.program_env();
    env["DISPLAY"] = xs.display();
    HelperOptions o;
    o.program = testing::program_path();
    o.env = testing::environment_with(env);
    HelperProcess helper(o);
    ASSERT_TRUE(helper.start()) << helper.failed();
    const std::string sid(32, 'k');
    ASSERT_TRUE(helper.send(OrderedJson{{"cmd", "show"}, {"sid", sid}, {"name", "Physics"}, {"drive", "Notes"},
                                        {"selection", "pressure"}, {"size", nullptr}, {"dock", nullptr}}));
    ASSERT_TRUE(wait_event(helper, "shown"));
    ASSERT_TRUE(helper.send(OrderedJson{{"cmd", "fill"},
                                        {"sid", sid},
                                        {"result", {{"status", "ok"}, {"thread_id", "t-k"}, {"answer", "first answer"}}},
                                        {"text", nullptr}}));
    testing::XProbe probe(xs.display());
    const auto pid = static_cast<std::uint32_t>(helper.pid());
    auto field = [&]() -> std::optional<testing::AccessibleNode> {
        for (auto& f : testing::accessible_frames(pid, "TARNWICK AI"))
            if (f.showing && f.has_text("first answer")) return f.find("entry");
        return std::nullopt;
    };
    std::optional<testing::AccessibleNode> input;
    ASSERT_TRUE(testing::eventually([&] { return (input = field()).has_value(); }, 30s)) << "no answer with its field";
    std::uint64_t window = 0;
    ASSERT_TRUE(testing::eventually([&] {
        auto windows = probe.windows_of_pid(static_cast<long>(helper.pid()));
        window = windows.empty() ? 0 : windows.back();
        return window != 0;
    }, 20s));

    // A click into the field gives the window the focus; English shows key by key.
    probe.click(1, input->center_x(), input->center_y());
    ASSERT_TRUE(testing::eventually([&] { return (input = field()) && input->focused; }, 20s)) << "the field took no focus";
    EXPECT_EQ(testing::type_watching(probe, window, field, "", testing::letter_steps("why")), "") << GetParam().name;
    std::string sent = "why";
    if (desktop.composes()) {
        // A space, the engine switched to Hangul, 수리 with each syllable shown as it is composed.
        EXPECT_EQ(testing::type_watching(probe, window, field, "why", {{"space", " "}}), "");
        probe.chord(desktop.kind().to_hangul);
        EXPECT_EQ(testing::type_watching(probe, window, field, "why ", testing::suri_steps()), "") << GetParam().name;
        sent += std::string(" ") + testing::SURI;
        const char* shots = std::getenv("TARNWICK_AI_PAGE_SHOTS");
        if (shots != nullptr && std::string(GetParam().name) == "xim_ibus") {
            EXPECT_TRUE(probe.screenshot((std::filesystem::path(shots) / "ai-helper-korean-followup.png").string(), window));
        }
    }
    // Enter commits what is being composed and sends the follow-up as it was typed.
    probe.key("Return");
    auto request = wait_event(helper, "request");
    ASSERT_TRUE(request) << GetParam().name;
    EXPECT_EQ((*request)["text"], sent) << GetParam().name;
    EXPECT_EQ((*request)["thread_id"], "t-k");
    helper.stop();
    EXPECT_TRUE(wait_event(helper, "bye"));
}

INSTANTIATE_TEST_SUITE_P(Desktops, KoreanFollowUp, ::testing::ValuesIn(testing::korean_desktops()),
                         [](const auto& info) { return std::string(info.param.name); });

const OrderedJson kShow{{"cmd", "show"},
                        {"sid", std::string(32, 'd')},
                        {"name", "\xEB\xAC\xBC\xEB\xA6\xAC \xEA\xB0\x9C\xEB\x85\x90"},  // 물리 개념
                        {"drive", "Physics 101"},
                        {"selection", "The energy of a body at rest is E = mc^2, where c is the speed of light."},
                        {"size", nullptr},
                        {"dock", nullptr}};
const OrderedJson kFill{{"cmd", "fill"},
                        {"sid", std::string(32, 'd')},
                        {"result",
                         {{"status", "ok"},
                          {"thread_id", "t-2"},
                          {"page_no", 12},
                          {"answer", "\xEC\xA0\x95\xEC\xA7\x80 \xEC\x97\x90\xEB\x84\x88\xEC\xA7\x80\xEB\x8A\x94 "
                                     "$E = mc^2$ \xEC\x9E\x85\xEB\x8B\x88\xEB\x8B\xA4."}}},  // 정지 에너지는 … 입니다.
                        {"text", nullptr}};

// The page's background in each look: the surface colour of the windows' palette.
constexpr std::uint32_t kDarkSurface = 0x1e1e1d;
constexpr std::uint32_t kLightSurface = 0xfaf9f7;

// The colour that covers most of the window as the server shows it; none when it cannot be read.
std::optional<std::uint32_t> main_colour(testing::XProbe& probe, std::uint64_t window) {
    std::unordered_map<std::uint32_t, std::size_t> counts;
    for (std::uint32_t p : probe.pixels(window)) ++counts[p];
    std::optional<std::uint32_t> best;
    std::size_t most = 0;
    for (const auto& [colour, n] : counts)
        if (n > most) {
            most = n;
            best = colour;
        }
    return best;
}

TEST(HelperWindowReal, FollowsTheSharedThemeEventBothWays) {
    testing::PrivateXServer xs{"1024x700x24"};
    ASSERT_FALSE(xs.display().empty());
    // The event is the user's whole session's: other tests' windows may switch it meanwhile, so each
    // look below sets the wanted mode again (a no-op when nobody else changed it).
    capture::ui_theme::ThemeEvent& theme = capture::ui_theme::process_theme();
    theme.set_mode("dark");

    HelperOptions o;
    o.program = testing::program_path();
    o.env = testing::environment_with({{"DISPLAY", xs.display()}});
    HelperProcess helper(o);
    ASSERT_TRUE(helper.start()) << helper.failed();
    ASSERT_TRUE(helper.send(kShow));
    ASSERT_TRUE(wait_event(helper, "shown"));
    ASSERT_TRUE(helper.send(kFill));
    ASSERT_TRUE(wait_event(helper, "math"));

    testing::XProbe probe(xs.display());
    std::uint64_t window = 0;
    ASSERT_TRUE(testing::eventually(
        [&] {
            auto found = probe.windows_of_pid(static_cast<long>(helper.pid()));
            window = found.empty() ? 0 : found.back();
            return window != 0;
        },
        20s))
        << "no shown window of the helper";

    const char* shots = std::getenv("TARNWICK_AI_THEME_SHOTS");
    auto turns = [&](const char* mode, std::uint32_t surface) {
        std::optional<std::uint32_t> seen;
        bool ok = testing::eventually(
            [&] {
                theme.set_mode(mode);
                seen = main_colour(probe, window);
                return seen == surface;
            },
            30s);
        EXPECT_TRUE(ok) << mode << ": the window shows " << std::hex << seen.value_or(0xffffffff);
        if (ok && shots != nullptr) {
            std::this_thread::sleep_for(1s);  // for the picture only: the answer's formula typeset
            const auto file = std::filesystem::path(shots) / (std::string("ai-helper-window-") + mode + ".png");
            EXPECT_TRUE(probe.screenshot(file.string(), window));
        }
    };
    turns("dark", kDarkSurface);
    turns("light", kLightSurface);
    turns("dark", kDarkSurface);

    helper.stop();
    EXPECT_TRUE(wait_event(helper, "bye"));
}

}  // namespace
}  // namespace tarnwick::ai_popup
