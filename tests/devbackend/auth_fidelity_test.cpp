// test-labels: backend process
// Conformance of the local authentication service and functions gateway with the hosted service.
// The expectations come from the hosted service's source (repository supabase/auth, internal/api/:
// auth.go for bearer handling, errors.go for the x-sb-error-code header and the API-version error
// body, signup.go, token.go, token_refresh.go, resend.go, mail.go, password.go; the mail sender's
// static checks in internal/mailer/validateclient) and the functions gateway's documented 401
// replies ("Edge Function 401 error response").
#include <gtest/gtest.h>

#include "devbackend/conformance.h"

namespace tarnwick::testing {
namespace {

Json credentials(const std::string& email, const std::string& password = "correct-horse-1") {
    return {{"email", email}, {"password", password}};
}

// A token with the same claims whose signature was made with another secret.
std::string forged(const std::string& token) {
    std::string input = token.substr(0, token.rfind('.'));
    return input + "." + foundation::base64url_encode(foundation::hmac_sha256("not-this-project", input));
}

// The claims of `token` in an unsigned token ("alg": "none").
std::string unsigned_token(const std::string& token) {
    auto a = token.find('.');
    auto b = token.find('.', a + 1);
    return foundation::base64url_encode(R"({"alg":"none","typ":"JWT"})") + "." + token.substr(a + 1, b - a - 1) + ".";
}

// One request with exactly these headers (the public key and, when given, an Authorization value).
HttpResult call(DevBackend& backend, HttpsClient& client, const std::string& method, const std::string& target,
                const std::optional<std::string>& authorization, const std::string& body = {}) {
    std::vector<std::string> headers = {"apikey: " + backend.anon_key()};
    if (authorization) headers.push_back("Authorization: " + *authorization);
    return client.request(method, target, body, headers);
}

// errors.go: every error with a code carries it in the "x-sb-error-code" header too.
void expect_auth_error(const HttpResult& r, long status, const std::string& code, const std::string& what) {
    EXPECT_EQ(r.status, status) << what << " " << r.body;
    EXPECT_EQ(r.json()["code"], status) << what;
    EXPECT_EQ(r.json()["error_code"], code) << what;
    EXPECT_TRUE(r.json()["msg"].is_string()) << what;
    EXPECT_EQ(r.header("x-sb-error-code"), code) << what;
}

// A backend whose access tokens live 60 s, with one access token that has expired and one valid.
class DevBackendBearers : public ::testing::Test {
protected:
    static DevBackendOptions short_lived() {
        DevBackendOptions o;
        o.access_ttl_s = 60;
        return o;
    }
    DevBackend backend{short_lived()};
    std::string expired = backend.sign_up_and_in("old@example.com")["access_token"];
    std::string valid = (backend.advance_clock(61), backend.sign_up_and_in("new@example.com")["access_token"]);
    std::unique_ptr<HttpsClient> client = backend.client();
};

TEST_F(DevBackendBearers, UserAndLogoutAuthenticateTheBearerAsTheServiceDoes) {
    // auth.go: extractBearerToken matches ^(?:B|b)earer (\S+$), else 401 no_authorization;
    // parseJWTClaims refuses a bad signature, another algorithm or an expired token with 403
    // bad_jwt; a token without "sub" (the public key) is refused with 403 bad_jwt too.
    struct Case {
        const char* what;
        std::optional<std::string> authorization;
        long status;
        const char* code;
    } cases[] = {
        {"no Authorization", std::nullopt, 401, "no_authorization"},
        {"empty bearer", std::string("Bearer "), 401, "no_authorization"},
        {"another scheme", "Basic " + valid, 401, "no_authorization"},
        {"upper-case scheme", "BEARER " + valid, 401, "no_authorization"},
        {"forged signature", "Bearer " + forged(valid), 403, "bad_jwt"},
        {"alg none", "Bearer " + unsigned_token(valid), 403, "bad_jwt"},
        {"expired", "Bearer " + expired, 403, "bad_jwt"},
        {"public key", "Bearer " + backend.anon_key(), 403, "bad_jwt"},
        {"not a token", std::string("Bearer abc"), 403, "bad_jwt"},
    };
    for (const auto& c : cases) {
        expect_auth_error(call(backend, *client, "GET", "/auth/v1/user", c.authorization), c.status, c.code,
                          std::string("user: ") + c.what);
        expect_auth_error(call(backend, *client, "POST", "/auth/v1/logout?scope=local", c.authorization), c.status,
                          c.code, std::string("logout: ") + c.what);
    }
    // None of these ended the session.
    EXPECT_EQ(call(backend, *client, "GET", "/auth/v1/user", "Bearer " + valid).status, 200);
    EXPECT_EQ(call(backend, *client, "GET", "/auth/v1/user", "bearer " + valid).status, 200);
}

TEST(DevBackendAuthFidelity, LogoutOfASessionThatAlreadyEndedIsRefused) {
    DevBackend backend;
    Json one = backend.sign_up_and_in("twice@example.com");
    Api api(backend);
    Json two = api.post("/auth/v1/token?grant_type=password", credentials("twice@example.com")).json();
    auto client = backend.client();
    std::string first = "Bearer " + one["access_token"].get<std::string>();
    std::string second = "Bearer " + two["access_token"].get<std::string>();

    EXPECT_EQ(call(backend, *client, "POST", "/auth/v1/logout?scope=local", first).status, 204);
    // auth.go maybeLoadUserOrSession: the token's session no longer exists, before any sign-out.
    expect_auth_error(call(backend, *client, "POST", "/auth/v1/logout?scope=local", first), 403, "session_not_found",
                      "second sign-out");
    expect_auth_error(call(backend, *client, "GET", "/auth/v1/user", first), 403, "session_not_found", "user");

    // A global sign-out of the other session ends this one as well.
    Json three = api.post("/auth/v1/token?grant_type=password", credentials("twice@example.com")).json();
    EXPECT_EQ(call(backend, *client, "POST", "/auth/v1/logout?scope=global", second).status, 204);
    expect_auth_error(call(backend, *client, "POST", "/auth/v1/logout?scope=local",
                           "Bearer " + three["access_token"].get<std::string>()),
                      403, "session_not_found", "after a global sign-out");

    // An account deleted meanwhile: the user of the token is gone.
    Json four = api.post("/auth/v1/token?grant_type=password", credentials("twice@example.com")).json();
    Api signed_in(backend, four["access_token"]);
    ASSERT_EQ(signed_in.fn("delete-account", {{"password", "correct-horse-1"}}).status, 200);
    expect_auth_error(call(backend, *client, "POST", "/auth/v1/logout?scope=local",
                           "Bearer " + four["access_token"].get<std::string>()),
                      403, "user_not_found", "deleted account");
}

TEST(DevBackendAuthFidelity, ReuseOfTheActiveTokensParentAlwaysNamesTheActiveToken) {
    DevBackend backend;
    Json session = backend.sign_up_and_in("reuse@example.com");
    Api api(backend);
    auto refresh = [&](const std::string& token) {
        return api.post("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", token}});
    };
    std::string t0 = session["refresh_token"];
    HttpResult first = refresh(t0);
    ASSERT_EQ(first.status, 200) << first.body;
    std::string t1 = first.json()["refresh_token"];

    // token_refresh.go: a revoked token that is the parent of the active one is answered with the
    // active token, however long ago it was rotated (the client did not keep the last reply).
    backend.advance_clock(600);
    HttpResult late_parent = refresh(t0);
    ASSERT_EQ(late_parent.status, 200) << late_parent.body;
    EXPECT_EQ(late_parent.json()["refresh_token"], t1);
    EXPECT_TRUE(late_parent.json()["access_token"].is_string());

    HttpResult second = refresh(t1);
    ASSERT_EQ(second.status, 200);
    std::string t2 = second.json()["refresh_token"];
    // An older token right after a refresh (concurrent refreshes) also names the active token.
    HttpResult concurrent = refresh(t0);
    ASSERT_EQ(concurrent.status, 200) << concurrent.body;
    EXPECT_EQ(concurrent.json()["refresh_token"], t2);

    // Later, reuse of the older token ends the whole session.
    backend.advance_clock(11);
    EXPECT_EQ(refresh(t1).json()["refresh_token"], t2);  // still the parent of the active token
    HttpResult reused = refresh(t0);
    EXPECT_EQ(reused.status, 400);
    EXPECT_EQ(reused.json()["error_code"], "refresh_token_already_used");
    EXPECT_EQ(refresh(t2).json()["error_code"], "refresh_token_not_found");
    EXPECT_EQ(refresh(t1).json()["error_code"], "refresh_token_not_found");
}

TEST(DevBackendAuthFidelity, RefusalsOfMalformedRequestsAsTheServiceGivesThem) {
    DevBackend backend;
    backend.sign_up_and_in("taken@example.com");
    Api api(backend);
    struct Case {
        const char* what;
        const char* path;
        Json body;
        long status;
        const char* code;
    } cases[] = {
        // api.go: neither address nor telephone number is an anonymous sign-up (off here).
        {"sign-up without address", "/auth/v1/signup", {{"password", "correct-horse-1"}}, 422,
         "anonymous_provider_disabled"},
        // signup.go validateSignupParams: the password first, then its strength, then the address.
        {"sign-up without password", "/auth/v1/signup", {{"email", "new@example.com"}}, 400, "validation_failed"},
        {"weak password before a bad address", "/auth/v1/signup", credentials("not-an-address", "123"), 422,
         "weak_password"},
        {"password over 72 bytes", "/auth/v1/signup", credentials("new@example.com", std::string(73, 'p')), 400,
         "validation_failed"},
        // mail.go validateEmail: a malformed address is validation_failed.
        {"malformed address", "/auth/v1/signup", credentials("not-an-address"), 400, "validation_failed"},
        {"address with a trailing dot", "/auth/v1/signup", credentials("kim@example.com."), 400, "validation_failed"},
        {"address with a space", "/auth/v1/signup", credentials(" kim@example.com"), 400, "validation_failed"},
        {"address over 255 bytes", "/auth/v1/signup", credentials(std::string(250, 'a') + "@example.com"), 400,
         "validation_failed"},
        // helpers.go retrieveRequestParams: a member of the wrong type does not decode.
        {"address not text", "/auth/v1/signup", {{"email", 5}, {"password", "correct-horse-1"}}, 400, "bad_json"},
        {"data not an object", "/auth/v1/signup",
         {{"email", "new@example.com"}, {"password", "correct-horse-1"}, {"data", Json::array()}}, 400, "bad_json"},
        // token.go: without an address validation_failed; an empty password is a wrong password.
        {"sign-in without address", "/auth/v1/token?grant_type=password", {{"password", "x"}}, 400,
         "validation_failed"},
        {"sign-in with an empty password", "/auth/v1/token?grant_type=password", credentials("taken@example.com", ""),
         400, "invalid_credentials"},
        {"unsupported grant type", "/auth/v1/token?grant_type=magic", credentials("taken@example.com"), 400,
         "invalid_credentials"},
        // token_refresh.go: a token that is not one of the service's is not found.
        {"malformed refresh token", "/auth/v1/token?grant_type=refresh_token", {{"refresh_token", "x"}}, 400,
         "refresh_token_not_found"},
        // resend.go.
        {"resend of another type", "/auth/v1/resend", {{"type", "invite"}, {"email", "taken@example.com"}}, 400,
         "validation_failed"},
        {"resend without address", "/auth/v1/resend", {{"type", "signup"}}, 400, "validation_failed"},
        {"resend to a malformed address", "/auth/v1/resend", {{"type", "signup"}, {"email", "bad address"}}, 400,
         "validation_failed"},
    };
    for (const auto& c : cases) expect_auth_error(api.post(c.path, c.body), c.status, c.code, c.what);

    // token_refresh.go: no refresh token at all is the one OAuth-shaped refusal, without a code.
    HttpResult empty = api.post("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", ""}});
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.json(), (Json{{"error", "invalid_request"}, {"error_description", "refresh_token required"}}));
    EXPECT_EQ(empty.header("x-sb-error-code"), "");

    // password.go measures the length in bytes: two Korean syllables are six bytes, long enough.
    EXPECT_EQ(api.post("/auth/v1/signup", credentials("short@example.com", "가나")).status, 200);
    // A successful sign-in by an address in other letter case.
    EXPECT_EQ(api.post("/auth/v1/token?grant_type=password", credentials("TAKEN@example.com")).status, 200);
}

TEST(DevBackendAuthFidelity, AddressErrorsOnlyForAddressesTheMailSenderRefuses) {
    DevBackendOptions options;
    options.autoconfirm = false;
    DevBackend backend(options);
    Api api(backend);
    // validateclient.go: reserved names (RFC 2606) are well-formed but never receive mail; the
    // refusal comes from sending the confirmation mail (mail.go: email_address_invalid).
    for (std::string address : {"kim@mail.test", "kim@localhost", "kim@host.invalid", "test@gmail.com"}) {
        expect_auth_error(api.post("/auth/v1/signup", credentials(address)), 400, "email_address_invalid", address);
        // Nothing was kept of the refused sign-up.
        EXPECT_EQ(api.post("/auth/v1/token?grant_type=password", credentials(address)).json()["error_code"],
                  "invalid_credentials")
            << address;
    }
    EXPECT_TRUE(backend.control("GET", "/_dev/outbox")["mails"].empty());
    // Without a confirmation mail nothing is sent, so nothing is refused.
    backend.control("POST", "/_dev/settings", {{"autoconfirm", true}});
    HttpResult direct = api.post("/auth/v1/signup", credentials("kim@mail.test"));
    EXPECT_EQ(direct.status, 200) << direct.body;
    EXPECT_TRUE(direct.json().contains("access_token"));
}

TEST(DevBackendAuthFidelity, TheNewerApiVersionAnswersCodeAndMessageAndEchoesItsVersion) {
    DevBackend backend;
    backend.sign_up_and_in("versioned@example.com");
    Api api(backend);
    const std::string wrong = "/auth/v1/token?grant_type=password";
    Json bad_login = credentials("versioned@example.com", "wrong-password");

    // errors.go HandleResponseError with apiversions.go: from 2024-01-01 on the body is
    // {code, message} and the header is echoed with the version it was taken as.
    for (std::string version : {"2024-01-01", "2025-06-30"}) {
        HttpResult r = api.post(wrong, bad_login, {"X-Supabase-Api-Version: " + version});
        EXPECT_EQ(r.status, 400) << version;
        EXPECT_EQ(r.json(), (Json{{"code", "invalid_credentials"}, {"message", "Invalid login credentials"}})) << version;
        EXPECT_EQ(r.header("x-supabase-api-version"), "2024-01-01") << version;
        EXPECT_EQ(r.header("x-sb-error-code"), "invalid_credentials") << version;
    }
    // An earlier or unparsable version is the initial one: the old body, nothing echoed.
    for (std::string version : {"2023-12-31", "2024-02-30", "tomorrow"}) {
        HttpResult r = api.post(wrong, bad_login, {"X-Supabase-Api-Version: " + version});
        expect_auth_error(r, 400, "invalid_credentials", version);
        EXPECT_EQ(r.header("x-supabase-api-version"), "") << version;
    }
    // The weak-password refusal keeps its reasons; in the newer body it has no error-code header.
    HttpResult weak = api.post("/auth/v1/signup", credentials("new@example.com", "123"),
                               {"X-Supabase-Api-Version: 2024-01-01"});
    EXPECT_EQ(weak.status, 422);
    EXPECT_EQ(weak.json()["code"], "weak_password");
    EXPECT_TRUE(weak.json()["message"].is_string());
    EXPECT_EQ(weak.json()["weak_password"]["reasons"], (Json{"length"}));
    EXPECT_FALSE(weak.json().contains("error_code"));
    EXPECT_EQ(weak.header("x-sb-error-code"), "");
    EXPECT_EQ(weak.header("x-supabase-api-version"), "2024-01-01");
    // Successes are unchanged.
    EXPECT_EQ(api.post(wrong, credentials("versioned@example.com"), {"X-Supabase-Api-Version: 2024-01-01"}).status, 200);
}

TEST_F(DevBackendBearers, TheFunctionsGatewayRefusesMissingAndInvalidBearersAndAsksForNoKey) {
    const std::string target = "/functions/v1/translate-sentence";
    const std::string body = R"({"text":"Good morning.","app_version":"0.2.0"})";
    auto send = [&](std::vector<std::string> headers) { return client->request("POST", target, body, headers); };

    // The gateway's own refusals, {"code": 401, "message": ...}, before the function runs.
    Json missing{{"code", 401}, {"message", "Missing authorization header"}};
    Json invalid{{"code", 401}, {"message", "Invalid JWT"}};
    struct Case {
        const char* what;
        std::vector<std::string> headers;
        Json reply;
    } cases[] = {
        {"no Authorization", {"apikey: " + backend.anon_key()}, missing},
        {"forged", {"Authorization: Bearer " + forged(valid)}, invalid},
        {"alg none", {"Authorization: Bearer " + unsigned_token(valid)}, invalid},
        {"expired", {"Authorization: Bearer " + expired}, invalid},
        {"not a token", {"Authorization: Bearer abc"}, invalid},
    };
    for (const auto& c : cases) {
        HttpResult r = send(c.headers);
        EXPECT_EQ(r.status, 401) << c.what;
        EXPECT_EQ(r.json(), c.reply) << c.what;
    }
    // No "apikey" is needed; a valid token reaches the function, which decides by itself.
    HttpResult without_key = send({"Authorization: Bearer " + valid});
    EXPECT_EQ(without_key.status, 200) << without_key.body;
    HttpResult anonymous = send({"Authorization: Bearer " + backend.anon_key()});
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(anonymous.json(), (Json{{"error", "unauthorized"}}));
}

}  // namespace
}  // namespace tarnwick::testing
