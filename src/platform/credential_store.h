#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "platform/env.h"

namespace tarnwick::platform {

// The store cannot be opened, is locked, or failed mid-call. Never prompts the user.
class CredentialStoreUnavailable : public std::runtime_error {
public:
    CredentialStoreUnavailable() : std::runtime_error("credential_store_unavailable") {}
};

// Secrets by (service, account). Calls block; callers that must not hang run them on a worker they
// may abandon. Every method throws CredentialStoreUnavailable when the store cannot answer.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The secret, or none when no entry exists.
    virtual std::optional<std::string> read(std::string_view service, std::string_view account) = 0;
    // Creates or replaces the entry.
    virtual void write(std::string_view service, std::string_view account, std::string_view secret) = 0;
    // Deletes the entry; an absent entry is not an error.
    virtual void remove(std::string_view service, std::string_view account) = 0;
};

// The Secret Service (libsecret) through its service and collection API, schema "TARNWICK" with the
// attributes `service` and `account` (src/platform/linux/credential_store_secret.cpp). With no session
// bus in `env`, or a missing or locked default collection, every call is unavailable.
std::shared_ptr<CredentialStore> make_secret_service_store(const Env& env = process_env());

// An in-memory store whose failures a test chooses.
class FakeCredentialStore : public CredentialStore {
public:
    std::optional<std::string> read(std::string_view service, std::string_view account) override;
    void write(std::string_view service, std::string_view account, std::string_view secret) override;
    void remove(std::string_view service, std::string_view account) override;

    // Test controls.
    void set_unavailable(bool unavailable);
    void set_fail_writes(bool fail);    // write throws
    void set_ignore_removes(bool keep);  // remove "succeeds" but the entry stays
    std::map<std::pair<std::string, std::string>, std::string> entries() const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
    bool unavailable_ = false, fail_writes_ = false, ignore_removes_ = false;
};

}  // namespace tarnwick::platform
