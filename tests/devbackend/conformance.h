#pragma once
// Helpers of the local backend's conformance tests: one signed-in (or anonymous) caller with its own
// kept-alive HTTPS connection, speaking the hosted service's request shapes.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "foundation/digest.h"
#include "support/devbackend_fixture.h"

namespace tarnwick::testing {

using Json = nlohmann::json;

// The claims of a token (its middle part), without checking it.
inline Json jwt_claims(const std::string& token) {
    auto a = token.find('.');
    auto b = token.find('.', a + 1);
    auto bytes = foundation::base64url_decode(token.substr(a + 1, b - a - 1));
    return bytes ? Json::parse(*bytes) : Json();
}

struct Api {
    DevBackend& backend;
    std::unique_ptr<HttpsClient> client;
    std::string token;  // empty: the public key alone
    std::string user_id;

    explicit Api(DevBackend& b, std::string access_token = {})
        : backend(b), client(b.client()), token(std::move(access_token)) {
        if (!token.empty()) user_id = jwt_claims(token)["sub"].get<std::string>();
    }

    // A new account, signed in.
    static Api user(DevBackend& b, const std::string& email) {
        return Api(b, b.sign_up_and_in(email)["access_token"].get<std::string>());
    }

    std::vector<std::string> headers(std::vector<std::string> extra = {}) const {
        std::vector<std::string> h = token.empty() ? backend.anon_headers() : backend.user_headers(token);
        h.push_back("X-Client-Info: tarnwick-win/0.2.0");
        for (auto& e : extra) h.push_back(std::move(e));
        return h;
    }

    HttpResult get(const std::string& target, std::vector<std::string> extra = {}) {
        return client->request("GET", target, {}, headers(std::move(extra)));
    }
    HttpResult post(const std::string& target, const Json& body, std::vector<std::string> extra = {}) {
        return client->request("POST", target, body.dump(), headers(std::move(extra)));
    }
    HttpResult patch(const std::string& target, const Json& body, std::vector<std::string> extra = {}) {
        return client->request("PATCH", target, body.dump(), headers(std::move(extra)));
    }
    HttpResult del(const std::string& target, std::vector<std::string> extra = {}) {
        return client->request("DELETE", target, {}, headers(std::move(extra)));
    }
    HttpResult rpc(const std::string& name, const Json& args) { return post("/rest/v1/rpc/" + name, args); }
    HttpResult fn(const std::string& name, Json body) {
        if (!body.contains("app_version")) body["app_version"] = "0.2.0";
        return client->request("POST", "/functions/v1/" + name, body.dump(), headers({"x-region: ap-northeast-2"}));
    }
    // Inserts rows and returns what the service gave back (fails the test unless 201).
    Json insert(const std::string& table, const Json& rows) {
        HttpResult r = post("/rest/v1/" + table, rows, {"Prefer: return=representation"});
        if (r.status != 201) throw std::runtime_error("insert into " + table + " failed: " + r.body);
        return r.json();
    }
};

}  // namespace tarnwick::testing
