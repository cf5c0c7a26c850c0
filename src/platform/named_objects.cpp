/*
 * Splits an object name into its namespace and base name.
 */
#include "platform/named_objects.h"

namespace tarnwick::platform {

ObjectName parse_object_name(std::string_view name) {
    ObjectName out;
    constexpr std::string_view kGlobal = "Global\\", kLocal = "Local\\";
    if (name.starts_with(kGlobal)) {
        out.ns = ObjectNamespace::global;
        name.remove_prefix(kGlobal.size());
    } else if (name.starts_with(kLocal)) {
        name.remove_prefix(kLocal.size());
    }
    // Checked after the prefix is gone: "Global\" alone counts as empty, and the length limit
    // covers the base only. Prefixes match case-sensitively.
    if (name.empty() || name.size() > MAX_OBJECT_NAME || name.find('\\') != std::string_view::npos)
        throw std::invalid_argument("object name invalid");
    out.base = std::string(name);
    return out;
}

}  // namespace tarnwick::platform
