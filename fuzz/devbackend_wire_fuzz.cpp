// The local backend's request reader (devbackend/request_parser), as its connections feed it: any
// bytes as what one client sends, under bounds the first byte chooses (0: the server's own; else
// small ones, so that every bound is reached), read whole and in pieces of a size the second byte
// chooses. The requests and refusals must come out the same however the bytes arrive, nothing read
// may pass its bound, and what a read head is counted to hold is never less than it holds.
#include <cstdlib>

#include "fuzz_input.h"
#include "support/request_stream.h"

namespace db = tarnwick::devbackend;

namespace {

constexpr std::size_t PIECES[] = {1, 2, 3, 7, 16, 100, 1024, 65536};
// The most the reader keeps of a chunked body's framing between two arrivals (a size line or the
// trailer), besides what arrived last.
constexpr std::size_t FRAMING_HELD = 8192;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t choice = data[0];
    db::RequestBounds bounds;
    if (choice != 0) {
        bounds.head_max = 32 + (choice & 0x07) * 96u;
        bounds.target_max = 8 + ((choice >> 3) & 0x03) * 24u;
        bounds.body_max = ((choice >> 5) & 0x03) * 1024u;
    }
    const std::size_t piece = PIECES[data[1] % (sizeof PIECES / sizeof PIECES[0])];
    const std::string_view bytes = tarnwick::fuzzing::as_text(data + 2, size - 2);

    auto within_bounds = [&](const db::RequestParser& p, const std::string& in, const db::ParseVerdict& v) {
        if (p.request().body.size() > bounds.body_max) std::abort();
        if (v.step != db::ParseStep::more) return;  // what is left after a request is the next one's
        if (!p.head_done() && in.size() > bounds.head_max) std::abort();  // a head past its bound is refused
        if (p.chunked() && in.size() > FRAMING_HELD + piece) std::abort();
        if (p.head_done() && p.target().size() > bounds.target_max) std::abort();
        if (p.head_done()) {
            const db::HttpRequest& r = p.request();
            std::size_t held = r.method.size() + p.target().size() + r.path.size();
            for (const auto& [name, value] : r.query) held += name.size() + value.size();
            for (const auto& [name, value] : r.headers) held += name.size() + value.size();
            if (p.head_cost() < held) std::abort();
        }
    };
    auto whole = tarnwick::testing::read_stream(bytes, bytes.size(), bounds, within_bounds);
    auto pieces = tarnwick::testing::read_stream(bytes, piece, bounds, within_bounds);
    if (whole != pieces) std::abort();
    return 0;
}
