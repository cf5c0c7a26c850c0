/*
 * Drives a browser through a WebDriver server that it spawns as a child process on a loopback
 * port. start() must succeed first: it spawns the driver, polls until it answers and stores the
 * session id that page and element calls need. Those calls pass through session_command to
 * command, which sends one HTTP request and turns transport failures, unusable replies and
 * WebDriver errors into exceptions. start, end_session and wait_for_script catch them; the other
 * calls let them reach the test.
 */
#include "support/webdriver.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "foundation/digest.h"
#include "support/child_process.h"

namespace tarnwick::testing {
namespace {

using nlohmann::json;

// The W3C name of an element reference.
constexpr const char* ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";

}  // namespace

// Binding port 0 makes the kernel pick a free port, which getsockname reads back. The socket is
// closed again so that the driver can bind the port itself; 0 means that a step failed.
int free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

namespace {

// libcurl may deliver one reply in several calls, so each piece is appended. Returning anything
// but the full size would abort the transfer.
size_t on_body(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

}  // namespace

WebDriver::WebDriver(WebDriverOptions options) : options_(std::move(options)) {
    // The flag is shared by all instances, since libcurl's global setup should run once per
    // process.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

WebDriver::~WebDriver() {
    // The session is ended while the driver can still answer, and only then is the driver told to
    // stop.
    end_session();
    if (driver_pid_ > 0) {
        ::kill(static_cast<pid_t>(driver_pid_), SIGTERM);
        // Waits up to about 2 seconds (100 times 20 ms) for a normal exit. waitpid gives 0 while
        // the driver runs; any other result means it was reaped or there is nothing to wait for.
        // After that it is killed and reaped, so no zombie stays behind.
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(static_cast<pid_t>(driver_pid_), nullptr, WNOHANG) != 0) {
                driver_pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(static_cast<pid_t>(driver_pid_), SIGKILL);
        ::waitpid(static_cast<pid_t>(driver_pid_), nullptr, 0);
    }
}

bool WebDriver::start() {
    port_ = free_loopback_port();
    if (port_ == 0) {
        error_ = "no free port";
        return false;
    }
    std::vector<std::string> env_lines;
    for (const auto& [k, v] : environment_with(options_.env)) env_lines.push_back(k + "=" + v);
    // The pointers are taken only after env_lines is complete, because a growing vector moves its
    // strings and would leave them dangling. posix_spawn needs both arrays to end with a null
    // pointer.
    std::vector<char*> envp;
    for (auto& line : env_lines) envp.push_back(line.data());
    envp.push_back(nullptr);
    std::string port_arg = "--port=" + std::to_string(port_);
    std::string host_arg = "--host=127.0.0.1";
    std::string target_arg = "--target=" + options_.target;
    std::vector<char*> argv{options_.driver.data(), port_arg.data(), host_arg.data()};
    if (!options_.target.empty()) argv.push_back(target_arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, options_.driver.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
        error_ = "driver did not start";
        return false;
    }
    // Stored at once, so the destructor stops the driver even when a later step of start() fails.
    driver_pid_ = pid;
    // The driver listens shortly after it starts.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
        try {
            // While the driver is not listening yet, command throws; that only means trying again
            // until the deadline.
            auto status = command("GET", "/status", json(), std::chrono::milliseconds(1000));
            if (status.is_object()) break;
        } catch (const std::exception&) {
        }
        if (std::chrono::steady_clock::now() > until) {
            error_ = "driver not listening";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The binary and its arguments are sent only when there is no target; with one, the driver got
    // it as --target and the browser options stay empty.
    json browser = options_.target.empty() ? json{{"binary", options_.binary}, {"args", options_.args}} : json::object();
    json caps{{"capabilities",
               {{"alwaysMatch",
                 {{"webkitgtk:browserOptions", browser},
                  {"timeouts", {{"pageLoad", options_.page_load_ms}, {"script", options_.script_ms}}}}}}}};
    try {
        // Opening a session has a time limit of its own, apart from that of ordinary commands.
        auto value = command("POST", "/session", caps, options_.session_timeout);
        session_ = value.value("sessionId", "");
    } catch (const std::exception& e) {
        error_ = std::string("session: ") + e.what();
        return false;
    }
    if (session_.empty()) {
        error_ = "no session id";
        return false;
    }
    return true;
}

json WebDriver::command(const std::string& method, const std::string& path, const json& body,
                        std::chrono::milliseconds timeout) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) throw std::runtime_error("curl");
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    // A null body is sent as no bytes at all, not as the text "null".
    std::string payload = body.is_null() ? std::string() : body.dump();
    std::string reply;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Keeps proxy settings in the environment from diverting these loopback requests.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // The limit covers the whole transfer, and libcurl takes 0 as no limit.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    // libcurl does not copy POSTFIELDS, so payload has to live until the transfer is done. The
    // custom request set above keeps the method name, so a DELETE stays a DELETE.
    if (method != "GET") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    }
    CURLcode rc = curl_easy_perform(curl);
    // Headers and handle are freed before the result is checked, so the throws below leak neither.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) throw std::runtime_error(std::string("transport: ") + curl_easy_strerror(rc));
    // With exceptions off, bad JSON gives a discarded value, which the object check below also
    // rejects.
    auto answer = json::parse(reply, nullptr, false);
    if (!answer.is_object()) throw std::runtime_error("not JSON");
    json value = answer.value("value", json());
    // The error is recognised by the reply's body, not by the HTTP status: {"value": {"error": "no
    // such element"}} throws "no such element".
    if (value.is_object() && value.contains("error")) throw std::runtime_error(value["error"].get<std::string>());
    return value;
}

json WebDriver::session_command(const std::string& method, const std::string& path, const json& body) {
    if (session_.empty()) throw std::runtime_error("no session");
    return command(method, "/session/" + session_ + path, body, options_.command_timeout);
}

json WebDriver::execute(const std::string& script, const json& args) {
    return session_command("POST", "/execute/sync", {{"script", script}, {"args", args}});
}

// By the WebDriver standard the script gets a callback as its last argument, and the value passed
// to it becomes the result. The command timeout has to exceed the script timeout, or the transfer
// is cut off before the driver can report it.
json WebDriver::execute_async(const std::string& script, const json& args) {
    return session_command("POST", "/execute/async", {{"script", script}, {"args", args}});
}

std::string WebDriver::find(const std::string& css) {
    auto v = session_command("POST", "/element", {{"using", "css selector"}, {"value", css}});
    // A selector that matches nothing arrives as a WebDriver error and throws; the empty string is
    // returned only when the reply object lacks the element key.
    return v.value(ELEMENT_KEY, "");
}

void WebDriver::click(const std::string& element) { session_command("POST", "/element/" + element + "/click"); }
void WebDriver::clear(const std::string& element) { session_command("POST", "/element/" + element + "/clear"); }
void WebDriver::type(const std::string& element, const std::string& text) {
    session_command("POST", "/element/" + element + "/value", {{"text", text}});
}
std::string WebDriver::text(const std::string& element) {
    return session_command("GET", "/element/" + element + "/text", json()).get<std::string>();
}
std::string WebDriver::url() { return session_command("GET", "/url", json()).get<std::string>(); }
std::string WebDriver::title() { return session_command("GET", "/title", json()).get<std::string>(); }

std::string WebDriver::screenshot() {
    auto b64 = session_command("GET", "/screenshot", json()).get<std::string>();
    // Gives the decoded image bytes, or an empty string when the base64 cannot be decoded.
    return foundation::base64_decode(b64).value_or("");
}

bool WebDriver::end_session() {
    if (session_.empty()) return false;
    // The id is cleared before the request, so a second call, such as the destructor's, sends
    // nothing even if this one fails. That is also why command is used directly: session_command
    // would find no session.
    std::string id = session_;
    session_.clear();
    try {
        command("DELETE", "/session/" + id, json(), std::chrono::milliseconds(10000));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool WebDriver::wait_for_script(const std::string& script, const json& expected, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // An exception counts as "not yet", as a script may fail while the page is still changing.
        // The deadline is checked after each attempt, so the script runs at least once, and a slow
        // last attempt can end past the timeout.
        try {
            if (execute(script) == expected) return true;
        } catch (const std::exception&) {
        }
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace tarnwick::testing
