/*
 * Gives authentication failures one exception type that callers can branch on by code instead of
 * by text. A failing step throws AuthError with a constant from auth_code and may attach a JSON
 * record of how things were left, such as which cleanup steps were verified or that a stored login
 * was kept. The base class receives the code together with the runtime family, so a handler for
 * the general coded error catches it as well, while a handler that needs the facts catches
 * AuthError and reads outcome().
 */
#pragma once
#include <string_view>

#include "foundation/errors.h"
#include "base/json.h"

namespace tarnwick::backend {

// Every code an authentication failure can carry; the message is exactly one of these.
namespace auth_code {
inline constexpr std::string_view AUTH_ADMISSION_CLOSED = "AUTH_ADMISSION_CLOSED";
inline constexpr std::string_view AUTH_STALE_COMPLETION = "AUTH_STALE_COMPLETION";
inline constexpr std::string_view AUTH_MARKER_KIND_INVALID = "AUTH_MARKER_KIND_INVALID";
inline constexpr std::string_view AUTH_MARKER_REPARSE_REFUSED = "AUTH_MARKER_REPARSE_REFUSED";
inline constexpr std::string_view AUTH_CREDENTIAL_STORE_UNAVAILABLE = "AUTH_CREDENTIAL_STORE_UNAVAILABLE";
inline constexpr std::string_view AUTH_REQUEST_RATE_LIMIT = "AUTH_REQUEST_RATE_LIMIT";
inline constexpr std::string_view AUTH_EMAIL_RATE_LIMIT = "AUTH_EMAIL_RATE_LIMIT";
inline constexpr std::string_view AUTH_NETWORK_UNAVAILABLE = "AUTH_NETWORK_UNAVAILABLE";
// Login throws this when the project marker is neither missing nor compatible with this project,
// or when the guard marker holds unexpected content. It is thrown before the guard is written, so
// the odd marker stays as it was found.
inline constexpr std::string_view AUTH_MARKER_RECONCILIATION_REQUIRED = "AUTH_MARKER_RECONCILIATION_REQUIRED";
inline constexpr std::string_view AUTH_PREPARE_GUARD_FAILED = "AUTH_PREPARE_GUARD_FAILED";
inline constexpr std::string_view AUTH_MARKER_UNAVAILABLE = "AUTH_MARKER_UNAVAILABLE";
inline constexpr std::string_view AUTH_PREVIOUS_WORK_UNRESOLVED = "AUTH_PREVIOUS_WORK_UNRESOLVED";
inline constexpr std::string_view AUTH_RESPONSE_INCOMPLETE = "AUTH_RESPONSE_INCOMPLETE";
inline constexpr std::string_view AUTH_IDENTITY_MISMATCH = "AUTH_IDENTITY_MISMATCH";
inline constexpr std::string_view AUTH_FAMILY_IDENTITY_MISMATCH = "AUTH_FAMILY_IDENTITY_MISMATCH";
inline constexpr std::string_view AUTH_CREDENTIAL_COMMIT_FAILED = "AUTH_CREDENTIAL_COMMIT_FAILED";
// Also covers a store that fails while the tokens are being read back after a sign-in, not just a
// token that differs.
inline constexpr std::string_view AUTH_CREDENTIAL_READBACK_FAILED = "AUTH_CREDENTIAL_READBACK_FAILED";
inline constexpr std::string_view AUTH_MARKER_COMMIT_FAILED = "AUTH_MARKER_COMMIT_FAILED";
inline constexpr std::string_view AUTH_SIGNUP_EMAIL_EXISTS = "AUTH_SIGNUP_EMAIL_EXISTS";
inline constexpr std::string_view AUTH_SIGNUP_WEAK_PASSWORD = "AUTH_SIGNUP_WEAK_PASSWORD";
inline constexpr std::string_view AUTH_SIGNUP_EMAIL_INVALID = "AUTH_SIGNUP_EMAIL_INVALID";
inline constexpr std::string_view AUTH_SIGNUP_FAILED = "AUTH_SIGNUP_FAILED";
inline constexpr std::string_view AUTH_EMAIL_NOT_CONFIRMED = "AUTH_EMAIL_NOT_CONFIRMED";
inline constexpr std::string_view AUTH_LOGIN_FAILED = "AUTH_LOGIN_FAILED";
inline constexpr std::string_view AUTH_RESEND_FAILED = "AUTH_RESEND_FAILED";
inline constexpr std::string_view AUTH_FAMILY_INVALID = "AUTH_FAMILY_INVALID";
inline constexpr std::string_view AUTH_KEEPER_CONTEXT_INVALID = "AUTH_KEEPER_CONTEXT_INVALID";
inline constexpr std::string_view AUTH_OLD_KEEPER_UNRESOLVED = "AUTH_OLD_KEEPER_UNRESOLVED";
inline constexpr std::string_view AUTH_REFRESH_COMMIT_FAILED = "AUTH_REFRESH_COMMIT_FAILED";
inline constexpr std::string_view AUTH_REAUTH_REQUIRED = "AUTH_REAUTH_REQUIRED";
inline constexpr std::string_view ACCOUNT_DELETE_INFERRED = "ACCOUNT_DELETE_INFERRED";
inline constexpr std::string_view ACCOUNT_CLEANUP_OFFER = "ACCOUNT_CLEANUP_OFFER";
inline constexpr std::string_view ACCOUNT_CLEANUP_NOT_OFFERED = "ACCOUNT_CLEANUP_NOT_OFFERED";
// Thrown to a logged-out handler that starts a sign-in, sign-up, resend or sign-out on its own
// thread.
inline constexpr std::string_view AUTH_TRANSITION_BUSY = "AUTH_TRANSITION_BUSY";
inline constexpr std::string_view AUTH_RESET_CREDENTIALS_UNCONFIRMED = "AUTH_RESET_CREDENTIALS_UNCONFIRMED";
inline constexpr std::string_view AUTH_RESET_MARKER_FAILED = "AUTH_RESET_MARKER_FAILED";
inline constexpr std::string_view ACCOUNT_DELETE_WRONG_PASSWORD = "ACCOUNT_DELETE_WRONG_PASSWORD";
inline constexpr std::string_view ACCOUNT_DELETE_RATE_LIMITED = "ACCOUNT_DELETE_RATE_LIMITED";
inline constexpr std::string_view ACCOUNT_DELETE_NO_RESPONSE = "ACCOUNT_DELETE_NO_RESPONSE";
inline constexpr std::string_view ACCOUNT_DELETE_FAILED = "ACCOUNT_DELETE_FAILED";
}  // namespace auth_code

// A runtime kind of failure whose message is one fixed code, carrying `outcome`: the verified
// cleanup facts (empty object when there are none).
class AuthError : public foundation::CodedError {
public:
    // The outcome is taken by value and moved in, so a caller can pass a record it goes on using.
    // Without one, outcome() is an empty object rather than null.
    explicit AuthError(std::string_view code, base::json::Json outcome = base::json::Json::object())
        : CodedError(code, "AuthError", foundation::ErrorFamily::runtime), outcome_(std::move(outcome)) {}
    // The reference lives as long as this error object; copy the record if it is needed after the
    // catch block.
    const base::json::Json& outcome() const noexcept { return outcome_; }

private:
    base::json::Json outcome_;
};

}  // namespace tarnwick::backend
