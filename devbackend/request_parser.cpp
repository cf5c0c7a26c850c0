#include "devbackend/request_parser.h"

#include <httplib.h>  // decode_url and parse_query_text: the query decoding the services were written for

#include <algorithm>
#include <string_view>
#include <vector>

namespace tarnwick::devbackend {
namespace {

constexpr std::size_t CHUNK_LINE_MAX = 1024;  // a chunk's size line with its extensions
constexpr std::size_t TRAILER_MAX = 8192;
// A body grows by a quarter (at least this much) at a time, so that what it holds beyond its
// bytes stays small.
constexpr std::size_t BODY_STEP = 64 * 1024;

ParseVerdict fail(int status) { return {ParseStep::fail, status}; }

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The members of a comma-separated field value, trimmed; empty members are left out.
std::vector<std::string_view> list_members(std::string_view value) {
    std::vector<std::string_view> out;
    for (;;) {
        std::size_t comma = value.find(',');
        std::string_view m = trim_ows(value.substr(0, comma));
        if (!m.empty()) out.push_back(m);
        if (comma == std::string_view::npos) return out;
        value.remove_prefix(comma + 1);
    }
}

// A line of the head may hold no CR, LF or NUL of its own (a bare one could end it for another reader).
bool clean_line(std::string_view line) { return line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// Whether `in` from `from` to `to` holds a line end other than CRLF: an LF without its CR, or a CR
// whose next byte (when it has come) is not LF.
bool bare_line_end(const std::string& in, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        if (in[i] == '\n' && (i == 0 || in[i - 1] != '\r')) return true;
        if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] != '\n') return true;
    }
    return false;
}

// What a parsed head holds for each field and query parameter besides their text (two strings and
// their place in a map or list).
constexpr std::size_t FIELD_COST = 128;

}  // namespace

void RequestParser::reset() { *this = RequestParser(bounds_); }

ParseVerdict RequestParser::advance(std::string& in) {
    try {
        switch (state_) {
            case State::head: return read_head(in);
            case State::sized:
                if (in.size() < content_length_) return {};
                if (in.size() == content_length_) {
                    request_.body = std::move(in);  // the usual case: the buffer becomes the body
                    in.clear();
                } else {
                    request_.body = in.substr(0, content_length_);
                    in.erase(0, content_length_);
                }
                state_ = State::done;
                return {ParseStep::ready, 0};
            case State::done: return {ParseStep::ready, 0};
            default: return read_chunks(in);
        }
    } catch (...) {
        return fail(400);  // nothing a client sends may end the connection layer
    }
}

ParseVerdict RequestParser::read_head(std::string& in) {
    // Blank lines before the request line are ignored, as a server should (RFC 9112, 2.2); they
    // count towards the head's bound.
    std::size_t blank = 0;
    while (blank < in.size()) {
        if (in[blank] == '\n') ++blank;
        else if (in[blank] == '\r' && blank + 1 < in.size() && in[blank + 1] == '\n') blank += 2;
        else break;
    }
    if (blank > 0) {
        blank_bytes_ += blank;
        in.erase(0, blank);
        scanned_ = 0;
        if (blank_bytes_ > bounds_.head_max) return fail(431);
    }
    // Each byte is looked at once however the head arrives (the end may straddle two arrivals). A
    // line end other than CRLF is refused as soon as it has come, not when the head is complete
    // (which, with bare line ends alone, it never is).
    std::size_t end = in.find("\r\n\r\n", scanned_ > 3 ? scanned_ - 3 : 0);
    if (bare_line_end(in, scanned_ > 0 ? scanned_ - 1 : 0, end == std::string::npos ? in.size() : end + 2))
        return fail(400);
    if (end == std::string::npos) {
        scanned_ = in.size();
        return blank_bytes_ + in.size() > bounds_.head_max ? fail(431) : ParseVerdict{};
    }
    if (blank_bytes_ + end + 4 > bounds_.head_max) return fail(431);
    std::string_view head(in.data(), end);
    std::size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    if (!clean_line(line)) return fail(400);
    std::size_t s1 = line.find(' ');
    std::size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
    if (s1 == std::string_view::npos || s2 == std::string_view::npos || s1 == 0) return fail(400);
    std::string method(line.substr(0, s1));
    std::string_view target = line.substr(s1 + 1, s2 - s1 - 1);
    std::string_view version = line.substr(s2 + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return fail(400);
    if (target.empty() || target[0] != '/') return fail(400);
    if (target.size() > bounds_.target_max) return fail(414);
    for (char ch : method)
        if (ch < 'A' || ch > 'Z') return fail(400);

    HttpRequest& r = request_;
    r.method = method;
    target_ = std::string(target);
    auto q = target.find('?');
    r.path = httplib::detail::decode_url(std::string(target.substr(0, q)), false);
    if (q != std::string_view::npos) {
        httplib::Params params;
        httplib::detail::parse_query_text(std::string(target.substr(q + 1)), params);
        for (auto& [k, v] : params) r.query.emplace_back(k, v);
    }
    // The framing fields are read from every line that carries them: a second Content-Length with
    // another value, or chunked named twice, leaves the body's end in doubt, so the request is refused
    // rather than one of them believed (RFC 9112, 6.3).
    std::string length, codings;
    bool has_length = false;
    std::size_t fields = 0;
    std::size_t at = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (at < head.size()) {
        std::size_t next = head.find("\r\n", at);
        if (next == std::string_view::npos) next = head.size();
        std::string_view h = head.substr(at, next - at);
        at = next + 2;
        ++fields;
        std::size_t colon = h.find(':');
        if (colon == std::string_view::npos || colon == 0 || !clean_line(h)) return fail(400);
        std::string name = lower_ascii(std::string(h.substr(0, colon)));
        if (name.find_first_of(" \t") != std::string::npos) return fail(400);
        std::string_view value = trim_ows(h.substr(colon + 1));
        if (name == "content-length") {
            for (std::string_view m : list_members(value)) {
                if (m.size() > 18 || m.find_first_not_of("0123456789") != std::string_view::npos) return fail(400);
                if (has_length && m != length) return fail(400);
                length = std::string(m);
                has_length = true;
            }
            if (!has_length) return fail(400);
        } else if (name == "transfer-encoding") {
            if (!codings.empty()) codings += ", ";
            codings += value;
        }
        r.headers[name] = std::string(value);
    }
    if (has_length) r.headers["content-length"] = length;
    if (!codings.empty()) r.headers["transfer-encoding"] = codings;
    const std::string connection = lower_ascii(r.header("connection"));
    keep_alive_ = version == "HTTP/1.1" ? connection != "close" : connection == "keep-alive";
    head_only_ = method == "HEAD";
    if (!codings.empty()) {
        auto members = list_members(codings);
        if (has_length || members.empty() || lower_ascii(std::string(members.back())) != "chunked") return fail(400);
        if (members.size() > 1) {
            // Chunked may be applied once only; another coding before it is one this server lacks.
            bool twice = std::any_of(members.begin(), members.end() - 1,
                                     [](std::string_view m) { return lower_ascii(std::string(m)) == "chunked"; });
            return fail(twice ? 400 : 501);
        }
        chunked_ = true;
    } else if (has_length) {
        content_length_ = std::stoull(length);
        if (content_length_ > bounds_.body_max) return fail(413);
    }
    expects_continue_ = (chunked_ || content_length_ > 0) && lower_ascii(r.header("expect")) == "100-continue";
    // The head's text is held twice at most (the target, its decoded path and query, the fields).
    head_cost_ = 2 * (end + 4) + FIELD_COST * (fields + r.query.size());
    in.erase(0, end + 4);
    state_ = chunked_ ? State::chunk_size : content_length_ > 0 ? State::sized : State::done;
    return {ParseStep::head, 0};
}

// Decodes the chunks that have arrived into the body, dropping their framing from the buffer.
ParseVerdict RequestParser::read_chunks(std::string& in) {
    std::string& body = request_.body;
    std::size_t pos = 0;
    ParseVerdict v;
    while (v.step == ParseStep::more) {
        if (state_ == State::chunk_size) {
            std::size_t line_end = in.find("\r\n", pos);
            // A bare CR or LF in the size line or its extensions is refused as soon as it has come.
            if (bare_line_end(in, pos, line_end == std::string::npos ? in.size() : line_end)) {
                v = fail(400);
                break;
            }
            if (line_end == std::string::npos) {
                if (in.size() - pos > CHUNK_LINE_MAX) v = fail(400);
                break;
            }
            std::string_view line(in.data() + pos, line_end - pos);
            if (line.size() > CHUNK_LINE_MAX || !clean_line(line)) {
                v = fail(400);
                break;
            }
            std::size_t digits = std::min(line.find_first_not_of("0123456789abcdefABCDEF"), line.size());
            std::string_view extension = line.substr(digits);
            std::string_view after = trim_ows(extension);
            if (digits == 0 || digits > 15 || (!after.empty() && after.front() != ';')) {
                v = fail(400);
                break;
            }
            // Extensions are read and dropped, but they count with the body: a client cannot make
            // the server read without end by sending little else.
            extension_bytes_ += extension.size();
            std::size_t size = std::stoull(std::string(line.substr(0, digits)), nullptr, 16);
            if (body.size() + extension_bytes_ > bounds_.body_max ||
                size > bounds_.body_max - body.size() - extension_bytes_) {
                v = fail(413);
                break;
            }
            pos = line_end + 2;
            chunk_left_ = size;
            state_ = size == 0 ? State::trailer : State::chunk_data;
        } else if (state_ == State::chunk_data) {
            std::size_t take = std::min(chunk_left_, in.size() - pos);
            if (take == 0) break;
            if (body.capacity() < body.size() + take)
                body.reserve(std::min(bounds_.body_max,
                                      std::max(body.size() + take, body.size() + std::max(body.size() / 4, BODY_STEP))));
            body.append(in, pos, take);
            pos += take;
            chunk_left_ -= take;
            if (chunk_left_ == 0) state_ = State::chunk_end;
        } else if (state_ == State::chunk_end) {
            if (in.size() - pos < 2) break;
            if (in.compare(pos, 2, "\r\n") != 0) {
                v = fail(400);
                break;
            }
            pos += 2;
            state_ = State::chunk_size;
        } else {  // trailer fields, then the empty line
            std::size_t line_end = in.find("\r\n", pos);
            if (bare_line_end(in, pos, line_end == std::string::npos ? in.size() : line_end) ||
                (line_end != std::string::npos && !clean_line(std::string_view(in.data() + pos, line_end - pos)))) {
                v = fail(400);
                break;
            }
            if (line_end == std::string::npos) {
                if (trailer_bytes_ + (in.size() - pos) > TRAILER_MAX) v = fail(431);
                break;
            }
            trailer_bytes_ += line_end - pos + 2;
            if (trailer_bytes_ > TRAILER_MAX) {
                v = fail(431);
                break;
            }
            bool last = line_end == pos;
            pos = line_end + 2;
            if (last) {
                state_ = State::done;
                v.step = ParseStep::ready;
            }
        }
    }
    in.erase(0, pos);
    return v;
}

}  // namespace tarnwick::devbackend
