#include "support/devbackend_fixture.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "foundation/digest.h"
#include "support/child_process.h"

namespace tarnwick::testing {

namespace {

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

DevBackend::DevBackend(DevBackendOptions o) : data_(o.data_dir.empty() ? dir_.path() : o.data_dir) {
    std::vector<std::string> args = {"--data", data_.string(),
                                     "--port", "0",
                                     "--autoconfirm", o.autoconfirm ? "on" : "off",
                                     "--access-ttl", std::to_string(o.access_ttl_s),
                                     "--refresh-reuse", std::to_string(o.refresh_reuse_s),
                                     "--email-interval", std::to_string(o.email_interval_s),
                                     "--pbkdf2-iterations", "20000",
                                     // As many workers as the service default: a whole capture process
                                     // keeps several connections open, and with every worker holding one
                                     // the server closes the longest-idle one under a test's own client.
                                     "--threads", "32",
                                     "--watch-stdin"};
    if (o.in_memory) args.push_back("--memory");
    for (const auto& a : o.extra_args) args.push_back(a);
    child_ = std::make_unique<ChildProcess>(TARNWICK_DEVBACKEND_BIN, args);
    auto line = child_->read_line(std::chrono::seconds(30));
    if (!line || line->rfind("ready ", 0) != 0) throw std::runtime_error("devbackend did not start");
    port_ = std::stoi(line->substr(6));
    anon_key_ = trimmed(read_file(data_ / "anon_key"));
    control_token_ = trimmed(read_file(data_ / "control_token"));
    host_ = profile()["project_id"].get<std::string>() + ".invalid";
    control_client_ = client();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (control_client_->request("GET", "/_dev/health").status != 200) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("devbackend not healthy");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

DevBackend::~DevBackend() {
    control_client_.reset();
    child_.reset();  // killed and reaped
}

long DevBackend::pid() const { return child_->pid(); }

std::string DevBackend::log_fingerprint(const std::string& secret) {
    return "[redacted:" + foundation::sha256_hex(secret).substr(0, 12) + "]";
}

nlohmann::json DevBackend::profile() const { return nlohmann::json::parse(read_file(profile_file())); }

std::unique_ptr<HttpsClient> DevBackend::client() const {
    return std::make_unique<HttpsClient>(host_, port_, ca_file().string());
}

std::vector<std::string> DevBackend::anon_headers() const {
    return {"apikey: " + anon_key_, "Authorization: Bearer " + anon_key_};
}

std::vector<std::string> DevBackend::user_headers(const std::string& access_token) const {
    return {"apikey: " + anon_key_, "Authorization: Bearer " + access_token};
}

nlohmann::json DevBackend::control(const std::string& method, const std::string& path, const nlohmann::json& body) {
    HttpResult r = control_client_->request(method, path, body.is_null() ? std::string() : body.dump(),
                                            {"X-Control-Token: " + control_token_});
    if (r.status != 200) throw std::runtime_error("control call failed: " + path + " " + r.body);
    return r.json();
}

nlohmann::json DevBackend::requests(long long since) {
    return control("GET", "/_dev/requests?since=" + std::to_string(since))["requests"];
}

long long DevBackend::last_request_seq() { return control("GET", "/_dev/requests?since=0")["next"].get<long long>(); }

nlohmann::json DevBackend::sign_up_and_in(const std::string& email, const std::string& password,
                                          const std::string& username) {
    auto c = client();
    nlohmann::json body = {{"email", email}, {"password", password}, {"data", {{"username", username}}}};
    HttpResult up = c->request("POST", "/auth/v1/signup", body.dump(), {"apikey: " + anon_key_});
    if (up.status != 200) throw std::runtime_error("sign-up failed: " + up.body);
    confirm_email(email);
    HttpResult in = c->request("POST", "/auth/v1/token?grant_type=password",
                               nlohmann::json{{"email", email}, {"password", password}}.dump(), {"apikey: " + anon_key_});
    if (in.status != 200) throw std::runtime_error("sign-in failed: " + in.body);
    return in.json();
}

}  // namespace tarnwick::testing
