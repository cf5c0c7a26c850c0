#include "platform/credential_store.h"

namespace tarnwick::platform {

std::optional<std::string> FakeCredentialStore::read(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    if (unavailable_) throw CredentialStoreUnavailable();
    auto it = entries_.find({std::string(service), std::string(account)});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void FakeCredentialStore::write(std::string_view service, std::string_view account, std::string_view secret) {
    std::lock_guard lock(mutex_);
    if (unavailable_ || fail_writes_) throw CredentialStoreUnavailable();
    entries_[{std::string(service), std::string(account)}] = std::string(secret);
}

void FakeCredentialStore::remove(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    if (unavailable_) throw CredentialStoreUnavailable();
    if (!ignore_removes_) entries_.erase({std::string(service), std::string(account)});
}

void FakeCredentialStore::set_unavailable(bool unavailable) {
    std::lock_guard lock(mutex_);
    unavailable_ = unavailable;
}

void FakeCredentialStore::set_fail_writes(bool fail) {
    std::lock_guard lock(mutex_);
    fail_writes_ = fail;
}

void FakeCredentialStore::set_ignore_removes(bool keep) {
    std::lock_guard lock(mutex_);
    ignore_removes_ = keep;
}

std::map<std::pair<std::string, std::string>, std::string> FakeCredentialStore::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

}  // namespace tarnwick::platform
