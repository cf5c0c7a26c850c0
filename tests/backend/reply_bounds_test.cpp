// Each table read and write of the capture process carries the bound of what its own reply can
// hold, not the 12 MiB of the largest reply the program reads: a table service that answers
// megabytes of empty objects (which cost the capture hundreds of MB to build) is refused as too
// large, while the largest rows the program's own writers make are read whole.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "backend/auth_context.h"
#include "backend/auth_state_store.h"
#include "backend/backend_client.h"
#include "backend/supa_assistants.h"
#include "backend/supa_library.h"
#include "platform/http.h"
#include "support/temp_dir.h"

namespace tarnwick::backend::supa {
namespace {

using platform::HttpError;
using platform::HttpErrorKind;
using platform::HttpRequest;
using platform::HttpResponse;

// `bytes` of a list of empty objects: what a hostile or broken table service may answer.
std::string empty_objects(std::size_t bytes) {
    std::string body = "[";
    while (body.size() + 4 < bytes) body += "{},";
    body += "{}]";
    return body;
}

struct ReplyBounds : ::testing::Test {
    testing::TempDir dir;
    std::function<HttpResponse(const HttpRequest&)> answer;
    std::shared_ptr<platform::FakeHttpTransport> transport =
        std::make_shared<platform::FakeHttpTransport>([this](const HttpRequest& r) { return answer(r); });

    void SetUp() override {
        auth_runtime().set_state_store(std::make_shared<AuthStateStore>(dir / "state"));
        auto http = std::make_shared<HttpClient>(transport, HttpClientSettings{});
        auto client = std::make_shared<BackendClient>("https://p.invalid", "anon", http, "t");
        auth_runtime().invalidate();
        auth_runtime().establish("user-1", client, "capture");
    }
    void TearDown() override { auth_runtime().invalidate(); }
};

TEST_F(ReplyBounds, TheCapturesReadsRefuseAReplyLargerThanTheirRowsCanHold) {
    answer = [](const HttpRequest&) { return HttpResponse{200, {}, empty_objects(3 * 1024 * 1024)}; };
    const struct {
        const char* name;
        std::function<void()> call;
    } reads[] = {
        {"the profile check", [] { has_profile(); }},
        {"the custom popups' count", [] { count_assistants(); }},
        {"the custom popups", [] { get_assistants(); }},
        {"a source by its address", [] { find_source("https://example.com/a", "A"); }},
        {"a new source", [] { save_source(Json{{"source_id", "s-1"}, {"title", "A"}, {"url", nullptr}}); }},
        {"a title vector", [] { has_title_vector("a title", "model-1"); }},
        {"a title vector's upload", [] { upsert_title_vector("a title", "s-1", {0.5, 0.25}, "model-1"); }},
    };
    for (const auto& read : reads) {
        try {
            read.call();
            ADD_FAILURE() << read.name << ": the reply was built";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.kind(), HttpErrorKind::too_large) << read.name;
        }
    }
    EXPECT_FALSE(touch_source("s-1")) << "the source's touch took the reply";
}

// The other side: the largest source row the capture stores (a title of 300 characters, each a
// 6-byte escape, and an address of 65,536 characters that cleaning form-encoded) is read whole, and
// so are the 1000 ids of a count.
TEST_F(ReplyBounds, TheLargestRowsTheProgramWritesAreReadWhole) {
    std::string title;
    for (int i = 0; i < 300; ++i) title += '\x01';
    const std::string url = "https://example.com/?q=" + std::string(12 * 65536 - 23, '%');
    const Json row{{"source_id", "11111111-2222-3333-4444-555555555555"},
                   {"title", title},
                   {"url", url},
                   {"folder_id", "11111111-2222-3333-4444-555555555556"},
                   {"last_seen_at", "2026-12-17T10:00:00.123456+00:00"}};
    answer = [&](const HttpRequest& r) {
        if (r.url.find("/assistants") != std::string::npos) {
            Json ids = Json::array();
            for (int i = 0; i < 1000; ++i) ids.push_back(Json{{"id", "11111111-2222-3333-4444-555555555555"}});
            return HttpResponse{200, {{"Content-Range", "0-999/1000"}}, ids.dump()};
        }
        return HttpResponse{r.method == "POST" ? 201 : 200, {}, Json::array({row}).dump()};
    };
    ASSERT_GT(Json::array({row}).dump().size(), 12u * 65536u);
    EXPECT_EQ(find_source(url, title), row);
    EXPECT_EQ(save_source(row)["url"], url);
    EXPECT_EQ(count_assistants(), 1000);
}

}  // namespace
}  // namespace tarnwick::backend::supa
