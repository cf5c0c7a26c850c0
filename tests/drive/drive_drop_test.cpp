// Files dropped onto the management page: a path stays only for the file the drop reported, the
// drag's paths pair with the records in order, and a drop onto an attached element (a fake window)
// hands the page's driveDropped the verified entries, leaving nothing behind for a later drop.
#include "drive/drive_drop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "support/temp_dir.h"

namespace tarnwick::drive {
namespace {

namespace fsys = std::filesystem;

TEST(DroppedFiles, APathStaysOnlyForTheFileThePageSaw) {
    testing::TempDir dir;
    fsys::path pdf = dir / "책 1.pdf";
    std::ofstream(pdf) << "12345";
    fsys::create_directories(dir / "folder");
    fsys::path asked = dir / "What is it? <a|b> \"c\" *.pdf";  // ordinary here, refused on Windows
    std::ofstream(asked) << "123";
    std::ofstream(dir / "a\nb.pdf").flush();  // exists, but its name holds a line feed
    struct Case {
        const char* name;
        Json record;
        bool kept;
    } cases[] = {
        {"the file", {{"name", "책 1.pdf"}, {"path", pdf.string()}, {"size", 5}}, true},
        {"characters only Windows refuses", {{"name", asked.filename().string()}, {"path", asked.string()}, {"size", 3}}, true},
        {"a control character", {{"name", "a\nb.pdf"}, {"path", (dir / "a\nb.pdf").string()}, {"size", 0}}, false},
        {"a folder", {{"name", "folder"}, {"path", (dir / "folder").string()}, {"size", 0}}, false},
        {"network form", {{"name", "책 1.pdf"}, {"path", "//server/share/책 1.pdf"}, {"size", 5}}, false},
        {"relative", {{"name", "책 1.pdf"}, {"path", "책 1.pdf"}, {"size", 5}}, false},
        {"other size", {{"name", "책 1.pdf"}, {"path", pdf.string()}, {"size", 6}}, false},
        {"other name", {{"name", "책 2.pdf"}, {"path", pdf.string()}, {"size", 5}}, false},
        {"no path", {{"name", "책 1.pdf"}, {"size", 5}}, false},
    };
    for (const auto& c : cases) {
        Json out = verified(Json::array({c.record}));
        ASSERT_EQ(out.size(), 1u) << c.name;
        EXPECT_EQ(out[0]["name"], c.record["name"]) << c.name;
        EXPECT_EQ(out[0]["path"].is_string(), c.kept) << c.name;
    }
    EXPECT_EQ(verified(Json::array({1, "x", nullptr})), Json::array());
    EXPECT_EQ(verified("not a list"), Json::array());
    EXPECT_EQ(dropped_script(verified(Json::array({1}))), "");

    // The drag's paths pair with the page's records in order.
    Json paired = dropped_entries({(dir / "folder").string(), pdf.string()},
                                  Json::array({{{"name", "folder"}, {"size", 0}}, 7, {{"name", "책 1.pdf"}, {"size", 5}}}));
    ASSERT_EQ(paired.size(), 2u);
    EXPECT_EQ(paired[0]["path"], nullptr);
    EXPECT_EQ(paired[1]["path"], pdf.string());
    std::string script = dropped_script(paired);
    EXPECT_EQ(script.rfind("typeof driveDropped==='function'&&driveDropped([", 0), 0u) << script;
    EXPECT_NE(script.find("\\ucc45"), std::string::npos) << script;  // ASCII with \u escapes
    EXPECT_EQ(script.back(), ')');
}

constexpr std::string_view CALL = "typeof driveDropped==='function'&&driveDropped(";

// The entries a script run in the page hands driveDropped; none when it is not such a call.
std::optional<Json> dropped_call(const std::string& script) {
    if (script.rfind(CALL, 0) != 0 || script.back() != ')') return std::nullopt;
    return Json::parse(script.substr(CALL.size(), script.size() - CALL.size() - 1));
}

struct DropOnPage : ::testing::Test {
    testing::TempDir dir;
    fsys::path pdf = dir / "강의 노트.pdf";
    platform::FakeWebWindow window{platform::WebWindowSpec{}};

    void SetUp() override {
        std::ofstream(pdf) << "%PDF-1";
        fsys::create_directories(dir / "모음");
        attach(window, "#content");
    }
    // What the page heard of the last drop; none when no script ran.
    std::optional<Json> heard(std::size_t scripts_before) {
        auto scripts = window.scripts_run();
        if (scripts.size() == scripts_before) return std::nullopt;
        EXPECT_EQ(scripts.size(), scripts_before + 1);
        return dropped_call(scripts.back());
    }
};

TEST_F(DropOnPage, TheEntriesThePageHearsAfterTheDrag) {
    const Json the_pdf = {{"name", "강의 노트.pdf"}, {"size", 6}};
    struct Case {
        const char* name;
        std::vector<std::string> drag;
        Json records;
        std::function<void()> before_drop;
        std::optional<Json> heard;
    } cases[] = {
        {"one PDF", {pdf.string()}, Json::array({the_pdf}), {},
         Json::array({{{"name", "강의 노트.pdf"}, {"path", pdf.string()}}})},
        {"a folder", {(dir / "모음").string()}, Json::array({{{"name", "모음"}, {"size", 0}}}), {},
         Json::array({{{"name", "모음"}, {"path", nullptr}}})},
        {"renamed after the drag", {pdf.string()}, Json::array({the_pdf}),
         [&] { fsys::rename(pdf, dir / "새 이름.pdf"); },
         Json::array({{{"name", "강의 노트.pdf"}, {"path", nullptr}}})},
        {"grown after the drag", {pdf.string()}, Json::array({the_pdf}),
         [&] { std::ofstream(pdf, std::ios::app) << "more"; },
         Json::array({{{"name", "강의 노트.pdf"}, {"path", nullptr}}})},
        {"only items that are not records", {pdf.string()}, Json::array({1, "강의 노트.pdf", nullptr}), {}, std::nullopt},
        {"records that are not a list", {pdf.string()}, the_pdf, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::ofstream(pdf, std::ios::trunc) << "%PDF-1";
        const std::size_t before = window.scripts_run().size();
        window.drag(c.drag, c.records);
        if (c.before_drop) c.before_drop();
        ASSERT_TRUE(window.drop("#content")) << c.name;
        EXPECT_EQ(heard(before), c.heard) << c.name;
        if (!fsys::exists(pdf)) fsys::rename(dir / "새 이름.pdf", pdf);
    }
}

TEST_F(DropOnPage, NothingOfADropStaysForTheNextOne) {
    window.drag({pdf.string()}, Json::array({{{"name", "강의 노트.pdf"}, {"size", 6}}}));
    ASSERT_TRUE(window.drop("#content"));
    EXPECT_EQ(heard(0), (Json::array({{{"name", "강의 노트.pdf"}, {"path", pdf.string()}}})));
    // A second drop without a new drag hands the page nothing.
    ASSERT_TRUE(window.drop("#content"));
    EXPECT_EQ(heard(1), std::nullopt);
    // A drag whose list has more files than paths: the records without a path get none.
    window.drag({}, Json::array({{{"name", "강의 노트.pdf"}, {"size", 6}}}));
    ASSERT_TRUE(window.drop("#content"));
    EXPECT_EQ(heard(1), (Json::array({{{"name", "강의 노트.pdf"}, {"path", nullptr}}})));
}

TEST_F(DropOnPage, AMissingElementAttachesNothing) {
    std::vector<bool> answers;
    attach(window, "#nowhere", [&](bool ok) { answers.push_back(ok); });
    attach(window, "#content", [&](bool ok) { answers.push_back(ok); });  // attached before: still one
    EXPECT_EQ(answers, (std::vector<bool>{false, true}));
    EXPECT_EQ(window.attached_drops(), std::vector<std::string>{"#content"});
    window.drag({pdf.string()}, Json::array({{{"name", "강의 노트.pdf"}, {"size", 6}}}));
    EXPECT_FALSE(window.drop("#nowhere"));
    EXPECT_TRUE(window.scripts_run().empty());
}

TEST(DropGrants, OnlyDroppedPathsPassAndTheOldestAreForgottenPastTheBound) {
    DropGrants grants;
    grants.grant(Json::array({{{"name", "a.pdf"}, {"path", "/home/u/a.pdf"}}, {{"name", "x.pdf"}, {"path", nullptr}}, Json(3)}));
    EXPECT_TRUE(grants.all_granted(Json{"/home/u/a.pdf"}));
    EXPECT_FALSE(grants.all_granted(Json{"/home/u/a.pdf", "/home/u/b.pdf"})) << "one path not dropped";
    EXPECT_FALSE(grants.all_granted(Json::array())) << "nothing named";
    EXPECT_FALSE(grants.all_granted(Json{nullptr}));
    Json many = Json::array();
    for (std::size_t i = 0; i < DROP_GRANTS_MAX; ++i) many.push_back({{"name", "n.pdf"}, {"path", "/d/" + std::to_string(i) + ".pdf"}});
    grants.grant(many);
    EXPECT_FALSE(grants.all_granted(Json{"/home/u/a.pdf"})) << "the oldest went first";
    EXPECT_TRUE(grants.all_granted(Json{"/d/0.pdf", "/d/999.pdf"}));
}

}  // namespace
}  // namespace tarnwick::drive
