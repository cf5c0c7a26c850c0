/*
 * Gives readable C++ names for a type_info, or for the exception inside an exception_ptr, by way
 * of the C++ ABI's demangler.
 */
#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "platform/type_name.h"

namespace tarnwick::platform {

std::string type_name(const std::type_info& type) {
    int status = 0;
    // The demangler allocates its result with malloc, hence std::free as the deleter.
    std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                    std::free);
    if (status != 0 || !readable) return type.name();
    return readable.get();
}

std::string exception_type_name(std::exception_ptr error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (...) {
        // Rethrowing made the exception current, which this call depends on; it can return null
        // for a foreign exception.
        const std::type_info* type = abi::__cxa_current_exception_type();
        return type != nullptr ? type_name(*type) : std::string();
    }
}

}  // namespace tarnwick::platform
