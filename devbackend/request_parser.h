#pragma once
// The reading of HTTP/1.1 requests as a server reads them: bytes in as they arrive, one request at a
// time out, bounded in its head, its target and its body however that is framed. No socket and no
// clock: the connection layer (devbackend/wire) feeds it, times it and answers for it.
#include <cstddef>
#include <string>

#include "devbackend/core.h"

namespace tarnwick::devbackend {

struct RequestBounds {
    // Blank lines before the request line, the request line and the headers together (else 431).
    std::size_t head_max = 64 * 1024;
    std::size_t target_max = 8192;  // the request target (else 414)
    // The body after de-chunking together with its chunk extensions (else 413).
    std::size_t body_max = 8 * 1024 * 1024;
};

enum class ParseStep {
    more,   // the request goes on in bytes still to come
    head,   // the head has just been read whole; the body (if any) follows
    ready,  // the request has been read whole
    fail,   // the request is refused (`status`; the connection ends after the refusal)
};

struct ParseVerdict {
    ParseStep step = ParseStep::more;
    int status = 0;
};

class RequestParser {
public:
    explicit RequestParser(RequestBounds bounds = {}) : bounds_(bounds) {}

    // Reads what it can of `in`, taking off the front what it used; what is left is the start of
    // the next request. Once `head` has come, call again for the body. After `ready` or `fail`,
    // `reset` before the next request.
    ParseVerdict advance(std::string& in);
    void reset();

    bool head_done() const { return state_ != State::head; }
    bool chunked() const { return chunked_; }
    std::size_t content_length() const { return content_length_; }  // of a sized body
    bool keep_alive() const { return keep_alive_; }
    bool head_only() const { return head_only_; }  // HEAD: the reply goes without its body
    // The client waits for "100 Continue" before it sends its body.
    bool expects_continue() const { return expects_continue_; }
    const std::string& target() const { return target_; }  // as sent, path and query
    // What the parsed head holds in memory (its texts and their places), from when it has come.
    std::size_t head_cost() const { return head_cost_; }
    // Method, decoded path, query by name, lower-case headers, body; the caller may take them.
    HttpRequest& request() { return request_; }
    const HttpRequest& request() const { return request_; }

private:
    enum class State { head, sized, chunk_size, chunk_data, chunk_end, trailer, done };

    ParseVerdict read_head(std::string& in);
    ParseVerdict read_chunks(std::string& in);

    RequestBounds bounds_;
    State state_ = State::head;
    std::size_t blank_bytes_ = 0;  // blank lines taken off before the request line
    std::size_t scanned_ = 0;      // bytes of the buffer already searched for the head's end
    std::size_t head_cost_ = 0;
    std::string target_;
    HttpRequest request_;
    bool chunked_ = false;
    std::size_t content_length_ = 0;
    bool keep_alive_ = true;
    bool head_only_ = false;
    bool expects_continue_ = false;
    std::size_t chunk_left_ = 0;       // bytes of the current chunk still to come
    std::size_t extension_bytes_ = 0;  // chunk extensions so far
    std::size_t trailer_bytes_ = 0;
};

}  // namespace tarnwick::devbackend
