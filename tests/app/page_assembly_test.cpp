// Page assembly from a ui folder: the manifest rules with every code (a table of manifests), the
// one-pass marker replacement, the inventory, and the font and math readers, which skip bad
// entries and never follow a link out of the folder.
#include "app/page_assembly.h"

#include <gtest/gtest.h>

#include "foundation/digest.h"
#include "support/temp_dir.h"

namespace tarnwick::app::page_assembly {
namespace {

using base::json::Json;
namespace fs = std::filesystem;

constexpr const char* SHELL = "<html><style><!-- TARNWICK:STYLES --></style>"
                              "<script><!-- TARNWICK:SCRIPTS --></script></html>";

// A ui folder with a good page: shell, two style sheets, two scripts, the math script and one font,
// each vendor folder with its LICENSE.
class Assembly : public ::testing::Test {
protected:
    testing::TempDir dir;
    fs::path resources, ui;

    void SetUp() override {
        resources = dir / "resources";
        ui = resources / "ui";
        put("shell.html", SHELL);
        put("a.css", "body{}");
        put("b.css", "p{}");
        put("one.js", "var a=1;");
        put("two.js", "var b=2;");
        put("vendor/math/math.js", "katex();");
        put("vendor/math/LICENSE", "MIT");
        put("vendor/fonts/Nanum.TTF", std::string("\0\1\2font", 7));
        put("vendor/fonts/Other.woff2", "woff");
        put("vendor/fonts/LICENSE", "OFL");
        manifest(good());
    }
    static Json good() {
        return Json{{"schema_version", 1},
                    {"shell", "shell.html"},
                    {"styles", {"a.css", "b.css"}},
                    {"scripts", {"one.js", "two.js"}},
                    {"math", "vendor/math/math.js"},
                    {"fonts", {{{"path", "vendor/fonts/Nanum.TTF"}, {"family", "Nanum"}, {"weight", "400"}},
                               {{"path", "vendor/fonts/Other.woff2"}, {"family", "Other"}, {"weight", "700"},
                                {"style", "italic"}}}}};
    }
    void reset() {
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        SetUp();
    }
    void put(const std::string& name, const std::string& bytes) { testing::write_file(ui / name, bytes); }
    void manifest(const Json& m) { put("manifest.json", m.dump()); }
    std::string code_of_load() {
        try {
            load_html(ui);
            return "";
        } catch (const PageAssemblyError& e) {
            return e.code();
        }
    }
};

TEST_F(Assembly, GoodPageIsAssembledInManifestOrderInOnePass) {
    // A style sheet that holds the text of the other marker would be found again by a second pass.
    EXPECT_EQ(load_html(ui), "<html><style>body{}p{}</style><script>var a=1;var b=2;</script></html>");
    put("shell.html", "<script><!-- TARNWICK:SCRIPTS --></script><style><!-- TARNWICK:STYLES --></style>");
    EXPECT_EQ(load_html(ui), "<script>var a=1;var b=2;</script><style>body{}p{}</style>");
}

TEST_F(Assembly, ManifestRulesAnswerTheirCodes) {
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        std::string_view code;
    };
    const Case cases[] = {
        {"extra key", [](Json& m) { m["title"] = "x"; }, code::UI_MANIFEST_SCHEMA},
        {"no shell", [](Json& m) { m.erase("shell"); }, code::UI_MANIFEST_SCHEMA},
        {"not an object", [](Json& m) { m = Json::array({1}); }, code::UI_MANIFEST_SCHEMA},
        {"fonts not a list", [](Json& m) { m["fonts"] = Json::object(); }, code::UI_MANIFEST_RESOURCE_LIST},
        {"version 2", [](Json& m) { m["schema_version"] = 2; }, code::UI_MANIFEST_VERSION},
        {"version true", [](Json& m) { m["schema_version"] = true; }, code::UI_MANIFEST_VERSION},
        {"version 1.0", [](Json& m) { m["schema_version"] = 1.0; }, code::UI_MANIFEST_VERSION},
        {"shell not text", [](Json& m) { m["shell"] = 3; }, code::UI_MANIFEST_RESOURCE_LIST},
        {"styles empty", [](Json& m) { m["styles"] = Json::array(); }, code::UI_MANIFEST_RESOURCE_LIST},
        {"scripts not list", [](Json& m) { m["scripts"] = "one.js"; }, code::UI_MANIFEST_RESOURCE_LIST},
        {"math outside vendor", [](Json& m) { m["math"] = "one.js"; }, code::UI_RESOURCE_PATH},
        {"font weight number", [](Json& m) { m["fonts"][0]["weight"] = 400; }, code::UI_RESOURCE_PATH},
        {"font outside vendor", [](Json& m) { m["fonts"][0]["path"] = "a.css"; }, code::UI_RESOURCE_PATH},
        {"dotdot segment", [](Json& m) { m["scripts"][1] = "x/../two.js"; }, code::UI_RESOURCE_PATH},
        {"dot segment", [](Json& m) { m["scripts"][1] = "./two.js"; }, code::UI_RESOURCE_PATH},
        {"drive colon", [](Json& m) { m["scripts"][1] = "C:two.js"; }, code::UI_RESOURCE_PATH},
        {"backslash", [](Json& m) { m["scripts"][1] = "x\\two.js"; }, code::UI_RESOURCE_PATH},
        {"absolute", [](Json& m) { m["scripts"][1] = "/etc/passwd"; }, code::UI_RESOURCE_PATH},
        {"script not text", [](Json& m) { m["scripts"][1] = 5; }, code::UI_RESOURCE_PATH},
        {"case duplicate", [](Json& m) { m["scripts"][1] = "ONE.js"; }, code::UI_RESOURCE_DUPLICATE_OR_NONCANONICAL},
        {"manifest named", [](Json& m) { m["scripts"][1] = "Manifest.json"; },
         code::UI_RESOURCE_DUPLICATE_OR_NONCANONICAL},
        {"empty segment", [](Json& m) { m["math"] = "vendor//math/math.js"; },
         code::UI_RESOURCE_DUPLICATE_OR_NONCANONICAL},
        {"trailing slash", [](Json& m) { m["scripts"][1] = "two.js/"; }, code::UI_RESOURCE_DUPLICATE_OR_NONCANONICAL},
        {"missing script", [](Json& m) { m["scripts"][1] = "three.js"; }, code::UI_RESOURCE_MISSING_OR_OUTSIDE_ROOT},
        {"folder as script", [](Json& m) { m["scripts"][1] = "vendor"; }, code::UI_RESOURCE_MISSING_OR_OUTSIDE_ROOT},
    };
    for (const auto& c : cases) {
        Json m = good();
        c.change(m);
        manifest(m);
        EXPECT_EQ(code_of_load(), c.code) << c.what;
    }
}

TEST_F(Assembly, FilesAndLinksThatLeaveTheFolderOrBreakTheirElement) {
    struct Case {
        const char* what;
        std::function<void()> change;
        std::string_view code;
    };
    const Case cases[] = {
        {"script links outside",
         [&] {
             testing::write_file(dir / "outside.js", "evil()");
             fs::remove(ui / "two.js");
             fs::create_symlink(dir / "outside.js", ui / "two.js");
         },
         code::UI_RESOURCE_MISSING_OR_OUTSIDE_ROOT},
        {"math folder without LICENSE", [&] { fs::remove(ui / "vendor/math/LICENSE"); },
         code::UI_RESOURCE_MISSING_OR_OUTSIDE_ROOT},
        {"font folder without LICENSE", [&] { fs::remove(ui / "vendor/fonts/LICENSE"); },
         code::UI_RESOURCE_MISSING_OR_OUTSIDE_ROOT},
        {"no manifest", [&] { fs::remove(ui / "manifest.json"); }, code::UI_MANIFEST_SCHEMA},
        {"manifest not JSON", [&] { put("manifest.json", "{"); }, code::UI_MANIFEST_SCHEMA},
        {"byte-order mark", [&] { put("one.js", "\xEF\xBB\xBFvar a;"); }, code::UI_RESOURCE_BOM},
        {"invalid UTF-8", [&] { put("one.js", "var a='\xC3';"); }, code::UI_RESOURCE_ENCODING},
        {"style marker twice",
         [&] { put("shell.html", std::string(SHELL) + "<!-- TARNWICK:STYLES -->"); }, code::UI_SHELL_MARKERS},
        {"script marker missing", [&] { put("shell.html", "<style><!-- TARNWICK:STYLES --></style>"); },
         code::UI_SHELL_MARKERS},
        {"marker inside a script", [&] { put("two.js", "// <!-- TARNWICK:STYLES -->"); },
         code::UI_RESOURCE_MARKER_COLLISION},
        {"upper-case closing script tag", [&] { put("two.js", "s='</SCRIPT>';"); }, code::UI_RESOURCE_CLOSING_TAG},
        {"closing tag at the end", [&] { put("two.js", "s='</script"); }, code::UI_RESOURCE_CLOSING_TAG},
        {"closing style tag", [&] { put("b.css", "/* </Style > */"); }, code::UI_RESOURCE_CLOSING_TAG},
        {"no word boundary passes", [&] { put("two.js", "s='</scripts>'; t='</script_x';"); }, ""},
        {"style tag in a script passes", [&] { put("two.js", "s='</style>';"); }, ""},
        {"link inside the folder passes",
         [&] {
             fs::remove(ui / "two.js");
             fs::create_symlink(ui / "one.js", ui / "two.js");
         },
         ""},
    };
    for (const auto& c : cases) {
        reset();  // each case on a fresh copy of the good page
        c.change();
        EXPECT_EQ(code_of_load(), c.code) << c.what;
    }
}

// The page the window shows carries a new nonce on the script element that holds the scripts
// (the window runs no other script of the page); a shell whose scripts would stand outside a
// script element has nowhere to carry it.
TEST_F(Assembly, ThePageTheWindowShowsCarriesANewNonceOnItsScriptElement) {
    struct Case {
        const char* shell;
        const char* page;  // with N for the nonce; none: refused
    };
    const Case cases[] = {
        {SHELL, "<html><style>body{}p{}</style><script nonce=\"N\">var a=1;var b=2;</script></html>"},
        {"<scripts></scripts><SCRIPT type=\"module\">\n<!-- TARNWICK:SCRIPTS --></SCRIPT>"
         "<style><!-- TARNWICK:STYLES --></style>",
         "<scripts></scripts><SCRIPT nonce=\"N\" type=\"module\">\nvar a=1;var b=2;</SCRIPT><style>body{}p{}</style>"},
        {"<p><!-- TARNWICK:SCRIPTS --></p><style><!-- TARNWICK:STYLES --></style>", nullptr},
        {"<script></script><!-- TARNWICK:SCRIPTS --><style><!-- TARNWICK:STYLES --></style>", nullptr},
        {"<script <!-- TARNWICK:SCRIPTS --></script><style><!-- TARNWICK:STYLES --></style>", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shell);
        put("shell.html", c.shell);
        if (c.page == nullptr) {
            try {
                load_page(ui);
                ADD_FAILURE() << "assembled";
            } catch (const PageAssemblyError& e) {
                EXPECT_EQ(e.code(), code::UI_SHELL_MARKERS);
            }
            continue;
        }
        Page page = load_page(ui);
        EXPECT_EQ(page.script_nonce.size(), 32u);
        EXPECT_EQ(page.script_nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
        std::string expected = c.page;
        expected.replace(expected.find("\"N\""), 3, "\"" + page.script_nonce + "\"");
        EXPECT_EQ(page.html, expected);
        EXPECT_NE(load_page(ui).script_nonce, page.script_nonce) << "a new nonce each time";
    }
}

TEST_F(Assembly, InventoryListsEveryFileOnceInOrder) {
    std::vector<std::string> vendor{"vendor/math/math.js", "vendor/math/LICENSE", "vendor/fonts/Nanum.TTF",
                                    "vendor/fonts/LICENSE", "vendor/fonts/Other.woff2"};
    EXPECT_EQ(vendor_files(ui), vendor);
    std::vector<std::string> all{"manifest.json", "shell.html", "a.css", "b.css", "one.js", "two.js"};
    all.insert(all.end(), vendor.begin(), vendor.end());
    EXPECT_EQ(resource_files(ui), all);
    Json m = good();
    m["scripts"][0] = "Two.JS";
    manifest(m);
    EXPECT_THROW(resource_files(ui), PageAssemblyError);
}

TEST_F(Assembly, FontsAreReadAfreshAndBadEntriesSkipped) {
    testing::write_file(dir / "secret.ttf", "secret");
    fs::create_symlink(dir / "secret.ttf", ui / "vendor/fonts/Leak.ttf");
    Json m = good();
    m["fonts"].push_back({{"path", "vendor/fonts/Nanum.TTF"}, {"family", "N"}, {"weight", 400}});    // number
    m["fonts"].push_back({{"path", "vendor/../a.css"}, {"family", "N"}, {"weight", "400"}});         // ".."
    m["fonts"].push_back({{"path", "fonts/Nanum.TTF"}, {"family", "N"}, {"weight", "400"}});         // not vendor
    m["fonts"].push_back({{"path", "vendor/fonts/Gone.ttf"}, {"family", "N"}, {"weight", "400"}});   // missing
    m["fonts"].push_back({{"path", "vendor/fonts/Leak.ttf"}, {"family", "N"}, {"weight", "400"}});   // link out
    m["fonts"].push_back("vendor/fonts/Nanum.TTF");                                                   // not a record
    manifest(m);
    Json got = fonts(resources);
    ASSERT_EQ(got.size(), 2u) << got.dump();
    EXPECT_EQ(got[0], (Json{{"family", "Nanum"}, {"weight", "400"}, {"style", "normal"}, {"format", "truetype"},
                            {"data", foundation::base64_encode(std::string("\0\1\2font", 7))}}));
    EXPECT_EQ(got[1]["format"], "woff2");
    EXPECT_EQ(got[1]["style"], "italic");

    put("vendor/fonts/Other.woff2", "changed");
    EXPECT_EQ(fonts(resources)[1]["data"], foundation::base64_encode("changed")) << "no cache";

    m.erase("fonts");
    manifest(m);
    EXPECT_EQ(fonts(resources), Json::array());
    put("manifest.json", "[1]");
    EXPECT_THROW(fonts(resources), PageAssemblyError);
    fs::remove(ui / "manifest.json");
    EXPECT_EQ(fonts(resources), Json::array());
}

TEST_F(Assembly, ReadersFallBackToTheParentsUiFolder) {
    // resources/ui has no manifest: the parent's ui decides.
    fs::rename(ui, dir / "ui");
    EXPECT_EQ(fonts(resources).size(), 2u);
    MathScript script(resources);
    EXPECT_EQ(script.source(), "katex();");
}

TEST_F(Assembly, MathScriptIsReadOnceAndStaysWithinUi) {
    {
        MathScript script(resources);
        EXPECT_EQ(script.source(), "katex();");
        put("vendor/math/math.js", "changed");
        EXPECT_EQ(script.source(), "katex();") << "read once per process";
    }
    Json m = good();
    m.erase("math");
    manifest(m);
    MathScript none(resources);
    EXPECT_EQ(none.source(), "");
    m["math"] = "vendor/math/math.js";
    manifest(m);
    EXPECT_EQ(none.source(), "") << "stays empty once answered";

    testing::write_file(dir / "outside.js", "evil()");
    fs::remove(ui / "vendor/math/math.js");
    fs::create_symlink(dir / "outside.js", ui / "vendor/math/math.js");
    MathScript leaked(resources);
    EXPECT_EQ(leaked.source(), "") << "a link out of ui is not followed";

    for (const char* bad : {"vendor/../outside.js", "math.js", "vendor//math.js", "vendor/C:math.js"}) {
        m["math"] = bad;
        manifest(m);
        MathScript script(resources);
        EXPECT_EQ(script.source(), "") << bad;
    }
}

// The staged page of this build passes its own rules.
TEST(StagedPage, AssemblesWithItsVendorFiles) {
    std::string html = load_html();
    EXPECT_EQ(html.find(STYLE_MARKER), std::string::npos);
    EXPECT_NE(html.find("tarnwickHost"), std::string::npos);
    auto vendor = vendor_files();
    EXPECT_EQ(vendor, (std::vector<std::string>{"vendor/katex/katex.min.js", "vendor/katex/LICENSE",
                                                "vendor/fonts/NanumGothic.ttf", "vendor/fonts/LICENSE",
                                                "vendor/ipa/DejaVuSans.ttf", "vendor/ipa/LICENSE"}));
    EXPECT_NE(source().find("katex"), std::string::npos);
    auto f = fonts();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0]["format"], "truetype");
    // the pronunciations' font
    EXPECT_EQ(f[1]["family"], "DejaVu Sans");
    EXPECT_EQ(f[1]["format"], "truetype");
}

}  // namespace
}  // namespace tarnwick::app::page_assembly
