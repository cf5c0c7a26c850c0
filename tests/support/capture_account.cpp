#include "support/capture_account.h"

#include "backend/http_client.h"
#include "backend/supa_library.h"
#include "foundation/config.h"
#include "foundation/digest.h"
#include "platform/credential_store.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "support/backend_session.h"
#include "support/child_process.h"

namespace tarnwick::testing {

CaptureAccount::CaptureAccount(DevBackend& backend)
    : backend_(backend), paths_(foundation::resolve_paths(platform::FakeEnv{{"LOCALAPPDATA", dir_.path().string()}})) {
    foundation::ConfigOverrides overrides;
    overrides.profile_path = backend.profile_file();
    auto config = foundation::load_config(overrides, platform::FakeEnv{}, platform::real_fs(), false);
    BackendAddress address{backend.host(), backend.port(), backend.ca_file().string(), backend.anon_key(),
                           config.project_id};
    std::shared_ptr<platform::CredentialStore> store = platform::make_secret_service_store();
    auto settings = session_settings(address, paths_.state, store, /*timeout_s=*/20.0);  // sanitizer builds are slow
    settings.profile_sha256 = config.profile_sha256;
    ui_ = std::make_unique<backend::SessionRuntime>(std::move(settings));
    backend::install_session_runtime(ui_.get());
    const std::string email = "capture-" + foundation::random_hex(4) + "@example.com";
    ui_->sign_up(email, "correct-horse-1", "kim");
    user_ = ui_->sign_in(email, "correct-horse-1");
    // The management window makes the profile row after its sign-in; without it the boot fails "profile".
    backend::run_in_context(backend::auth_context(), [] { backend::supa::ensure_profile("kim"); });
}

CaptureAccount::~CaptureAccount() {
    ui_->stop_keeper_thread();
    backend::install_session_runtime(nullptr);
}

std::vector<std::string> CaptureAccount::capture_command(const std::string& instance) const {
    return {
        "LOCALAPPDATA=" + dir_.path().string(),
        "QZ_DEVELOPER_MODE=1",
        "QZ_PUBLIC_PROFILE=" + backend_.profile_file().string(),
        std::string(backend::DEV_CONNECT_TO) + "=" + backend_.host() + ":443:127.0.0.1:" + std::to_string(backend_.port()),
        std::string(backend::DEV_CA_FILE) + "=" + backend_.ca_file().string(),
        "TARNWICK_CAPTURE_INSTANCE=" + instance,
        "TARNWICK_AUTH_EXPECTED_USER=" + user_,
        "QZ_SPAWNED_BY_UI=1",
        "QZ_WATCH_ON=1",
        program_path().string(),
        "--capture",
    };
}

}  // namespace tarnwick::testing
