#include "platform/web_window.h"

#include <algorithm>

#include "base/json.h"
#include "platform/page_calls.h"

namespace tarnwick::platform {
namespace {

// One slot: the bridge has no other copies of its dispatch function.
class BridgeDispatchTable : public DispatchTable {
public:
    std::size_t size() override { return 1; }
    Dispatch get(std::size_t) override {
        std::lock_guard lock(mutex_);
        return slot_;
    }
    void set(std::size_t, Dispatch dispatch) override {
        std::lock_guard lock(mutex_);
        slot_ = std::move(dispatch);
    }

private:
    std::mutex mutex_;
    Dispatch slot_{bridge_dispatch, false};
};

}  // namespace

void bridge_dispatch(PageWindow& window, const PageCall& call) {
    auto* web = dynamic_cast<WebWindow*>(&window);
    if (web == nullptr) return;
    const HostObject* host = window.host();
    std::optional<PageFunction> fn;
    if (host != nullptr && call.name.is_string()) fn = host->member(call.name.get_ref<const std::string&>());
    if (!fn || !*fn) {
        web->answer_failed(call.call_id);
        return;
    }
    nlohmann::json envelope;
    try {
        envelope = (*fn)(call.params);
    } catch (...) {
        // Page operations answer envelopes and never throw; if one does, no text reaches the page.
        web->answer_failed(call.call_id);
        return;
    }
    web->answer(call.call_id, envelope);
}

namespace {
// The longest patience a page may name: the longest page operation waits an hour for the user.
constexpr long long MAX_PATIENCE_MS = 2LL * 60 * 60 * 1000;

// A JSON object carrying the window's token; none for anything else. Size, then nesting (the
// reader refuses depth before it builds anything), then the token: what any frame could post
// costs a bounded amount before it is known to come from our script.
std::optional<nlohmann::json> tokened_message(std::string_view text, std::string_view token) {
    if (text.size() > PAGE_MESSAGE_MAX_BYTES) return std::nullopt;
    auto message = base::json::parse(text);
    if (!message || !message->is_object()) return std::nullopt;
    const auto found = message->find("token");
    if (found == message->end() || !found->is_string() || found->get_ref<const std::string&>() != token)
        return std::nullopt;
    return message;
}
}  // namespace

std::optional<PageCall> read_page_message(std::string_view text, std::string_view token) {
    auto found = tokened_message(text, token);
    if (!found) return std::nullopt;
    nlohmann::json& message = *found;
    const auto id = message.find("id");
    if (id == message.end() || !id->is_string()) return std::nullopt;
    // Moved, not copied: the message may be large.
    PageCall call{nlohmann::json(), nlohmann::json::array(), id->get<std::string>()};
    if (auto patience = message.find("timeout_ms"); patience != message.end()) {
        if (!patience->is_number_integer() || patience->get<long long>() <= 0) return std::nullopt;
        call.patience = std::chrono::milliseconds(std::min(patience->get<long long>(), MAX_PATIENCE_MS));
    }
    if (auto name = message.find("name"); name != message.end()) call.name = std::move(*name);
    if (auto params = message.find("params"); params != message.end()) call.params = std::move(*params);
    return call;
}

std::optional<PageMessageHead> page_message_head(std::string_view head, std::string_view token) {
    constexpr std::string_view open = R"({"token":")";
    if (head.substr(0, open.size()) != open) return std::nullopt;
    head.remove_prefix(open.size());
    if (head.substr(0, token.size()) != token) return std::nullopt;
    head.remove_prefix(token.size());
    // `before`, 1 to 15 digits and their closing quote, which a comma follows.
    auto digits = [&head](std::string_view before) -> std::optional<std::string> {
        if (head.substr(0, before.size()) != before) return std::nullopt;
        head.remove_prefix(before.size());
        const auto end = head.find('"');
        if (end == std::string_view::npos || end == 0 || end > 15 || head.substr(end, 2) != "\",") return std::nullopt;
        const std::string_view value = head.substr(0, end);
        if (value.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        head.remove_prefix(end + 1);
        return std::string(value);
    };
    auto seq = digits(R"(","seq":")");
    if (!seq) return std::nullopt;
    auto id = digits(R"(,"id":")");
    if (!id) return std::nullopt;
    return PageMessageHead{std::move(*seq), std::move(*id)};
}

std::size_t page_message_cost(std::string_view text) {
    // What the parser builds, at most, for each piece of the text: an object (its tree) and each of
    // its members (a tree node with its key), an array's element slot (its growth included), a
    // string (the characters themselves are counted with the text).
    constexpr std::size_t OBJECT = 96, MEMBER = 112, ELEMENT = 32, STRING = 48, VALUE = 16;
    const base::json::ValueCounts n = base::json::count_values(text);
    return text.size() + VALUE + OBJECT * n.objects + MEMBER * n.members + ELEMENT * (n.arrays + n.commas) +
           STRING * n.strings;
}

std::optional<long long> read_drop_message(std::string_view text, std::string_view token) {
    auto message = tokened_message(text, token);
    if (!message) return std::nullopt;
    const auto id = message->value("id", nlohmann::json());
    if (!id.is_number_integer() || id.get<long long>() <= 0) return std::nullopt;
    return id.get<long long>();
}

std::vector<MenuEntry> page_menu(const std::vector<MenuAction>& offered, bool developer) {
    std::vector<MenuEntry> out;
    for (MenuAction action : offered) {
        std::string_view label;
        switch (action) {
            case MenuAction::cut: label = "잘라내기"; break;
            case MenuAction::copy: label = "복사"; break;
            case MenuAction::paste: label = "붙여넣기"; break;
            case MenuAction::select_all: label = "모두 선택"; break;
            case MenuAction::inspect: label = developer ? "요소 검사" : ""; break;
            case MenuAction::other: break;
        }
        if (label.empty()) continue;
        MenuEntry entry{action, label};
        if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(entry);
    }
    return out;
}

DispatchTable& bridge_dispatch_table() {
    static auto* table = new BridgeDispatchTable();  // page threads use it; never destroyed
    return *table;
}

}  // namespace tarnwick::platform
