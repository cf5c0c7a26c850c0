// The page bridge: any message the page script could post (its start, then the whole, read as the
// web window reads them), then the call guard and the host's dispatch with the positional-argument
// readers of the page operations. Every call ends in exactly one answer or one failed answer.
#include <cstdlib>
#include <memory>

#include "app/page_account.h"
#include "app/page_api.h"
#include "app/page_guard.h"
#include "app/page_host.h"
#include "fuzz_input.h"
#include "platform/web_window.h"

namespace app = tarnwick::app;
namespace platform = tarnwick::platform;
using tarnwick::base::json::Json;

namespace {

constexpr const char* TOKEN = "0123456789abcdef0123456789abcdef";

struct Bridge {
    std::shared_ptr<app::PageHost> host = std::make_shared<app::PageHost>();
    std::unique_ptr<platform::FakeWebWindow> window;
    Bridge() {
        host->install("echo_args", [](const Json& params) {
            return Json(app::page_api::wrap("echo_args", [&] {
                return Json{{"first", app::page_arg(params, 0)},
                            {"text", app::text_arg(params, 1)},
                            {"optional", app::optional_text_arg(params, 2).value_or("")}};
            }));
        });
        host->install("throws", [](const Json&) -> Json { throw std::runtime_error("no text of this reaches the page"); });
        app::page_guard::install_dispatch_guard(platform::bridge_dispatch_table());
        platform::WebWindowSpec spec;
        spec.host = app::page_guard::guarded_api(host);
        window = std::make_unique<platform::FakeWebWindow>(std::move(spec));
    }
};

Bridge& bridge() {
    static auto* b = new Bridge();  // lives for the whole run
    return *b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bridge& b = bridge();
    const std::string_view text = tarnwick::fuzzing::as_text(data, size);
    // The start the window reads before anything else: a number and an id of digits, or nothing.
    if (auto head = platform::page_message_head(text.substr(0, platform::PAGE_MESSAGE_HEAD), TOKEN))
        if (head->seq.empty() || head->seq.find_first_not_of("0123456789") != std::string::npos) std::abort();
    auto call = platform::read_page_message(text, TOKEN);
    if (!call) return 0;
    std::size_t before = b.window->answers.size() + b.window->failed.size();
    platform::bridge_dispatch_table().get(0).fn(*b.window, *call);
    std::size_t after = b.window->answers.size() + b.window->failed.size();
    // A call the guard drops gets no answer; anything dispatched gets exactly one.
    if (after > before + 1) std::abort();
    for (const auto& [id, envelope] : b.window->answers)
        if (envelope.dump().find("no text of this") != std::string::npos) std::abort();
    b.window->answers.clear();
    b.window->failed.clear();
    return 0;
}
