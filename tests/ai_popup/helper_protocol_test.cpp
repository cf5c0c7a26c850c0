// The AI helper's pipe lines: the exact form of what is written, and what a reader takes or skips.
#include <gtest/gtest.h>

#include "ai_popup/helper_protocol.h"

namespace tarnwick::ai_popup::helper_protocol {
namespace {

TEST(HelperProtocolEncode, WritesTheLineFormExactly) {
    struct Case {
        OrderedJson message;
        std::string line;
    };
    const Case cases[] = {
        {OrderedJson{{"ev", "ready"}}, "{\"ev\": \"ready\"}\n"},
        // Members keep their order; nested objects and lists use the same separators.
        {OrderedJson{{"cmd", "show"}, {"size", {420, 300}}, {"dock", {{"area", {0, 0, 1920, 1040}}, {"right", 1500}}}},
         "{\"cmd\": \"show\", \"size\": [420, 300], \"dock\": {\"area\": [0, 0, 1920, 1040], \"right\": 1500}}\n"},
        {OrderedJson{{"cmd", "fill"}, {"text", nullptr}, {"ok", true}, {"n", 1.5}, {"e", OrderedJson::array()}},
         "{\"cmd\": \"fill\", \"text\": null, \"ok\": true, \"n\": 1.5, \"e\": []}\n"},
        // Korean as \uXXXX, an emoji beyond the BMP as a surrogate pair, controls escaped, no raw
        // line feed inside the line.
        {OrderedJson{{"selection", "\xED\x95\x9C\xEA\xB8\x80 \xF0\x9F\x98\x80"}},
         "{\"selection\": \"\\ud55c\\uae00 \\ud83d\\ude00\"}\n"},
        {OrderedJson{{"text", "a\nb\t\"c\"\\"}}, "{\"text\": \"a\\nb\\t\\\"c\\\"\\\\\"}\n"},
        // Bytes that are not UTF-8 never break the line.
        {OrderedJson{{"text", std::string("x\xff")}}, "{\"text\": \"x\\ufffd\"}\n"},
    };
    for (const auto& c : cases) {
        std::string line = encode_line(c.message);
        EXPECT_EQ(line, c.line);
        for (unsigned char ch : line) EXPECT_LT(ch, 0x80);
        EXPECT_EQ(line.find('\n'), line.size() - 1);
    }
}

TEST(HelperProtocolDecode, TakesObjectsAndSkipsTheRest) {
    auto round = decode_line(encode_line(OrderedJson{{"selection", "\xED\x95\x9C \xF0\x9F\x98\x80"}}));
    ASSERT_TRUE(round);
    EXPECT_EQ((*round)["selection"], "\xED\x95\x9C \xF0\x9F\x98\x80");
    EXPECT_TRUE(decode_line("{\"ev\": \"shown\", \"sid\": null}\r\n"));
    EXPECT_TRUE(decode_line("{\"ev\":\"bye\"}"));
    for (const char* bad : {"", "\n", "[1, 2]", "\"ready\"", "{\"ev\": \"ready\"", "{\"ev\": NaN}", "Gtk-WARNING **: x",
                            "{\"a\": 1} {\"b\": 2}", "{\"a\": \"\xff\"}"})
        EXPECT_FALSE(decode_line(bad)) << bad;
}

TEST(HelperProtocolDecode, DeepLinesAreSkippedNotBuilt) {
    // Either end reads what the other writes: nesting 100,000 deep, bare or inside a fill's
    // result, is a line to skip, never a value that a copy would recurse through.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    std::string deep_object;
    for (int i = 0; i < 100000; ++i) deep_object += "{\"a\": ";
    deep_object += "1" + std::string(100000, '}');
    for (const std::string& line : {deep + "\n", "{\"cmd\": \"fill\", \"sid\": null, \"result\": " + deep + "}\n",
                                    "{\"cmd\": \"fill\", \"result\": " + deep_object + ", \"text\": null}\n"})
        EXPECT_FALSE(decode_line(line));
    EXPECT_TRUE(decode_line("{\"cmd\": \"fill\", \"result\": " + std::string(500, '[') + std::string(500, ']') + "}"));
}

TEST(HelperProtocolLine, TheBoundHoldsTheLargestMessagesTheDesignAllows) {
    // A fill whose answer is a whole Edge reply of two-byte characters (each \u00e9 on the pipe),
    // and a show of a whole selection of characters beyond the BMP (each a surrogate pair).
    std::string answer;
    while (answer.size() + 2 <= backend::EDGE_RESPONSE_LIMIT) answer += "\xC3\xA9";
    std::string selection;
    for (std::size_t i = 0; i < SELECTION_MAX_CHARS; ++i) selection += "\xF0\x9F\x98\x80";
    const std::string name(40 * 4, 'n');
    for (const std::string& line :
         {encode_line(OrderedJson{{"cmd", "fill"}, {"sid", std::string(32, 'a')},
                                  {"result", {{"status", "ok"}, {"thread_id", std::string(36, 't')}, {"answer", answer}}},
                                  {"text", nullptr}}),
          encode_line(OrderedJson{{"cmd", "show"}, {"sid", std::string(32, 'a')}, {"name", name}, {"drive", name},
                                  {"selection", selection}, {"size", {10000, 10000}}, {"dock", nullptr}})}) {
        EXPECT_LE(line.size() - 1, MAX_LINE_BYTES);
        EXPECT_TRUE(decode_line(line));
    }
}

TEST(HelperProtocolSid, ThirtyTwoLowerHexDigits) {
    EXPECT_TRUE(valid_sid(Json("0123456789abcdef0123456789abcdef")));
    for (const Json& bad : {Json("0123456789ABCDEF0123456789abcdef"), Json("0123456789abcdef0123456789abcde"),
                            Json("0123456789abcdef0123456789abcdefa"), Json(nullptr), Json(5),
                            Json("0123456789abcdef-123456789abcdef")})
        EXPECT_FALSE(valid_sid(bad)) << bad.dump();
}

}  // namespace
}  // namespace tarnwick::ai_popup::helper_protocol
