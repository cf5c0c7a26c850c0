#pragma once
// Starts the local backend program (tarnwick-devbackend) for one test and stops it at scope end.
//
//   tarnwick::testing::DevBackend backend;                  // defaults: in-memory database
//   auto client = backend.client();                         // HTTPS over loopback, CA trusted
//   auto r = client->request("GET", "/rest/v1/words", {}, backend.anon_headers());
//   backend.inject({{"path", "/rest/v1/sentences"}, {"replies", {{{"action", "drop"}}}}});
//
// The server runs as a real second process in its own private data folder on a free port (port 0:
// it tells the port it got on its standard output, and the fixture waits for that and for the health
// call); it ends with the fixture, and by itself when the test process dies. What the
// product's client needs to reach it: `profile_file()` (the development public_profile.json whose
// supabase_url is "https://<project_id>.invalid"), `host()` with `port()` (map that host onto
// 127.0.0.1:port) and `ca_file()` (trust it). Tests drive faults and read the request log through
// the control endpoint with `control_token()`.
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/https_client.h"
#include "support/temp_dir.h"

namespace tarnwick::testing {

class ChildProcess;

struct DevBackendOptions {
    bool autoconfirm = true;
    int access_ttl_s = 3600;
    int refresh_reuse_s = 10;
    int email_interval_s = 60;
    bool in_memory = true;
    std::filesystem::path data_dir;       // empty: a private temporary folder (to restart on one folder)
    std::vector<std::string> extra_args;  // further command-line flags
};

class DevBackend {
public:
    explicit DevBackend(DevBackendOptions options = {});  // throws std::runtime_error when it cannot start
    ~DevBackend();                                        // kills and reaps the server
    DevBackend(const DevBackend&) = delete;
    DevBackend& operator=(const DevBackend&) = delete;

    int port() const { return port_; }
    const std::string& host() const { return host_; }  // "<project_id>.invalid"
    std::string base_url() const { return "https://" + host_; }
    std::filesystem::path data_dir() const { return data_; }
    std::filesystem::path ca_file() const { return data_ / "ca.pem"; }
    std::filesystem::path profile_file() const { return data_ / "public_profile.json"; }
    nlohmann::json profile() const;
    const std::string& anon_key() const { return anon_key_; }
    const std::string& control_token() const { return control_token_; }

    long pid() const;  // the server process
    // How the request log shows a key or token that was sent (a short fingerprint, never the value).
    static std::string log_fingerprint(const std::string& secret);

    // A new client with its own kept-alive connection.
    std::unique_ptr<HttpsClient> client() const;
    // {"apikey: <anon>"} and, with a token, "Authorization: Bearer <token>" (else the anon key).
    std::vector<std::string> anon_headers() const;
    std::vector<std::string> user_headers(const std::string& access_token) const;

    // Control endpoint (each throws std::runtime_error unless it answers 200).
    nlohmann::json control(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr);
    void inject(const nlohmann::json& rule) { control("POST", "/_dev/faults", rule); }
    void inject_contract(const nlohmann::json& rejection) { control("POST", "/_dev/contract", rejection); }
    void clear_faults() { control("DELETE", "/_dev/faults"); }
    // Requests received after `since` (a sequence number; 0 for all), oldest first.
    nlohmann::json requests(long long since = 0);
    long long last_request_seq();
    void advance_clock(double seconds) { control("POST", "/_dev/clock", {{"advance_s", seconds}}); }
    void confirm_email(const std::string& email) { control("POST", "/_dev/confirm", {{"email", email}}); }

    // Signs up (confirmed at once when auto-confirm is off) and signs in; returns the session reply.
    nlohmann::json sign_up_and_in(const std::string& email, const std::string& password = "correct-horse-1",
                                  const std::string& username = "tester");

private:
    TempDir dir_;
    std::filesystem::path data_;
    std::unique_ptr<ChildProcess> child_;
    int port_ = 0;
    std::string host_;
    std::string anon_key_;
    std::string control_token_;
    std::unique_ptr<HttpsClient> control_client_;
};

}  // namespace tarnwick::testing
