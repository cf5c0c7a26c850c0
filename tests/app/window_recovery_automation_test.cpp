// test-labels: process display backend keyring
// The real program's window when its page's web process ends (SIGKILL to that one process, as a
// crash or the out-of-memory killer would end it). Signed in with detection on, the page comes back
// on the session that stands, at the place its user left, with the same capture child detecting,
// and the next start is signed in without a password; on the sign-in form, it comes back to the
// sign-in form. The window's notice says what happened and covers neither screen's first field.
// With TARNWICK_SHOT_DIR set, the window with its notice is kept there
// (window-web-process-reloaded-library.png, window-web-process-reloaded-signin.png).
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>

#include <fmt/format.h>

#include "window_automation_fixture.h"

namespace tarnwick::testing {
namespace {

using namespace window_automation;

// A rectangle of the window, in its pixels; right and bottom are outside it.
struct Box {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool meets(const Box& o) const { return left < o.right && o.left < right && top < o.bottom && o.top < bottom; }
    std::string text() const { return fmt::format("[{},{} .. {},{}]", left, top, right, bottom); }
};

// The window's own notice in the window's pixels: its colour (rgba(24, 28, 36, 0.92) over a light
// page) in runs of 120 pixels and more, which no text of the page makes; none when it is not shown.
std::optional<Box> notice_in(const std::vector<std::uint32_t>& pixels, int width) {
    if (width <= 0 || pixels.empty()) return std::nullopt;
    auto near = [](std::uint32_t p) {
        const int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
        return std::abs(r - 42) <= 10 && std::abs(g - 46) <= 10 && std::abs(b - 53) <= 10;
    };
    std::optional<Box> box;
    const int height = static_cast<int>(pixels.size()) / width;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width;) {
            int end = x;
            while (end < width && near(pixels[static_cast<std::size_t>(y) * width + end])) ++end;
            if (end - x >= 120) {
                if (!box) box = Box{x, y, end, y + 1};
                box->left = std::min(box->left, x);
                box->right = std::max(box->right, end);
                box->bottom = y + 1;
            }
            x = end + 1;
        }
    }
    return box;
}

struct RecoveringProgram : SignedUpWindow {
    void SetUp() override {
        attached = true;
        ASSERT_NO_FATAL_FAILURE(start_window());
    }

    // The window's web processes: its page's, and after a page was loaded again maybe a spare the
    // engine keeps ready for the next one.
    std::vector<long> web_processes() {
        std::vector<long> web;
        EXPECT_TRUE(eventually([&] { return !(web = descendants_named(program->pid(), WEB_PROCESS_COMM)).empty(); }, 30s))
            << "the window has no web process";
        return web;
    }

    // The page in the light theme, where the notice stands out of the page.
    void light() {
        json set = driver().execute_async("const done = arguments[arguments.length - 1];"
                                          "TW.theme.set('light').then((r) => done(r));");
        EXPECT_EQ(set.value("ok", false), true) << set.dump();
        ASSERT_TRUE(driver().wait_for_script("return document.documentElement.dataset.theme || ''", "light", 5s));
    }

    // Ends the page's web process by its pid (each of the window's, a spare with it); once the
    // window loaded the page again, the notice it shows over it (found in its pixels while it
    // lasts). A new session then attaches to the page loaded again.
    Box kill_page() {
        const std::vector<long> web = web_processes();
        if (web.empty()) return {};
        const std::size_t before = logged_events(paths.logs, "ui_web_process_ended").size();
        for (long pid : web) EXPECT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0) << pid;
        EXPECT_TRUE(eventually([&] { return logged_events(paths.logs, "ui_web_process_ended").size() > before; }, 30s));
        XProbe probe(x->display());
        const std::uint64_t window = probe.find_window("TARNWICK");
        const int width = probe.geometry(window).width;
        std::optional<Box> notice;
        // The notice passes after 8 s.
        EXPECT_TRUE(eventually([&] { return (notice = notice_in(probe.pixels(window), width)).has_value(); }, 6s))
            << "no notice over the page loaded again";
        attach();
        return notice.value_or(Box{});
    }

    // The first field of the screen the page shows: the sign-in form's, else the shown screen's.
    Box first_field() {
        json r = driver().execute(R"JS(
          const auth = document.getElementById('auth-view');
          const view = !auth.hidden ? auth : document.querySelector('#screen .screen-host:not([hidden])');
          const field = view && [...view.querySelectorAll('input, select, textarea')].find((e) => e.offsetParent !== null);
          if (!field) return null;
          const r = field.getBoundingClientRect(), k = window.devicePixelRatio || 1;
          return [r.left * k, r.top * k, r.right * k, r.bottom * k].map(Math.round);
        )JS");
        EXPECT_TRUE(r.is_array()) << "no field on the screen shown: " << r.dump();
        if (!r.is_array()) return {};
        return Box{r[0].get<int>(), r[1].get<int>(), r[2].get<int>(), r[3].get<int>()};
    }

    void shot(const char* name) {
        auto dir = platform::process_env().get("TARNWICK_SHOT_DIR");
        if (!dir || dir->empty()) return;
        // The page's calls answered (its busy bar gone), and only while the notice is still there:
        // the picture is of the page with it.
        driver().wait_for_script("return String(document.getElementById('busy').hidden)", "true", 3s);
        XProbe probe(x->display());
        const std::uint64_t window = probe.find_window("TARNWICK");
        if (notice_in(probe.pixels(window), probe.geometry(window).width)) {
            EXPECT_TRUE(probe.screenshot((fs::path(*dir) / name).string()));
        }
    }

    std::string detect_word() { return page_text(driver(), "#detect-slot .detect-state"); }
};

TEST_F(RecoveringProgram, SignedInWithDetectionOnThePageComesBackOnTheSameSessionAndChild) {
    ASSERT_NO_FATAL_FAILURE(sign_up());
    WebDriver& page = driver();
    // A source of the account's own, in a folder of its own.
    const std::string source = add_words({{"stride", "성큼성큼 걷다", "straɪd"}});
    ASSERT_FALSE(source.empty());
    json folder = host_call(page, "create_folder", json::array({"읽는 중", nullptr}));
    ASSERT_EQ(folder.value("ok", false), true) << folder.dump();
    json moved = host_call(page, "move_source", json::array({source, folder["data"]["folder_id"]}));
    ASSERT_EQ(moved.value("ok", false), true) << moved.dump();
    ASSERT_NO_FATAL_FAILURE(light());

    // Detection on through the page's switch, with the window's capture child.
    const long worker = capture_worker();
    ASSERT_GT(worker, 1);
    ASSERT_TRUE(capture_booted());
    ASSERT_TRUE(page.wait_for_script("return document.querySelector('#detect-slot .detect-state').innerText", "꺼짐", 15s));
    ASSERT_TRUE(click_css(page, "#detect-slot .switch"));
    ASSERT_TRUE(page.wait_for_script("return document.querySelector('#detect-slot .detect-state').innerText", "감지 중", 15s))
        << detect_word();

    // The user reads the source in the folder.
    ASSERT_TRUE(click_text(page, "#screen", "button", "새로 고침"));
    ASSERT_TRUE(click_text(page, "#screen .tree", ".tree-name", "읽는 중"));
    ASSERT_TRUE(click_css(page, "#screen .row-btn.source"));
    ASSERT_TRUE(page.wait_for_script("return document.querySelector('#screen .pane-title h2').innerText",
                                     "Running - Wikipedia", 15s));

    const Box notice = kill_page();
    ASSERT_TRUE(session);

    // The library again, signed in, at the source in its folder.
    WebDriver& again = driver();
    ASSERT_TRUE(shows_app(30s)) << page_text(again, "#auth-view");
    EXPECT_TRUE(again.wait_for_script("return document.querySelector('#screen .pane-title h2').innerText",
                                      "Running - Wikipedia", 20s))
        << page_text(again, "#screen");
    EXPECT_EQ(page_text(again, "#screen .tree-item.selected .tree-name"), "읽는 중");
    EXPECT_EQ(again.execute("return TW.app.state.screen"), "library");
    const Box field = first_field();
    EXPECT_FALSE(notice.meets(field)) << "the notice " << notice.text() << " covers the search field " << field.text();
    shot("window-web-process-reloaded-library.png");

    // The same capture child, still detecting.
    EXPECT_TRUE(again.wait_for_script("return document.querySelector('#detect-slot .detect-state').innerText", "감지 중", 15s))
        << detect_word();
    json status = host_call(again, "detect_status");
    EXPECT_EQ(status["data"].value("pid", 0L), worker) << status.dump();
    EXPECT_TRUE(status["data"].value("enabled", false) && status["data"].value("watching", false)) << status.dump();
    EXPECT_TRUE(process_runs(worker));
    EXPECT_TRUE(logged_events(paths.logs, "capture_stop").empty()) << "the child was asked to stop";
    EXPECT_TRUE(logged_events(paths.logs, "ui_logged_out").empty());
    EXPECT_FALSE(fs::exists(paths.state / "reauth_required.json")) << "no guard was written";

    // Closed and started again: signed in without a password.
    ASSERT_NO_FATAL_FAILURE(restart_window());
    ASSERT_TRUE(shows_app(60s)) << page_text(driver(), "#auth-view");
    EXPECT_TRUE(driver().wait_for_script(
        "return String(document.getElementById('app-view').innerText.includes('김하늘'))", "true", 10s));
}

// Study in a sub-folder's scope, two cards answered; then a drive opened: each time the web process
// ends, the page comes back to the same scope and card with the answers listed, and to that drive.
TEST_F(RecoveringProgram, InStudyAndInAnOpenDriveThePageComesBackToTheRoundAndTheDrive) {
    ASSERT_NO_FATAL_FAILURE(sign_up());
    WebDriver& page = driver();
    const std::string source = add_words({{"stride", "성큼성큼 걷다", "straɪd"}, {"gait", "걸음걸이", "ɡeɪt"},
                                          {"pace", "속도", "peɪs"}, {"sprint", "전력 질주", "sprɪnt"},
                                          {"cadence", "보조", "ˈkeɪdəns"}, {"trail", "오솔길", "treɪl"},
                                          {"lap", "한 바퀴", "læp"}, {"stamina", "체력", "ˈstæmɪnə"},
                                          {"marathon", "마라톤", "ˈmærəθɑːn"}});
    ASSERT_FALSE(source.empty());
    json top = host_call(page, "create_folder", json::array({"상위 A", nullptr}));
    ASSERT_EQ(top.value("ok", false), true) << top.dump();
    json sub = host_call(page, "create_folder", json::array({"하위 B", top["data"]["folder_id"]}));
    ASSERT_EQ(sub.value("ok", false), true) << sub.dump();
    json moved = host_call(page, "move_source", json::array({source, sub["data"]["folder_id"]}));
    ASSERT_EQ(moved.value("ok", false), true) << moved.dump();
    ASSERT_NO_FATAL_FAILURE(light());

    // Study with the scope 하위 B (the library read again, as its 새로 고침 does); two cards answered,
    // both saved.
    ASSERT_TRUE(click_text(page, "#screen", "button", "새로 고침"));
    ASSERT_TRUE(page.wait_for_script("return String(!!document.querySelector('#screen .tree') && "
                                     "document.querySelector('#screen .tree').innerText.includes('상위 A'))", "true", 15s));
    ASSERT_TRUE(click_text(page, "#nav", "button", "학습"));
    ASSERT_TRUE(page.wait_for_script(
        "const s = document.querySelector('#screen .study select[aria-label=\"학습 범위\"]');"
        "const o = s && [...s.options].find((x) => x.textContent.trim() === '하위 B');"
        "if (o) { s.value = o.value; s.dispatchEvent(new Event('change')); } return String(!!o);", "true", 15s))
        << page_text(page, "#screen");
    // Whether the card's progress line starts with `at` ("3 / 9").
    auto at_card = [](const std::string& at) {
        return "return String(((document.querySelector('#screen .study-progress') || {}).innerText || '').startsWith('" + at +
               "'))";
    };
    ASSERT_TRUE(page.wait_for_script(at_card("1 / 9"), "true", 15s)) << page_text(page, "#screen");
    for (const char* next : {"2 / 9", "3 / 9"}) {
        ASSERT_TRUE(click_css(page, "#screen .study-card .btn.known"));
        ASSERT_TRUE(page.wait_for_script(at_card(next), "true", 15s))
            << page_text(page, "#screen");
    }
    const std::string saved = "return String([...document.querySelectorAll('#screen .saves .save-row')]"
                              ".filter((r) => r.querySelector('.save-state').innerText === '저장됨').length)";
    ASSERT_TRUE(page.wait_for_script(saved, "2", 15s)) << page_text(page, "#screen .saves");
    const std::string lemma = page_text(page, "#screen .study-lemma");
    const std::string answered = page_text(page, "#screen .saves");
    ASSERT_FALSE(lemma.empty());

    kill_page();
    ASSERT_TRUE(session);
    WebDriver& again = driver();
    ASSERT_TRUE(shows_app(30s)) << page_text(again, "#auth-view");
    EXPECT_TRUE(again.wait_for_script(at_card("3 / 9"), "true", 20s)) << page_text(again, "#screen");
    EXPECT_EQ(again.execute("return TW.app.state.screen"), "study");
    EXPECT_EQ(again.execute("const s = document.querySelector('#screen .study select[aria-label=\"학습 범위\"]');"
                            "return s.options[s.selectedIndex].textContent.trim()"),
              "하위 B");
    EXPECT_EQ(page_text(again, "#screen .study-lemma"), lemma);
    EXPECT_EQ(page_text(again, "#screen .saves"), answered);
    shot("window-web-process-reloaded-study.png");

    // The round goes on from there: the third answer is the third card's.
    ASSERT_TRUE(click_css(again, "#screen .study-card .btn.known"));
    EXPECT_TRUE(again.wait_for_script(at_card("4 / 9"), "true", 15s)) << page_text(again, "#screen");
    EXPECT_TRUE(again.wait_for_script(saved, "3", 15s)) << page_text(again, "#screen .saves");

    // A drive made and open.
    ASSERT_TRUE(again.wait_for_script(
        "const n = document.querySelector('.nav-item[data-screen=\"drive\"]'); return String(!!n && !n.hidden);", "true", 20s));
    ASSERT_TRUE(click_text(again, "#nav", "button", "문서 드라이브"));
    ASSERT_TRUE(click_text(again, "#screen", "button", "새 드라이브", 20s)) << page_text(again, "#screen");
    ASSERT_TRUE(again.wait_for_script("return String(!!document.querySelector('.dlg input.field'))", "true", 5s));
    again.type(again.find(".dlg input.field"), "민법 강의");
    ASSERT_TRUE(click_text(again, ".dlg", "button", "만들기"));
    const std::string open_drive = "const n = document.querySelector('#screen .drive-name'); return n ? n.textContent : ''";
    ASSERT_TRUE(again.wait_for_script(open_drive, "민법 강의", 15s)) << page_text(again, "#screen");

    kill_page();
    ASSERT_TRUE(session);
    WebDriver& third = driver();
    ASSERT_TRUE(shows_app(30s)) << page_text(third, "#auth-view");
    EXPECT_TRUE(third.wait_for_script(open_drive, "민법 강의", 20s)) << page_text(third, "#screen");
    EXPECT_EQ(third.execute("return TW.app.state.screen"), "drive");
}

TEST_F(RecoveringProgram, OnTheSignInFormThePageComesBackToTheSignInForm) {
    WebDriver& page = driver();
    ASSERT_TRUE(page.wait_for_script("return String(!!document.querySelector('#auth-view input[type=email]'))", "true", 20s));
    ASSERT_NO_FATAL_FAILURE(light());

    const Box notice = kill_page();
    ASSERT_TRUE(session);
    WebDriver& again = driver();
    ASSERT_TRUE(again.wait_for_script("return String(!!document.querySelector('#auth-view input[type=email]'))", "true", 20s))
        << page_text(again, "body");
    EXPECT_EQ(again.execute("return String(document.getElementById('app-view').hidden)"), "true");
    const Box field = first_field();
    EXPECT_FALSE(notice.meets(field)) << "the notice " << notice.text() << " covers the e-mail field " << field.text();
    shot("window-web-process-reloaded-signin.png");
    EXPECT_FALSE(fs::exists(paths.state / "reauth_required.json"));
}

}  // namespace
}  // namespace tarnwick::testing
