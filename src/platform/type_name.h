#pragma once
#include <exception>
#include <string>
#include <typeinfo>

namespace tarnwick::platform {

// The readable (demangled) name of a type, such as "std::out_of_range"; the raw name when it
// cannot be demangled.
std::string type_name(const std::type_info& type);

// The readable name of the type of the exception held by `error`, whatever its type (also for
// exceptions that are not std::exception); empty for a null pointer.
std::string exception_type_name(std::exception_ptr error);

}  // namespace tarnwick::platform
