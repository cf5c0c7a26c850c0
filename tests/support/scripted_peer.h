#pragma once
// A scripted plain-HTTP peer on 127.0.0.1 that answers byte by byte as a test says: pieces with
// pauses between them, a body that never ends, a connection kept or closed. For the client's rules
// on time and size, which a server library that writes whole replies cannot show.
//
//   ScriptedPeer peer([](int i, const std::string& request) { return PeerAnswer{{{0ms, ScriptedPeer::reply("{}")}}}; });
//   request.url = peer.url("/rest/v1/x");
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::testing {

// What the peer does with one request: write these pieces (each after its pause), then the pieces
// `more` gives until it gives none (or the client is gone), then keep the connection or close it.
struct PeerStep {
    std::chrono::milliseconds pause{0};
    std::string bytes;
};
struct PeerAnswer {
    std::vector<PeerStep> steps;
    bool close = false;
    std::function<std::optional<PeerStep>(int index)> more = nullptr;
};

class ScriptedPeer {
public:
    using Script = std::function<PeerAnswer(int index, const std::string& request)>;
    explicit ScriptedPeer(Script script);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    std::string url(const std::string& path = "/x") const;
    int connections() const { return connections_; }
    int requests() const { return requests_; }
    int steps_sent() const { return steps_sent_; }
    long long bytes_sent() const { return bytes_sent_; }
    // Whether the peer has seen the client end the connection of the request it answers.
    bool client_left() const { return client_left_; }
    std::vector<std::string> received();

    // A whole reply with Content-Length and an "X-Peer: yes" header.
    static std::string reply(const std::string& body, int status = 200);

private:
    void serve();
    void handle(int fd);
    bool send_step(int fd, const PeerStep& step);

    Script script_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0}, requests_{0}, steps_sent_{0};
    std::atomic<long long> bytes_sent_{0};
    std::atomic<bool> client_left_{false};
    std::mutex mutex_;
    std::vector<std::string> received_;
    std::thread thread_;
};

}  // namespace tarnwick::testing
