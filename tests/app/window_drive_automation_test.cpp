// test-labels: process display backend keyring
// The document drive in the program's own management window (real web engine, local backend,
// signed up through the page): a drive made through its prompt, a PDF handed to the page's drop
// path (the host's verified entry, as a drop onto the window gives it) and uploaded with its
// progress on the page, its cover drawn from the file, an AI popup made and switched on, the AI
// talk switch, and the vendored math script typesetting in this engine; and a PDF dragged from
// another application's window (a real XDND drag through the X server) dropped onto the open
// drive's documents, uploaded and listed. Screenshots go to TARNWICK_SHOT_DIR when it is set
// (docs/drive-*.png).
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/pdf_maker.h"
#include "support/x_input.h"
#include "window_automation_fixture.h"

namespace tarnwick::testing {
namespace {

using namespace window_automation;

// A lecture of `pages` pages with a line of its own on each, so its text is far over the minimum.
PdfSpec lecture(int pages) {
    PdfSpec spec;
    spec.title = "Contract Law Lecture";
    for (int p = 1; p <= pages; ++p)
        spec.pages.push_back({"Lecture page " + std::to_string(p) + ": an offer becomes binding once it is accepted.",
                              "Consideration is what each side gives up in return for the promise."});
    spec.outline = {{"Formation", 1, false, {{"Offer", 2, false, {}}}}, {"Remedies", pages / 2, false, {}}};
    return spec;
}

struct DriveWindow : SignedUpWindow {
    // Opens the drive screen once the page has learnt that the drive is on, in the light theme a
    // new account starts with (the theme is shared: a test before may have left it dark).
    void open_drive_screen() {
        json light = driver().execute_async("const done = arguments[arguments.length - 1]; TW.theme.set('light').then((r) => done(r));");
        EXPECT_EQ(light.value("ok", false), true) << light.dump();
        ASSERT_TRUE(driver().wait_for_script(
            "const n = document.querySelector('.nav-item[data-screen=\"drive\"]'); return String(!!n && !n.hidden);", "true",
            20s));
        ASSERT_TRUE(click_text(driver(), "#nav", "button", "문서 드라이브"));
        ASSERT_TRUE(driver().wait_for_script("return String(document.querySelectorAll('.drive-row').length > 0)", "true", 20s))
            << page_text(driver(), "#screen");
    }

    // Makes a drive through the page's prompt, which opens it; answers its id.
    std::string create_drive(const std::string& name) {
        WebDriver& driver = this->driver();
        EXPECT_TRUE(click_text(driver, "#screen", "button", "새 드라이브"));
        EXPECT_TRUE(driver.wait_for_script("return String(!!document.querySelector('.dlg input.field'))", "true", 5s));
        driver.type(driver.find(".dlg input.field"), name);
        EXPECT_TRUE(click_text(driver, ".dlg", "button", "만들기"));
        EXPECT_TRUE(driver.wait_for_script("const n = document.querySelector('.drive-name'); return n ? n.textContent : ''",
                                           name, 15s))
            << page_text(driver, "#screen");
        return driver.execute("return TW.drive.state.open.drive_id").get<std::string>();
    }

    // A lecture PDF of `pages` pages under the test's folder.
    fs::path lecture_pdf(const std::string& name, int pages) {
        fs::path pdf = dir.path() / "pdfs" / name;
        fs::create_directories(pdf.parent_path());
        write_pdf(pdf, lecture(pages));
        return pdf;
    }

    // Records in the page what the host hands driveDropped and driveUploadProgress, which go on
    // doing their work.
    void watch_page_functions() {
        driver().execute(
            "window.droppedSeen = []; window.progressSeen = [];"
            "const dropped = window.driveDropped, draw = window.driveUploadProgress;"
            "window.driveDropped = (e) => { window.droppedSeen.push(e); return dropped(e); };"
            "window.driveUploadProgress = (p) => { window.progressSeen.push(p); draw(p); };");
    }

    // Drags `pdf` from a file manager's window (its uri-list) with the pointer, through the X
    // server's drag and drop, onto the open drive's documents; `while_over` runs while the drag is
    // over the page, before the release.
    void drag_onto_documents(XProbe& probe, const fs::path& pdf, const std::function<void()>& while_over = {}) {
        WebDriver& driver = this->driver();
        const std::uint64_t main = probe.find_window("TARNWICK");
        ASSERT_NE(main, 0u);
        const XProbe::Geometry view = probe.geometry(main);
        ChildProcess source(helper_path("drag_source"),
                            {x->display(), std::to_string(view.x + view.width + 10), std::to_string(view.y + 40), pdf.string()});
        auto ready = source.read_line();
        ASSERT_TRUE(ready && ready->rfind("ready ", 0) == 0) << ready.value_or("no answer");
        XProbe::Geometry from;
        ASSERT_TRUE(eventually([&] {
            from = probe.geometry(std::stoull(ready->substr(6)));
            return from.viewable && from.width > 0;
        }, 10s));
        const int fx = from.x + from.width / 2, fy = from.y + from.height / 2;
        ASSERT_LT(fx, 1280) << "the source lies on the screen";

        // Where the drive's documents show, in the screen's coordinates.
        json box = driver.execute(
            "const r = document.querySelector('#screen').getBoundingClientRect();"
            "return {x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)};");
        const int tx = view.x + box["x"].get<int>(), ty = view.y + box["y"].get<int>();

        // Press on the source, pass the drag threshold, then move over the documents in steps until
        // the page sees the drag; a few more moves let the engine's answer reach the source; release.
        probe.move_pointer(fx, fy);
        probe.press(1);
        auto step_to = [&](int& px, int& py, int to_x, int to_y) {
            while (px != to_x || py != to_y) {
                px += std::clamp(to_x - px, -8, 8);
                py += std::clamp(to_y - py, -8, 8);
                probe.move_pointer(px, py);
                std::this_thread::sleep_for(5ms);
            }
        };
        int px = fx, py = fy;
        step_to(px, py, fx - 20, fy);
        step_to(px, py, tx, ty);
        int wiggle = 0;
        bool over = eventually([&] {
            probe.move_pointer(tx + (++wiggle % 2), ty);
            return driver.execute("return String(!!document.querySelector('.drive.dropping'))").get<std::string>() == "true";
        }, 20s);
        if (over && while_over) while_over();
        for (int i = 0; i < 5; ++i) {
            probe.move_pointer(tx + i % 2, ty + 1);
            std::this_thread::sleep_for(20ms);
        }
        probe.release(1);
        EXPECT_TRUE(over) << "the page never saw the drag";
        source.send("quit");
        EXPECT_EQ(source.wait(), 0);
    }

    json drive_data(const std::string& name, const json& params = json::array()) {
        json env = host_call(driver(), name, params);
        EXPECT_EQ(env.value("ok", false), true) << name << ": " << env.dump();
        return env.value("data", json());
    }
};

TEST_F(DriveWindow, CreateDropPdfSeeProgressAndCoverSwitchOnAnAiPopup) {
    WebDriver& driver = this->driver();
    ASSERT_NO_FATAL_FAILURE(open_drive_screen());
    // The account's vocabulary drive comes first.
    EXPECT_EQ(driver.execute("return document.querySelector('.drive-row .row-main').textContent").get<std::string>(),
              drive_data("drive_list")["drives"][0].value("name", ""));

    // A study drive through the page's prompt; the page opens it.
    std::string drive_id = create_drive("계약법 강의");
    ASSERT_FALSE(HasFailure());

    // A path the page names by itself is no drop: the upload by path refuses it.
    fs::path pdf = lecture_pdf("lecture.pdf", 460);
    EXPECT_EQ(host_call(driver, "drive_upload_paths", json::array({drive_id, json::array({pdf.string()})})).value("ok", true),
              false);
    // The PDF dragged onto the page, which uploads it with drive_upload_paths and draws every
    // progress report the host sends while it runs.
    watch_page_functions();
    XProbe probe(x->display());
    ASSERT_NO_FATAL_FAILURE(drag_onto_documents(probe, pdf));
    ASSERT_TRUE(driver.wait_for_script(
        "const b = document.querySelector('.upload-box'); return String(!!b && b.innerText.includes('1/1개 완료'))", "true",
        120s))
        << page_text(driver, ".upload-box");
    EXPECT_TRUE(page_text(driver, ".upload-box").find("올렸어요") != std::string::npos) << page_text(driver, ".upload-box");
    json seen = driver.execute("return window.progressSeen");
    ASSERT_GE(seen.size(), 3u) << seen.dump();  // 0, then after each of the three batches
    EXPECT_EQ(seen.front(), (json{{"done", 0}, {"total", 460}, {"index", 1}, {"count", 1}})) << seen.dump();
    EXPECT_EQ(seen.back(), (json{{"done", 460}, {"total", 460}, {"index", 1}, {"count", 1}})) << seen.dump();
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i]["done"], seen[i - 1]["done"]) << seen.dump();

    // Its card: ready, 460 pages, and the cover drawn from the file's first page.
    ASSERT_TRUE(driver.wait_for_script(
        "const i = document.querySelector('.doc-card .cover img');"
        "return String(!!i && i.getAttribute('src').startsWith('data:image/png;base64,') && i.naturalWidth > 0)",
        "true", 30s))
        << page_text(driver, ".doc-grid");
    std::string card = page_text(driver, ".doc-card");
    EXPECT_NE(card.find("준비됨"), std::string::npos) << card;
    EXPECT_NE(card.find("460쪽"), std::string::npos) << card;
    EXPECT_EQ(driver.execute("return document.querySelector('.doc-card .cover img').naturalWidth").get<int>(), 240);
    json docs = drive_data("drive_documents", {drive_id})["documents"];
    ASSERT_EQ(docs.size(), 1u) << docs.dump();
    EXPECT_EQ(docs[0].value("source_state", ""), "ok") << docs.dump();
    save_shot(driver, "drive-documents.png");

    // An AI popup through its editor, then switched on: the only active one of the account.
    ASSERT_TRUE(click_text(driver, "#screen", "button", "새 AI 팝업"));
    ASSERT_TRUE(driver.wait_for_script("return String(!!document.querySelector('.dlg textarea'))", "true", 5s));
    driver.type(driver.find(".dlg input.field"), "쉬운 설명");
    driver.type(driver.find(".dlg textarea"), "고등학생도 이해하게 한국어로 쉽게 설명해 줘.");
    ASSERT_TRUE(click_text(driver, ".dlg", "button", "저장"));
    ASSERT_TRUE(driver.wait_for_script("return String(document.querySelectorAll('.popup-row').length)", "1", 15s))
        << page_text(driver, "#screen");
    ASSERT_TRUE(click_css(driver, ".popup-row .switch[aria-checked=\"false\"]"));
    ASSERT_TRUE(driver.wait_for_script(
        "const s = document.querySelector('.popup-row .switch'); return s ? s.getAttribute('aria-checked') : ''", "true", 15s));
    json popups = drive_data("drive_popups", {drive_id})["popups"];
    ASSERT_EQ(popups.size(), 1u) << popups.dump();
    EXPECT_EQ(popups[0].value("is_active", false), true) << popups.dump();
    EXPECT_EQ(popups[0].value("name", ""), "쉬운 설명");
    json drives = drive_data("drive_list")["drives"];
    bool listed = false;
    for (const auto& d : drives)
        if (d.value("drive_id", "") == drive_id) listed = d.value("active_popup_name", json()) == "쉬운 설명";
    EXPECT_TRUE(listed) << "the drive list names the active popup: " << drives.dump();
    driver.execute("document.querySelector('.ai-popups').scrollIntoView()");
    save_shot(driver, "drive-popup-on.png");

    // The AI talk switch shows what the host stored: switched off, the setting reads false; when the
    // host could not store it, the switch stays on and the page says so in its own words.
    ASSERT_TRUE(driver.wait_for_script(
        "const s = document.querySelector('.talk-box .switch'); return s && !s.disabled ? s.getAttribute('aria-checked') : ''",
        "true", 10s));
    ASSERT_TRUE(click_css(driver, ".talk-box .switch"));
    ASSERT_TRUE(driver.wait_for_script(
        "const s = document.querySelector('.talk-box .switch');"
        "return String(s.getAttribute('aria-checked') === 'false' || document.getElementById('toasts').innerText.includes('AI 대화를 바꾸지 못했어요'))",
        "true", 10s));
    std::string shown = driver.execute("return document.querySelector('.talk-box .switch').getAttribute('aria-checked')").get<std::string>();
    json stored = drive_data("drive_detect");
    EXPECT_EQ(shown == "true", stored.value("on", true)) << stored.dump();
    std::string told = page_text(driver, "#toasts");
    EXPECT_EQ(told.find("setting_"), std::string::npos) << told;
    if (shown == "false") {
        ASSERT_TRUE(click_css(driver, ".talk-box .switch"));
        ASSERT_TRUE(driver.wait_for_script("return document.querySelector('.talk-box .switch').getAttribute('aria-checked')",
                                           "true", 10s));
        EXPECT_EQ(drive_data("drive_detect"), (json{{"on", true}}));
    }

    // The vendored math script, fetched through drive_math_lib, typesets to MathML in this engine.
    json math = driver.execute_async(
        "const done = arguments[arguments.length - 1];"
        "TW.driveMath.load().then((ok) => {"
        "  const box = TW.driveMath.render(document.createElement('div'), 'area $\\\\pi r^2$ here');"
        "  const m = box.querySelector('math');"
        "  done({ok, math: !!m && m.namespaceURI === 'http://www.w3.org/1998/Math/MathML', text: box.textContent});"
        "});");
    EXPECT_EQ(math.value("ok", false), true) << math.dump();
    EXPECT_EQ(math.value("math", false), true) << math.dump();
}

// What a new account meets on the drive, followed only as the screens say: the AI talk's line and
// the vocabulary drive's page name the missing study drive and make one; the new drive points to
// its AI popups until one of them is on, and then the line names the question. A PDF dropped into
// the vocabulary drive first and then into the study drive is connected to the first document:
// the result names that drive with a link that opens it, and no toast says it was uploaded; the
// vocabulary drive then tells the steps taken, without the study drive's result over its own
// documents. Shots: drive-way-vocab.png, drive-upload-elsewhere.png, drive-way-marked.png,
// drive-way-vocab-done.png, drive-way-popup-on.png.
TEST_F(DriveWindow, ANewAccountFollowsTheWayToAnAiAnswerAndAFileInAnotherDriveNamesIt) {
    WebDriver& driver = this->driver();
    ASSERT_NO_FATAL_FAILURE(open_drive_screen());
    auto shot = [&](const char* name) {
        driver.execute("document.querySelectorAll('#toasts .toast').forEach((n) => n.remove());"
                       "document.activeElement && document.activeElement.blur()");
        save_shot(driver, name);
    };
    auto line = [&] { return page_text(driver, ".talk-box .talk-state"); };
    ASSERT_TRUE(driver.wait_for_script(
        "const n = document.querySelector('.talk-box .talk-state'); return String(!!n && n.innerText.includes('공부 드라이브'))",
        "true", 15s))
        << line();
    EXPECT_EQ(line().find("Ctrl+C"), std::string::npos) << line();
    const std::string vocab_id = drive_data("drive_list")["drives"][0].value("drive_id", "");
    ASSERT_TRUE(click_css(driver, ".drive-row.vocab"));
    ASSERT_TRUE(driver.wait_for_script("return String(!!document.querySelector('.ai-way'))", "true", 15s)) << page_text(driver, "#screen");

    // The lecture tried in the vocabulary drive first.
    const fs::path pdf = lecture_pdf("lecture notes.pdf", 12);
    XProbe probe(x->display());
    ASSERT_NO_FATAL_FAILURE(drag_onto_documents(probe, pdf));
    ASSERT_TRUE(driver.wait_for_script(
        "const b = document.querySelector('.upload-box'); return String(!!b && b.innerText.includes('1/1개 완료'))", "true", 60s))
        << page_text(driver, ".upload-box");
    ASSERT_TRUE(driver.wait_for_script("return String(document.querySelectorAll('.doc-card').length)", "1", 15s));
    ASSERT_TRUE(click_text(driver, ".upload-box", "button", "닫기"));
    shot("drive-way-vocab.png");

    // The way's button makes a study drive through the prompt, which opens it with its pointer.
    ASSERT_TRUE(click_text(driver, "#screen .ai-way", "button", "공부 드라이브 만들기"));
    ASSERT_TRUE(driver.wait_for_script("return String(!!document.querySelector('.dlg input.field'))", "true", 5s));
    driver.type(driver.find(".dlg input.field"), "계약법 공부");
    ASSERT_TRUE(click_text(driver, ".dlg", "button", "만들기"));
    ASSERT_TRUE(driver.wait_for_script("const n = document.querySelector('.drive-name'); return n ? n.textContent : ''", "계약법 공부", 15s))
        << page_text(driver, "#screen");
    const std::string study_id = driver.execute("return TW.drive.state.open.drive_id").get<std::string>();
    ASSERT_TRUE(driver.wait_for_script(
        "const w = document.querySelector('.ai-way'); return String(!!w && w.innerText.includes('AI 팝업을 먼저 만들고 켜'))", "true",
        15s))
        << page_text(driver, "#screen");
    EXPECT_NE(line().find("켜 둔 AI 팝업이 없어요"), std::string::npos) << line();

    // The same lecture into the study drive: connected to the vocabulary drive's document, named
    // with a link, nothing added here and no upload toasted.
    driver.execute("document.querySelectorAll('#toasts .toast').forEach((n) => n.remove())");
    ASSERT_NO_FATAL_FAILURE(drag_onto_documents(probe, pdf));
    ASSERT_TRUE(driver.wait_for_script(
        "const b = document.querySelector('.upload-box'); return String(!!b && b.innerText.includes('1/1개 완료'))", "true", 60s))
        << page_text(driver, ".upload-box");
    const std::string result = page_text(driver, ".upload-box");
    EXPECT_NE(result.find("드라이브에 올린 문서"), std::string::npos) << result;
    EXPECT_EQ(driver.execute("const l = document.querySelector('.upload-box .drive-link'); return l ? l.dataset.driveId : ''"), vocab_id)
        << result;
    EXPECT_EQ(page_text(driver, "#toasts").find("올렸어요"), std::string::npos) << page_text(driver, "#toasts");
    EXPECT_TRUE(drive_data("drive_documents", {study_id})["documents"].empty());
    shot("drive-upload-elsewhere.png");

    // The pointer leads to the popup section; an AI popup made and switched on there ends it.
    ASSERT_TRUE(click_text(driver, "#screen .ai-way", "button", "AI 팝업으로 가기"));
    EXPECT_EQ(driver.execute("return String(document.querySelector('.ai-popups').contains(document.activeElement))"), "true");
    EXPECT_EQ(driver.execute("return [document.querySelector('.ai-popups'), document.activeElement].map("
                             "(n) => getComputedStyle(n).outlineStyle).join(' ')"),
              "solid solid")
        << "the section and its button are marked";
    save_shot(driver, "drive-way-marked.png");
    ASSERT_TRUE(click_text(driver, "#screen .ai-popups", "button", "새 AI 팝업"));
    ASSERT_TRUE(driver.wait_for_script("return String(!!document.querySelector('.dlg textarea'))", "true", 5s));
    driver.type(driver.find(".dlg input.field"), "쉬운 설명");
    driver.type(driver.find(".dlg textarea"), "고등학생도 이해하게 한국어로 쉽게 설명해 줘.");
    ASSERT_TRUE(click_text(driver, ".dlg", "button", "저장"));
    ASSERT_TRUE(driver.wait_for_script("return String(!!document.querySelector('.popup-row .switch[aria-checked=\"false\"]'))", "true", 15s));
    driver.execute("document.querySelectorAll('#toasts .toast').forEach((n) => n.remove())");
    ASSERT_TRUE(click_css(driver, ".popup-row .switch[aria-checked=\"false\"]", 15s));
    ASSERT_TRUE(driver.wait_for_script("return String(!document.querySelector('.ai-way'))", "true", 15s)) << page_text(driver, "#screen");
    // the account's first popup on: nothing else was switched off
    ASSERT_TRUE(driver.wait_for_script("return document.getElementById('toasts').innerText.trim()", "\"쉬운 설명\" AI 팝업을 켰어요.", 10s))
        << page_text(driver, "#toasts");
    ASSERT_TRUE(driver.wait_for_script(
        "return String(document.querySelector('.talk-box .talk-state').innerText.includes('Ctrl+C 두 번'))", "true", 15s))
        << line();

    // What the result says to do: its link opens the drive that holds the lecture, the lecture is
    // deleted there, and uploaded again into the study drive it now lands in.
    ASSERT_TRUE(click_css(driver, ".upload-box .drive-link"));
    ASSERT_TRUE(driver.wait_for_script("return TW.drive.state.open ? TW.drive.state.open.drive_id : ''", vocab_id, 15s));
    ASSERT_TRUE(driver.wait_for_script("return String(document.querySelectorAll('.doc-card').length)", "1", 15s));
    // The vocabulary drive tells the steps already taken, and the study drive's upload result
    // stays with that drive.
    EXPECT_EQ(driver.execute("return String(document.querySelector('.upload-box').hidden)"), "true") << page_text(driver, ".upload-box");
    EXPECT_EQ(driver.execute("return [...document.querySelectorAll('.ai-way .steps li')].map((li) => li.classList.contains('done')).join(' ')"),
              "true true false")
        << page_text(driver, ".ai-way");
    EXPECT_EQ(page_text(driver, ".ai-way").find("공부 드라이브를 만들어요"), std::string::npos) << page_text(driver, ".ai-way");
    shot("drive-way-vocab-done.png");
    ASSERT_TRUE(click_text(driver, ".doc-card", "button", "삭제"));
    // The confirmation says what goes with the document: its questions cannot be opened any more.
    ASSERT_TRUE(driver.wait_for_script("return String(!!document.querySelector('.dlg'))", "true", 5s));
    EXPECT_NE(page_text(driver, ".dlg").find("이 문서로 한 질문은 질문 지도에서 더는 열 수 없어요"), std::string::npos)
        << page_text(driver, ".dlg");
    ASSERT_TRUE(click_text(driver, ".dlg", "button", "삭제"));
    ASSERT_TRUE(driver.wait_for_script("return String(document.querySelectorAll('.doc-card').length)", "0", 15s))
        << page_text(driver, "#screen");
    ASSERT_TRUE(click_text(driver, "#screen", "button", "← 드라이브 목록"));
    ASSERT_TRUE(click_css(driver, ".drive-row[data-drive-id=\"" + study_id + "\"]", 15s));
    ASSERT_TRUE(driver.wait_for_script("const n = document.querySelector('.drive-name'); return n ? n.textContent : ''", "계약법 공부", 15s));
    // The earlier result closed, so that the next one is this upload's.
    driver.execute("const b = [...document.querySelectorAll('.upload-box button')].find((x) => x.textContent.trim() === '닫기');"
                   "if (b) b.click();");
    ASSERT_TRUE(driver.wait_for_script("return String(document.querySelector('.upload-box').textContent === '')", "true", 5s));
    ASSERT_NO_FATAL_FAILURE(drag_onto_documents(probe, pdf));
    ASSERT_TRUE(driver.wait_for_script(
        "const b = document.querySelector('.upload-box'); return String(!!b && b.innerText.includes('1/1개 완료'))", "true", 60s))
        << page_text(driver, ".upload-box");
    EXPECT_NE(page_text(driver, ".upload-box").find("올렸어요"), std::string::npos) << page_text(driver, ".upload-box");
    ASSERT_TRUE(driver.wait_for_script("return String(document.querySelectorAll('.doc-card').length)", "1", 15s));
    EXPECT_EQ(drive_data("drive_documents", {study_id})["documents"].size(), 1u);
    // Nothing is missing any more: no way box, and the line names the question.
    EXPECT_EQ(driver.execute("return String(!!document.querySelector('.ai-way'))"), "false");
    EXPECT_NE(line().find("Ctrl+C 두 번"), std::string::npos) << line();
    shot("drive-way-popup-on.png");
}

// The PDF is dragged from a file manager's window (its uri-list) with the pointer, through the
// X server's drag and drop, onto the open drive's documents. The window takes the drag's paths with
// the files' names and sizes, the engine's drop event on the page says when, and the page uploads
// the verified path. A drop the page's own scripts make up reaches nobody.
TEST_F(DriveWindow, APdfDraggedFromAnotherWindowIsUploadedAndListed) {
    WebDriver& driver = this->driver();
    ASSERT_NO_FATAL_FAILURE(open_drive_screen());
    std::string drive_id = create_drive("드래그한 강의");
    ASSERT_FALSE(HasFailure());

    fs::path pdf = lecture_pdf("dragged lecture.pdf", 12);
    watch_page_functions();

    XProbe probe(x->display());
    // While the real drag is over the window, the page's own world has no way to the drop
    // channel, and a drop event it makes up is no drop: nothing reaches driveDropped, even by the
    // time an answer to a later page call is back.
    ASSERT_NO_FATAL_FAILURE(drag_onto_documents(probe, pdf, [&] {
        EXPECT_EQ(driver.execute("return typeof (window.webkit && window.webkit.messageHandlers && "
                                 "window.webkit.messageHandlers.tarnwickDrop)").get<std::string>(), "undefined");
        driver.execute(
            "const t = new DataTransfer();"
            "t.items.add(new File(['%PDF-1'], 'made up.pdf', {type: 'application/pdf'}));"
            "const target = document.querySelector('#content');"
            "for (const type of ['dragenter', 'dragover', 'drop'])"
            "  target.dispatchEvent(new DragEvent(type, {bubbles: true, cancelable: true, dataTransfer: t}));");
        EXPECT_TRUE(host_call(driver, "drive_enabled").value("ok", false));
        EXPECT_EQ(driver.execute("return window.droppedSeen"), json::array());
    }));

    // The page's upload with its progress, then the document ready in the drive.
    ASSERT_TRUE(driver.wait_for_script(
        "const b = document.querySelector('.upload-box'); return String(!!b && b.innerText.includes('1/1개 완료'))", "true",
        120s))
        << page_text(driver, ".upload-box") << " / " << driver.execute("return window.droppedSeen").dump();
    json seen = driver.execute("return window.droppedSeen");
    EXPECT_EQ(seen, (json::array({json::array({{{"name", "dragged lecture.pdf"}, {"path", pdf.string()}}})})))
        << "one drop, the real one, with its verified path";
    json progress = driver.execute("return window.progressSeen");
    ASSERT_GE(progress.size(), 2u) << progress.dump();
    EXPECT_EQ(progress.back(), (json{{"done", 12}, {"total", 12}, {"index", 1}, {"count", 1}})) << progress.dump();
    ASSERT_TRUE(driver.wait_for_script(
        "const c = document.querySelector('.doc-card'); return String(!!c && c.innerText.includes('준비됨'))", "true", 30s))
        << page_text(driver, ".doc-grid");
    json docs = drive_data("drive_documents", {drive_id})["documents"];
    ASSERT_EQ(docs.size(), 1u) << docs.dump();
    EXPECT_EQ(docs[0].value("file_name", ""), "dragged lecture.pdf") << docs.dump();
    EXPECT_EQ(docs[0].value("source_state", ""), "ok") << docs.dump();
    if (auto shots = platform::process_env().get("TARNWICK_SHOT_DIR"); shots && !shots->empty()) {
        EXPECT_TRUE(probe.screenshot((fs::path(*shots) / "drive-drop.png").string()));
    }
}

}  // namespace
}  // namespace tarnwick::testing
