#pragma once
// The local backend's request reader (devbackend/request_parser) over a whole byte stream, as a
// connection feeds it: for its tests and its fuzz target.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "devbackend/request_parser.h"

namespace tarnwick::testing {

// What the reader makes of `bytes` fed `piece` bytes at a time, one entry per request: a request
// read whole as "<method> <target> [<body>]", a refusal as its status ("400", and nothing after
// it), and "more" when the bytes end inside a request. `check(parser, buffer, verdict)` sees every
// step.
template <typename Check>
std::vector<std::string> read_stream(std::string_view bytes, std::size_t piece, devbackend::RequestBounds bounds,
                                     Check check) {
    using devbackend::ParseStep;
    devbackend::RequestParser parser(bounds);
    std::string in;
    std::vector<std::string> out;
    std::size_t at = 0;
    for (;;) {
        devbackend::ParseVerdict v = parser.advance(in);
        check(parser, in, v);
        if (v.step == ParseStep::head) continue;
        if (v.step == ParseStep::fail) {
            out.push_back(std::to_string(v.status));
            return out;
        }
        if (v.step == ParseStep::ready) {
            out.push_back(parser.request().method + " " + parser.target() + " [" + parser.request().body + "]");
            parser.reset();
            continue;
        }
        if (at == bytes.size()) break;
        std::size_t n = std::min(std::max<std::size_t>(piece, 1), bytes.size() - at);
        in.append(bytes.substr(at, n));
        at += n;
    }
    if (!in.empty() || parser.head_done()) out.push_back("more");
    return out;
}

inline std::vector<std::string> read_stream(std::string_view bytes, std::size_t piece = 1 << 20,
                                            devbackend::RequestBounds bounds = {}) {
    return read_stream(bytes, piece, bounds,
                       [](const devbackend::RequestParser&, const std::string&, const devbackend::ParseVerdict&) {});
}

}  // namespace tarnwick::testing
