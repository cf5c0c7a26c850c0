/*
 * Answers HTTP requests on loopback from one background thread, so that a test decides when each
 * piece of a reply is written. Connections are served one after another: the thread accepts one,
 * cuts requests out of its byte stream, asks the script for an answer and writes the steps until
 * the connection ends. Atomic counters and a mutex around the received requests let the test's
 * thread look on meanwhile.
 */
#include "support/scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnwick::testing {
namespace {

// Also true when the other side has hung up, since poll reports that unasked; the read that
// follows then returns the end.
bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

}  // namespace

ScriptedPeer::ScriptedPeer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    // The address was bound with port 0, so the kernel chose the port and it has to be read back
    // before url() can name it.
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

// The thread is joined before the listener is closed, because it still polls and accepts on that
// descriptor until it sees stop_.
ScriptedPeer::~ScriptedPeer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
}

std::string ScriptedPeer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> ScriptedPeer::received() {
    std::lock_guard lock(mutex_);
    return received_;
}

// The reason phrase stays "OK" for every status; the Content-Length lets a client find the end of
// the body on a kept connection.
std::string ScriptedPeer::reply(const std::string& body, int status) {
    return "HTTP/1.1 " + std::to_string(status) + " OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nX-Peer: yes\r\n\r\n" + body;
}

void ScriptedPeer::serve() {
    while (!stop_) {
        // The short poll brings the loop back to stop_ about every 50 ms.
        if (!readable(listener_, 50)) continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
        handle(fd);
        ::close(fd);
    }
}

bool ScriptedPeer::send_step(int fd, const PeerStep& step) {
    // The pause is cut short when the test ends or the client goes away.
    auto end = std::chrono::steady_clock::now() + step.pause;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
        // POLLRDHUP shows that the client has closed its side without reading, so bytes of a next
        // request stay in the socket for handle.
        pollfd p{fd, POLLRDHUP, 0};
        if (::poll(&p, 1, 10) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
            client_left_ = true;
            return false;
        }
    }
    if (stop_) return false;
    std::size_t done = 0;
    while (done < step.bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test process. One send may take only part of the piece, hence the
        // loop.
        ssize_t n = ::send(fd, step.bytes.data() + done, step.bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            client_left_ = true;
            return false;
        }
        done += static_cast<std::size_t>(n);
        bytes_sent_ += n;
    }
    ++steps_sent_;
    return true;
}

void ScriptedPeer::handle(int fd) {
    std::string buffer;
    while (!stop_) {
        auto end = buffer.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (!readable(fd, 50)) continue;
            char chunk[4096];
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) return;
            buffer.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        // The body length counts only if the header lies before the blank line; without it the
        // length is 0. With the head ending at 60 and a length of 5, the request is 60 + 4 + 5 =
        // 69 bytes, and whatever follows stays in the buffer for the next round.
        std::size_t length = 0;
        auto cl = buffer.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) length = std::stoul(buffer.substr(cl + 16));
        while (buffer.size() < end + 4 + length) {
            char chunk[4096];
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) return;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        std::string request = buffer.substr(0, end + 4 + length);
        buffer.erase(0, end + 4 + length);
        // The index starts at 0 and runs on across connections.
        int index = requests_++;
        {
            std::lock_guard lock(mutex_);
            received_.push_back(request);
        }
        // Called on the peer's thread after the lock is released, so a script may itself call
        // received().
        PeerAnswer answer = script_(index, request);
        for (const auto& step : answer.steps)
            if (!send_step(fd, step)) return;
        // An endless `more` stops when send_step returns false.
        if (answer.more)
            for (int i = 0;; ++i) {
                auto step = answer.more(i);
                if (!step) break;
                if (!send_step(fd, *step)) return;
            }
        if (answer.close) return;
    }
}

}  // namespace tarnwick::testing
