#include "foundation/log_streams.h"

#include <atomic>
#include <iostream>
#include <mutex>

#include "foundation/log.h"
#include "foundation/log_writer.h"
#include "foundation/text.h"
#include "foundation/threads.h"

namespace tarnwick::foundation::log::streams {
namespace {

struct State {
    std::mutex mutex;  // guards the fields below
    std::atomic<platform::StdStreamTap*> tap{nullptr};
    bool taken_over = false;
    std::streambuf* saved_cout = nullptr;
    std::streambuf* saved_cerr = nullptr;
    std::streambuf* saved_clog = nullptr;
    // Held while writes are taken from the tap and recorded, so that the exit drain waits for the
    // reader's writes in flight and none is recorded after the logger closed.
    std::mutex reading;
};

State& state() {
    static auto* s = new State();  // used by the detached reader thread: never destroyed
    return *s;
}

LengthOnlyBuffer& cpp_buffer() {
    static auto* buffer = new LengthOnlyBuffer(&record_write);
    return *buffer;
}

void record_waiting(platform::StdStreamTap& tap) {
    std::lock_guard lock(state().reading);
    while (auto write = tap.take()) record_write(*write);
}

}  // namespace

LengthOnlyBuffer::int_type LengthOnlyBuffer::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char one = traits_type::to_char_type(c);
    sink_(std::string_view(&one, 1));
    return c;
}

std::streamsize LengthOnlyBuffer::xsputn(const char* s, std::streamsize n) {
    if (n > 0) sink_(std::string_view(s, static_cast<std::size_t>(n)));
    return n;
}

void record_write(std::string_view bytes) {
    if (bytes.empty() || text::is_blank(bytes)) return;
    base::json::Json fields = base::json::Json::object();
    fields["length"] = text::length(bytes);
    if (!event("text", fields)) failure_line(log_code::LOG_WRITE_FAILED);
}

void take_over(platform::StdStreamTap& tap, bool cpp_streams) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.taken_over) return;
    s.taken_over = true;
    if (cpp_streams) {
        s.saved_cout = std::cout.rdbuf(&cpp_buffer());
        s.saved_cerr = std::cerr.rdbuf(&cpp_buffer());
        s.saved_clog = std::clog.rdbuf(&cpp_buffer());
    }
    s.tap = &tap;
    if (!tap.redirect()) return;  // the C++ streams are still caught; descriptors stay as they were
    // The reader must outlive every failure: once it stops, a full pipe blocks every writer.
    start_detached("log-stdio", [&tap] {
        while (tap.wait()) {
            try {
                record_waiting(tap);
            } catch (...) {
            }
        }
    });
}

void drain() {
    if (auto* tap = state().tap.load()) record_waiting(*tap);
}

void failure_line(std::string_view code) {
    std::string line = "[TARNWICK diagnostics] ";
    line += code;
    line += '\n';
    auto* tap = state().tap.load();
    (tap != nullptr ? *tap : platform::std_stream_tap()).write_saved_stderr(line);
}

void release_for_tests() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.saved_cout != nullptr) std::cout.rdbuf(s.saved_cout);
    if (s.saved_cerr != nullptr) std::cerr.rdbuf(s.saved_cerr);
    if (s.saved_clog != nullptr) std::clog.rdbuf(s.saved_clog);
    s.saved_cout = s.saved_cerr = s.saved_clog = nullptr;
    s.tap = nullptr;
    s.taken_over = false;
}

}  // namespace tarnwick::foundation::log::streams
