// The address policy: which addresses are refused and why, what reaches the default handler
// (exactly the validated value), and the new-window handler of the web view.
#include "app/url_policy.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tarnwick::app::url_policy {
namespace {

using base::json::Json;
using platform::FakeDefaultHandler;

// Percent-encodes a local path for a file URL (only what the cases need).
std::string file_url(const std::string& path) {
    std::string out = "file://";
    for (char c : path) out += c == ' ' ? std::string("%20") : std::string(1, c);
    return out;
}

class UrlPolicy : public ::testing::Test {
protected:
    testing::TempDir dir;
    FakeDefaultHandler handler;
    std::string pdf, spaced_pdf, text_file, windows_only;

    void SetUp() override {
        pdf = (dir / "book.pdf").string();
        spaced_pdf = (dir / "my books/Two Words.PDF").string();
        text_file = (dir / "notes.txt").string();
        testing::write_file(pdf, "%PDF-1.4");
        testing::write_file(spaced_pdf, "%PDF-1.4");
        testing::write_file(text_file, "text");
        windows_only = (dir / "What is it? a|b.pdf").string();  // legal here, not on Windows
        testing::write_file(windows_only, "%PDF-1.4");
        std::filesystem::create_directories(dir / "folder.pdf");
    }
};

TEST_F(UrlPolicy, AddressesAllowedRefusedAndOpened) {
    struct Case {
        std::string name;
        Json url;
        std::string reason;  // empty: opened
        FakeDefaultHandler::Opened opened;
    };
    const std::vector<Case> cases = {
        {"https", "https://example.com/a?b=1#c", "", {"web", "https://example.com/a?b=1#c"}},
        {"upper-case scheme", "HTTP://Example.com", "", {"web", "HTTP://Example.com"}},
        {"user and port", "https://me@example.com:8443/x", "", {"web", "https://me@example.com:8443/x"}},
        {"empty host", "https:///example.com/a", "url_refused", {}},
        {"only user", "https://me@/a", "url_refused", {}},
        {"bad port", "https://example.com:80a/", "url_refused", {}},
        {"open bracket", "https://[::1/", "url_refused", {}},
        {"mail", "mailto:someone@example.com", "url_refused", {}},
        {"script", "javascript:alert(1)", "url_refused", {}},
        {"no scheme", "example.com", "url_refused", {}},
        {"empty", "", "url_refused", {}},
        {"not text", 42, "url_refused", {}},
        {"null", nullptr, "url_refused", {}},
        {"line feed", "https://example.com/\nx", "url_refused", {}},
        {"tab", "https://exa\tmple.com/", "url_refused", {}},
        {"delete char", "https://example.com/\x7f", "url_refused", {}},
        {"file pdf", file_url(pdf), "", {"file", pdf}},
        {"encoded blank in folder", file_url(spaced_pdf), "", {"file", spaced_pdf}},
        {"upper-case file scheme", "FILE://" + pdf, "", {"file", pdf}},
        {"dot-dot to a pdf", file_url(dir.path().string() + "/my books/../book.pdf"), "", {"file", pdf}},
        {"text file", file_url(text_file), "url_path_refused", {}},
        {"network share", "file:////server/share/book.pdf", "url_path_refused", {}},
        {"host in file url", "file://server/share/book.pdf", "url_refused", {}},
        {"characters only Windows refuses", "file://" + dir.path().string() + "/What%20is%20it%3F%20a|b.pdf", "",
         {"file", windows_only}},
        {"encoded control", "file://" + dir.path().string() + "/a%0Ab.pdf", "url_path_refused", {}},
        {"missing pdf", file_url(dir.path().string() + "/gone.pdf"), "file_not_found", {}},
        {"folder named pdf", file_url(dir.path().string() + "/folder.pdf"), "file_not_found", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDefaultHandler h;
        OpenResult r = open_url(c.url, "open_url", h);
        EXPECT_EQ(r.opened, c.reason.empty());
        EXPECT_EQ(r.reason.value_or(""), c.reason);
        if (c.reason.empty())
            EXPECT_EQ(h.opened(), std::vector<FakeDefaultHandler::Opened>{c.opened});
        else
            EXPECT_TRUE(h.opened().empty());
    }
}

TEST_F(UrlPolicy, FileUrlPathNeverLooksAtTheDisk) {
    EXPECT_EQ(file_url_path("file:///nowhere/x/../a%20b.pdf"), "/nowhere/a b.pdf");
    EXPECT_EQ(file_url_path("file:///nowhere/a.pdf?page=2#x"), "/nowhere/a.pdf");
    EXPECT_EQ(file_url_path("file:///nowhere/a.txt"), std::nullopt);
    EXPECT_EQ(file_url_path("https://example.com/a.pdf"), std::nullopt);
}

TEST_F(UrlPolicy, HandlerFailuresBecomeUrlOpenFailed) {
    for (bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "throws" : "refuses");
        FakeDefaultHandler h;
        h.succeed = false;
        h.throws = throws;
        for (const Json& url : {Json("https://example.com"), Json(file_url(pdf))}) {
            OpenResult r = open_url(url, "open_url", h);
            EXPECT_FALSE(r.opened);
            EXPECT_EQ(r.reason, "url_open_failed");
        }
        EXPECT_EQ(h.opened().size(), 2u);
    }
}

TEST_F(UrlPolicy, NewWindowRequestsOpenOutsideAndNeverAsASecondWindow) {
    platform::FakeNewWindowHooks hooks;
    EXPECT_FALSE(new_window_policy_installed(hooks));
    EXPECT_FALSE(hooks.request("https://example.com/link"));  // toolkit default: a window of its own

    EXPECT_FALSE(install_new_window_policy(hooks, handler));  // renderer not loaded yet: armed
    EXPECT_TRUE(new_window_policy_installed(hooks));
    EXPECT_FALSE(install_new_window_policy(hooks, handler));
    EXPECT_EQ(hooks.deferrals, 1);
    EXPECT_EQ(hooks.replacements, 0);

    hooks.load_renderer();
    EXPECT_EQ(hooks.replacements, 1);
    EXPECT_TRUE(new_window_policy_installed(hooks));
    EXPECT_TRUE(install_new_window_policy(hooks, handler));
    EXPECT_EQ(hooks.replacements, 1);

    struct Case {
        const char* name;
        std::optional<std::string> uri;
        std::vector<FakeDefaultHandler::Opened> opened;
    };
    const Case cases[] = {
        {"link with a target", "https://example.com/link", {{"web", "https://example.com/link"}}},
        {"script address", "javascript:void(0)", {}},
        {"unreadable address", std::nullopt, {}},
        {"local pdf", file_url(pdf), {{"file", pdf}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto count = handler.opened().size();
        EXPECT_TRUE(hooks.request(c.uri));  // handled: the web view opens no window
        auto all = handler.opened();
        EXPECT_EQ(std::vector<FakeDefaultHandler::Opened>(all.begin() + static_cast<long>(count), all.end()), c.opened);
    }
}

TEST_F(UrlPolicy, LoadedRendererGetsTheHandlerAtOnce) {
    platform::FakeNewWindowHooks hooks;
    hooks.load_renderer();
    EXPECT_TRUE(install_new_window_policy(hooks, handler));
    EXPECT_TRUE(install_new_window_policy(hooks, handler));
    EXPECT_EQ(hooks.replacements, 1);
    EXPECT_EQ(hooks.deferrals, 0);
    EXPECT_TRUE(new_window_policy_installed(hooks));
}

}  // namespace
}  // namespace tarnwick::app::url_policy
