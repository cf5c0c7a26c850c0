#pragma once
// What the memory tests and the memory benchmark of the local backend put on it: bodies made of
// small JSON values, many clients sending at once, rows whose one reply is about 16 MiB, a health
// request asked all the while, and a watch on the server's resident memory that ends a server
// running far past its ceiling before it takes the machine with it.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devbackend/raw_tls.h"

namespace tarnwick::testing {

constexpr std::size_t BODY_MAX = 8 * 1024 * 1024;

// A JSON text of `size` bytes at most: `open`, then `item` separated by commas as often as it fits,
// then `close`.
inline std::string filled_body(const std::string& open, const std::string& item, const std::string& close,
                               std::size_t size = BODY_MAX) {
    std::string body = open;
    while (body.size() + item.size() + 1 + close.size() <= size) body += item + ",";
    body.pop_back();
    return body + close;
}

// A whole request of the method and target with `body`, which asks the server to close the
// connection after its reply; `bearer` is sent as the Authorization bearer.
inline std::string whole_request(const DevBackend& backend, const std::string& method_and_target,
                                 const std::string& bearer, const std::string& body = {}) {
    return head(method_and_target + " HTTP/1.1", backend,
                "Authorization: Bearer " + bearer + "\r\nContent-Type: application/json\r\nConnection: close\r\n" +
                    (body.empty() ? std::string() : "Content-Length: " + std::to_string(body.size()) + "\r\n")) +
           body;
}

// `clients` connections, each past its TLS handshake before any of them sends, then all send
// `request` at once (a request that asks the server to close the connection after its reply) and
// read until the server closes: the status each got (0 for none), in the order they were opened.
inline std::vector<int> burst(int port, const std::string& request, int clients) {
    std::vector<std::unique_ptr<RawTls>> conns;
    for (int i = 0; i < clients; ++i) conns.push_back(std::make_unique<RawTls>(port));
    std::vector<int> statuses(static_cast<std::size_t>(clients), 0);
    std::atomic<bool> go{false};
    std::vector<std::thread> senders;
    for (int i = 0; i < clients; ++i)
        senders.emplace_back([&, i] {
            RawTls& c = *conns[static_cast<std::size_t>(i)];
            while (!go) std::this_thread::yield();
            if (!c.ok()) return;
            c.send(request);  // a refusal may come before all of it is sent; its reply is read all the same
            statuses[static_cast<std::size_t>(i)] = RawTls::status_of(c.read_until_closed(std::chrono::seconds(120)));
        });
    go = true;
    for (auto& t : senders) t.join();
    return statuses;
}

// Runs `step` every `period` on a thread of its own, from its start until it is stopped or `step`
// answers false.
class Repeat {
public:
    Repeat(std::chrono::milliseconds period, std::function<bool()> step)
        : thread_([this, period, step = std::move(step)] {
              while (!stop_) {
                  auto at = Clock::now();
                  if (!step()) return;
                  std::this_thread::sleep_until(at + period);
              }
          }) {}
    ~Repeat() { stop(); }
    Repeat(const Repeat&) = delete;
    Repeat& operator=(const Repeat&) = delete;

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Asks the server for its health every `period`, each time on a new connection, from its start
// until it is stopped: how many were asked, how many were not answered 200 within `patience_ms`,
// and the slowest answer.
class HealthProbe {
public:
    HealthProbe(DevBackend& backend, std::chrono::milliseconds period, long patience_ms)
        : repeat_(period, [this, &backend, patience_ms] {
              auto asked = Clock::now();
              int status = backend.client()
                               ->request("GET", "/auth/v1/health", {}, {"apikey: " + backend.anon_key()}, patience_ms)
                               .status;
              auto took = static_cast<long>(seconds_since(asked) * 1000);
              ++asked_;
              if (status != 200 || took > patience_ms) ++failed_;
              slowest_ms_ = std::max(slowest_ms_.load(), took);
              return true;
          }) {}

    void stop() { repeat_.stop(); }
    int asked() const { return asked_; }
    int failed() const { return failed_; }
    long slowest_ms() const { return slowest_ms_; }

private:
    std::atomic<int> asked_{0}, failed_{0};
    std::atomic<long> slowest_ms_{0};
    Repeat repeat_;  // last: it stops before what it counts goes
};

// Looks at the server's resident memory every 20 ms and kills it (SIGKILL, it is this process's
// own child) once it passes `kill_mib`: a server without a bound is stopped long before it uses
// up the machine, and the test learns that it had to be.
class MemoryWatch {
public:
    MemoryWatch(long pid, long kill_mib)
        : repeat_(std::chrono::milliseconds(20), [this, pid, kill_mib] {
              if (process_memory(pid).rss_mib <= kill_mib) return true;
              killed_ = true;
              ::kill(static_cast<pid_t>(pid), SIGKILL);
              return false;
          }) {}

    void stop() { repeat_.stop(); }
    bool killed() const { return killed_; }

private:
    std::atomic<bool> killed_{false};
    Repeat repeat_;  // last: it stops before what it sets goes
};

// Rows of one user whose read is one reply of about 16 MiB (just within the reply bound), of a
// shape: a few long texts (folder names), or JSON values of many short strings (assistants'
// specs), which the server reads back into values and writes out again.
struct LargeReply {
    enum class Shape { long_texts, dense_json };
    std::string token;
    std::string target;  // what a GET of the reply asks for

    LargeReply(DevBackend& backend, Shape shape, const std::string& email) {
        Api user = Api::user(backend, email);
        token = user.token;
        if (shape == Shape::long_texts) {
            for (int i = 0; i < 3; ++i)
                store(user, "/rest/v1/folders", Json{{"name", std::string(5400 * 1024, 'n')}, {"position", i}});
            target = "/rest/v1/folders?select=name";
        } else {
            Json spec = Json::array();
            for (std::size_t bytes = 0; bytes < 3900 * 1024; bytes += 19) spec.push_back("0123456789abcdef");
            for (int i = 0; i < 4; ++i) store(user, "/rest/v1/assistants", Json{{"name", "a" + std::to_string(i)}, {"spec", spec}, {"position", i}});
            target = "/rest/v1/assistants?select=spec";
        }
    }

private:
    static void store(Api& user, const std::string& table, const Json& row) {
        HttpResult reply = user.post(table, row, {"Prefer: return=minimal"});
        if (reply.status != 201)
            throw std::runtime_error("a row of the large reply was not stored: " + reply.body.substr(0, 200));
    }
};

}  // namespace tarnwick::testing
