#include "devbackend/wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "devbackend/memory.h"
#include "foundation/threads.h"

namespace tarnwick::devbackend {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t READ_CHUNK = 64 * 1024;
// What one connection may read in one turn of the event thread before the others get theirs: a
// client that sends faster than the thread takes its bytes never holds it, so a newcomer (a health
// check) is heard within a turn of every connection, however many large bodies are arriving.
constexpr std::size_t READ_TURN = 4 * READ_CHUNK;
constexpr std::size_t WRITE_CHUNK = 1 << 20;
constexpr auto SWEEP = std::chrono::milliseconds(100);
constexpr auto LINGER = std::chrono::milliseconds(2000);
constexpr std::size_t UNBOUNDED = std::numeric_limits<std::size_t>::max();
// Work that took at least this much gives what it freed back to the system when it ends. Each worker
// allocates from an arena of its own, which would otherwise keep resident the most its work ever
// held: with 32 workers, many times what the budget lets be in use at once.
constexpr std::size_t TRIM_AFTER = 1024 * 1024;
// Descriptors kept for the database, the data files and the listener.
constexpr std::size_t SPARE_DESCRIPTORS = 128;
// Each connection holds up to about 48 KiB of TLS state besides what the budget counts (less once
// idle), so their number is bounded too; past it the connection idle longest makes room.
constexpr std::size_t CONNECTIONS_MAX = 4096;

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

// A reply as it goes out: the status line and headers, then the body, each written from where it lies.
struct Outgoing {
    std::string head;
    std::string body;
    std::size_t size() const { return head.size() + body.size(); }
    std::size_t held() const { return head.capacity() + body.capacity(); }  // what it holds in memory
};

Outgoing serialise(HttpReply&& reply, bool head_only, bool keep_alive) {
    Outgoing out;
    std::string& h = out.head;
    h = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason_phrase(reply.status)) + "\r\n";
    for (const auto& [k, v] : reply.headers) h += k + ": " + v + "\r\n";
    const bool content = !reply.body.empty() || !reply.content_type.empty();
    if (content) h += "Content-Type: " + (reply.content_type.empty() ? std::string("text/plain") : reply.content_type) + "\r\n";
    h += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    h += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (!head_only) out.body = std::move(reply.body);
    return out;
}

// One connection. The event thread owns it; while `busy` a worker has it and nothing else touches it.
struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    bool handshaken = false;
    bool want_write = false;  // the last TLS call waits for the socket to take bytes
    bool in_epoll = false;
    std::uint32_t events = 0;  // what epoll watches for
    bool busy = false;
    std::string in;  // bytes read and not yet taken by a request
    // The request being read began here: its first byte, or a new connection's first TLS byte.
    std::optional<Clock::time_point> started;
    Clock::time_point last{};
    RequestParser parser;
    WireRequest job;  // the request with its worker
    bool head_only = false;
    bool keep_alive = true;
    // The reply being written, and how much of it is out; the connection ends after it when
    // `close_after` (a refusal, or a client that asked).
    Outgoing out;
    std::size_t out_done = 0;
    bool writing = false;
    bool close_after = false;
    bool linger_after = false;     // a refusal: shut for writing, then read and drop for a while
    Clock::time_point progress{};  // the reply's client last took bytes
    // After a refusal: the reply is out and this side is shut for writing; what the client still
    // sends is read and dropped until then, so the refusal is not lost to a reset.
    std::optional<Clock::time_point> linger_until;
    std::size_t charged = 0;  // this connection's share of the budget

    explicit Conn(RequestBounds bounds) : parser(bounds) {}
    ~Conn() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }
    // What the connection holds now, as the budget counts it: what it read and has not parsed, the
    // request being read (its parsed head and its body), the request with its worker, its reply.
    std::size_t holding() const {
        return in.capacity() + parser.head_cost() + parser.request().body.capacity() + job.head_cost +
               job.request.body.capacity() + out.held();
    }
};

}  // namespace

struct WireServer::Impl {
    SSL_CTX* ctx;
    WireLimits limits;
    WireHandler handler;
    int listen_fd = -1;
    int wake_fd = -1;
    int epoll_fd = -1;
    std::size_t max_connections = CONNECTIONS_MAX;
    std::unordered_map<Conn*, std::unique_ptr<Conn>> conns;  // the event thread's own
    std::thread events;
    std::vector<std::thread> workers;
    std::atomic<bool> stopping{false};
    std::optional<Clock::time_point> accept_paused_until;
    MemoryBudget budget;

    std::mutex mutex;
    std::condition_variable work_cv;
    std::deque<Conn*> jobs;      // requests read whole, for the workers
    std::deque<Conn*> returned;  // from the workers, with their replies (or none: the handler ended it)
    std::vector<Conn*> again;    // event thread only: turns ended with bytes TLS already holds

    Impl(SSL_CTX* c, WireLimits l, WireHandler h) : ctx(c), limits(l), handler(std::move(h)), budget(l.memory_max) {}

    ~Impl() {
        conns.clear();
        if (epoll_fd >= 0) ::close(epoll_fd);
        if (wake_fd >= 0) ::close(wake_fd);
        if (listen_fd >= 0) ::close(listen_fd);
        SSL_CTX_free(ctx);
    }

    // Brings the connection's share of the budget to what it holds now; false, with the share left
    // as it was, when that would pass `limit`.
    bool account(Conn& c, std::size_t limit) {
        std::size_t now = c.holding();
        if (now > c.charged && !budget.take(now - c.charged, limit)) return false;
        if (now < c.charged) budget.give(c.charged - now);
        c.charged = now;
        return true;
    }

    void watch(Conn& c) {
        std::uint32_t want;
        if (c.linger_until) want = EPOLLIN | EPOLLRDHUP;
        else if (c.writing) want = c.want_write ? EPOLLOUT : EPOLLIN;  // a reply waits for the socket only
        else want = EPOLLIN | EPOLLRDHUP | (c.want_write ? EPOLLOUT : 0u);
        if (c.in_epoll && want == c.events) return;
        epoll_event ev{};
        ev.events = want;
        ev.data.ptr = &c;
        ::epoll_ctl(epoll_fd, c.in_epoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &ev);
        c.in_epoll = true;
        c.events = want;
    }
    void unwatch(Conn& c) {
        if (c.in_epoll) ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
        c.in_epoll = false;
    }
    void close_conn(Conn& c) {
        unwatch(c);
        budget.give(c.charged);
        conns.erase(&c);
    }

    // After a TLS call that did not complete (`result`): watches for what it waits for, or closes
    // the connection when it failed or the client closed it.
    void wait_or_close(Conn& c, int result) {
        int err = SSL_get_error(c.ssl, result);
        ERR_clear_error();
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            c.want_write = err == SSL_ERROR_WANT_WRITE;
            watch(c);
            return;
        }
        close_conn(c);
    }

    // Makes `out` the connection's reply, to be written from its start.
    static void hold_reply(Conn& c, Outgoing out, bool close_after, bool linger_after) {
        c.out = std::move(out);
        c.out_done = 0;
        c.writing = true;
        c.close_after = close_after;
        c.linger_after = linger_after;
        c.progress = Clock::now();
        c.want_write = false;
    }

    // A reply of the connection layer itself (a refused or late request), then the end.
    void refuse(Conn& c, int status) {
        if (status == 0 || !c.handshaken) {
            close_conn(c);
            return;
        }
        std::string().swap(c.in);  // nothing more of this client is read
        c.parser.reset();
        hold_reply(c, serialise(gateway_reply(status), false, false), true, true);
        account(c, UNBOUNDED);  // a refusal is small, and always goes out
        write_out(c);  // `c` may be gone after this
    }

    // Writes the reply as far as the socket takes it without waiting; the result of the TLS call
    // that stopped short, or 1 when all is out. The worker that made the reply tries first (most
    // replies go out whole at once, without a hand-over); the event thread writes the rest.
    static int write_some(Conn& c) {
        while (c.out_done < c.out.size()) {
            const bool in_head = c.out_done < c.out.head.size();
            const std::string& piece = in_head ? c.out.head : c.out.body;
            const std::size_t at = in_head ? c.out_done : c.out_done - c.out.head.size();
            // The same arguments again after a wait, as TLS asks of a repeated write.
            int n = SSL_write(c.ssl, piece.data() + at, static_cast<int>(std::min(piece.size() - at, WRITE_CHUNK)));
            if (n <= 0) return n;
            c.out_done += static_cast<std::size_t>(n);
            c.progress = Clock::now();
        }
        return 1;
    }

    // Writes the reply as far as the socket takes it; when all is out, the connection ends or reads on.
    void write_out(Conn& c) {
        if (int r = write_some(c); r <= 0) {
            wait_or_close(c, r);
            return;
        }
        c.writing = false;
        c.want_write = false;
        c.out = Outgoing{};
        account(c, UNBOUNDED);
        if (c.close_after) {
            if (!c.linger_after) {
                close_conn(c);
                return;
            }
            ::shutdown(c.fd, SHUT_WR);
            c.linger_until = Clock::now() + LINGER;
            watch(c);
            return;
        }
        c.last = Clock::now();
        c.started.reset();
        if (!c.in.empty()) c.started = c.last;  // a pipelined request has begun
        on_readable(c);  // a pipelined request, or what TLS already holds; `c` may be gone after this
    }

    // Reads and drops what a refused client still sends (a turn's worth: the socket stays readable
    // for the next); its end (or an error) closes the connection.
    void drain(Conn& c) {
        char buffer[READ_CHUNK];
        for (std::size_t taken = 0; taken < READ_TURN;) {
            ssize_t n = ::read(c.fd, buffer, sizeof buffer);
            if (n > 0) {
                taken += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            close_conn(c);
            return;
        }
    }

    void dispatch(Conn& c) {
        unwatch(c);
        c.busy = true;
        c.job.target = c.parser.target();
        c.job.request = std::move(c.parser.request());
        c.job.fd = c.fd;
        c.job.head_cost = c.parser.head_cost();
        c.head_only = c.parser.head_only();
        c.keep_alive = c.parser.keep_alive();
        c.parser.reset();
        {
            std::lock_guard lock(mutex);
            jobs.push_back(&c);
        }
        work_cv.notify_one();
    }

    // Reads what the connection has, as far as a whole request; hands that request on.
    void on_readable(Conn& c) {
        if (!c.handshaken) {
            int r = SSL_accept(c.ssl);
            if (r != 1) {
                wait_or_close(c, r);
                return;
            }
            c.handshaken = true;  // the request's time goes on from the handshake's first byte
        }
        // What was left of an earlier read (a pipelined request) first.
        if (!c.in.empty() && !progress(c)) return;
        char buffer[READ_CHUNK];
        for (std::size_t taken = 0;;) {
            if (taken >= READ_TURN) {
                // The turn is over. What is left in the socket wakes the connection again (it is
                // watched for that, also when the turn began without a wake: after a reply); what TLS
                // already holds does not, so it is read again after this turn of the others.
                c.want_write = false;
                watch(c);
                if (SSL_has_pending(c.ssl) == 1) again.push_back(&c);
                return;
            }
            int n = SSL_read(c.ssl, buffer, sizeof buffer);
            if (n > 0) {
                if (!c.started) c.started = Clock::now();
                c.in.append(buffer, static_cast<std::size_t>(n));
                taken += static_cast<std::size_t>(n);
                if (!progress(c)) return;
                continue;
            }
            wait_or_close(c, n);
            return;
        }
    }

    // A body is taken only while the budget has room: a sized one for all of it at once, a chunked
    // one for what arrives as it arrives. What still has to arrive may use only seven eighths of the
    // budget, however small, so that what clients hold back never takes the room of requests that
    // have come whole; a body already here whole is weighed with its request.
    bool admit(Conn& c) {
        const std::size_t limit = budget.large_limit();
        if (c.parser.chunked()) return budget.fits(READ_CHUNK, limit) && account(c, limit);
        std::size_t length = c.parser.content_length();
        if (length <= c.in.size()) return true;
        if (length > c.in.capacity()) {
            std::size_t extra = length - c.in.capacity();
            if (!budget.take(extra, limit)) return false;
            c.charged += extra;
            c.in.reserve(length);
        }
        return account(c, limit);
    }

    // True while the connection should go on reading.
    bool progress(Conn& c) {
        ParseVerdict v = c.parser.advance(c.in);
        if (v.step == ParseStep::head) {
            if (!admit(c)) {
                refuse(c, 503);
                return false;
            }
            // A client that waits for leave to send its body gets it once the head has passed.
            if (c.parser.expects_continue()) {
                static const std::string CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
                if (SSL_write(c.ssl, CONTINUE.data(), static_cast<int>(CONTINUE.size())) !=
                    static_cast<int>(CONTINUE.size())) {
                    ERR_clear_error();
                    close_conn(c);
                    return false;
                }
            }
            v = c.parser.advance(c.in);
        }
        if (v.step == ParseStep::fail) {
            refuse(c, v.status);
            return false;
        }
        if (v.step == ParseStep::ready) {
            // A request read whole: the last eighth of the budget is for the small ones.
            if (!account(c, budget.limit_for(c.holding()))) {
                refuse(c, 503);
                return false;
            }
            dispatch(c);
            return false;
        }
        if (!account(c, budget.large_limit())) {
            refuse(c, 503);
            return false;
        }
        return true;
    }

    void on_returned(Conn& c) {
        c.busy = false;
        c.job = WireRequest{};
        if (stopping || !c.writing) {  // the handler ended the connection itself
            close_conn(c);
            return;
        }
        account(c, UNBOUNDED);  // the request's share goes; the reply's was taken with it
        write_out(c);
    }

    // Makes room for a newcomer: closes a refused connection that is only being drained, else the
    // connection that has been quiet longest (no byte from its client for the longest time, whether
    // it idles between requests, sends a request slowly or never finished its handshake). One with a
    // request in hand or a reply being written is never closed.
    void drop_oldest_idle() {
        Conn* victim = nullptr;
        auto rank = [](const Conn& c) { return std::make_pair(!c.linger_until, c.last); };
        for (auto& [p, c] : conns)
            if (!c->busy && !c->writing && (!victim || rank(*c) < rank(*victim))) victim = c.get();
        if (victim) close_conn(*victim);
    }

    void accept_all() {
        for (;;) {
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
            // At the cap a newcomer takes the place of the quietest connection (it is not among them).
            if (conns.size() >= max_connections) drop_oldest_idle();
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // small replies never wait
            auto conn = std::make_unique<Conn>(limits.request);
            conn->fd = fd;
            conn->ssl = SSL_new(ctx);
            if (!conn->ssl) continue;  // the descriptor closes with `conn`
            SSL_set_fd(conn->ssl, fd);
            SSL_set_accept_state(conn->ssl);
            // TLS buffers are given back while a connection is idle, so idle connections cost little.
            SSL_set_mode(conn->ssl,
                         SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
            conn->last = Clock::now();
            Conn& c = *conn;
            conns.emplace(&c, std::move(conn));
            watch(c);
        }
    }

    // Ends requests that take too long to arrive, replies that wait too long for their clients,
    // refused connections after their linger, and connections idle too long.
    void sweep() {
        auto now = Clock::now();
        std::vector<std::pair<Conn*, int>> ending;
        for (auto& [p, c] : conns) {
            if (c->busy) continue;
            if (c->linger_until) {
                if (now >= *c->linger_until) ending.emplace_back(c.get(), 0);
            } else if (c->writing) {
                if (now - c->progress > limits.write_time) ending.emplace_back(c.get(), 0);
            } else if (c->started && now - *c->started > limits.request_time) {
                // 408 when some of a request came; a connection that sent only TLS records just ends.
                ending.emplace_back(c.get(), c->parser.head_done() || !c->in.empty() ? 408 : 0);
            } else if (!c->started && now - c->last > limits.keep_alive) {
                ending.emplace_back(c.get(), 0);
            }
        }
        for (auto [c, status] : ending) refuse(*c, status);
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
                                 again.empty() ? static_cast<int>(SWEEP.count()) : 0);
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
                    if (c->linger_until) {
                        drain(*c);
                    } else if (c->writing) {
                        write_out(*c);
                    } else {
                        // Bytes have come (TLS records included): the request's time runs from here.
                        c->last = Clock::now();
                        if (!c->started) c->started = c->last;
                        on_readable(*c);
                    }
                }
            }
            // Connections whose turn ended with bytes that TLS already holds.
            std::vector<Conn*> more;
            more.swap(again);
            for (Conn* c : more)
                if (conns.count(c) && !c->busy && !c->writing && !c->linger_until) on_readable(*c);
            std::deque<Conn*> back;
            {
                std::lock_guard lock(mutex);
                back.swap(returned);
            }
            for (Conn* c : back) on_returned(*c);
            if (Clock::now() >= next_sweep) {
                sweep();
                next_sweep = Clock::now() + SWEEP;
            }
        }
    }

    // The reply of a handler as it will go out: bounded in size, and within the budget (else 503).
    // What the work took for itself covers the reply first (the reply was built within it). The
    // worker holds the connection, so it may set its reply.
    void prepare_reply(Conn& c, HttpReply&& reply, WorkShare& share) {
        if (reply.body.size() > limits.reply_max) reply = gateway_reply(500);
        Outgoing out = serialise(std::move(reply), c.head_only, c.keep_alive);
        // A body written by growing has room to spare; the reply keeps only what it needs.
        if (out.body.capacity() - out.body.size() > out.body.size() / 8) out.body.shrink_to_fit();
        bool close_after = !c.keep_alive;
        const std::size_t need = out.held();
        const std::size_t handed = share.hand_over(need);
        if (need > handed && !budget.take(need - handed, budget.limit_for(c.charged + need))) {
            budget.give(handed);
            out = serialise(gateway_reply(503), false, false);
            close_after = true;
            budget.take(out.held(), UNBOUNDED);
        }
        c.charged += out.held();
        hold_reply(c, std::move(out), close_after, false);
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
            {
                // What the handler builds is taken from the budget as it builds it.
                WorkShare share(budget, c->charged);
                {
                    ShareScope scope(share);
                    try {
                        reply = handler(c->job);
                    } catch (...) {
                        reply = json_reply(500, OJson{{"message", "internal error"}});
                    }
                    c->job.request = HttpRequest{};  // what the handler left of the request goes now
                }
                // Work that found no room for what it needed answered short of it: the client is told
                // the server is busy instead.
                if (reply && share.refused()) reply = gateway_reply(503);
                if (reply) prepare_reply(*c, std::move(*reply), share);
                // What large work built is given back to the system before its room is the budget's
                // again, so that what the process holds stays near what the budget counts.
                if (share.peak() >= TRIM_AFTER) ::malloc_trim(0);
            }
            if (reply && write_some(*c) <= 0) ERR_clear_error();  // the event thread goes on from here
            {
                std::lock_guard lock(mutex);
                returned.push_back(c);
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
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY && files.rlim_cur > 2 * SPARE_DESCRIPTORS)
        im.max_connections = std::min(CONNECTIONS_MAX, static_cast<std::size_t>(files.rlim_cur) - SPARE_DESCRIPTORS);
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
