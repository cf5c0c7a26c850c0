#pragma once
// What tests of the sessions and saves need around the local backend: backend clients that reach it
// over HTTPS, a credential store that two processes share through one file, and session settings
// with a private state folder.
#include <filesystem>
#include <memory>
#include <string>

#include "backend/auth_sessions.h"
#include "platform/credential_store.h"

namespace tarnwick::testing {

// Where a local backend listens, as a second process learns it from its command line.
struct BackendAddress {
    std::string host;  // "<project_id>.invalid"
    int port = 0;
    std::string ca_file;
    std::string anon_key;
    std::string project_id = "tarnwick-dev";
};

// Fresh backend clients over one pooled HTTPS transport; `timeout_s` for every phase.
backend::ClientFactory backend_client_factory(const BackendAddress& address, double timeout_s = 5.0);

// Entries kept in one JSON file, replaced atomically on each change (shared by processes that run
// one after the other, or that each change it only between the other's steps).
class FileCredentialStore : public platform::CredentialStore {
public:
    explicit FileCredentialStore(std::filesystem::path file);
    std::optional<std::string> read(std::string_view service, std::string_view account) override;
    void write(std::string_view service, std::string_view account, std::string_view secret) override;
    void remove(std::string_view service, std::string_view account) override;

private:
    std::filesystem::path file_;
};

// Settings for one process's sessions: the state folder, the store, the backend.
backend::SessionSettings session_settings(const BackendAddress& address, const std::filesystem::path& state_dir,
                                          std::shared_ptr<platform::CredentialStore> store,
                                          double timeout_s = 5.0);

}  // namespace tarnwick::testing
