/*
 * Derives the program's folders from the running executable's path and a build-time macro, which
 * selects `_internal` beside the executable or the development folder.
 */
#include "foundation/build_info.h"

#include "platform/process_info.h"

namespace tarnwick::foundation {

bool is_packaged() { return TARNWICK_PACKAGED_BUILD != 0; }

std::filesystem::path install_dir() { return platform::executable_path().parent_path(); }

std::filesystem::path resource_dir() {
    if (is_packaged()) return install_dir() / "_internal";
    return TARNWICK_DEV_RESOURCE_DIR;
}

}  // namespace tarnwick::foundation
