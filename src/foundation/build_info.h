#pragma once
#include <filesystem>

namespace tarnwick::foundation {

// Whether this is the installed (packaged) program rather than a run from the build tree.
bool is_packaged();
// The program's resource folder: beside the installed executable in the packaged program
// (resources/), the source tree's resources/ folder in a development run.
std::filesystem::path resource_dir();
// The folder of the running executable (the installation folder of the packaged program).
std::filesystem::path install_dir();

}  // namespace tarnwick::foundation
