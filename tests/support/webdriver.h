#pragma once
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// A small W3C WebDriver client over loopback HTTP for driving our own windows in their real web
// engine: it starts WebKitWebDriver on a free loopback port, opens a session that launches the
// program (which shows its page itself; the client never navigates), and sends commands.
namespace tarnwick::testing {

struct WebDriverOptions {
    std::string binary;                   // absolute path of the program the session launches
    // Instead: the inspector address ("127.0.0.1:port") of a program the test started itself with
    // WEBKIT_INSPECTOR_SERVER set and --automation; the session attaches to it, and a new session
    // can attach again after the page's web process ended (which ends a session).
    std::string target;
    std::vector<std::string> args{"--automation"};  // without this flag the session start hangs
    std::map<std::string, std::string> env;          // added to this process's environment
    std::string driver = "/usr/bin/WebKitWebDriver";
    std::chrono::milliseconds session_timeout{30000};
    std::chrono::milliseconds command_timeout{30000};
    // W3C timeouts of the session (a navigation the program refuses blocks until page load ends).
    int page_load_ms = 15000;
    int script_ms = 10000;
};

// A loopback port that was free a moment ago (0 when none could be had).
int free_loopback_port();

class WebDriver {
public:
    explicit WebDriver(WebDriverOptions options);
    ~WebDriver();  // ends the session (the program closes its window) and stops the driver
    WebDriver(const WebDriver&) = delete;
    WebDriver& operator=(const WebDriver&) = delete;

    // Starts the driver and the session; false with the reason in error() when either fails.
    bool start();
    const std::string& error() const { return error_; }
    const std::string& session() const { return session_; }
    long driver_pid() const { return driver_pid_; }

    // Commands; a failed command throws std::runtime_error with the driver's error code.
    nlohmann::json execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
    // The script gets a callback as its last argument.
    nlohmann::json execute_async(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
    std::string find(const std::string& css);  // the element id; throws when there is none
    void click(const std::string& element);
    void clear(const std::string& element);
    void type(const std::string& element, const std::string& text);
    std::string text(const std::string& element);
    std::string url();
    std::string title();
    // The PNG bytes of the page.
    std::string screenshot();
    // Ends the session; true when the driver answered.
    bool end_session();

    // Waits until `predicate` holds for the page script's answer (polling every 20 ms).
    bool wait_for_script(const std::string& script, const nlohmann::json& expected,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    nlohmann::json command(const std::string& method, const std::string& path, const nlohmann::json& body,
                           std::chrono::milliseconds timeout);
    nlohmann::json session_command(const std::string& method, const std::string& path,
                                   const nlohmann::json& body = nlohmann::json::object());

    WebDriverOptions options_;
    long driver_pid_ = -1;
    int port_ = 0;
    std::string session_;
    std::string error_;
};

}  // namespace tarnwick::testing
