#include "platform/web_window.h"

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
// A JSON object carrying the window's token; none for anything else.
std::optional<nlohmann::json> tokened_message(std::string_view text, std::string_view token) {
    auto message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object() || message.value("token", nlohmann::json()) != nlohmann::json(token)) return std::nullopt;
    return message;
}
}  // namespace

std::optional<PageCall> read_page_message(std::string_view text, std::string_view token) {
    auto found = tokened_message(text, token);
    if (!found) return std::nullopt;
    const nlohmann::json& message = *found;
    const auto id = message.value("id", nlohmann::json());
    if (!id.is_string()) return std::nullopt;
    return PageCall{message.value("name", nlohmann::json()), message.value("params", nlohmann::json::array()),
                    id.get<std::string>()};
}

std::optional<long long> read_drop_message(std::string_view text, std::string_view token) {
    auto message = tokened_message(text, token);
    if (!message) return std::nullopt;
    const auto id = message->value("id", nlohmann::json());
    if (!id.is_number_integer() || id.get<long long>() <= 0) return std::nullopt;
    return id.get<long long>();
}

DispatchTable& bridge_dispatch_table() {
    static auto* table = new BridgeDispatchTable();  // page threads use it; never destroyed
    return *table;
}

}  // namespace tarnwick::platform
