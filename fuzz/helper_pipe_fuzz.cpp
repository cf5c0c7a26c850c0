// The AI helper pipe's reader: any byte stream, cut into reads of varying size, through the bounded
// line reader and the line decoder, as both ends read it. The lines that come through must be
// exactly the stream's whole lines within the bound, and what is held never passes the bound plus
// one read.
#include <cstdlib>
#include <string>
#include <vector>

#include "ai_popup/helper_protocol.h"
#include "base/line_reader.h"
#include "fuzz_input.h"

namespace protocol = tarnwick::ai_popup::helper_protocol;
using tarnwick::base::LineReader;

namespace {

// The stream's whole lines of at most `max_line` bytes, in order.
std::vector<std::string> expected_lines(std::string_view stream, std::size_t max_line) {
    std::vector<std::string> out;
    for (auto end = stream.find('\n'); end != std::string_view::npos; end = stream.find('\n')) {
        if (end <= max_line) out.emplace_back(stream.substr(0, end));
        stream.remove_prefix(end + 1);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first byte picks the bound (small ones reach the dropping paths), the second the reads.
    const std::size_t bounds[] = {0, 1, 7, 64, 4096, protocol::MAX_LINE_BYTES};
    const std::size_t max_line = bounds[data[0] % 6];
    const std::size_t read_size = 1 + data[1] % 97;
    std::string_view stream = tarnwick::fuzzing::as_text(data + 2, size - 2);

    LineReader reader(max_line);
    std::vector<std::string> got;
    std::string line;
    for (std::size_t at = 0, step = read_size; at < stream.size(); at += step, step = 1 + (step * 31 + 7) % 4096) {
        reader.feed(stream.substr(at, step));
        while (reader.next(line)) {
            if (line.size() > max_line) std::abort();
            (void)protocol::decode_line(line);
            got.push_back(line);
        }
        if (reader.held() > max_line + step) std::abort();
    }
    if (got != expected_lines(stream, max_line)) std::abort();
    return 0;
}
