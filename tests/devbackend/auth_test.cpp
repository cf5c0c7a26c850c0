// test-labels: backend process
// The authentication service of the local backend, over HTTPS: sign-up, sign-in, rotating refresh
// tokens with the reuse allowance, sign-out, resend, and the failure codes the client classifies.
#include <gtest/gtest.h>

#include "devbackend/conformance.h"

namespace tarnwick::testing {
namespace {

// The default password has to be the one sign_up_and_in registers, because tests sign in with it
// after that call and expect 200.
Json credentials(const std::string& email, const std::string& password = "correct-horse-1") {
    return {{"email", email}, {"password", password}};
}

// Returns the whole reply without checking its status, so the same helper serves accepted and
// refused tokens. The token being refreshed travels in the body; the Api decides which bearer goes
// with it.
HttpResult refresh(Api& api, const std::string& token) {
    return api.post("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", token}});
}

TEST(DevBackendAuth, SignUpAnswersWithASessionOfTheServiceShape) {
    DevBackend backend;
    Api anon(backend);
    // The address is sent in mixed case on purpose: both the user record and the token claims
    // below must give it in lower case.
    HttpResult r = anon.post("/auth/v1/signup", {{"email", "Kim@Example.com"},
                                                 {"password", "correct-horse-1"},
                                                 {"data", {{"username", "kim"}}}});
    ASSERT_EQ(r.status, 200) << r.body;
    Json s = r.json();
    EXPECT_EQ(s["token_type"], "bearer");
    EXPECT_EQ(s["expires_in"], 3600);
    ASSERT_TRUE(s["expires_at"].is_number_integer());
    ASSERT_TRUE(s["refresh_token"].is_string());
    EXPECT_EQ(s["user"]["email"], "kim@example.com");
    EXPECT_EQ(s["user"]["user_metadata"]["username"], "kim");
    EXPECT_EQ(s["user"]["identities"].size(), 1u);
    Json claims = jwt_claims(s["access_token"]);
    EXPECT_EQ(claims["sub"], s["user"]["id"]);
    EXPECT_EQ(claims["email"], "kim@example.com");
    EXPECT_EQ(claims["role"], "authenticated");
    // The lifetime is stated in two places, and a client may read either one, so they must name
    // the same second.
    EXPECT_EQ(claims["exp"], s["expires_at"]);
}

// Call the first session's tokens u0, u1 and u2. Refreshing u0 gives u1, repeating u0 gives u1
// again, and refreshing u1 gives u2. After 11 s, u0 is refused and u2 stops working with it, while
// the session held in capture still refreshes.
TEST(DevBackendAuth, TwoSignInsRotateIndependentlyAndLateReuseEndsTheSession) {
    DevBackend backend;
    backend.sign_up_and_in("a@example.com");
    Api api(backend);
    // Each password sign-in opens a session of its own for the same user, so these two share a
    // user id but no refresh token.
    Json ui = api.post("/auth/v1/token?grant_type=password", credentials("a@example.com")).json();
    Json capture = api.post("/auth/v1/token?grant_type=password", credentials("a@example.com")).json();
    ASSERT_TRUE(ui["refresh_token"].is_string());
    EXPECT_NE(ui["refresh_token"], capture["refresh_token"]);
    EXPECT_EQ(ui["user"]["id"], capture["user"]["id"]);

    HttpResult first = refresh(api, ui["refresh_token"]);
    ASSERT_EQ(first.status, 200) << first.body;
    std::string rotated = first.json()["refresh_token"];
    EXPECT_NE(rotated, ui["refresh_token"]);
    // Within the allowance the old token names the same successor.
    HttpResult again = refresh(api, ui["refresh_token"]);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.json()["refresh_token"], rotated);

    // Rotated once more, the first token is older than the active one's parent: reused after the
    // allowance it ends that whole session; the other family's session lives on.
    HttpResult next = refresh(api, rotated);
    ASSERT_EQ(next.status, 200) << next.body;
    // The step must be longer than the reuse allowance, and the second rotation must come before
    // it. Without the step u0 would still be answered with u2; without the rotation u0 would be
    // the active token's parent, which is accepted at any age.
    backend.advance_clock(11);
    HttpResult late = refresh(api, ui["refresh_token"]);
    EXPECT_EQ(late.status, 400);
    EXPECT_EQ(late.json()["error_code"], "refresh_token_already_used");
    // This token was never used before, so its refusal shows that the late reuse ended the session
    // and not just the old token.
    EXPECT_EQ(refresh(api, next.json()["refresh_token"]).json()["error_code"], "refresh_token_not_found");
    EXPECT_EQ(refresh(api, capture["refresh_token"]).status, 200);
}

TEST(DevBackendAuth, LocalSignOutRevokesOnlyThatSession) {
    DevBackend backend;
    Json one = backend.sign_up_and_in("b@example.com");
    Api api(backend);
    Json two = api.post("/auth/v1/token?grant_type=password", credentials("b@example.com")).json();
    // Sign-out names no session in its body: the one that ends is the one this client's access
    // token belongs to.
    Api signed_in(backend, one["access_token"]);
    HttpResult out = signed_in.post("/auth/v1/logout?scope=local", Json::object());
    EXPECT_EQ(out.status, 204) << out.body;
    EXPECT_EQ(refresh(api, one["refresh_token"]).json()["error_code"], "refresh_token_not_found");
    EXPECT_EQ(refresh(api, two["refresh_token"]).status, 200);
    // The access token has not expired and its signature is still good. It is refused because the
    // session it names is looked up on the request, so sign-out takes effect before the token runs
    // out.
    EXPECT_EQ(signed_in.get("/auth/v1/user").json()["error_code"], "session_not_found");
}

TEST(DevBackendAuth, ExpiredAccessTokensAreRefusedAndRefreshGivesAFreshOne) {
    DevBackendOptions options;
    options.access_ttl_s = 60;
    DevBackend backend(options);
    Json s = backend.sign_up_and_in("c@example.com");
    Api user(backend, s["access_token"]);
    // Shows that the token works at first, so the refusal after 61 s, one second past its 60 s
    // lifetime, comes from expiry alone.
    EXPECT_EQ(user.get("/rest/v1/sources").status, 200);
    backend.advance_clock(61);
    HttpResult expired = user.get("/rest/v1/sources");
    EXPECT_EQ(expired.status, 401);
    // The data interface puts a text code in "code", whereas the authentication service puts the
    // HTTP status there and its text code in "error_code".
    EXPECT_EQ(expired.json()["code"], "PGRST303");
    EXPECT_EQ(expired.json()["message"], "JWT expired");
    // Sent through the client that still holds the expired access token: refreshing must depend on
    // the refresh token alone, or an expired client could never recover.
    HttpResult fresh = refresh(user, s["refresh_token"]);
    ASSERT_EQ(fresh.status, 200);
    EXPECT_EQ(Api(backend, fresh.json()["access_token"]).get("/rest/v1/sources").status, 200);
}

TEST(DevBackendAuth, RefusalsCarryTheServiceCodes) {
    DevBackend backend;
    // The wrong-password and duplicate sign-up cases need this account. A wrong password and an
    // unknown address share one code, so the reply does not reveal which addresses are registered.
    backend.sign_up_and_in("taken@example.com");
    Api api(backend);
    struct Case {
        const char* path;
        Json body;
        long status;
        const char* code;
    } cases[] = {
        {"/auth/v1/token?grant_type=password", credentials("taken@example.com", "wrong-password"), 400,
         "invalid_credentials"},
        {"/auth/v1/token?grant_type=password", credentials("nobody@example.com"), 400, "invalid_credentials"},
        {"/auth/v1/signup", credentials("new@example.com", "123"), 422, "weak_password"},
        {"/auth/v1/signup", credentials("not-an-address"), 400, "validation_failed"},
        {"/auth/v1/signup", credentials("taken@example.com"), 422, "user_already_exists"},
        {"/auth/v1/token?grant_type=refresh_token", {{"refresh_token", "no-such-token"}}, 400,
         "refresh_token_not_found"},
        {"/auth/v1/resend", {{"type", "signup"}, {"email", "bad address"}}, 400, "validation_failed"},
    };
    for (const auto& c : cases) {
        HttpResult r = api.post(c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
        EXPECT_EQ(r.json()["error_code"], c.code) << c.path;
        EXPECT_EQ(r.json()["code"], c.status) << c.path;
        EXPECT_TRUE(r.json()["msg"].is_string()) << c.path;
    }
    // Goes past the Api helper to send no headers at all. The credentials are correct, so the 401
    // can only come from the missing public key.
    HttpResult no_key = api.client->request("POST", "/auth/v1/token?grant_type=password",
                                            credentials("taken@example.com").dump(), {});
    EXPECT_EQ(no_key.status, 401);
}

TEST(DevBackendAuth, ConfirmationMailsGateSignInAndExistingAddressesLookNew) {
    DevBackendOptions options;
    options.autoconfirm = false;
    DevBackend backend(options);
    Api api(backend);
    Json body = {{"email", "d@example.com"}, {"password", "correct-horse-1"}, {"data", {{"username", "dee"}}}};
    HttpResult up = api.post("/auth/v1/signup", body);
    ASSERT_EQ(up.status, 200) << up.body;
    // With confirmation pending there is no session to return, so the reply is the user itself and
    // "identities" sits at the top level instead of under "user".
    EXPECT_FALSE(up.json().contains("access_token"));
    EXPECT_EQ(up.json()["identities"].size(), 1u);
    // The password is right here; a wrong one would give invalid_credentials instead.
    EXPECT_EQ(api.post("/auth/v1/token?grant_type=password", credentials("d@example.com")).json()["error_code"],
              "email_not_confirmed");

    // One mail per address and minute; unknown addresses get the same success without a mail.
    Json resend = {{"type", "signup"}, {"email", "d@example.com"}};
    // The sign-up mail already counts towards the limit, so even the first resend is refused until
    // the clock moves on 61 s.
    HttpResult soon = api.post("/auth/v1/resend", resend);
    EXPECT_EQ(soon.status, 429);
    EXPECT_EQ(soon.json()["error_code"], "over_email_send_rate_limit");
    backend.advance_clock(61);
    EXPECT_EQ(api.post("/auth/v1/resend", resend).status, 200);
    EXPECT_EQ(api.post("/auth/v1/resend", {{"type", "signup"}, {"email", "ghost@example.com"}}).status, 200);
    // One mail from the sign-up and one from the accepted resend; the rate-limited request and the
    // unknown address add none.
    EXPECT_EQ(backend.control("GET", "/_dev/outbox")["mails"].size(), 2u);

    backend.confirm_email("d@example.com");
    EXPECT_EQ(api.post("/auth/v1/token?grant_type=password", credentials("d@example.com")).status, 200);
    // With confirmation on, signing up a confirmed address again is not refused with
    // user_already_exists as it is under autoconfirm. It succeeds without a session, and the empty
    // "identities" list is how a client can tell that no account was created.
    HttpResult again = api.post("/auth/v1/signup", body);
    ASSERT_EQ(again.status, 200);
    EXPECT_TRUE(again.json()["identities"].empty());
    EXPECT_FALSE(again.json().contains("access_token"));
}

}  // namespace
}  // namespace tarnwick::testing
