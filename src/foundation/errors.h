#pragma once
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnwick::foundation {

// What kind of handler a coded failure belongs with (file-system, value or runtime errors).
enum class ErrorFamily { filesystem, value, runtime };

// A failure whose message is exactly one fixed code, never the rejected input.
// `kind()` is a stable name ("PathError", "ConfigError", ...) that logs and tests may compare.
class CodedError : public std::runtime_error {
public:
    CodedError(std::string_view code, std::string_view kind, ErrorFamily family)
        : std::runtime_error(std::string(code)), kind_(kind), family_(family) {}
    std::string code() const { return what(); }
    std::string_view kind() const noexcept { return kind_; }
    ErrorFamily family() const noexcept { return family_; }

private:
    std::string_view kind_;
    ErrorFamily family_;
};

// A file-system kind of failure (user-local paths and folders).
class PathError : public CodedError {
public:
    explicit PathError(std::string_view code) : CodedError(code, "PathError", ErrorFamily::filesystem) {}
};

// A value kind of failure (the public profile and other configuration values).
class ConfigError : public CodedError {
public:
    explicit ConfigError(std::string_view code) : CodedError(code, "ConfigError", ErrorFamily::value) {}
};

// A runtime kind of failure (installation admission).
class AdmissionDenied : public CodedError {
public:
    explicit AdmissionDenied(std::string_view code)
        : CodedError(code, "AdmissionDenied", ErrorFamily::runtime) {}
};

}  // namespace tarnwick::foundation
