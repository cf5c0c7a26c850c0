#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace tarnwick::devbackend {

// Small file helpers of the data folder. Writes go through a temporary file and a rename, so a
// reader never sees half a file.
void write_file_atomic(const std::filesystem::path& p, const std::string& bytes);
// The same with owner-only permissions (secrets: signing key, control token, private key).
void write_private_file(const std::filesystem::path& p, const std::string& bytes);
std::optional<std::string> read_file(const std::filesystem::path& p);

}  // namespace tarnwick::devbackend
