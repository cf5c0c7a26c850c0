#include <cctype>

#include "platform/http.h"

namespace tarnwick::platform {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::optional<std::string> header_value(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

std::string_view http_error_name(HttpErrorKind kind) {
    switch (kind) {
        case HttpErrorKind::connect: return "http_connect_error";
        case HttpErrorKind::read: return "http_read_error";
        case HttpErrorKind::write: return "http_write_error";
        case HttpErrorKind::close: return "http_close_error";
        case HttpErrorKind::remote_protocol: return "http_remote_protocol_error";
        case HttpErrorKind::local_protocol: return "http_local_protocol_error";
        case HttpErrorKind::connect_timeout: return "http_connect_timeout";
        case HttpErrorKind::read_timeout: return "http_read_timeout";
        case HttpErrorKind::write_timeout: return "http_write_timeout";
        case HttpErrorKind::pool_timeout: return "http_pool_timeout";
        case HttpErrorKind::too_large: return "http_response_too_large";
        case HttpErrorKind::other: break;
    }
    return "http_error";
}

HttpError::HttpError(HttpErrorKind kind) : std::runtime_error(std::string(http_error_name(kind))), kind_(kind) {}

bool HttpError::is_timeout() const noexcept {
    return kind_ == HttpErrorKind::connect_timeout || kind_ == HttpErrorKind::read_timeout ||
           kind_ == HttpErrorKind::write_timeout || kind_ == HttpErrorKind::pool_timeout;
}

bool HttpError::is_connection_class() const noexcept {
    switch (kind_) {
        case HttpErrorKind::connect:
        case HttpErrorKind::read:
        case HttpErrorKind::write:
        case HttpErrorKind::close:
        case HttpErrorKind::remote_protocol:
        case HttpErrorKind::local_protocol:
            return true;
        default:
            return false;
    }
}

FakeHttpTransport::FakeHttpTransport(Handler handler) : handler_(std::move(handler)) {}

HttpResponse FakeHttpTransport::send(const HttpRequest& request) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        handler = handler_;
    }
    if (!handler) throw HttpError(HttpErrorKind::connect);
    HttpResponse response = handler(request);
    if (request.max_response_bytes && response.body.size() > *request.max_response_bytes)
        throw HttpError(HttpErrorKind::too_large);
    return response;
}

void FakeHttpTransport::set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<HttpRequest> FakeHttpTransport::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t FakeHttpTransport::count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

}  // namespace tarnwick::platform
