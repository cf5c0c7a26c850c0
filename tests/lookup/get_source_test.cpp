#include "lookup/get_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/constants.h"
#include "foundation/text.h"
#include "support/step_clock.h"

namespace tarnwick::lookup {

void PrintTo(const SourceDescription& d, std::ostream* os) {
    *os << "{title: " << d.title << ", url: " << d.url.value_or("(none)") << ", process: " << d.process << "}";
}
void PrintTo(const Redaction& r, std::ostream* os) { *os << "{" << r.title << ", " << r.count << "}"; }

namespace {

using base::json::Json;
using platform::ElementKind;
using platform::FakeElement;

// Records what the title rules report instead of logging it.
struct Recorder {
    std::vector<std::pair<std::string, Json>> events;
    std::vector<std::string> caught;
    RedactionMemo memo;
    Diagnostics diagnostics() {
        return {[this](std::string_view kind, const Json& fields) {
                    events.emplace_back(std::string(kind), fields);
                    return true;
                },
                [this](std::string_view where, const std::exception&) { caught.emplace_back(where); }, &memo};
    }
    std::vector<Json> of(std::string_view kind) const {
        std::vector<Json> out;
        for (const auto& [k, f] : events)
            if (k == kind) out.push_back(f);
        return out;
    }
};

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(TitleKey, BrowserDecorationsAreRemovedAndTheCutComesLast) {
    struct Case {
        const char* name;
        std::string title;
        std::optional<std::string> key;
    };
    const std::string page295 = repeat("가", 295);
    const Case cases[] = {
        {"tab counter, profile and a zero-width space inside the browser's name (rule 3a)",
         "report.docx 외 페이지 1개 - AB - Microsoft\u200B Edge", "report.docx"},
        {"rule 3c", "Page name - Google Chrome", "Page name"},
        {"en dashes around a profile (rule 3a)", "Page name \u2013 Work \u2013 Microsoft Edge", "Page name"},
        {"rule 3b with an em dash", "Page name \u2014 Microsoft Edge", "Page name"},
        {"Google Chrome taken as the profile of Microsoft Edge", "Page name - Google Chrome - Microsoft Edge",
         "Page name"},
        {"only the last profile segment goes", "A - B - C - Microsoft Edge", "A - B"},
        {"tails are case-sensitive", "Page name - google chrome", "Page name - google chrome"},
        {"a separator needs a blank before it", "Google Chrome", "Google Chrome"},
        {"no blank after the separator", "Page -Google Chrome", "Page -Google Chrome"},
        {"a profile of 21 characters is no profile", "Page - " + repeat("p", 21) + " - Microsoft Edge",
         "Page - " + repeat("p", 21)},
        {"English tab counter in any case, mid-title", "Alpha AND 3 More Pages beta", "Alpha beta"},
        {"singular page", "Alpha and 1 more page", "Alpha"},
        {"Korean tab counter", "문서 외 페이지 12개", "문서"},
        {"other browsers' tails", "Page - Mozilla Firefox", "Page"},
        {"surrounding blanks and a no-break space", "\u00A0 Page - Brave \t", "Page"},
        {"a key that would be empty keeps the trimmed input", " \u200B ", "\u200B"},
        {"tail removed before the cut", page295 + " - Google Chrome", page295},
        {"400 characters ending in a tail", repeat("x", 384) + " - Google Chrome", repeat("x", 300)},
        {"characters outside the BMP count once", repeat("\U0001F600", 301), repeat("\U0001F600", 300)},
        {"only blanks", " \u3000 ", std::nullopt},
        {"empty", "", std::nullopt},
        {"only an address with credentials", "https://user:secret@example.com/x", std::nullopt},
    };
    for (const auto& c : cases) {
        Recorder r;
        EXPECT_EQ(title_key_for(c.title, r.diagnostics()), c.key) << c.name;
    }
    Recorder r;
    EXPECT_EQ(title_key_for(std::nullopt, r.diagnostics()), std::nullopt);
}

TEST(TitleKey, ReportsAStripThatLeavesLessThanHalf) {
    struct Case {
        const char* name;
        std::string title;
        std::optional<Json> event;
    };
    const Case cases[] = {
        {"the 43-character title", "report.docx 외 페이지 1개 - AB - Microsoft\u200B Edge",
         Json{{"rule", "3a"}, {"len_in", 43}, {"len_out", 11}}},
        {"only a tab counter removed", "AB and 5 more pages", Json{{"rule", nullptr}, {"len_in", 19}, {"len_out", 2}}},
        {"exactly half is not less than half", "abcdefgh - Whale", std::nullopt},
        {"a long page keeps more than half", "A long page name here - Google Chrome", std::nullopt},
    };
    for (const auto& c : cases) {
        Recorder r;
        strip_for_key(c.title, r.diagnostics());
        auto events = r.of("title_key_strip");
        if (c.event) {
            ASSERT_EQ(events.size(), 1u) << c.name;
            EXPECT_EQ(events[0], *c.event) << c.name;
        } else {
            EXPECT_TRUE(events.empty()) << c.name;
        }
    }
}

TEST(StoredTitle, ChangedAsLittleAsPossible) {
    struct Case {
        const char* name;
        std::optional<std::string> title;
        std::string stored;
    };
    const Case cases[] = {
        {"no title", std::nullopt, std::string(foundation::NO_TITLE)},
        {"empty", "", std::string(foundation::NO_TITLE)},
        {"blanks stay as they are", "  \t ", "  \t "},
        {"tails, counters, case and inner blanks kept", "  Page  and 2 more pages - Google Chrome",
         "  Page  and 2 more pages - Google Chrome"},
        {"control characters kept", "a\x01" "b", "a\x01" "b"},
        {"only an address with credentials", "https://user:pw@host.example/", std::string(foundation::NO_TITLE)},
        {"cut at 300 characters", repeat("\U0001F600", 310), repeat("\U0001F600", 300)},
    };
    for (const auto& c : cases) {
        Recorder r;
        std::optional<std::string_view> title;
        if (c.title) title = *c.title;
        EXPECT_EQ(normalize_title(title, r.diagnostics()), c.stored) << c.name;
    }
}

TEST(Redaction, BlanksAddressesWithCredentials) {
    struct Case {
        const char* name;
        std::string title;
        Redaction expected;
    };
    const Case cases[] = {
        {"user name between two words", "read https://bob@example.com/x now", {"read now", 1}},
        {"user and password", "a ftp://bob:pa:ss@host/x b", {"a b", 1}},
        {"two addresses, blanks folded and trimmed", " x  http://a@b  y  svn+ssh://u@h ", {"x y", 2}},
        {"at sign only in the path", "see https://example.com/a@b now", {"see https://example.com/a@b now", 0}},
        {"no scheme separator", "mail bob@example.com", {"mail bob@example.com", 0}},
        {"blanks kept when nothing matched", "a  https://x.test/  b", {"a  https://x.test/  b", 0}},
        {"a user name ends at a blank", "https://bob smith@example.com", {"https://bob smith@example.com", 0}},
    };
    for (const auto& c : cases) {
        Recorder r;
        EXPECT_EQ(redact_title(c.title, r.diagnostics()), c.expected) << c.name;
        auto events = r.of("title_redacted");
        if (c.expected.count == 0) {
            EXPECT_TRUE(events.empty()) << c.name;
        } else {
            ASSERT_EQ(events.size(), 1u) << c.name;
            EXPECT_EQ(events[0], (Json{{"count", c.expected.count}})) << c.name;
        }
    }
}

TEST(Redaction, EachTitleIsReportedOnceUntilTheMemoFills) {
    Recorder r;
    auto d = r.diagnostics();
    auto title = [](int i) { return "t" + std::to_string(i) + " https://u@h/"; };
    redact_title(title(0), d);
    title_key_for(title(0), d);
    normalize_title(title(0), d);
    EXPECT_EQ(r.of("title_redacted").size(), 1u) << "the same title, derived three ways";
    for (int i = 1; i < 256; ++i) redact_title(title(i), d);
    EXPECT_EQ(r.of("title_redacted").size(), 256u);
    redact_title(title(0), d);
    EXPECT_EQ(r.of("title_redacted").size(), 256u) << "still remembered: the memo holds 256";
    redact_title(title(256), d);
    redact_title(title(0), d);
    EXPECT_EQ(r.of("title_redacted").size(), 258u) << "the 257th title emptied the memo";
}

TEST(Redaction, ALoggingFailureIsIgnored) {
    RedactionMemo memo;
    Diagnostics failing{[](std::string_view, const Json&) -> bool { throw std::runtime_error("disk"); }, {}, &memo};
    EXPECT_EQ(redact_title("x https://u@h y", failing), (Redaction{"x y", 1}));
    EXPECT_EQ(title_key_for("report.docx 외 페이지 1개 - AB - Microsoft Edge", failing), "report.docx");
}

TEST(Address, WhatLooksLikeAnAddressAndHowItIsWritten) {
    struct Case {
        const char* value;
        std::optional<std::string> normalised;  // none: not an address
    };
    const Case cases[] = {
        {"https://example.com/a", "https://example.com/a"},
        {"  http://x  ", "http://x"},
        {"file:///tmp/a.pdf", "file:///tmp/a.pdf"},
        {"ftp://host", "ftp://host"},
        {"HTTPS://example.com", std::nullopt},  // scheme prefixes are case-sensitive; and it has "://"
        {"C:\\Users\\me\\doc.pdf", "file:///C:/Users/me/doc.pdf"},
        {"d:/x y/z", "file:///d:/x y/z"},
        {"/home/me/long notes.html", "file:///home/me/long notes.html"},  // Chromium's local file on Linux
        {"/", std::nullopt},
        {"//host/share", std::nullopt},
        {"example.com", "https://example.com"},
        {"example.com/path?q=1", "https://example.com/path?q=1"},
        {"sub.example.co.kr#top", "https://sub.example.co.kr#top"},
        {"네이버.한국/검색", "https://네이버.한국/검색"},
        {"my-host_1.test?x", "https://my-host_1.test?x"},
        {"localhost", std::nullopt},
        {"example.com:8080", std::nullopt},
        {"example.com/a b", std::nullopt},
        {"Search Google or type a URL", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(looks_like_address(c.value), c.normalised.has_value()) << c.value;
        if (c.normalised) {
            EXPECT_EQ(normalize_address(c.value), *c.normalised) << c.value;
        }
    }
}

TEST(Address, CleaningDropsTrackingPairsAndTheFragment) {
    struct Case {
        const char* url;
        const char* cleaned;
    };
    const Case cases[] = {
        {"https://example.com/path?utm_source=news&id=5#frag", "https://example.com/path?id=5"},
        {"https://example.com/p?a=&UTM_Medium=1&b", "https://example.com/p?a=&b="},
        {"https://example.com/p?gclid=1&fbclid=2&igshid=3&mc_cid=4&mc_eid=5", "https://example.com/p"},
        {"https://example.com/p?utm_term=a&utm_content=b&utm_campaign=c&keep=1", "https://example.com/p?keep=1"},
        {"https://example.com/p#f", "https://example.com/p"},
        {"https://example.com/p?", "https://example.com/p"},
        {"https://example.com/p?q=a+b%20c&x=%ED%95%9C&y=%zz", "https://example.com/p?q=a+b+c&x=%ED%95%9C&y=%25zz"},
        {"https://example.com/p?q=a/b~c*&&r=1", "https://example.com/p?q=a%2Fb~c%2A&r=1"},
        {"https://Example.COM/Path/../x?k=1", "https://Example.COM/Path/../x?k=1"},
        {"https://[::1/p?utm_source=1#x", "https://[::1/p?utm_source=1#x"},
        {"https://[::1]:8080/p?utm_source=1", "https://[::1]:8080/p"},
        {"file:///C:/docs/a.pdf", "file:///C:/docs/a.pdf"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_url(c.url), c.cleaned) << c.url;
}

// A browser window, its process and its accessibility tree.
class Reading : public ::testing::Test {
public:
    static constexpr std::uint64_t WINDOW = 0x2a00007;
    static constexpr std::uint32_t PID = 4242;

    Reading() {
        foreground.set_active(platform::WindowRef{WINDOW, "Page - Google Chrome"});
        foreground.set_pid(WINDOW, PID);
        set_exe("/opt/google/chrome/Chrome");
        accessibility.root = element(ElementKind::other);
    }

    void set_exe(std::string path) {
        platform::ProcessIdentity identity;
        identity.pid = PID;
        identity.absolute_exe_path = std::move(path);
        processes.set(identity);
    }

    static std::shared_ptr<FakeElement> element(ElementKind kind, std::optional<std::string> value = std::nullopt) {
        auto e = std::make_shared<FakeElement>();
        e->element_kind = kind;
        e->text_value = std::move(value);
        return e;
    }
    // A chain of plain elements from the root, `depth` deep; returns the last.
    std::shared_ptr<FakeElement> chain(int depth) {
        auto at = accessibility.root;
        for (int i = 0; i < depth; ++i) {
            auto next = element(ElementKind::other);
            at->kids.push_back(next);
            at = next;
        }
        return at;
    }

    SourceReader reader(bool with_accessibility = true) {
        return SourceReader(foreground, processes, with_accessibility ? &accessibility : nullptr,
                            recorder.diagnostics());
    }

    Recorder recorder;
    platform::FakeForeground foreground;
    platform::FakeProcessFacade processes;
    platform::FakeAccessibility accessibility;
};

TEST_F(Reading, BrowserAddressIsReadNormalisedAndCleaned) {
    accessibility.root->kids.push_back(element(ElementKind::edit, "example.com/path?utm_source=a&k=v#top"));
    EXPECT_EQ(reader().get_source(),
              (SourceDescription{"Page - Google Chrome", "https://example.com/path?k=v", "chrome"}));
    ASSERT_EQ(accessibility.asked.size(), 1u);
    EXPECT_EQ(accessibility.asked[0].id, WINDOW);
    EXPECT_EQ(accessibility.asked[0].pid, PID);
    EXPECT_EQ(accessibility.asked[0].title, "Page - Google Chrome");
}

TEST_F(Reading, TheWalkFindsTheFirstAddressWithinItsBounds) {
    struct Case {
        const char* name;
        std::function<void(Reading&)> build;
        std::optional<std::string> url;
    };
    const Case cases[] = {
        {"drive path", [](Reading& t) { t.accessibility.root->kids.push_back(element(ElementKind::edit, "C:\\a\\b.pdf")); },
         "file:///C:/a/b.pdf"},
        {"page content below a document is not walked",
         [](Reading& t) {
             auto doc = element(ElementKind::document);
             doc->kids.push_back(element(ElementKind::edit, "https://inside.page/"));
             t.accessibility.root->kids.push_back(doc);
         },
         std::nullopt},
        {"parent before children, first match wins",
         [](Reading& t) {
             auto bar = element(ElementKind::edit, "https://first.test/");
             bar->kids.push_back(element(ElementKind::edit, "https://child.test/"));
             t.accessibility.root->kids.push_back(bar);
             t.accessibility.root->kids.push_back(element(ElementKind::edit, "https://second.test/"));
         },
         "https://first.test/"},
        {"an edit that is not an address is passed over",
         [](Reading& t) {
             t.accessibility.root->kids.push_back(element(ElementKind::edit, "Search or type a URL"));
             t.accessibility.root->kids.push_back(element(ElementKind::edit, "https://found.test/"));
         },
         "https://found.test/"},
        {"a failing element is skipped, its siblings are not",
         [](Reading& t) {
             auto broken = element(ElementKind::edit, "https://broken.test/");
             broken->kind_fails = true;
             t.accessibility.root->kids.push_back(broken);
             auto unlisted = element(ElementKind::other);
             unlisted->children_fail = true;
             t.accessibility.root->kids.push_back(unlisted);
             t.accessibility.root->kids.push_back(element(ElementKind::edit, "https://next.test/"));
         },
         "https://next.test/"},
        {"the older interface's value when the first read fails",
         [](Reading& t) {
             auto e = element(ElementKind::edit);
             e->value_fails = true;
             e->legacy_text = "https://legacy.test/";
             t.accessibility.root->kids.push_back(e);
         },
         "https://legacy.test/"},
        {"the older interface's value when the first is empty",
         [](Reading& t) {
             auto e = element(ElementKind::edit, "");
             e->legacy_text = "https://legacy.test/";
             t.accessibility.root->kids.push_back(e);
         },
         "https://legacy.test/"},
        {"a value read from a non-edit does not count",
         [](Reading& t) { t.accessibility.root->kids.push_back(element(ElementKind::other, "https://label.test/")); },
         std::nullopt},
    };
    for (const auto& c : cases) {
        accessibility.root = element(ElementKind::other);
        c.build(*this);
        EXPECT_EQ(reader().get_browser_url({WINDOW, "Page - Google Chrome"}), c.url) << c.name;
    }
}

TEST_F(Reading, TheWalkStopsFourteenBelowTheWindow) {
    auto deepest = chain(14);
    deepest->element_kind = ElementKind::edit;
    deepest->text_value = "https://deep.test/";
    EXPECT_EQ(reader().get_browser_url({WINDOW, "t"}), "https://deep.test/");

    accessibility.root = element(ElementKind::other);
    auto last = chain(15);
    last->element_kind = ElementKind::edit;
    last->text_value = "https://too-deep.test/";
    EXPECT_EQ(reader().get_browser_url({WINDOW, "t"}), std::nullopt);
}

// A browser whose UI thread is busy answers each call late: the read gives up once its budget is
// spent, asks no further element, and tells the platform the same budget for its own calls.
TEST_F(Reading, TheReadEndsWhenItsBudgetIsSpent) {
    int visits = 0;
    for (int i = 0; i < 40; ++i) {
        auto control = element(ElementKind::other);
        control->visits = &visits;
        accessibility.root->kids.push_back(control);
    }
    accessibility.root->kids.push_back(element(ElementKind::edit, "https://late.test/"));

    testing::StepClock quick;
    EXPECT_EQ(SourceReader(foreground, processes, &accessibility, recorder.diagnostics(), quick)
                  .get_browser_url({WINDOW, "t"}),
              "https://late.test/");
    ASSERT_EQ(accessibility.asked.size(), 1u);
    EXPECT_EQ(accessibility.asked[0].budget, ADDRESS_READ_BUDGET);
    EXPECT_EQ(visits, 40);

    visits = 0;
    testing::StepClock slow;
    slow.step = ADDRESS_READ_BUDGET / 15;  // each element's answer takes a fifteenth of the budget
    EXPECT_EQ(SourceReader(foreground, processes, &accessibility, recorder.diagnostics(), slow)
                  .get_browser_url({WINDOW, "t"}),
              std::nullopt);
    EXPECT_LE(visits, 15) << "no element is asked once the budget is spent";
}

TEST_F(Reading, AFailingOlderInterfaceIsLoggedAsCaught) {
    auto e = element(ElementKind::edit);
    e->value_fails = true;
    e->legacy_fails = true;
    accessibility.root->kids.push_back(e);
    EXPECT_EQ(reader().get_browser_url({WINDOW, "t"}), std::nullopt);
    EXPECT_EQ(recorder.caught, (std::vector<std::string>{"get_source._read_value"}))
        << "only the second read's failure is told";
}

TEST_F(Reading, NoAddressUnlessTheWindowStaysInFrontWithItsTitle) {
    accessibility.root->kids.push_back(element(ElementKind::edit, "https://example.com/"));
    struct Case {
        const char* name;
        std::optional<platform::WindowRef> during;  // the foreground while the tree is read
    };
    const Case cases[] = {
        {"another window comes to the front", platform::WindowRef{WINDOW + 1, "Page - Google Chrome"}},
        {"the title changes", platform::WindowRef{WINDOW, "Other - Google Chrome"}},
        {"no foreground window", std::nullopt},
    };
    for (const auto& c : cases) {
        foreground.set_active(platform::WindowRef{WINDOW, "Page - Google Chrome"});
        accessibility.on_read = [&] { foreground.set_active(c.during); };
        auto source = reader().get_source();
        EXPECT_EQ(source.url, std::nullopt) << c.name;
        EXPECT_EQ(source.title, "Page - Google Chrome") << c.name;
    }
    accessibility.on_read = nullptr;
    foreground.set_active(platform::WindowRef{WINDOW, "Page - Google Chrome"});
    EXPECT_EQ(reader().get_source().url, "https://example.com/");
}

TEST_F(Reading, AFrozenWindowIsDescribedAndCheckedAsCaptured) {
    accessibility.root->kids.push_back(element(ElementKind::edit, "https://example.com/"));
    Window frozen{WINDOW, "Captured - Google Chrome"};
    EXPECT_EQ(reader().get_source(frozen),
              (SourceDescription{"Captured - Google Chrome", std::nullopt, "chrome"}))
        << "the title in front differs from the captured one";
    foreground.set_active(platform::WindowRef{WINDOW, "Captured - Google Chrome"});
    EXPECT_EQ(reader().get_source(frozen).url, "https://example.com/");
}

TEST_F(Reading, OnlyListedBrowsersAreAskedForAnAddress) {
    accessibility.root->kids.push_back(element(ElementKind::edit, "https://example.com/"));
    struct Case {
        const char* exe;
        std::string process;
        bool asked;
    };
    const Case cases[] = {
        {"/usr/lib/chromium/chromium", "chromium", true}, {"/opt/vivaldi/vivaldi-bin", "vivaldi-bin", true},
        {"/opt/microsoft/msedge/msedge", "msedge", true}, {"/usr/lib/firefox-esr/firefox-esr", "firefox-esr", false},
        {"/usr/bin/evince", "evince", false},
    };
    for (const auto& c : cases) {
        set_exe(c.exe);
        accessibility.asked.clear();
        auto source = reader().get_source();
        EXPECT_EQ(source.process, c.process) << c.exe;
        EXPECT_EQ(!accessibility.asked.empty(), c.asked) << c.exe;
        EXPECT_EQ(source.url.has_value(), c.asked) << c.exe;
    }
}

TEST_F(Reading, UnknownAnswersDegradeToEmptyValues) {
    EXPECT_EQ(reader(false).get_source().url, std::nullopt) << "no accessibility client on this thread";

    processes.remove(PID);
    EXPECT_EQ(reader().get_source(), (SourceDescription{"Page - Google Chrome", std::nullopt, ""}));

    foreground.set_active(std::nullopt);
    auto r = reader();
    EXPECT_EQ(r.get_active_window(), (Window{0, ""}));
    EXPECT_EQ(r.get_source(), (SourceDescription{std::string(foundation::NO_TITLE), std::nullopt, ""}));

    foreground.set_active(platform::WindowRef{WINDOW, "bad \xff utf-8"});
    EXPECT_TRUE(foundation::text::valid_utf8(r.get_active_window().title));
}

}  // namespace
}  // namespace tarnwick::lookup
