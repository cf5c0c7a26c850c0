#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "backend/server_gate.h"
#include "backend/service_contract.h"
#include "foundation/errors.h"
#include "base/json.h"

namespace tarnwick::backend {

namespace backend_code {
// The service answered with a status outside 200-299.
inline constexpr std::string_view BACKEND_HTTP_STATUS = "BACKEND_HTTP_STATUS";
// A success reply whose body is not JSON.
inline constexpr std::string_view BACKEND_RESPONSE_INVALID = "BACKEND_RESPONSE_INVALID";
}  // namespace backend_code

// The one failure of authentication, table and procedure requests: the reply's status, the server's
// code, details, hint and headers. The server's message is kept only when it is a contract code
// (the rejection contract reads it) or a procedure's lower-snake refusal code under "P0001" (the
// drive reads it); nothing here is ever shown or logged.
class BackendError : public foundation::CodedError, public server_gate::ClassifiableFailure {
public:
    enum class Service { auth, rest, edge };

    BackendError(std::string_view code, Service service, std::optional<int> status, const base::json::Json& reply,
                 contract::Headers headers);

    Service service() const noexcept { return service_; }
    std::optional<int> status() const noexcept { return status_; }
    // The server's error code as sent (auth: error_code, else a text code; tables: code); empty when none.
    const std::string& server_code() const noexcept { return server_code_; }
    const std::optional<std::string>& details() const noexcept { return details_; }
    const std::optional<std::string>& hint() const noexcept { return hint_; }
    const contract::Headers& headers() const noexcept { return headers_; }
    // The reply body without its free-text members (object, or null when the body was not an object).
    const base::json::Json& body() const noexcept { return body_; }
    // A gateway answered in place of the authentication service (502, 503, 504, 520-529).
    bool retryable() const noexcept;

    server_gate::FailureFacts failure_facts() const override;

private:
    Service service_;
    std::optional<int> status_;
    std::string server_code_;
    std::optional<std::string> details_, hint_;
    contract::Headers headers_;
    base::json::Json body_;
};

}  // namespace tarnwick::backend
