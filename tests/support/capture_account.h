#pragma once
// An account on the local backend, signed in as the management window signs in (both session
// families in the keyring, the state markers in a private user-local folder, a profile row), and
// the environment with which `tarnwick --capture` boots on it. Needs the suite's test-env (a D-Bus
// session with an unlocked keyring). One per process at a time: it installs its session runtime.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backend/auth_context.h"
#include "backend/auth_sessions.h"
#include "foundation/paths.h"
#include "support/devbackend_fixture.h"
#include "support/temp_dir.h"

namespace tarnwick::testing {

class CaptureAccount {
public:
    // Throws when the account cannot be made.
    explicit CaptureAccount(DevBackend& backend);
    ~CaptureAccount();

    const foundation::RuntimePaths& paths() const { return paths_; }
    const std::string& user() const { return user_; }
    // "NAME=value" entries for /usr/bin/env, then the program and "--capture": the capture process
    // started by the management window with `instance`, watching on.
    std::vector<std::string> capture_command(const std::string& instance) const;

private:
    DevBackend& backend_;
    TempDir dir_;
    foundation::RuntimePaths paths_;
    std::unique_ptr<backend::SessionRuntime> ui_;
    std::string user_;
};

// A read of the signed-in account from the test. The local backend closes a connection idle for
// 5 s, and the test's own client may find the one it kept closed after a slow step (a boot, a
// browser's start): the read is asked once more, on a fresh connection.
template <typename F>
auto account_read(F read) {
    try {
        return backend::run_in_context(backend::auth_context(), read);
    } catch (const std::exception&) {
        return backend::run_in_context(backend::auth_context(), read);
    }
}

}  // namespace tarnwick::testing
