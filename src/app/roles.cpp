#include "app/roles.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>

#include "backend/auth_context.h"
#include "backend/auth_error.h"
#include "backend/auth_sessions.h"
#include "backend/auth_state_store.h"
#include "backend/supa.h"
#include "backend/supa_assistants.h"
#include "app/single_instance.h"
#include "app/ai_helper_main.h"
#include "ai_popup/web_runtime.h"
#include "capture/capture_main.h"
#include "app/detect_launcher.h"
#include "app/main_window.h"
#include "backend/reload_signal.h"
#include "app/page_account.h"
#include "app/page_assembly.h"
#include "app/page_detect.h"
#include "app/page_drive.h"
#include "app/page_library.h"
#include "app/page_guard.h"
#include "app/page_host.h"
#include "app/url_policy.h"
#include "capture/detect_signal.h"
#include "drive/drive_client.h"
#include "drive/pdf_worker.h"
#include "foundation/threads.h"
#include "platform/popup_toolkit.h"
#include "platform/web_window.h"
#include "backend/supa_library.h"
#include "foundation/build_info.h"
#include "foundation/config.h"
#include "foundation/admission.h"
#include "foundation/constants.h"
#include "foundation/digest.h"
#include "base/json.h"
#include "foundation/log.h"
#include "foundation/paths.h"
#include "maintenance/maintenance_admission.h"
#include "maintenance/install_files.h"
#include "maintenance/maintenance_command.h"
#include "platform/credential_store.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/pdf_render.h"
#include "platform/process_info.h"
#include "platform/std_streams.h"
#include "platform/type_name.h"

namespace tarnwick::app {
namespace {

// The developer report of the window role. Once the log has taken over the standard streams it
// would only become length records, so a development run writes it to the console the log kept;
// the packaged program's goes into the log like every other write.
template <typename... A>
void report(fmt::format_string<A...> format, A&&... args) {
    auto line = fmt::format(format, std::forward<A>(args)...);
    if (foundation::is_packaged())
        std::fwrite(line.data(), 1, line.size(), stdout);
    else
        platform::std_stream_tap().write_saved_stderr(line);
}

// The window process's session runtime, made and installed once (detached workers use it).
backend::SessionRuntime* window_sessions(const foundation::RuntimePaths& paths, const foundation::RuntimeConfig& config) {
    using namespace backend;
    static SessionRuntime* runtime = [&] {
        SessionSettings settings;
        settings.client_factory = [] { return supa::new_client(); };
        settings.store_factory = [] { return platform::make_secret_service_store(); };
        settings.state_store = std::make_shared<AuthStateStore>(paths.state);
        settings.project_id = config.project_id;
        settings.profile_sha256 = config.profile_sha256;
        auto* made = new SessionRuntime(std::move(settings));
        install_session_runtime(made);
        return made;
    }();
    return runtime;
}

// With a developer account (QZ_TEST_EMAIL / QZ_TEST_PASSWORD in developer mode): sign in both
// session families, make the profile row (named after the address's local part) and seed the
// default custom popups of a new account and read the library. Then this process lets go of the
// session and leaves it stored: the window's page takes a session over only by restoring the stored
// one, and a restore over a session the process still holds ends it (the guard).
int developer_session(const foundation::RuntimePaths& paths, const foundation::RuntimeConfig& config) {
    using namespace backend;
    using base::json::Json;
    auto [email, password] = foundation::developer_credentials();
    if (email.empty() || password.empty()) {
        report("developer account: none (set QZ_TEST_EMAIL and QZ_TEST_PASSWORD)\n");
        return 0;
    }
    SessionRuntime* runtime = window_sessions(paths, config);
    try {
        try {
            runtime->sign_in(email, password);
        } catch (const AuthError& e) {
            if (e.code() != auth_code::AUTH_LOGIN_FAILED) throw;
            runtime->sign_up(email, password);  // a new local backend: make the developer account
            runtime->sign_in(email, password);
        }
    } catch (const foundation::CodedError& e) {
        report("developer sign-in failed: {}\n", e.code());
        return 1;
    }
    auto status = runtime->auth_status();
    report("signed in: state {}, generation {}\n", status.value("state", ""), status.value("generation", 0));
    int result = 0;
    try {
        const std::string username = email.substr(0, email.find('@'));
        auto counts = run_in_context(auth_context(), [&username] {
            // The capture process boots only on an account with a profile row, which the window's
            // sign-up makes.
            supa::ensure_profile(username);
            if (supa::count_assistants() == 0) supa::seed_default_assistants();
            auto tree = supa::load_tree();
            return std::make_pair(supa::list_assistants().size(), tree);
        });
        report("custom popups: {}\n", counts.first);
        report("library: {} folders, {} sources\n", counts.second.value("folders", Json::array()).size(),
               counts.second.value("sources", Json::array()).size());
    } catch (const foundation::CodedError& e) {
        report("developer sign-in failed: {}\n", e.code());
        result = 1;
    }
    // Also after a failed step: the page restores the session and asks for what is missing.
    if (runtime->leave_stored_session())
        report("session: stored for the window\n");
    else
        report("session: still in use here; the window asks for the sign-in\n");
    return result;
}

// What the window role can do until the window exists: report the user-local folders and the
// profile and, with a developer account, sign in against the backend.
int startup_report() {
    using namespace foundation;
    std::optional<std::filesystem::path> install;
    if (is_packaged()) install = install_dir();
    RuntimePaths paths = resolve_paths(platform::process_env(), install);
    RuntimeConfig config = load_config();
    report("TARNWICK {}{}\n", foundation::APP_VERSION, is_packaged() ? "" : " (development run)");
    report("user-local folder: {}\n", paths.root.string());
    report("logs:    {}{}\n", paths.logs.string(), paths.external_logs ? " (outside the user-local folder)" : "");
    report("state:   {}\nruntime: {}\nwebview: {}\n", paths.state.string(), paths.runtime.string(),
               paths.webview.string());
    report("profile: {} (project {}, {}, {})\n", config.profile_id, config.project_id, config.deployment_kind,
               config.source);
    report("profile digest: {}\n", config.profile_sha256);
    report("dictionary procedure: {} ({})\n", config.rpc_state, config.rpc_source);
    return developer_session(paths, config);
}

bool contains(const std::vector<std::string>& args, std::string_view flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
}

bool upper_code(std::string_view s) {
    if (s.size() < 4 || s.size() > 48 || !(s[0] >= 'A' && s[0] <= 'Z')) return false;
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool identifier(std::string_view s) {
    auto word = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (s.size() < 2 || s.size() > 48 || !word(s[0])) return false;
    return std::all_of(s.begin(), s.end(), [&](char c) { return word(c) || (c >= '0' && c <= '9'); });
}

// A failure that ends the start with a code before any role runs.
int fail_start(std::string_view code) {
    fmt::print(stderr, "TARNWICK start failed: {}\n", code);
    return EXIT_FAILED;
}

// Text for the console the user started the program from: the standard error it had before the
// log took it over (a length record is all the log would keep).
void console(std::string_view text) { platform::std_stream_tap().write_saved_stderr(text); }

// The first link at or below the product folder on the way to one of the user-local folders.
std::optional<std::filesystem::path> user_local_link() {
    try {
        std::optional<std::filesystem::path> install;
        if (foundation::is_packaged()) install = foundation::install_dir();
        auto paths = foundation::resolve_paths(platform::process_env(), install);
        for (const auto& folder : {paths.logs, paths.state, paths.runtime, paths.webview})
            if (auto link = foundation::first_link(folder)) return link;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// A failed start on the console: its code and, for a refused user-local folder, what it is and
// what to do (the packaged program's box says it too, where a display shows it).
void tell_start_failure(std::string_view code) {
    std::optional<std::filesystem::path> link;
    if (code == foundation::path_code::RUNTIME_REPARSE_PATH_REFUSED) link = user_local_link();
    std::string text = fmt::format("TARNWICK start failed: {}\n", code);
    if (auto lines = user_local_refusal_text(code, link); !lines.empty()) text += lines + "\n";
    console(text);
}

// A start the installation refuses (an install or removal holds it, or one was interrupted), told
// on the console whether or not a box showed it too.
void tell_start_refused(std::string_view text, std::string_view code) {
    console(fmt::format("{} ({})\n", text, code));
}


// The packaged build's own probe: "installation" checks every installed file against the
// installation's inventory (and the profile against its digest); 0 when all hold. It reaches no server.
int native_probe(std::string_view check) {
    if (check != "installation") return EXIT_FAILED;
    return maintenance::verify_inventory(foundation::install_dir()) ? EXIT_OK : EXIT_FAILED;
}

int self_test(const std::vector<std::string>& args) {
    using namespace foundation;
    std::string build, profile;
    try {
        build = platform::real_fs().read_file(resource_dir() / "prototype-build.json");
        profile = platform::real_fs().read_regular_file(resource_dir() / "public_profile.json", PROFILE_MAX_BYTES);
    } catch (const std::exception&) {
        return fail_start(code::B10_PROTOTYPE_IDENTITY_REQUIRED);
    }
    if (auto failed = check_build_identity(build, profile); !failed.empty()) return fail_start(failed);
    try {
        if (!load_config().embedding_enabled) return fail_start(code::B10_OWNER_OD06_ON_REQUIRED);
    } catch (const CodedError& e) {
        return fail_start(e.code());
    }
    auto meta = base::json::parse_bytes(build);
    if (!meta || meta->value("native_probe_included", base::json::Json()) != base::json::Json(true))
        return fail_start(code::B10_PROBE_NOT_INCLUDED);
    return native_probe(args.at(0));
}

// The packaged program's log folder: QZ_LOG_DIR for this process and every child it starts. Every
// role writes there or beside it in the product folder, so a link planted on the way (the product
// folder itself, its logs) ends the start here and says where it is.
bool set_log_folder() {
    using foundation::path_code::RUNTIME_REPARSE_PATH_REFUSED;
    const auto& env = platform::process_env();
    std::string code;
    std::optional<std::filesystem::path> link;
    try {
        auto paths = foundation::resolve_paths(env, foundation::install_dir());
        link = foundation::first_link(paths.logs);
        if (link) throw foundation::PathError(RUNTIME_REPARSE_PATH_REFUSED);
        platform::export_variable("QZ_LOG_DIR", paths.logs.string());
        return true;
    } catch (const foundation::PathError& e) {
        code = e.code();
        if (code == RUNTIME_REPARSE_PATH_REFUSED && !link) {
            if (auto inherited = env.get("QZ_LOG_DIR"); inherited && !inherited->empty())
                link = foundation::first_link(*inherited);
        }
    } catch (const std::exception&) {
    }
    std::string text = fmt::format("{}\n", LOG_PATH_FAILURE_LINE);
    if (auto lines = user_local_refusal_text(code, link); !lines.empty()) text += lines + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return false;
}

// The capture supervisor of the management window: the launcher of its capture child. Page
// threads and the session's detached workers use it, so it is never destroyed.
DetectLauncher& window_capture_supervisor() {
    static auto* launcher = new DetectLauncher(real_detect_launcher_deps());
    return *launcher;
}

// The window that host-to-page calls go to; empty before it exists and once it is gone.
struct PageTarget {
    std::mutex mutex;
    platform::WebWindow* window = nullptr;
};
PageTarget& page_target() {
    static auto* target = new PageTarget;  // background steps call the page; never destroyed
    return *target;
}

bool call_window_page(const std::string& function, const base::json::Json& arguments) {
    auto& target = page_target();
    std::lock_guard lock(target.mutex);
    if (target.window == nullptr) return false;
    target.window->call_page(function, arguments);
    return true;
}

bool run_window_script(const std::string& script) {
    auto& target = page_target();
    std::lock_guard lock(target.mutex);
    if (target.window == nullptr) return false;
    target.window->run_script(script);
    return true;
}

// The background steps of the page operations end before the close's stages use the supervisor
// and the sessions.
constexpr std::chrono::milliseconds BACKGROUND_CLOSE_WAIT{15000};

bool developer_mode() { return platform::process_env().get("QZ_DEVELOPER_MODE").value_or("") == "1"; }

// The window itself: the guard, the new-window policy, the page, then the window's own loop.
int open_window(bool packaged, std::optional<foundation::Lease>& lease) {
    using namespace foundation;
    platform::WebToolkit& toolkit = platform::gtk_web_toolkit(start_thread);
    page_guard::install_dispatch_guard(platform::bridge_dispatch_table());
    if (!page_guard::installed(platform::bridge_dispatch_table()))
        throw CodedError(code::JS_API_GUARD_INSTALL_FAILED, "StartupError", ErrorFamily::value);
    url_policy::install_new_window_policy(toolkit.new_window_hooks());
    if (!url_policy::new_window_policy_installed(toolkit.new_window_hooks()))
        log::event("url_open_policy_unavailable");
    boot_mark_start();
    std::optional<std::filesystem::path> install;
    if (is_packaged()) install = install_dir();
    RuntimePaths paths = resolve_paths(platform::process_env(), install);
    RuntimeConfig config = load_config();
    window_sessions(paths, config);
    DetectLauncher& launcher = window_capture_supervisor();

    // The page operations, installed into the window's host before the page loads.
    PageDeps page;
    page.supervisor = &launcher;
    page.call_page = call_window_page;
    page.run_script = run_window_script;
    page.read_fonts = [] { return page_assembly::fonts(); };
    page.boot_mark = [](std::string_view stage) { boot_mark(stage); };
    page.profile_sha256 = config.profile_sha256;
    // Account deletion wipes the account's drive files; its pending hints live in the drive settings.
    page.forget_local = [](const std::string& id) { return drive_forget_account(drive::drive_client(), id); };
    page.pending_deletions = drive_pending_store(drive::drive_client());
    auto api = std::make_shared<PageApi>(std::move(page));
    auto host = std::make_shared<PageHost>();
    install_account_operations(*host, api);
    install_library_operations(*host, api);
    install_detect_operations(*host, api);
    DriveBridgeDeps drive_deps;
    drive_deps.api = api;
    auto drive_bridge = DriveBridge::install(*host, std::move(drive_deps));
    page_assembly::Page assembled = page_assembly::load_page();

    main_window::RunDeps deps;
    deps.toolkit = &toolkit;
    deps.supervisor = &launcher;
    deps.host = host;
    deps.html = std::move(assembled.html);
    deps.script_nonce = std::move(assembled.script_nonce);
    deps.prepare_paths = [webview = paths.webview] { ensure_directory(webview); };
    deps.created = [](platform::WebWindow& window) {
        std::lock_guard lock(page_target().mutex);
        page_target().window = &window;
    };
    deps.loaded = [drive_bridge](platform::WebWindow& window) { drive_bridge->attach_drop(window); };
    deps.before_close = [api] {
        if (!api->wait_background(BACKGROUND_CLOSE_WAIT)) log::event("ui_background_wait_timeout");
    };
    deps.window_gone = [] {
        std::lock_guard lock(page_target().mutex);
        page_target().window = nullptr;
    };
    deps.stop_keeper = main_window::real_stop_keeper();
    deps.saves = main_window::real_save_seams();
    deps.release = [&lease] {
        main_window::release_after_close(capture::detect_signal(), backend::reload_signal::process_signal(), [&lease] {
            if (lease) lease->close();
        });
    };
    deps.open_elsewhere = [](const std::string& uri) { url_policy::open_url(uri, "new_window"); };
    // Web-driver automation of the real window: developer runs only, never the packaged program.
    deps.automation = !packaged && developer_mode();
    // Whatever ended the window, an upload still running discards its unfinished document before
    // the process ends (bounded; what is left is cleaned at a later start).
    auto settle_uploads = [] {
        if (!drive::drive_client().interrupt_uploads(drive::UPLOAD_CLOSE_WAIT_S))
            log::event("drive_upload_close_timeout");
    };
    try {
        main_window::run_ui(std::move(deps));
        settle_uploads();
    } catch (...) {
        auto failure = std::current_exception();
        settle_uploads();
        log::fatal("main.run_ui", failure);
        // The console first: the box waits for the user.
        tell_start_failure(startup_failure_code(failure));
        startup_failure_notice(failure, packaged, platform::process_message_box());
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

int run_window(bool packaged) {
    using namespace foundation;
    std::optional<Lease> lease;
    auto refuse = [](std::string_view text, std::string_view code) {
        tell_start_refused(text, code);
        platform::process_message_box().show(
            {std::string(BOX_CAPTION), std::string(text), platform::BoxIcon::warning, false});
        return EXIT_LEASE_REFUSED;
    };
    try {
        lease.emplace(enter_app(install_dir().string()));
    } catch (const AdmissionDenied& e) {
        if (!packaged) throw;
        return refuse(LEASE_REFUSED_TEXT, e.code());
    }
    // Held by the lease, no install can start meanwhile: a tree one left half-switched stays as it is.
    if (packaged && install_unsettled(install_dir(), platform::current_user_id()))
        return refuse(INSTALL_UNSETTLED_TEXT, foundation::code::INSTALL_STAGE_UNSETTLED);
    log::setup("ui");
    try {
        if (auto duplicate = single_instance_or_exit(real_single_instance_deps())) return *duplicate;
        if (!packaged) startup_report();  // the developer's view of folders, profile and account
        return open_window(packaged, lease);
    } catch (...) {
        auto failure = std::current_exception();
        log::fatal("main.startup", failure);
        tell_start_failure(startup_failure_code(failure));
        return EXIT_FAILED;
    }
}

}  // namespace

Dispatch decide_role(const std::vector<std::string>& args, bool packaged) {
    Dispatch d;
    if (packaged && contains(args, ARG_NATIVE_PROBE)) {
        if (args.size() == 2 && args[0] == ARG_NATIVE_PROBE) {
            d.role = Role::self_test;
            d.args = {args[1]};
        } else {
            d.role = Role::exit_now;
            d.exit_status = EXIT_FAILED;
            d.failure = std::string(code::B10_PROBE_ARGUMENTS_INVALID);
        }
        return d;
    }
    // The AI helper in development runs too: one executable serves every role.
    if (args.size() == 1 && args[0] == ARG_AI_HELPER) {
        d.role = Role::ai_helper;
        return d;
    }
    if (!args.empty() && args[0] == maintenance::ARG_LEASE_KEEPER) {
        d.role = Role::lease_keeper;
        d.args.assign(args.begin() + 1, args.end());
        return d;
    }
    if (contains(args, ARG_MAINTENANCE)) {
        if (args[0] != ARG_MAINTENANCE) {
            d.role = Role::exit_now;
            d.exit_status = EXIT_MAINTENANCE_NOT_FIRST;
            return d;
        }
        d.role = Role::maintenance;
        d.args.assign(args.begin() + 1, args.end());
        return d;
    }
    if (contains(args, ARG_CAPTURE)) {
        d.role = Role::capture;
        return d;
    }
    // A PDF worker of the management window (covers, text extraction): exactly the flag.
    if (args.size() == 1 && args[0] == platform::ARG_PDF_WORKER) {
        d.role = Role::pdf_worker;
        return d;
    }
    d.role = Role::window;
    return d;
}

std::string startup_failure_code(std::string_view message, std::string_view kind) {
    if (upper_code(message)) return std::string(message);
    if (identifier(kind)) return std::string(kind);
    return std::string(code::STARTUP_FAILED);
}

std::string startup_failure_code(std::exception_ptr failure) {
    if (!failure) return std::string(code::STARTUP_FAILED);
    try {
        std::rethrow_exception(failure);
    } catch (const foundation::CodedError& e) {
        return startup_failure_code(e.what(), e.kind());
    } catch (const std::exception& e) {
        // The kind is the type's own name without its namespaces ("runtime_error").
        auto name = platform::exception_type_name(failure);
        if (auto cut = name.rfind("::"); cut != std::string::npos) name = name.substr(cut + 2);
        return startup_failure_code(e.what(), name);
    } catch (...) {
        return std::string(code::STARTUP_FAILED);
    }
}

std::string startup_notice_text(std::string_view code) {
    struct Row {
        std::string_view code, first, second;
    };
    static constexpr Row rows[] = {
        {"EDGECHROMIUM_REQUIRED", "화면을 그리는 구성 요소(Microsoft Edge WebView2)가 없거나 손상됐어요.",
         "윈도우 업데이트를 하거나 'Microsoft Edge WebView2 Runtime' 을 설치한 뒤 다시 실행해 주세요."},
        {"RUNTIME_REPARSE_PATH_REFUSED",
         "앱 폴더(%LOCALAPPDATA%\\TARNWICK)가 바로 가기(정션 · 링크)로 옮겨져 있어 쓸 수 없어요.",
         "원래 위치로 되돌린 뒤 다시 실행해 주세요."},
        {"USER_LOCAL_ABSOLUTE_PATH_REQUIRED", "앱 폴더 위치(%LOCALAPPDATA%)를 찾지 못했어요.",
         "윈도우 계정 설정을 확인한 뒤 다시 실행해 주세요."},
        {"USER_LOCAL_DIRECTORY_UNWRITABLE", "앱 폴더(%LOCALAPPDATA%\\TARNWICK)에 쓸 수 없어요.",
         "디스크 공간과 폴더 권한을 확인한 뒤 다시 실행해 주세요."},
    };
    for (const auto& row : rows)
        if (row.code == code) return fmt::format("{}\n{}", row.first, row.second);
    return fmt::format("시작하지 못했어요. (코드: {})\n"
                       "다시 실행해도 같으면 로그 폴더(%LOCALAPPDATA%\\TARNWICK\\logs)와 함께 알려 주세요.",
                       code);
}

std::string user_local_refusal_text(std::string_view code, const std::optional<std::filesystem::path>& link) {
    namespace c = foundation::path_code;
    if (code == c::RUNTIME_REPARSE_PATH_REFUSED) {
        std::string where = link ? fmt::format(": {}", link->string()) : std::string();
        return fmt::format("TARNWICK 사용자 폴더에 심볼릭 링크가 있어 쓰지 않았습니다{}\n"
                           "TARNWICK는 자기 폴더 안의 링크를 따라가지 않습니다. 그 링크를 지우거나 실제 폴더로 바꾼 뒤 "
                           "다시 실행해 주세요.",
                           where);
    }
    if (code == c::USER_LOCAL_ABSOLUTE_PATH_REQUIRED)
        return "TARNWICK 사용자 폴더의 위치를 정하지 못했습니다: LOCALAPPDATA나 QZ_LOG_DIR가 절대 경로가 아니거나, "
               "둘 다 없을 때 쓰는 XDG_DATA_HOME과 HOME이 없습니다.\n"
               "환경 변수를 절대 경로로 고치거나 비운 뒤 다시 실행해 주세요.";
    if (code == c::INSTALL_DIRECTORY_WRITE_REFUSED)
        return "TARNWICK 사용자 폴더나 로그 폴더가 설치 폴더 안에 있어 쓰지 않았습니다.\n"
               "LOCALAPPDATA나 QZ_LOG_DIR가 설치 폴더 밖을 가리키게 하거나 다른 폴더에 설치한 뒤 다시 실행해 주세요.";
    if (code == c::USER_LOCAL_DIRECTORY_UNWRITABLE)
        return "TARNWICK 사용자 폴더에 쓸 수 없습니다.\n디스크 공간과 폴더 권한을 확인한 뒤 다시 실행해 주세요.";
    return {};
}

StartupNotice startup_failure_notice(std::exception_ptr failure, bool packaged, platform::MessageBox& box) {
    StartupNotice out{startup_failure_code(failure), false};
    if (!packaged) return out;
    try {
        out.shown = box.show({std::string(BOX_CAPTION), startup_notice_text(out.code), platform::BoxIcon::error, false});
    } catch (...) {
        out.shown = false;
    }
    return out;
}

std::string check_build_identity(std::string_view build_json, std::string_view profile_bytes) {
    using base::json::Json;
    auto meta = base::json::parse_bytes(build_json);
    bool ok = meta && meta->is_object() && meta->value("evidence_class", Json()) == Json("PROTOTYPE_FROZEN") &&
              meta->value("public_general_release_ready", Json()) == Json(false) &&
              meta->value("title_embedding", Json()) == Json(true) &&
              meta->value("public_profile_sha256", Json()) == Json(foundation::sha256_hex(profile_bytes));
    return ok ? std::string() : std::string(code::B10_PROTOTYPE_IDENTITY_REQUIRED);
}

namespace {
struct BootMarks {
    std::mutex mutex;
    std::optional<platform::MonoTime> start;
    bool login = false, first_poll = false;
};
BootMarks& boot_marks() {
    static auto* marks = new BootMarks();  // page threads mark; never destroyed
    return *marks;
}
}  // namespace

void boot_mark_start(platform::Clock& clock) {
    auto& m = boot_marks();
    std::lock_guard lock(m.mutex);
    if (!m.start) m.start = clock.monotonic();
}

void boot_mark(std::string_view stage, platform::Clock& clock) {
    auto& m = boot_marks();
    std::string_view kind;
    long long ms = 0;
    {
        std::lock_guard lock(m.mutex);
        bool* flag = stage == "login" ? &m.login : stage == "first_poll" ? &m.first_poll : nullptr;
        if (flag == nullptr || *flag || !m.start) return;
        *flag = true;
        kind = stage == "login" ? "ui_boot" : "ui_boot_first_poll";
        ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic() - *m.start).count();
    }
    try {
        foundation::log::event(kind, base::json::Json{{"ms", ms}});
    } catch (...) {
    }
}

void reset_boot_marks_for_tests() {
    auto& m = boot_marks();
    std::lock_guard lock(m.mutex);
    m.start.reset();
    m.login = m.first_poll = false;
}

int main_entry(int argc, char** argv) {
    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    const bool packaged = foundation::is_packaged();
    Dispatch d = decide_role(args, packaged);
    if (d.role == Role::self_test) return self_test(d.args);
    // The lease keeper runs with an environment of PATH only and keeps no log.
    if (d.role == Role::lease_keeper) return maintenance::run_lease_keeper(d.args);
    // A PDF worker does its jobs and ends: no log, no lease, nothing written but its answers.
    if (d.role == Role::pdf_worker) return drive::pdf_worker_main();
    if (d.role == Role::exit_now && !d.failure.empty()) return fail_start(d.failure);
    if (packaged && !set_log_folder()) return fail_start(code::USER_LOCAL_LOG_PATH_UNAVAILABLE);
    switch (d.role) {
        case Role::exit_now: return d.exit_status;
        case Role::ai_helper: return helper_main(platform::gtk_web_toolkit(foundation::start_thread));
        case Role::maintenance: return maintenance::cli(d.args);
        case Role::capture:
            platform::gtk_popup_toolkit_without_gl();
            ai_popup::install_capture_ai([] { return drive::drive_client().enabled(); });
            capture::set_capture_prefetch([] {
                if (drive::drive_client().enabled()) drive::drive_client().prefetch_copies();
            });
            return capture::run_capture_role();
        default: break;
    }
    try {
        return run_window(packaged);
    } catch (...) {
        return fail_start(startup_failure_code(std::current_exception()));
    }
}

}  // namespace tarnwick::app
