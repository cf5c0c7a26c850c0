// How the web window reads a message the bridge script posted: only an object with the window's
// token and a text id is a call; name and params pass as the page sent them. Likewise a drop
// report of the window's drop script: the token and a positive attachment id.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/web_window.h"

namespace tarnwick::platform {
namespace {

using nlohmann::json;

TEST(PageMessage, OnlyAnObjectWithTheTokenAndATextIdIsACall) {
    struct Case {
        const char* text;
        bool call;
    };
    const Case cases[] = {
        {R"({"token":"t1","id":"7","name":"drive_list","params":[1]})", true},
        {R"({"token":"t1","id":"7","name":5})", true},  // the guard, not the reader, refuses the name
        {R"({"token":"t2","id":"7","name":"drive_list"})", false},
        {R"({"id":"7","name":"drive_list"})", false},
        {R"({"token":"t1","id":7,"name":"drive_list"})", false},
        {R"({"token":"t1","name":"drive_list"})", false},
        {R"(["t1","7"])", false},
        {R"({"token":"t1","id":"7")", false},
        {"", false},
        {"\xff\xfe", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_page_message(c.text, "t1").has_value(), c.call) << c.text;
}

// Any frame of the page can post to the handler: nesting is refused before the token is looked at,
// so a message no frame of ours could send never reaches the parts of the host that copy it.
TEST(PageMessage, DeepNestingIsRefusedWithoutATokenOrWithOne) {
    const std::string deep = std::string(70000, '[') + std::string(70000, ']');
    EXPECT_FALSE(read_page_message(R"({"token":)" + deep + "}", "t1"));
    EXPECT_FALSE(read_page_message(R"({"token":"t1","id":"7","name":"x","params":)" + deep + "}", "t1"));
    EXPECT_FALSE(read_drop_message(R"({"token":"t1","id":2,"files":)" + deep + "}", "t1"));
}

// The size is checked before anything is parsed: a message past the cap is refused whatever it
// holds, one at the cap is read.
TEST(PageMessage, AMessagePastTheSizeCapIsRefused) {
    const std::string head = R"({"token":"t1","id":"7","name":"x","params":[")";
    const std::string tail = R"("]})";
    const std::size_t fill = PAGE_MESSAGE_MAX_BYTES - head.size() - tail.size();
    EXPECT_TRUE(read_page_message(head + std::string(fill, 'a') + tail, "t1"));
    EXPECT_FALSE(read_page_message(head + std::string(fill + 1, 'a') + tail, "t1"));
    EXPECT_FALSE(read_drop_message(R"({"token":"t1","id":2,"x":")" + std::string(PAGE_MESSAGE_MAX_BYTES, 'a') + "\"}",
                                   "t1"));
}

// The page says how long it waits; the host never starts the call later than that.
TEST(PageMessage, ThePagesPatienceIsAPositiveIntegerOfMilliseconds) {
    struct Case {
        const char* timeout;
        bool call;
        std::optional<long long> patience_ms;
    };
    const Case cases[] = {
        {nullptr, true, std::nullopt},
        {"20000", true, 20000},
        {"1", true, 1},
        {"3600000", true, 3600000},
        {"99999999999", true, 7200000},  // capped at two hours
        {"0", false, std::nullopt},
        {"-5", false, std::nullopt},
        {"1.5", false, std::nullopt},
        {"\"20000\"", false, std::nullopt},
        {"null", false, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string text = R"({"token":"t1","id":"7","name":"x")";
        if (c.timeout != nullptr) text += std::string(R"(,"timeout_ms":)") + c.timeout;
        text += "}";
        auto call = read_page_message(text, "t1");
        ASSERT_EQ(call.has_value(), c.call) << text;
        if (!call) continue;
        std::optional<long long> patience;
        if (call->patience) patience = call->patience->count();
        EXPECT_EQ(patience, c.patience_ms) << text;
    }
}

TEST(PageMessage, NameAndParamsPassAsSentAndParamsDefaultToAnEmptyArray) {
    auto call = read_page_message(R"({"token":"t1","id":"a","name":"x","params":{"k":1}})", "t1");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->name, "x");
    EXPECT_EQ(call->params, json({{"k", 1}}));
    EXPECT_EQ(call->call_id, "a");
    call = read_page_message(R"({"token":"t1","id":"b"})", "t1");
    ASSERT_TRUE(call);
    EXPECT_TRUE(call->name.is_null());
    EXPECT_EQ(call->params, json::array());
}

// The window reads the token, the bridge's number of the message and the call's id from the start
// of the engine's copy, before anything of the message is built: only the bridge's own start
// passes.
TEST(PageMessage, TheNumberAndTheIdAreReadFromTheStartOnlyWithTheToken) {
    struct Case {
        const char* head;
        std::optional<PageMessageHead> read;
    };
    const Case cases[] = {
        {R"({"token":"t1","seq":"3","id":"7","name":"x")", PageMessageHead{"3", "7"}},
        {R"({"token":"t1","seq":"123456789012345","id":"123456789012345","na)",
         PageMessageHead{"123456789012345", "123456789012345"}},
        {R"({"token":"t1","seq":"1","id":"7",)", PageMessageHead{"1", "7"}},
        {R"({"token":"t1","seq":"1","id":"7")", std::nullopt},  // cut before the id ends
        {R"({"token":"t1","id":"7","name":"x")", std::nullopt},  // not numbered by the bridge
        {R"({"token":"t1","id":"7","seq":"1","name":"x")", std::nullopt},
        {R"({"token":"t1","seq":"1","name":"x","id":"7")", std::nullopt},
        {R"({"token":"t1","seq":"1234567890123456","id":"7","name":"x")", std::nullopt},
        {R"({"token":"t1","seq":"1","id":"1234567890123456","name":"x")", std::nullopt},
        {R"({"token":"t2","seq":"1","id":"7","name":"x")", std::nullopt},
        {R"({"token":"t11","seq":"1","id":"7","name":"x")", std::nullopt},
        {R"({"seq":"1","token":"t1","id":"7","name":"x")", std::nullopt},
        {R"({ "token":"t1","seq":"1","id":"7","name":"x")", std::nullopt},
        {R"({"token":"t1","seq":"","id":"7","name":"x")", std::nullopt},
        {R"({"token":"t1","seq":"1","id":"","name":"x")", std::nullopt},
        {R"({"token":"t1","seq":"1a","id":"7","name":"x")", std::nullopt},
        {R"({"token":"t1","seq":"1","id":"7a","name":"x")", std::nullopt},
        {R"({"token":"t1","seq":1,"id":"7","name":"x")", std::nullopt},
        {R"({"token":"t1","seq":"1","id":7,"name":"x")", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(page_message_head(c.head, "t1"), c.read) << c.head;
}

// What the host would build from a message is bounded before it is built: at least the text, and
// far more for a text dense with empty objects than for one long string of the same size.
TEST(PageMessage, TheCostOfAMessageBoundsWhatParsingBuilds) {
    const std::string head = R"({"token":"t1","id":"7","name":"x","params":[)";
    std::string dense = head, flat = head + "\"";
    while (dense.size() < (std::size_t{1} << 20)) dense += "{},";
    dense += "{}]}";
    flat += std::string(dense.size() - flat.size() - 3, 'a') + "\"]}";
    ASSERT_EQ(dense.size(), flat.size());
    EXPECT_GE(page_message_cost(flat), flat.size());
    EXPECT_LT(page_message_cost(flat), flat.size() + 4096);
    EXPECT_GT(page_message_cost(dense), 30 * dense.size()) << "a {} is two characters and a whole object";
    // Braces and colons inside strings are text, not values.
    EXPECT_EQ(page_message_cost(R"(["{:,[{"])"), page_message_cost(R"(["abcde"])"));
    EXPECT_EQ(page_message_cost(R"(["\"{"])"), page_message_cost(R"(["abc"])"));
}

TEST(DropMessage, OnlyAnObjectWithTheTokenAndAPositiveIdIsADrop) {
    struct Case {
        const char* text;
        std::optional<long long> attachment;
    };
    const Case cases[] = {
        {R"({"token":"t1","id":2})", 2},
        {R"({"token":"t1","id":2,"files":[{"name":"a.pdf","size":3}]})", 2},
        {R"({"token":"t2","id":2})", std::nullopt},
        {R"({"id":2})", std::nullopt},
        {R"({"token":"t1","id":"2"})", std::nullopt},
        {R"({"token":"t1","id":0})", std::nullopt},
        {R"({"token":"t1","id":-3})", std::nullopt},
        {R"({"token":"t1","id":1.5})", std::nullopt},
        {R"(["t1",2])", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(read_drop_message(c.text, "t1"), c.attachment) << c.text;
}

}  // namespace
}  // namespace tarnwick::platform
