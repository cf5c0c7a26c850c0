// The local backend's request reader on its own: the framing cases of HTTP/1.1 as a server reads
// them (RFC 9112), each fed whole and a byte at a time, and its bounds.
#include "devbackend/request_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/request_stream.h"

namespace tarnwick::testing {
namespace {

using devbackend::RequestBounds;
using Outcomes = std::vector<std::string>;

const std::string H = "Host: x\r\n";
const std::string SMUGGLED = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";

struct Case {
    const char* name;
    std::string bytes;
    Outcomes outcomes;
};

const Case kCases[] = {
    {"a request with a sized body, then one without", "POST /a?x=1 HTTP/1.1\r\n" + H + "Content-Length: 2\r\n\r\n{}" +
                                                           "GET /b HTTP/1.1\r\n" + H + "\r\n",
     {"POST /a?x=1 [{}]", "GET /b []"}},
    {"two different Content-Length headers",
     "POST /a HTTP/1.1\r\n" + H + "Content-Length: " + std::to_string(SMUGGLED.size()) + "\r\nContent-Length: 0\r\n\r\n" +
         SMUGGLED,
     {"400"}},
    {"two different values in one Content-Length header",
     "POST /a HTTP/1.1\r\n" + H + "Content-Length: 0, " + std::to_string(SMUGGLED.size()) + "\r\n\r\n" + SMUGGLED,
     {"400"}},
    {"the same Content-Length twice, and as a list", "POST /a HTTP/1.1\r\n" + H +
                                                          "Content-Length: 2\r\ncontent-length: 2, 2\r\n\r\n{}",
     {"POST /a [{}]"}},
    {"an empty Content-Length", "POST /a HTTP/1.1\r\n" + H + "Content-Length: \r\n\r\n", {"400"}},
    {"a Content-Length that is not a number", "POST /a HTTP/1.1\r\n" + H + "Content-Length: +2\r\n\r\n{}", {"400"}},
    {"blank lines before the request line", "\r\n\n\r\nGET /a HTTP/1.1\r\n" + H + "\r\n", {"GET /a []"}},
    {"a blank line after a body, before the next request",
     "POST /a HTTP/1.1\r\n" + H + "Content-Length: 2\r\n\r\n{}\r\nGET /b HTTP/1.1\r\n" + H + "\r\n",
     {"POST /a [{}]", "GET /b []"}},
    {"chunks with extensions and a trailer", "POST /a HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\n" +
                                                 "5\r\nhello\r\nA ; name=\"v\"\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n",
     {"POST /a [hello0123456789]"}},
    {"a chunk size with something other than an extension after it",
     "POST /a HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\n5 x\r\nhello\r\n0\r\n\r\n", {"400"}},
    {"chunked applied twice", "POST /a HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     {"400"}},
    {"a coding before chunked that the server lacks",
     "POST /a HTTP/1.1\r\n" + H + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", {"501"}},
    {"chunked not the last coding", "POST /a HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked, gzip\r\n\r\n", {"400"}},
    {"chunked and a Content-Length", "POST /a HTTP/1.1\r\n" + H + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
     {"400"}},
    {"a bare CR in a field value", "GET /a HTTP/1.1\r\n" + H + "X-A: b\rc\r\n\r\n", {"400"}},
    {"a NUL in a field value", "GET /a HTTP/1.1\r\n" + H + std::string("X-A: b\0c\r\n\r\n", 12), {"400"}},
    {"a bare LF inside the head", "GET /a HTTP/1.1\r\n" + H + "X-A: b\nX-B: c\r\n\r\n", {"400"}},
    {"bare LF line ends alone, refused before the head could end", "GET /a HTTP/1.1\nHost: x\n", {"400"}},
    {"a bare CR ending the request line", "GET /a HTTP/1.1\rHost: x\r", {"400"}},
    {"a bare LF in a chunk extension", "POST /a HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\n5;a=b\nc\r\nhello\r\n0\r\n\r\n",
     {"400"}},
    {"a bare CR in a chunk extension", "POST /a HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\n5;a=b\rc\r\nhello\r\n0\r\n\r\n",
     {"400"}},
    {"a bare LF in a trailer field", "POST /a HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-T: a\nb\r\n\r\n",
     {"400"}},
    {"a bare CR in a trailer field", "POST /a HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-T: a\rb\r\n\r\n",
     {"400"}},
    {"a folded field line", "GET /a HTTP/1.1\r\n" + H + "X-A: b\r\n  c\r\n\r\n", {"400"}},
    {"white space before the colon", "GET /a HTTP/1.1\r\n" + H + "X-A : b\r\n\r\n", {"400"}},
    {"an unknown version", "GET /a HTTP/2.0\r\n" + H + "\r\n", {"400"}},
    {"a body that has not all come", "POST /a HTTP/1.1\r\n" + H + "Content-Length: 9\r\n\r\nabc", {"more"}},
};

TEST(RequestParser, FramingCasesFedWholeAndAByteAtATime) {
    for (const Case& c : kCases) {
        EXPECT_EQ(read_stream(c.bytes), c.outcomes) << c.name;
        EXPECT_EQ(read_stream(c.bytes, 1), c.outcomes) << c.name << " (a byte at a time)";
    }
}

// Each bound is met by the first byte that passes it, whether the bytes come whole or one at a time.
TEST(RequestParser, EveryBoundHolds) {
    RequestBounds small{256, 32, 1000};
    const std::string chunked = "POST /a HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\n";
    std::string extensions;
    for (int i = 0; i < 11; ++i) extensions += "1;e=" + std::string(96, 'x') + "\r\n.\r\n";
    const Case cases[] = {
        {"a head of the bound's size", "GET /a HTTP/1.1\r\nX: " + std::string(256 - 24, 'h') + "\r\n\r\n", {"GET /a []"}},
        {"a head one byte larger", "GET /a HTTP/1.1\r\nX: " + std::string(256 - 23, 'h') + "\r\n\r\n", {"431"}},
        {"blank lines count with the head", std::string(240, '\n') + "GET /a HTTP/1.1\r\n\r\n", {"431"}},
        {"only blank lines, past the bound", std::string(300, '\n'), {"431"}},
        {"a target past its bound", "GET /" + std::string(32, 't') + " HTTP/1.1\r\n\r\n", {"414"}},
        {"a sized body past its bound", "POST /a HTTP/1.1\r\nContent-Length: 1001\r\n\r\n", {"413"}},
        {"a chunked body of the bound's size", chunked + "3e8\r\n" + std::string(1000, 'c') + "\r\n0\r\n\r\n",
         {"POST /a [" + std::string(1000, 'c') + "]"}},
        {"a chunked body past its bound", chunked + "3e8\r\n" + std::string(1000, 'c') + "\r\n1\r\nc\r\n0\r\n\r\n", {"413"}},
        {"chunk extensions count with the body", chunked + extensions + "0\r\n\r\n", {"413"}},
        {"a chunk size line past 1 KiB", chunked + "1;" + std::string(1100, 'e') + "\r\n", {"400"}},
        {"a trailer past 8 KiB", chunked + "0\r\nX: " + std::string(9000, 't') + "\r\n\r\n", {"431"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_stream(c.bytes, 1 << 20, small), c.outcomes) << c.name;
        EXPECT_EQ(read_stream(c.bytes, 1, small), c.outcomes) << c.name << " (a byte at a time)";
    }
}

// What the connection layer reads off a head before it takes the body: its framing, whether the
// client waits for leave to send, and how the connection goes on.
TEST(RequestParser, TheHeadTellsHowTheBodyComesAndTheConnectionGoesOn) {
    devbackend::RequestParser p;
    std::string in = "PUT /x HTTP/1.1\r\nContent-Length: 10\r\nExpect: 100-Continue\r\n\r\n";
    ASSERT_EQ(p.advance(in).step, devbackend::ParseStep::head);
    EXPECT_TRUE(in.empty());
    EXPECT_EQ(p.content_length(), 10u);
    EXPECT_FALSE(p.chunked());
    EXPECT_TRUE(p.expects_continue());
    EXPECT_TRUE(p.keep_alive());
    EXPECT_EQ(p.advance(in).step, devbackend::ParseStep::more);

    devbackend::RequestParser q;
    in = "HEAD /x HTTP/1.0\r\n\r\n";
    ASSERT_EQ(q.advance(in).step, devbackend::ParseStep::head);
    EXPECT_TRUE(q.head_only());
    EXPECT_FALSE(q.keep_alive()) << "HTTP/1.0 closes unless asked to keep alive";
    EXPECT_FALSE(q.expects_continue());
    EXPECT_EQ(q.advance(in).step, devbackend::ParseStep::ready);
}

}  // namespace
}  // namespace tarnwick::testing
