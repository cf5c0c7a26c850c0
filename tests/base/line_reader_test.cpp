// Bounded lines out of a byte stream: whole lines however the stream is cut, an over-long line
// dropped whole with reading resumed after its line feed, and memory that stays within the bound
// for a line that never ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/line_reader.h"

namespace tarnwick::base {
namespace {

// Feeds `stream` in pieces of `piece` bytes and takes every line that comes through.
std::vector<std::string> lines_of(const std::string& stream, std::size_t max_line, std::size_t piece,
                                  std::size_t* dropped = nullptr) {
    LineReader reader(max_line);
    std::vector<std::string> out;
    std::string line;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        reader.feed(std::string_view(stream).substr(at, piece));
        while (reader.next(line)) out.push_back(line);
    }
    if (dropped) *dropped = reader.dropped();
    return out;
}

TEST(LineReader, WholeLinesAndOverLongOnesDroppedHoweverTheStreamIsCut) {
    struct Case {
        const char* name;
        std::string stream;
        std::size_t max_line;
        std::vector<std::string> lines;
        std::size_t dropped;
    };
    const Case cases[] = {
        {"plain", "a\nbc\n\ndef\n", 8, {"a", "bc", "", "def"}, 0},
        {"the last line without its line feed waits", "a\nbc", 8, {"a"}, 0},
        {"exactly the bound is kept", "12345678\nx\n", 8, {"12345678", "x"}, 0},
        {"one byte over is dropped, the next line kept", "123456789\nx\n", 8, {"x"}, 1},
        {"over-long between short ones", "a\n" + std::string(40, 'z') + "\nb\n" + std::string(9, 'y') + "\nc\n", 8,
         {"a", "b", "c"}, 2},
        {"an over-long line at the very end", "a\n" + std::string(40, 'z'), 8, {"a"}, 1},
        {"carriage returns stay for the reader", "a\r\n", 8, {"a\r"}, 0},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{4096}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            std::size_t dropped = 0;
            EXPECT_EQ(lines_of(c.stream, c.max_line, piece, &dropped), c.lines);
            EXPECT_EQ(dropped, c.dropped);
        }
    }
}

TEST(LineReader, ALineThatNeverEndsIsNeverHeld) {
    // 64 MiB without a line feed, in the pipe's 4 KiB reads: what is held stays within the bound
    // plus one read, and the line after it comes through whole.
    constexpr std::size_t MAX = 512 * 1024, CHUNK = 4096;
    LineReader reader(MAX);
    const std::string chunk(CHUNK, '[');
    std::string line;
    std::size_t most = 0;
    for (std::size_t fed = 0; fed < (std::size_t{64} << 20); fed += CHUNK) {
        reader.feed(chunk);
        EXPECT_FALSE(reader.next(line));
        most = std::max(most, reader.held());
    }
    EXPECT_LE(most, MAX + CHUNK);
    reader.feed("]]]\n{\"ev\": \"after\"}\n");
    ASSERT_TRUE(reader.next(line));
    EXPECT_EQ(line, "{\"ev\": \"after\"}");
    EXPECT_EQ(reader.dropped(), 1u);
    EXPECT_FALSE(reader.next(line));
    EXPECT_EQ(reader.held(), 0u);
}

}  // namespace
}  // namespace tarnwick::base
