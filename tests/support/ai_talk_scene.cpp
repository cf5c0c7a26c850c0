#include "support/ai_talk_scene.h"

#include <signal.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "backend/auth_context.h"
#include "backend/embed_client.h"
#include "capture/health_file.h"
#include "capture/key_gestures.h"
#include "drive/drive_local.h"
#include "drive/drive_server.h"
#include "drive/locator.h"
#include "drive/page_copy_cache.h"
#include "foundation/digest.h"
#include "platform/env.h"
#include "platform/keyboard.h"
#include "platform/pdf_reader.h"
#include "support/backend_account.h"
#include "support/capture_account.h"
#include "support/child_process.h"
#include "support/devbackend_fixture.h"
#include "support/eventually.h"
#include "support/log_reader.h"
#include "support/pdf_maker.h"
#include "support/temp_dir.h"
#include "support/x_server.h"

namespace tarnwick::testing {

namespace fs = std::filesystem;
using base::json::Json;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t VK_C = 67;

// Five pages of a river book; the prepared passage stands alone on page 3.
PdfSpec notes_pdf() {
    PdfSpec spec;
    spec.title = "River notes";
    spec.pages = {{"Rivers begin in the hills where the rain gathers.", "Small streams join into one stream."},
                  {"The valley opens wide below the hills.", "Farms follow the water along its banks."},
                  {"Spring floods reach the lowlands.", std::string(RIVER_PASSAGE), "Farmers wait for the mud."},
                  {"At the coast the delta grows a little every year.", "Birds rest on its sand banks."},
                  {"Maps of the river change with every decade.", "Old channels turn into lakes."}};
    spec.outline = {PdfBookmark{"Hills", 1, false, {}}, PdfBookmark{"Valley", 2, false, {}},
                    PdfBookmark{"Floods", 3, false, {}}, PdfBookmark{"Coast", 4, false, {}}};
    return spec;
}

// The signed-in account's operations from the test: the local backend closes a connection idle
// for 5 s, and the first call after a slow step may find its connection gone.
template <typename F>
Json twice(F call) {
    Json r = call();
    if (r.is_object() && r.contains("error")) r = call();
    return r;
}

}  // namespace

struct AiTalkScene::Parts {
    explicit Parts(const AiTalkSceneOptions& o) : options(o), server(o.screen), backend(backend_options(o)) {}
    static DevBackendOptions backend_options(const AiTalkSceneOptions& o) {
        DevBackendOptions b;
        b.extra_args = o.backend_args;
        return b;
    }

    AiTalkSceneOptions options;
    PrivateXServer server;
    DevBackend backend;
    std::unique_ptr<CaptureAccount> account;
    TempDir bin;
    std::unique_ptr<platform::FakeEnv> env;
    std::unique_ptr<drive::DriveLocal> local;
    std::unique_ptr<drive::PageCopyCache> copies;
    std::unique_ptr<drive::Locator> locator;
    std::unique_ptr<drive::DriveServer> drive;
    std::string drive_id, document_id, popup_id;
    std::unique_ptr<ChildProcess> document_window;
    std::uint64_t document_window_id = 0;
    std::unique_ptr<ChildProcess> capture;
    std::unique_ptr<XProbe> probe;
    int shots = 0;
};

AiTalkScene::AiTalkScene(AiTalkSceneOptions options) : p_(std::make_unique<Parts>(options)) {
    if (p_->server.display().empty()) throw std::runtime_error("no Xvfb");
    if (!p_->server.start_window_manager()) throw std::runtime_error("no window manager");
    p_->probe = std::make_unique<XProbe>(p_->server.display());
    p_->account = std::make_unique<CaptureAccount>(p_->backend);
    backend::set_edge_transport(product_transport(p_->backend));

    // The test's drive client: on the capture's own device, or on another one whose folder the
    // capture never sees.
    const fs::path device = options.uploaded_here ? p_->account->paths().root.parent_path() : p_->bin / "other-device";
    p_->env = std::make_unique<platform::FakeEnv>();
    p_->env->set("LOCALAPPDATA", device.string());
    const std::string user = p_->account->user();
    p_->local = std::make_unique<drive::DriveLocal>(*p_->env, platform::real_fs(), platform::system_clock(),
                                                    [user]() -> std::optional<std::string> { return user; });
    p_->copies = std::make_unique<drive::PageCopyCache>(*p_->env, platform::real_fs(), platform::system_clock());
    p_->locator = std::make_unique<drive::Locator>(*p_->copies);
    p_->copies->attach_memory(p_->locator.get());
    p_->drive = std::make_unique<drive::DriveServer>(drive::DriveServer::Deps{
        *p_->local, *p_->copies, platform::pdf_reader(), platform::real_fs(), platform::system_clock(), {}, {},
        p_->locator.get(), [] { return std::optional<std::string>(std::string(DOCUMENT_WINDOW_TITLE)); }});

    auto& d = *p_->drive;
    Json made = d.create_drive(std::string(DRIVE_NAME));
    if (!made.contains("drive_id")) throw std::runtime_error("create_drive: " + made.dump());
    p_->drive_id = made["drive_id"];
    const fs::path pdf = p_->bin / std::string(DOCUMENT_NAME);
    write_pdf(pdf, notes_pdf());
    Json up = d.upload_document(p_->drive_id, pdf.string());
    if (up.value("status", "") != "ready") throw std::runtime_error("upload_document: " + up.dump());
    p_->document_id = up["document_id"];
    Json popup = d.create_popup(p_->drive_id, std::string(POPUP_NAME), "쉬운 말로 설명해 줘");
    if (!popup.contains("popup_id")) throw std::runtime_error("create_popup: " + popup.dump());
    p_->popup_id = popup["popup_id"];
    if (d.activate_popup(p_->popup_id).value("is_active", false) != true) throw std::runtime_error("activate_popup");
    if (d.set_ai_detect(true).contains("error")) throw std::runtime_error("set_ai_detect");

    const fs::path viewer = p_->bin / "document-viewer";
    fs::copy_file(helper_path("selection_window"), viewer, fs::copy_options::overwrite_existing);
    p_->document_window = std::make_unique<ChildProcess>(
        viewer.string(), std::vector<std::string>{p_->server.display(), std::string(DOCUMENT_WINDOW_TITLE), "--draw"});
    auto ready = p_->document_window->read_line();
    if (!ready || ready->rfind("ready ", 0) != 0) throw std::runtime_error("no document window");
    p_->document_window_id = std::stoull(ready->substr(6));
}

AiTalkScene::~AiTalkScene() {
    if (p_->capture) stop_capture();
    if (p_->document_window) p_->document_window->ask("quit");
    if (p_->drive) p_->drive->wait_backfill_idle(30);
    backend::set_edge_transport(nullptr);
}

const std::string& AiTalkScene::display() const { return p_->server.display(); }
XProbe& AiTalkScene::probe() { return *p_->probe; }
const foundation::RuntimePaths& AiTalkScene::paths() const { return p_->account->paths(); }
drive::DriveServer& AiTalkScene::drive() { return *p_->drive; }
const std::string& AiTalkScene::drive_id() const { return p_->drive_id; }
const std::string& AiTalkScene::document_id() const { return p_->document_id; }
const std::string& AiTalkScene::popup_id() const { return p_->popup_id; }
long AiTalkScene::capture_pid() const { return p_->capture ? p_->capture->pid() : -1; }

bool AiTalkScene::start_capture(std::string* why) {
    std::vector<std::string> args = p_->options.capture_wrapper;
    args.push_back("/usr/bin/env");
    args.push_back("DISPLAY=" + display());
    for (auto& a : p_->account->capture_command(foundation::random_hex(16))) args.push_back(std::move(a));
    const std::string program = args.front();
    args.erase(args.begin());
    p_->capture = std::make_unique<ChildProcess>(program, args);
    const bool ended =
        eventually([&] { return !logged("capture_ready").empty() || !logged("capture_boot_failed").empty(); }, 60s);
    if (!ended) {
        if (why) *why = "the boot did not end";
        return false;
    }
    if (!logged("capture_boot_failed").empty()) {
        if (why) *why = "the boot failed: " + logged("capture_boot_failed").front().dump();
        return false;
    }
    return true;
}

int AiTalkScene::stop_capture() {
    if (!p_->capture) return -1;
    ::kill(static_cast<pid_t>(p_->capture->pid()), SIGINT);
    const int status = p_->capture->wait();
    p_->capture.reset();
    return status;
}

std::vector<Json> AiTalkScene::logged(std::string_view kind) const { return logged_events(paths().logs, kind); }

bool AiTalkScene::select(std::string_view passage) {
    if (p_->document_window->ask("select " + std::string(passage)) != "ok") return false;
    return eventually(
        [&] {
            p_->document_window->ask("activate");
            return probe().active_window() == p_->document_window_id;
        },
        10s);
}

void AiTalkScene::double_copy(std::chrono::steady_clock::time_point* second_c) {
    auto keys = platform::make_xtest_key_output(display());
    // A person's Ctrl+C twice: Ctrl held, C tapped twice about 0.15 s apart.
    keys->send({{capture::VK_LCONTROL, true}});
    std::this_thread::sleep_for(60ms);
    keys->send({{VK_C, true}, {VK_C, false}});
    std::this_thread::sleep_for(150ms);
    if (second_c) *second_c = std::chrono::steady_clock::now();
    keys->send({{VK_C, true}, {VK_C, false}});
    std::this_thread::sleep_for(40ms);
    keys->send({{capture::VK_LCONTROL, false}});
}

std::uint64_t AiTalkScene::helper_window() {
    const auto capture = static_cast<std::uint32_t>(capture_pid());
    for (auto w : probe().clients_titled(std::string(ANSWER_WINDOW_TITLE)))
        if (probe().pid(w) != capture && probe().geometry(w).viewable) return w;
    return 0;
}

std::uint64_t AiTalkScene::in_process_window() {
    const auto capture = static_cast<std::uint32_t>(capture_pid());
    for (auto w : probe().clients_titled(std::string(ANSWER_WINDOW_TITLE)))
        if (probe().pid(w) == capture && probe().geometry(w).viewable) return w;
    return 0;
}

std::optional<AccessibleFrame> AiTalkScene::read_window(std::uint64_t window) {
    const std::uint32_t pid = probe().pid(window);
    if (pid == 0) return std::nullopt;
    for (auto& frame : accessible_frames(pid, std::string(ANSWER_WINDOW_TITLE)))
        if (frame.showing) return frame;
    return std::nullopt;
}

std::optional<AccessibleFrame> AiTalkScene::await_texts(std::uint64_t window, const std::vector<std::string>& texts,
                                                        std::chrono::milliseconds limit) {
    std::optional<AccessibleFrame> seen;
    eventually(
        [&] {
            seen = read_window(window);
            if (!seen) return false;
            for (const auto& t : texts)
                if (!seen->has_text(t)) return false;
            return true;
        },
        limit);
    return seen;
}

void AiTalkScene::click(const AccessibleNode& node) { probe().click(1, node.center_x(), node.center_y()); }

bool AiTalkScene::screenshot(const std::string& name) {
    const fs::path shot = p_->bin / ("shot-" + std::to_string(++p_->shots) + ".png");
    if (!probe().screenshot(shot.string())) return false;
    // TARNWICK_SHOT_DIR=<folder>: keeps the screens for a person to look at (docs/).
    if (const char* keep = std::getenv("TARNWICK_SHOT_DIR"); keep != nullptr && *keep != '\0')
        fs::copy_file(shot, fs::path(keep) / name, fs::copy_options::overwrite_existing);
    return true;
}

Json AiTalkScene::document_threads() {
    return twice([&] { return p_->drive->document_map(p_->document_id); }).value("threads", Json::array());
}

Json AiTalkScene::unplaced_threads() {
    return twice([&] { return p_->drive->unplaced_threads(p_->drive_id); }).value("threads", Json::array());
}

Json AiTalkScene::thread(const std::string& thread_id) {
    return twice([&] { return p_->drive->thread_messages(thread_id); });
}

}  // namespace tarnwick::testing
