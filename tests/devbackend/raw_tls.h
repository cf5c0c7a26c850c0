#pragma once
// Raw loopback clients of the local backend for the tests of its connection layer: a TCP connection,
// and a TLS connection that writes exactly the bytes a test gives and reads what the server wrote,
// with what /proc tells of the server (its resident memory, whether it closed a connection).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "devbackend/conformance.h"

namespace tarnwick::testing {

using Clock = std::chrono::steady_clock;

// A TCP connection to the loopback port; `receive_buffer` (bytes, 0: the system's) is set before
// connecting, so that a small one holds the window small from the start.
inline int tcp_connect(int port, int receive_buffer = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // a small request never waits for an ACK
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One TLS connection that writes exactly the bytes a test gives (the server's certificate is not
// checked: what is tested is how the server reads and writes, not who it is).
class RawTls {
public:
    explicit RawTls(int port, int receive_buffer = 0) {
        // Shared by every connection of the test. A write to a connection the server has closed fails;
        // it never ends the test process.
        static SSL_CTX* ctx = [] {
            std::signal(SIGPIPE, SIG_IGN);
            return SSL_CTX_new(TLS_client_method());
        }();
        fd_ = tcp_connect(port, receive_buffer);
        if (fd_ < 0) return;
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        ssl_ = SSL_new(ctx);
        SSL_set_fd(ssl_, fd_);
        ok_ = SSL_connect(ssl_) == 1;
    }
    ~RawTls() {
        if (ssl_) SSL_free(ssl_);
        if (fd_ >= 0) ::close(fd_);
    }
    RawTls(const RawTls&) = delete;
    RawTls& operator=(const RawTls&) = delete;

    bool ok() const { return ok_; }
    int fd() const { return fd_; }
    SSL* ssl() const { return ssl_; }
    // Whether the server has written something (or ended the connection) that is not read yet.
    bool readable(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) const {
        if (SSL_pending(ssl_) > 0) return true;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
    }
    bool send(const std::string& bytes) { return send(bytes.data(), bytes.size()); }
    bool send(const char* data, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            int n = SSL_write(ssl_, data + done, static_cast<int>(std::min<std::size_t>(size - done, 1 << 20)));
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // What the server wrote first: at least one byte, unless it ended the connection or `limit` passed.
    std::string read_some(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::string out;
        if (!readable(limit)) return out;
        char buffer[16384];
        int n = SSL_read(ssl_, buffer, sizeof buffer);
        if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }
    // Up to `size` more bytes, fewer only when the server ended the connection or `limit` passed.
    std::string read_exactly(std::size_t size, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::string out;
        auto end = Clock::now() + limit;
        char buffer[16384];
        while (out.size() < size && Clock::now() < end) {
            int n = SSL_read(ssl_, buffer, static_cast<int>(std::min(sizeof buffer, size - out.size())));
            if (n > 0) {
                out.append(buffer, static_cast<std::size_t>(n));
            } else if (!waited_out(n)) {
                break;
            }
        }
        return out;
    }
    // What the server wrote until it closed the connection, or until `limit` passed.
    std::string read_until_closed(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::string out;
        auto end = Clock::now() + limit;
        char buffer[16384];
        while (Clock::now() < end) {
            int n = SSL_read(ssl_, buffer, sizeof buffer);
            if (n > 0) {
                out.append(buffer, static_cast<std::size_t>(n));
            } else if (!waited_out(n)) {
                break;
            }
        }
        return out;
    }
    // The status of the first reply in what the server wrote ("HTTP/1.1 413 ..."), 0 without one.
    static int status_of(const std::string& reply) {
        if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return 0;
        return std::stoi(reply.substr(9, 3));
    }

private:
    // Whether a failed read only ran into the socket's receive time-out (the server is still working
    // on its reply), so that a read with a longer limit goes on waiting rather than ending early.
    bool waited_out(int n) const { return SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ; }

    int fd_ = -1;
    SSL* ssl_ = nullptr;
    bool ok_ = false;
};

// A request line with the headers every request of these tests carries, `extra` header lines and
// the empty line.
inline std::string head(const std::string& request_line, const DevBackend& backend, const std::string& extra = {}) {
    return request_line + "\r\nHost: " + backend.host() + "\r\napikey: " + backend.anon_key() + "\r\n" + extra + "\r\n";
}

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline bool health_within(DevBackend& backend, long timeout_ms) {
    return backend.client()->request("GET", "/auth/v1/health", {}, {"apikey: " + backend.anon_key()}, timeout_ms).status ==
           200;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// The server process's resident memory now and at its peak (VmRSS, VmHWM), in MiB. (Under the
// address sanitizer freed memory stays in its quarantine, so the figures say little there.)
struct ProcessMemory {
    long rss_mib = 0;
    long peak_mib = 0;
};

inline ProcessMemory process_memory(long pid) {
    ProcessMemory m;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        auto kib = [&] { return std::stol(line.substr(line.find(':') + 1)) / 1024; };
        if (line.rfind("VmRSS:", 0) == 0) m.rss_mib = kib();
        if (line.rfind("VmHWM:", 0) == 0) m.peak_mib = kib();
    }
    return m;
}

// Whether the server has closed its end of this loopback connection: its socket has left the
// established state in the kernel's table of TCP sockets (it does so at once, even while data it
// wrote still waits for this end to read it).
inline bool peer_closed(int fd) {
    sockaddr_in mine{}, theirs{};
    socklen_t a = sizeof mine, b = sizeof theirs;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &a) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &b) != 0)
        return true;
    // /proc/net/tcp names an endpoint as the address in the kernel's byte order and the port, in hex.
    auto endpoint = [](const sockaddr_in& e) {
        char s[32];
        std::snprintf(s, sizeof s, "%08X:%04X", e.sin_addr.s_addr, ntohs(e.sin_port));
        return std::string(s);
    };
    const std::string local = endpoint(theirs), remote = endpoint(mine);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, l, r, state;
        fields >> slot >> l >> r >> state;
        if (l == local && r == remote) return state != "01";  // 01: established
    }
    return true;  // gone altogether
}

}  // namespace tarnwick::testing
