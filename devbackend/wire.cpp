#include "devbackend/wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>  // decode_url and parse_query_text: the query decoding the services were written for
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/threads.h"

namespace tarnwick::devbackend {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t READ_CHUNK = 64 * 1024;
constexpr std::size_t CHUNK_LINE_MAX = 1024;  // a chunk's size line with its extensions
constexpr std::size_t TRAILER_MAX = 8192;
constexpr auto SWEEP = std::chrono::milliseconds(100);
constexpr auto LINGER = std::chrono::milliseconds(2000);

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim_ows(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return std::string(s.substr(b, e - b));
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 416: return "Range Not Satisfiable";
        case 422: return "Unprocessable Entity";
        case 426: return "Upgrade Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// One connection. The event thread owns it; while `busy` a worker has it and nothing else touches it.
struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    bool handshaken = false;
    bool want_write = false;  // the last TLS call waits for the socket to take bytes
    bool in_epoll = false;
    bool busy = false;
    std::string in;  // bytes read and not yet taken by a request
    std::optional<Clock::time_point> started;  // the request (or handshake) being read began here
    Clock::time_point last{};

    // The request being read.
    bool head_done = false;
    WireRequest request;
    bool head_only = false;  // HEAD: the reply goes without its body
    bool keep_alive = true;
    bool chunked = false;
    std::size_t content_length = 0;
    bool chunks_done = false;
    bool continued = false;  // "100 Continue" sent
    // After a refusal: the reply is out and this side is shut for writing; what the client still
    // sends is read and dropped until then, so the refusal is not lost to a reset.
    std::optional<Clock::time_point> linger_until;

    ~Conn() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }
    void reset_request() {
        head_done = false;
        request = WireRequest{};
        request.fd = fd;
        head_only = false;
        keep_alive = true;
        chunked = false;
        content_length = 0;
        chunks_done = false;
        continued = false;
        started.reset();
    }
};

enum class Step { more, ready, fail };

struct Verdict {
    Step step = Step::more;
    int status = 0;  // with fail: the reply's status (0: none, the connection just ends)
};

Verdict fail(int status) { return {Step::fail, status}; }

// The request line and headers, once "\r\n\r\n" has arrived.
Verdict parse_head(Conn& c, const WireLimits& limits) {
    std::size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return c.in.size() > limits.head_max ? fail(431) : Verdict{};
    if (end + 4 > limits.head_max) return fail(431);
    std::string_view head(c.in.data(), end);
    std::size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    std::size_t s1 = line.find(' ');
    std::size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
    if (s1 == std::string_view::npos || s2 == std::string_view::npos || s1 == 0) return fail(400);
    std::string method(line.substr(0, s1));
    std::string_view target = line.substr(s1 + 1, s2 - s1 - 1);
    std::string_view version = line.substr(s2 + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return fail(400);
    if (target.empty() || target[0] != '/') return fail(400);
    if (target.size() > limits.target_max) return fail(414);
    for (char ch : method)
        if (ch < 'A' || ch > 'Z') return fail(400);

    HttpRequest& r = c.request.request;
    r.method = method;
    c.request.target = std::string(target);
    auto q = target.find('?');
    r.path = httplib::detail::decode_url(std::string(target.substr(0, q)), false);
    if (q != std::string_view::npos) {
        httplib::Params params;
        httplib::detail::parse_query_text(std::string(target.substr(q + 1)), params);
        for (auto& [k, v] : params) r.query.emplace_back(k, v);
    }
    std::size_t at = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (at < head.size()) {
        std::size_t next = head.find("\r\n", at);
        if (next == std::string_view::npos) next = head.size();
        std::string_view h = head.substr(at, next - at);
        at = next + 2;
        std::size_t colon = h.find(':');
        if (colon == std::string_view::npos || colon == 0) return fail(400);
        std::string name = lower(std::string(h.substr(0, colon)));
        if (name.find_first_of(" \t") != std::string::npos) return fail(400);
        r.headers[name] = trim_ows(h.substr(colon + 1));
    }
    c.keep_alive = version == "HTTP/1.1" ? lower(r.header("connection")) != "close"
                                         : lower(r.header("connection")) == "keep-alive";
    c.head_only = method == "HEAD";
    const std::string te = lower(r.header("transfer-encoding"));
    const bool has_length = r.headers.count("content-length") > 0;
    if (!te.empty()) {
        if (te != "chunked" || has_length) return fail(400);
        c.chunked = true;
    } else if (has_length) {
        const std::string& v = r.headers["content-length"];
        if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos) return fail(400);
        c.content_length = std::stoull(v);
        if (c.content_length > limits.body_max) return fail(413);
    }
    c.in.erase(0, end + 4);
    c.head_done = true;
    return {};
}

// Decodes the chunks that have arrived into the body, dropping their framing from the buffer.
Verdict parse_chunks(Conn& c, const WireLimits& limits) {
    std::string& body = c.request.request.body;
    std::size_t pos = 0;
    Verdict v;
    for (;;) {
        if (c.chunks_done) {
            // Trailer fields, then the empty line.
            if (c.in.compare(pos, 2, "\r\n") == 0) {
                pos += 2;
                v.step = Step::ready;
                break;
            }
            std::size_t end = c.in.find("\r\n\r\n", pos);
            if (end == std::string::npos) {
                if (c.in.size() - pos > TRAILER_MAX) v = fail(431);
                break;
            }
            pos = end + 4;
            v.step = Step::ready;
            break;
        }
        std::size_t line_end = c.in.find("\r\n", pos);
        if (line_end == std::string::npos) {
            if (c.in.size() - pos > CHUNK_LINE_MAX) v = fail(400);
            break;
        }
        if (line_end - pos > CHUNK_LINE_MAX) {
            v = fail(400);
            break;
        }
        std::string_view size_text(c.in.data() + pos, line_end - pos);
        size_text = size_text.substr(0, size_text.find(';'));
        while (!size_text.empty() && (size_text.back() == ' ' || size_text.back() == '\t')) size_text.remove_suffix(1);
        if (size_text.empty() || size_text.size() > 15 ||
            size_text.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
            v = fail(400);
            break;
        }
        std::size_t size = std::stoull(std::string(size_text), nullptr, 16);
        if (size == 0) {
            c.chunks_done = true;
            pos = line_end + 2;
            continue;
        }
        if (body.size() + size > limits.body_max) {
            v = fail(413);
            break;
        }
        if (c.in.size() < line_end + 2 + size + 2) break;  // the rest of this chunk is on its way
        if (c.in.compare(line_end + 2 + size, 2, "\r\n") != 0) {
            v = fail(400);
            break;
        }
        body.append(c.in, line_end + 2, size);
        pos = line_end + 2 + size + 2;
    }
    c.in.erase(0, pos);
    return v;
}

// How far the request in the buffer has come.
Verdict advance(Conn& c, const WireLimits& limits) {
    if (!c.head_done) {
        Verdict v = parse_head(c, limits);
        if (v.step == Step::fail || !c.head_done) return v;
    }
    if (c.chunked) return parse_chunks(c, limits);
    if (c.in.size() < c.content_length) return {};
    if (c.in.size() == c.content_length) {
        c.request.request.body = std::move(c.in);  // the usual case: the buffer becomes the body
        c.in.clear();
    } else {
        c.request.request.body = c.in.substr(0, c.content_length);
        c.in.erase(0, c.content_length);
    }
    return {Step::ready, 0};
}

std::string serialise(const HttpReply& reply, bool head_only, bool keep_alive) {
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason_phrase(reply.status)) + "\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    const bool content = !reply.body.empty() || !reply.content_type.empty();
    if (content) out += "Content-Type: " + (reply.content_type.empty() ? std::string("text/plain") : reply.content_type) + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (!head_only) out += reply.body;
    return out;
}

// Writes all of `bytes` within the deadline; false when the connection failed or the time ran out.
bool write_all(Conn& c, const std::string& bytes, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        int n = SSL_write(c.ssl, bytes.data() + done, static_cast<int>(std::min<std::size_t>(bytes.size() - done, 1 << 20)));
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        int err = SSL_get_error(c.ssl, n);
        short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (events == 0) {
            ERR_clear_error();
            return false;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{c.fd, events, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    }
    return true;
}

}  // namespace

struct WireServer::Impl {
    SSL_CTX* ctx;
    WireLimits limits;
    WireHandler handler;
    int listen_fd = -1;
    int wake_fd = -1;
    int epoll_fd = -1;
    std::size_t max_connections = 1000;
    std::unordered_map<Conn*, std::unique_ptr<Conn>> conns;  // the event thread's own
    std::thread events;
    std::vector<std::thread> workers;
    std::atomic<bool> stopping{false};
    std::optional<Clock::time_point> accept_paused_until;

    std::mutex mutex;
    std::condition_variable work_cv;
    std::deque<Conn*> jobs;                         // requests read whole, for the workers
    std::deque<std::pair<Conn*, bool>> returned;    // from the workers: the connection, whether it stays

    Impl(SSL_CTX* c, WireLimits l, WireHandler h) : ctx(c), limits(l), handler(std::move(h)) {}

    ~Impl() {
        conns.clear();
        if (epoll_fd >= 0) ::close(epoll_fd);
        if (wake_fd >= 0) ::close(wake_fd);
        if (listen_fd >= 0) ::close(listen_fd);
        SSL_CTX_free(ctx);
    }

    void watch(Conn& c) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | (c.want_write ? EPOLLOUT : 0u);
        ev.data.ptr = &c;
        ::epoll_ctl(epoll_fd, c.in_epoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &ev);
        c.in_epoll = true;
    }
    void unwatch(Conn& c) {
        if (c.in_epoll) ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
        c.in_epoll = false;
    }
    void close_conn(Conn& c) {
        unwatch(c);
        conns.erase(&c);
    }

    // A reply of the connection layer itself (a refused or late request), best effort, then the end.
    void refuse(Conn& c, int status) {
        if (status == 0 || !c.handshaken) {
            close_conn(c);
            return;
        }
        HttpReply r = json_reply(status, OJson{{"message", std::string(reason_phrase(status))}});
        write_all(c, serialise(r, false, false), Clock::now());  // one try: the event thread never waits
        ::shutdown(c.fd, SHUT_WR);
        c.linger_until = Clock::now() + LINGER;
        c.want_write = false;
        watch(c);
    }

    // Reads and drops what a refused client still sends; its end (or an error) closes the connection.
    void drain(Conn& c) {
        char buffer[READ_CHUNK];
        for (;;) {
            ssize_t n = ::read(c.fd, buffer, sizeof buffer);
            if (n > 0) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            close_conn(c);
            return;
        }
    }

    void dispatch(Conn& c) {
        unwatch(c);
        c.busy = true;
        c.started.reset();
        {
            std::lock_guard lock(mutex);
            jobs.push_back(&c);
        }
        work_cv.notify_one();
    }

    // Reads what the connection has, as far as a whole request; hands that request on.
    void on_readable(Conn& c) {
        auto now = Clock::now();
        c.last = now;
        if (!c.handshaken) {
            if (!c.started) c.started = now;
            int r = SSL_accept(c.ssl);
            if (r != 1) {
                int err = SSL_get_error(c.ssl, r);
                ERR_clear_error();
                if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                    bool ww = err == SSL_ERROR_WANT_WRITE;
                    if (ww != c.want_write || !c.in_epoll) {
                        c.want_write = ww;
                        watch(c);
                    }
                    return;
                }
                close_conn(c);
                return;
            }
            c.handshaken = true;
            c.started.reset();  // the handshake is done; the request's own time starts with its first byte
        }
        // What was left of an earlier read (a pipelined request) first.
        if (!c.in.empty() && !progress(c)) return;
        char buffer[READ_CHUNK];
        for (;;) {
            int n = SSL_read(c.ssl, buffer, sizeof buffer);
            if (n > 0) {
                if (!c.started) c.started = Clock::now();
                c.in.append(buffer, static_cast<std::size_t>(n));
                if (!progress(c)) return;
                continue;
            }
            int err = SSL_get_error(c.ssl, n);
            ERR_clear_error();
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                if (c.in.empty() && !c.head_done) c.started.reset();  // only TLS records, no request yet
                c.want_write = err == SSL_ERROR_WANT_WRITE;
                watch(c);
                return;
            }
            close_conn(c);  // the client closed, or the connection failed
            return;
        }
    }

    // True while the connection should go on reading.
    bool progress(Conn& c) {
        Verdict v;
        try {
            v = advance(c, limits);
        } catch (...) {
            v = fail(400);  // nothing a client sends may end the event thread
        }
        if (v.step == Step::more) {
            // A client that waits for leave to send its body gets it once the head has passed.
            if (c.head_done && !c.continued && (c.chunked || c.content_length > 0) &&
                lower(c.request.request.header("expect")) == "100-continue") {
                c.continued = true;
                if (!write_all(c, "HTTP/1.1 100 Continue\r\n\r\n", Clock::now())) {
                    close_conn(c);
                    return false;
                }
            }
            return true;
        }
        if (v.step == Step::fail) {
            refuse(c, v.status);
            return false;
        }
        dispatch(c);
        return false;
    }

    void on_returned(Conn& c, bool keep) {
        c.busy = false;
        if (!keep || stopping) {
            close_conn(c);
            return;
        }
        c.reset_request();
        if (c.in.capacity() > READ_CHUNK * 4 && c.in.size() < READ_CHUNK) c.in.shrink_to_fit();  // no big idle buffer
        on_readable(c);  // a pipelined request, or what TLS already holds; `c` may be gone after this
    }

    void drop_oldest_idle() {
        Conn* oldest = nullptr;
        for (auto& [p, c] : conns)
            if (!c->busy && !c->started && (!oldest || c->last < oldest->last)) oldest = c.get();
        if (!oldest)
            for (auto& [p, c] : conns)
                if (!c->busy && (!oldest || c->last < oldest->last)) oldest = c.get();
        if (oldest) close_conn(*oldest);
    }

    void accept_all() {
        for (;;) {
            if (conns.size() >= max_connections) drop_oldest_idle();
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE) {
                    // Out of descriptors: make room, or stop looking at the listener for a moment.
                    std::size_t before = conns.size();
                    drop_oldest_idle();
                    if (conns.size() < before) continue;
                    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
                    accept_paused_until = Clock::now() + std::chrono::milliseconds(50);
                }
                return;
            }
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // small replies never wait
            auto conn = std::make_unique<Conn>();
            conn->fd = fd;
            conn->request.fd = fd;
            conn->ssl = SSL_new(ctx);
            if (!conn->ssl) {
                ::close(fd);
                conn->fd = -1;
                continue;
            }
            SSL_set_fd(conn->ssl, fd);
            SSL_set_accept_state(conn->ssl);
            SSL_set_mode(conn->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
            conn->last = Clock::now();
            Conn& c = *conn;
            conns.emplace(&c, std::move(conn));
            watch(c);
        }
    }

    // Ends requests that take too long to arrive and connections idle too long.
    void sweep() {
        auto now = Clock::now();
        std::vector<std::pair<Conn*, int>> ending;
        for (auto& [p, c] : conns) {
            if (c->busy) continue;
            if (c->linger_until) {
                if (now >= *c->linger_until) ending.emplace_back(c.get(), 0);
                continue;
            }
            if (c->started && now - *c->started > limits.request_time) ending.emplace_back(c.get(), 408);
            else if (!c->started && now - c->last > limits.keep_alive) ending.emplace_back(c.get(), 0);
        }
        for (auto [c, status] : ending) refuse(*c, c->head_done || !c->in.empty() ? status : 0);
        if (accept_paused_until && now >= *accept_paused_until) {
            accept_paused_until.reset();
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = nullptr;
            ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &ev);
        }
    }

    void run_events() {
        std::vector<epoll_event> events(256);
        auto next_sweep = Clock::now() + SWEEP;
        while (!stopping) {
            int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()),
                                 static_cast<int>(SWEEP.count()));
            for (int i = 0; i < n; ++i) {
                void* ptr = events[static_cast<std::size_t>(i)].data.ptr;
                if (ptr == nullptr) {
                    accept_all();
                } else if (ptr == &wake_fd) {
                    std::uint64_t count;
                    (void)!::read(wake_fd, &count, sizeof count);
                } else {
                    auto* c = static_cast<Conn*>(ptr);
                    if (!conns.count(c) || c->busy) continue;
                    if (c->linger_until) drain(*c);
                    else on_readable(*c);
                }
            }
            std::deque<std::pair<Conn*, bool>> back;
            {
                std::lock_guard lock(mutex);
                back.swap(returned);
            }
            for (auto [c, keep] : back) on_returned(*c, keep);
            if (Clock::now() >= next_sweep) {
                sweep();
                next_sweep = Clock::now() + SWEEP;
            }
        }
    }

    void run_worker() {
        for (;;) {
            Conn* c;
            {
                std::unique_lock lock(mutex);
                work_cv.wait(lock, [&] { return stopping || !jobs.empty(); });
                if (jobs.empty()) return;
                c = jobs.front();
                jobs.pop_front();
            }
            std::optional<HttpReply> reply;
            try {
                reply = handler(c->request);
            } catch (...) {
                reply = json_reply(500, OJson{{"message", "internal error"}});
            }
            bool keep = false;
            if (reply) {
                keep = write_all(*c, serialise(*reply, c->head_only, c->keep_alive), Clock::now() + limits.write_time) &&
                       c->keep_alive;
            }
            {
                std::lock_guard lock(mutex);
                returned.emplace_back(c, keep);
            }
            std::uint64_t one = 1;
            (void)!::write(wake_fd, &one, sizeof one);
        }
    }
};

WireServer::WireServer(SSL_CTX* ctx, WireLimits limits, WireHandler handler)
    : impl_(std::make_unique<Impl>(ctx, limits, std::move(handler))) {}

WireServer::~WireServer() { stop(); }

int WireServer::bind(int port) {
    Impl& im = *impl_;
    im.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (im.listen_fd < 0) throw std::runtime_error("cannot open a socket");
    int one = 1;
    ::setsockopt(im.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(im.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(im.listen_fd, 1024) != 0)
        throw std::runtime_error("cannot bind 127.0.0.1");
    socklen_t len = sizeof addr;
    ::getsockname(im.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY && files.rlim_cur > 256)
        im.max_connections = static_cast<std::size_t>(files.rlim_cur) - 128;  // room for the database and files
    return ntohs(addr.sin_port);
}

void WireServer::start() {
    Impl& im = *impl_;
    im.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    im.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (im.epoll_fd < 0 || im.wake_fd < 0) throw std::runtime_error("cannot watch connections");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(im.epoll_fd, EPOLL_CTL_ADD, im.listen_fd, &ev);
    ev.data.ptr = &im.wake_fd;
    ::epoll_ctl(im.epoll_fd, EPOLL_CTL_ADD, im.wake_fd, &ev);
    for (std::size_t i = 0; i < std::max<std::size_t>(1, im.limits.workers); ++i)
        im.workers.push_back(foundation::start_thread("devbackend-work", [&im] { im.run_worker(); }));
    im.events = foundation::start_thread("devbackend-listen", [&im] { im.run_events(); });
}

void WireServer::stop() {
    Impl& im = *impl_;
    if (im.stopping.exchange(true)) return;
    if (im.wake_fd >= 0) {
        std::uint64_t one = 1;
        (void)!::write(im.wake_fd, &one, sizeof one);
    }
    if (im.events.joinable()) im.events.join();
    {
        std::lock_guard lock(im.mutex);
        im.jobs.clear();  // read but never started: their connections close with the rest
    }
    im.work_cv.notify_all();
    for (auto& t : im.workers)
        if (t.joinable()) t.join();
    im.conns.clear();
}

}  // namespace tarnwick::devbackend
