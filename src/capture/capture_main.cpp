/*
 * Runs the capture process from its lease to its exit: it takes the single-instance mutex, builds
 * the cards, pills and input, starts the control and boot threads, and then turns the GUI loop on
 * the calling thread. Other threads reach the GUI through gui_queue_, which GuiPump empties, and
 * ask for the end through shared_.stops, which the same pass checks. The pump runs the close and
 * quits the loop; cleanup() then stops input, saves and threads in a fixed order. The process
 * object is never destroyed, because a thread left behind may still use it.
 */
#include "capture/capture_main.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "backend/auth_sessions.h"
#include "backend/auth_state_store.h"
#include "backend/reload_signal.h"
#include "backend/runtime_credentials.h"
#include "backend/save_execution.h"
#include "backend/supa.h"
#include "backend/supa_assistants.h"
#include "backend/supa_library.h"
#include "capture/capture_control.h"
#include "capture/capture_error.h"
#include "capture/capture_input.h"
#include "capture/capture_lifeline.h"
#include "capture/capture_workers.h"
#include "capture/detect_circle.h"
#include "capture/detect_signal.h"
#include "capture/health_file.h"
#include "capture/popup_ledger.h"
#include "capture/terminal_window.h"
#include "capture/popup_manager.h"
#include "capture/ui_theme.h"
#include "foundation/admission.h"
#include "foundation/build_info.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "foundation/threads.h"
#include "lookup/content_registry.h"
#include "lookup/get_source.h"
#include "lookup/quon_lookup.h"
#include "lookup/title_vec.h"
#include "platform/close_box.h"
#include "platform/credential_store.h"
#include "platform/gui_loop.h"
#include "platform/process_identity.h"
#include "platform/process_info.h"

namespace tarnwick::capture {

namespace {
CaptureAiMaker& capture_ai_maker() {
    static auto* maker = new CaptureAiMaker();  // set once at start-up; never destroyed
    return *maker;
}
}  // namespace

// Call it before run_capture_role: make_ai reads the maker once, and no lock guards it. With none
// set, no AI runtime is made, `present` stays false and the AI gates stay closed.
void set_capture_ai_maker(CaptureAiMaker maker) { capture_ai_maker() = std::move(maker); }

namespace {
std::function<void()>& capture_prefetch() {
    static auto* prefetch = new std::function<void()>();  // set once at start-up; never destroyed
    return *prefetch;
}
}  // namespace

// The boot thread copies the function when it builds its seam, so a later call does not reach a
// boot under way. No lock guards the slot, which is why it must be filled before that thread
// starts.
void set_capture_prefetch(std::function<void()> prefetch) { capture_prefetch() = std::move(prefetch); }

namespace {
// The AI runtime as the key input and the capture control's AI gates see it: none until the GUI
// thread made one. `ai_` and `detect_on` are written once, before `present` turns true.
struct AiLink {
    // make_ai stores true with release and the readers load with acquire, so a thread that sees
    // true also sees `detect_on` and `ai_` filled in. An empty `detect_on` counts as detection
    // off.
    std::atomic<bool> present{false};
    std::function<bool()> detect_on;
};
AiLink& ai_link() {
    static auto* link = new AiLink;  // read by the keys worker and the GUI thread; never destroyed
    return *link;
}
}  // namespace

using base::json::Json;

// Builds the functions through which the pump, the boot, the close and the cleanup reach the
// workers, on one control made here. It starts no thread: the boot calls slot.start later. Members
// not assigned here, such as stop_registry, have fallbacks where they are used, so test such a
// member before calling it.
WorkerSlot make_worker_slot(WorkerWiring& w) {
    CaptureShared& shared = w.shared;
    // Before any save: the registry's hooks keep the accounting and hand confirmed titles on.
    install_save_hooks(shared);
    HealthPublish publish;
    // Without a health writer the control still gets a callable publish, one that does nothing.
    if (w.health) publish = publish_to(*w.health);
    else publish = [](long long, const CaptureFlags&, const HealthCounts&, double,
                      const std::optional<base::json::OrderedJson>&) {};
    CaptureControl& control = make_capture_control(ControlDeps{
        .shared = shared,
        .ledger = w.ledger,
        .queues = capture_queues(),
        .accounting = save_accounting(),
        .publish = std::move(publish),
        .ai_runtime = [] { return ai_link().present.load(std::memory_order_acquire); },
        .ai_detect_on =
            [] {
                AiLink& link = ai_link();
                return link.present.load(std::memory_order_acquire) && link.detect_on && link.detect_on();
            },
    });
    // Must come before the boot starts the keys worker, so that the liveness the control watches
    // is the one the worker reports to. Building the slot ahead of the boot thread keeps that
    // order.
    if (w.input) w.input->track_keys_with(control.keys_worker());

    CaptureWorkers* workers = nullptr;
    // Both are needed. After a failed make_input the X11 foreground may exist while the input is
    // gone; no workers are made then, and slot.start throws.
    if (w.input && w.foreground) {
        GuiPut gui_put = [&queue = w.gui_queue](GuiMessage m, backend::ContextPtr c) { return queue.put(std::move(m), c); };
        workers = &make_capture_workers(shared, std::move(gui_put), *w.foreground);
    }

    WorkerSlot slot;
    // Copies the pointer and keep_thread instead of holding `w`: the wiring is a local of
    // capture_main, and the boot thread that calls this may outlive that call.
    slot.start = [workers, keep = w.keep_thread] {
        // Without a display there is no input and no window reader: the boot fails ("unexpected")
        // rather than publish ready with nothing that could capture.
        if (!workers) throw CaptureError(capture_code::WORKERS_UNAVAILABLE);
        const std::pair<std::string_view, std::function<void()>> bodies[] = {
            {LOOKUP_THREAD, workers->lookup_body()}, {SAVE_THREAD, workers->save_body()}, {RELOAD_THREAD, workers->reload_body()}};
        for (const auto& [name, body] : bodies) {
            std::thread t = foundation::start_thread(std::string(name), body);
            // A kept thread goes to the list that cleanup() joins. Without a keeper it has to be
            // detached, since destroying a std::thread that is still joinable ends the process.
            if (keep) keep(std::string(name), std::move(t));
            else t.detach();
        }
    };
    slot.accounting = [] { return save_accounting().read(); };
    slot.pending_work = [&control] { return static_cast<long long>(control.pending_work()); };
    slot.reopen = [&control](bool cancelled) { control.reopen_after_close(cancelled); };
    slot.control_tick = [&control] { control.control_tick(); };
    slot.gui_tick = [&control] { control.gui_tick(); };
    slot.add_hook_listener = [&control](std::function<bool()> is_running) { control.add_hook_listener(std::move(is_running)); };
    slot.set_health_generation = [&control](long long g) { control.set_health_generation(g); };
    slot.guard_closed = [&control] { return control.guard_closed(); };
    slot.guard_stats = [&control] { control.guard_stats(); };
    slot.ai_pill_ready = [&control] { return control.ai_pill_ready(); };
    // Tells the registry and the accounting alike, where the fallback in make_close tells the
    // registry alone.
    slot.acknowledge_unknown = [] {
        backend::save_works().acknowledge_unknown();
        save_accounting().acknowledge_unknown();
    };
    // The upload side made by install_save_hooks above: asking for it at cleanup makes none anew.
    lookup::TitleVec& uploads = title_uploads(shared);
    slot.stop_title_work = [&uploads] { return stop_title_work(uploads); };
    slot.title_stats = [&uploads]() -> std::optional<Json> {
        try {
            return title_embed_figures(uploads);
        } catch (const std::exception& e) {
            foundation::log::caught("capture.title_stats", e);
            return std::nullopt;
        }
    };
    return slot;
}

namespace {

void console(std::string_view line) {
    std::cerr << line << '\n';
    std::cerr.flush();
}

// A packaged build answers false whatever the environment says. The variable must be exactly 1:
// "true" or "01" still gives false.
bool developer_run(const platform::Env& env, bool packaged) {
    auto mode = env.get("QZ_DEVELOPER_MODE");
    return !packaged && mode && *mode == "1";
}

// ---- pills that stay hidden during the close

class CloseAwarePill : public platform::PillWindow {
public:
    CloseAwarePill(std::unique_ptr<platform::PillWindow> inner, std::function<bool()> closing)
        : inner_(std::move(inner)), closing_(std::move(closing)) {}
    void set_look(const std::string& text, const std::string& background) override { inner_->set_look(text, background); }
    void move(int x, int y) override { inner_->move(x, y); }
    // Only the show is held back; hide() passes through, so a pill can still be put away during
    // the close while a periodic tick cannot bring it back. A dropped show is not remembered:
    // after a cancelled close the owner has to ask again.
    void show() override {
        if (!closing_()) inner_->show();
    }
    void hide() override { inner_->hide(); }
    bool shown() override { return inner_->shown(); }
    void popup_menu(const std::vector<MenuEntry>& entries, std::function<void(std::size_t)> chosen) override {
        inner_->popup_menu(entries, std::move(chosen));
    }
    std::uint64_t native_id() override { return inner_->native_id(); }

private:
    std::unique_ptr<platform::PillWindow> inner_;
    std::function<bool()> closing_;
};

// Forwards to the inner toolkit and wraps the pills alone, so a card made through it is not held
// back during a close. It keeps a plain reference, so the inner toolkit must outlive it.
class CloseAwareToolkit : public platform::PopupToolkit {
public:
    CloseAwareToolkit(platform::PopupToolkit& inner, std::function<bool()> closing)
        : inner_(inner), closing_(std::move(closing)) {}
    std::unique_ptr<platform::CardWindow> make_card(platform::WindowEvents events, double alpha,
                                                    const platform::CardColours& colours) override {
        return inner_.make_card(std::move(events), alpha, colours);
    }
    void prepare_card(double alpha, const platform::CardColours& colours, const platform::CardTexts& sample) override {
        inner_.prepare_card(alpha, colours, sample);
    }
    std::unique_ptr<platform::PillWindow> make_pill(platform::WindowEvents events, int width, int height) override {
        auto pill = inner_.make_pill(std::move(events), width, height);
        // Null is handed back as null. Wrapped, it would look like a real pill to the caller and
        // then be dereferenced on the first call.
        if (!pill) return pill;
        return std::make_unique<CloseAwarePill>(std::move(pill), closing_);
    }
    platform::PillMetrics pill_metrics(const std::vector<std::string>& texts) override { return inner_.pill_metrics(texts); }
    void every(std::chrono::milliseconds period, std::function<bool()> tick) override { inner_.every(period, std::move(tick)); }
    void when_idle(std::function<void()> work) override { inner_.when_idle(std::move(work)); }
    void post(std::function<void()> work) override { inner_.post(std::move(work)); }
    int screen_width() override { return inner_.screen_width(); }
    int screen_height() override { return inner_.screen_height(); }
    std::optional<platform::ScreenRect> work_area() override { return inner_.work_area(); }
    void pump(std::chrono::milliseconds how_long) override { inner_.pump(how_long); }
    // The AI talk's own answer and notice windows are the inner toolkit's.
    platform::AiWindowKit* ai_windows() override { return inner_.ai_windows(); }

private:
    platform::PopupToolkit& inner_;
    std::function<bool()> closing_;
};

// ---- threads joined at cleanup, each for a bounded time

class ThreadList {
public:
    void add(std::string name, std::thread thread) {
        // std::function needs a callable that can be copied and a std::thread cannot be, hence the
        // shared holder. The joinable() test lets the join run on a thread object that is empty or
        // already joined.
        auto held = std::make_shared<std::thread>(std::move(thread));
        add(std::move(name), [held] {
            if (held->joinable()) held->join();
        });
    }
    // A join of something that owns its threads. Any thread (the boot adds the workers it starts).
    void add(std::string name, std::function<void()> join) {
        // Shared with the joiner thread, which may set it long after join_all has stopped waiting
        // for it.
        auto done = std::make_shared<foundation::ThreadEvent>();
        std::lock_guard lock(mutex_);
        entries_.push_back({std::move(name), std::move(join), done, false});
    }
    // Joins each for up to `each` (on a detached joiner, so a hung one is left behind); the names
    // of those still running. Entries added meanwhile are joined too.
    std::vector<std::string> join_all(std::chrono::milliseconds each) {
        std::vector<std::string> running;
        // Walks by index and lets go of the lock during each wait, because the boot may append a
        // worker meanwhile and so move the vector's storage; that is also why the entry is copied
        // out. The size is read again on each round, so a worker added during a wait is joined in
        // the same call.
        for (std::size_t i = 0;; ++i) {
            Entry e;
            {
                std::lock_guard lock(mutex_);
                if (i >= entries_.size()) break;
                // Keeps a second call from joining the same thread twice: it waits on the first
                // joiner's event instead.
                if (!entries_[i].joining) {
                    entries_[i].joining = true;
                    foundation::start_detached("capture-join", [join = entries_[i].join, done = entries_[i].done] {
                        join();
                        done->set();
                    });
                }
                e = entries_[i];
            }
            if (!e.done->wait_for(each)) running.push_back(e.name);
        }
        return running;
    }
    // Waits without limit for the entry `name` (the snapshot worker, a foreground thread).
    void wait(std::string_view name) {
        std::vector<std::shared_ptr<foundation::ThreadEvent>> waits;
        {
            std::lock_guard lock(mutex_);
            // Takes only entries whose join has begun, since nothing sets the event of the others.
            // Before join_all has run it therefore returns at once, as it does in a duplicate
            // process, where cleanup() leaves early.
            for (auto& e : entries_)
                if (e.name == name && e.joining) waits.push_back(e.done);
        }
        for (auto& done : waits) done->wait_for(std::chrono::hours(24 * 365));
    }

private:
    struct Entry {
        std::string name;
        std::function<void()> join;
        std::shared_ptr<foundation::ThreadEvent> done;
        bool joining = false;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

constexpr std::string_view INPUT_THREADS = "capture-snapshot";  // with capture-keys: CaptureInput joins both

// ---- the process

class CaptureProcess {
public:
    explicit CaptureProcess(CaptureShared& shared)
        : shared_(shared), env_(platform::process_env()), clock_(platform::system_clock()), ledger_(clock_),
          gui_queue_(shared_, ledger_) {}

    // Start-up from the health file writer on; the cleanup runs in every case.
    void run() {
        // A failed start is logged and then goes through the same cleanup as a normal end, because
        // the mutex, the input or some threads may exist by then. Neither block lets an exception
        // out, so run_capture_role gets to close its lease.
        try {
            make_health_writer();
            capture_main();
        } catch (...) {
            foundation::log::caught("capture.main", std::current_exception());
            console(fmt::format("capture start failed"));
        }
        try {
            cleanup();
        } catch (...) {
            foundation::log::caught("capture.cleanup", std::current_exception());
        }
    }

    // Waits for the snapshot worker (the process's only foreground thread).
    void wait_foreground() { threads_.wait(INPUT_THREADS); }

private:
    bool spawned_by_ui() const {
        auto v = env_.get(QZ_SPAWNED_BY_UI);
        return v && *v == "1";
    }
    bool watch_on() const {
        auto v = env_.get(QZ_WATCH_ON);
        return v && *v == "1";
    }

    void make_health_writer() {
        std::optional<std::filesystem::path> install;
        if (foundation::is_packaged()) install = foundation::install_dir();
        auto paths = foundation::resolve_paths(env_, install);
        std::string profile_sha;
        // A config that cannot be loaded is logged and does not stop the start at this point;
        // profile_sha is then passed on empty.
        try {
            profile_sha = foundation::load_config().profile_sha256;
        } catch (const std::exception& e) {
            foundation::log::caught("capture.health.profile", e);
        }
        // Made before health_, whose callback below dereferences ack_.
        ack_ = std::make_unique<backend::ChildCapabilityAck>(
            env_, [] { return std::shared_ptr<platform::CredentialStore>(platform::make_secret_service_store()); },
            profile_sha, clock_);
        health_ = std::make_unique<HealthFile>(
            paths.runtime, capture_instance(env_), platform::linux_process_facade().self(), [this] {
                auto ctx = backend::auth_runtime().current();
                std::optional<std::pair<std::string, long long>> current;
                // An account is passed on only while its context is still the current one. With no
                // context, or with one that has been superseded, ack() receives nullopt.
                if (ctx && backend::completion_is_current(ctx)) current = std::make_pair(ctx->user_id, ctx->generation);
                return ack_->ack(current);
            });
    }

    // ---- capture_main

    void capture_main() {
        try {
            // Three outcomes: no handle is logged, a mutex that already existed is dropped at the
            // end of this block, and a new one is kept. Only the last sets mutex_, so a failure to
            // create it ends the start just as a running capture does.
            auto mutex = platform::linux_named_objects().create_mutex(CAPTURE_INSTANCE_MUTEX);
            if (!mutex) foundation::log::caught("capture.mutex.create", std::runtime_error("no handle"));
            else if (!mutex->already_existed()) mutex_ = std::move(mutex);
        } catch (const std::exception& e) {
            foundation::log::caught("capture.mutex", e);
        }
        if (!mutex_) {
            foundation::log::event("capture_duplicate", {{"spawned_by_ui", spawned_by_ui()}, {"watch_on", watch_on()}});
            console("capture_duplicate: another capture process runs; this one exits");
            return;
        }
        if (!platform::install_exit_signals())
            foundation::log::caught("capture.main.sigint_register", std::runtime_error("sigaction"));

        // The order matters. make_input does nothing without a toolkit, and the slot takes plain
        // pointers to the input, the foreground and health_, so these must exist first. The GUI
        // callbacks look up close_ and workers_ when they are called, because neither is set at
        // this point.
        make_gui();
        make_input();
        WorkerWiring wiring{shared_, gui_queue_, ledger_, input_.get(), x11_ ? x11_->foreground.get() : nullptr,
                            health_.get(), [this](std::string name, std::thread t) { threads_.add(std::move(name), std::move(t)); }};
        workers_ = make_worker_slot(wiring);

        auto tick = workers_.control_tick ? workers_.control_tick : std::function<void()>([] {});
        threads_.add(std::string(CONTROL_THREAD),
                     start_watch_worker(shared_.state, shared_.stops.control_stop, tick,
                                        [this](FatalCode code) { shared_.worker_fatal(code); }));
        // Readiness starts out false and is raised through the boot seam, so others do not take
        // the capture as ready while it is still being put together.
        detect_signal().publish_ready(false);
        warn_unknown_sources();
        // Needs the slot, whose functions it copies, and has to run before the pump below is
        // installed, since that callback dereferences pump_.
        make_close();

        loop_ = platform::make_glib_gui_loop();
        const auto waker = loop_->waker();
        // An idle loop sleeps up to GUI_PUMP_IDLE between passes, so new messages, stop requests
        // and exit signals each wake it. Without the wakers a card or an exit would wait for the
        // next timed pass.
        gui_queue_.set_waker([waker] { waker->wake(); });
        shared_.stops.set_waker([waker] { waker->wake(); });
        platform::wake_on_exit_signal(waker);
        // pass() answers false once the close went through and quit was called; nullopt then asks
        // for no further pass.
        loop_->pump(GUI_PUMP_PERIOD, [this]() -> std::optional<std::chrono::milliseconds> {
            if (!pump_->pass()) return std::nullopt;
            return pump_->next_wait();
        });
        // Once per process, where the capture shows its notices: a Wayland session hides its
        // native windows from the hook and the clipboard.
        if (toolkit_ && wayland_notice(env_, shared_, [this](GuiMessage m, backend::ContextPtr c) {
                return gui_queue_.put(std::move(m), c);
            }))
            console("wayland session: word taps work only in X11 programs; choose \"GNOME on Xorg\" at the login screen");
        // Before the boot thread starts: the boot starts the keys worker, which then finds the AI
        // link already settled.
        make_ai();
        if (ai_) {
            ai_->install();
            foundation::log::event("drive_ai_enabled", Json::object());
        }
        // Taken on this thread, so the time the boot thread needs to get going counts as part of
        // the boot.
        const auto boot_start = clock_.monotonic();
        threads_.add(std::string(BOOT_THREAD), foundation::start_thread(std::string(BOOT_THREAD), [this, boot_start] {
                         run_boot(shared_, boot_seam(), boot_start);
                     }));
        // While the boot restores the session: the first card is then as quick as the others.
        if (cards_) cards_->prepare();
        loop_->run();
    }

    void warn_unknown_sources() {
        for (const auto& content : lookup::CONTENTS) {
            const bool known = std::any_of(lookup::SOURCES.begin(), lookup::SOURCES.end(),
                                           [&](const lookup::Source& s) { return s.name == content.source; });
            if (!known) console(fmt::format("content {} names source {} that the lookup has not: never filled",
                                            content.id, content.source));
        }
    }

    void make_gui() {
        platform::PopupToolkit* gtk = platform::gtk_popup_toolkit();
        // Leaves the toolkit, cards, circle, AI pill and close box null; the later steps test for
        // that instead of failing here.
        if (!gtk) {
            console("no display: the capture runs without cards and pills");
            return;
        }
        // close_ is still null when these callbacks are made. The pointer test in `closing` reads
        // that as "not closing", so pills can show before make_close has run.
        CaptureGui gui = make_capture_gui(CaptureGuiParts{
            .display = *gtk,
            .closing = [this] { return close_ && close_->closing(); },
            .ledger = ledger_,
            .clock = clock_,
            .state = shared_.state,
            .status = {[this] { open_main(); },
                       [this] {
                           return circle_stop_detection(shared_, [] { return ui_alive(platform::linux_named_objects()); });
                       },
                       [this] { request_exit(shared_, exit_reason::WM_CLOSE); }},
            // Shown while the AI talk can be used; the gate is false until an AI runtime exists.
            .ai = {[this] { return workers_.ai_pill_ready && workers_.ai_pill_ready(); }, [this] { open_main(); },
                   [this] { request_exit(shared_, exit_reason::WM_CLOSE); }},
        });
        // Moving the owners does not move the objects, so the references and the circle pointer
        // handed out inside make_capture_gui stay valid.
        toolkit_ = std::move(gui.toolkit);
        cards_ = std::move(gui.cards);
        circle_ = std::move(gui.circle);
        ai_pill_ = std::move(gui.ai_pill);
        box_ = platform::make_gtk_close_box();
    }

    void make_input() {
        if (!toolkit_) return;  // no display: no hook and no copy either
        try {
            x11_ = std::make_unique<X11InputPlatform>();
            reader_ = std::make_unique<lookup::SourceReader>(*x11_->foreground, platform::linux_process_facade(), nullptr);
            terminal_probe_ = system_terminal_probe(*x11_->foreground, platform::linux_process_facade());
            // The program's own windows are this process's and those of the other processes of this
            // executable: the management window and the AI helper's answer window.
            OwnWindowFacts own{
                .window_pid = [this](std::uint64_t w) { return x11_->foreground->window_pid(w); },
                .process_name = [this](std::uint64_t w) { return reader_->get_process_name(w); },
                .self_pid = static_cast<std::uint32_t>(platform::linux_process_facade().self_pid()),
                .self_exe = foundation::text::to_lower(platform::executable_path().filename().string()),
                .packaged = foundation::is_packaged(),
            };
            // `own` is copied into its callback because it is a local here. The other callbacks
            // reach their objects through `this`, which is never destroyed, so they may be called
            // for as long as a worker runs.
            input_ = std::make_unique<CaptureInput>(CaptureInputDeps{
                .shared = shared_,
                .gestures = gestures_,
                .platform = x11_->parts(),
                .lookup_queue = capture_queues().lookup,
                .gui_put = [this](GuiMessage m, backend::ContextPtr c) { return gui_queue_.put(std::move(m), c); },
                .is_terminal = [this](std::uint64_t w) { return is_terminal_window(w, terminal_probe_); },
                .own_window = [own](std::uint64_t w, std::string_view title) { return is_own_window(own, w, title); },
                .ai_ready = [] { return ai_link().present.load(std::memory_order_acquire); },
                .ai_fire = [this](std::optional<std::uint64_t> baseline) {
                    // The acquire load comes first because ai_ is filled by make_ai on another
                    // thread than the keys worker. Until it reads true, a gesture meant for the AI
                    // does nothing.
                    if (ai_link().present.load(std::memory_order_acquire)) ai_->fire(baseline);
                },
                .log = {},
                .capture_queue = &capture_queues().capture,
            });
            // wait_foreground() finds this entry by the same name. If the two names differed,
            // run_capture_role would leave without waiting for a copy still in hand.
            threads_.add(std::string(INPUT_THREADS), [this] { input_->join(); });
        } catch (const std::exception& e) {
            foundation::log::caught("capture.input", e);
            // Input is all or nothing, so a part that cannot be opened leaves the capture without
            // any. x11_ may stay set all the same, which is why later code tests x11_ and input_
            // separately.
            input_.reset();
        }
    }

    // The AI talk on the GUI root and the key input, when the start-up installed a maker.
    void make_ai() {
        auto& maker = capture_ai_maker();
        // The AI needs the toolkit for its windows and the input for its copier, so without either
        // of them the maker is not called.
        if (!maker || !toolkit_ || !input_) return;
        try {
            ai_ = maker(CaptureAiParts{*toolkit_, gestures_, &input_->copier(), &shared_.state});
            if (ai_) {
                // Filled before the release store. The other way round, a reader could see
                // `present` as true and call a function that is still being written.
                ai_link().detect_on = ai_->detect_on;
                ai_link().present.store(true, std::memory_order_release);
            }
        } catch (const std::exception& e) {
            foundation::log::caught("capture.drive_ai_install", e);
            ai_.reset();
        }
    }

    void make_close() {
        auto& reg = backend::save_works();
        CloseSeam seam;
        seam.pending_work = workers_.pending_work;
        seam.accounting = workers_.accounting;
        // make_worker_slot assigns neither freeze nor resume, so the close works on the save
        // registry directly: it freezes it and resumes it when the user decides to stay.
        seam.freeze = workers_.freeze ? workers_.freeze : std::function<void()>([&reg] { reg.freeze(); });
        seam.resume_registry = workers_.resume ? workers_.resume : std::function<void()>([&reg] { reg.resume(); });
        seam.acknowledge_unknown = workers_.acknowledge_unknown ? workers_.acknowledge_unknown
                                                                : std::function<void()>([&reg] { reg.acknowledge_unknown(); });
        seam.guard_allows = [] { return backend::auth_guard_allows_current(); };
        seam.reopen = workers_.reopen;
        close_ = std::make_unique<CaptureClose>(shared_, std::move(seam));
        // Without a display the cards pointer is null, and GuiPump::deliver then marks each
        // message failed instead of showing it.
        pump_ = std::make_unique<GuiPump>(PumpParts{
            .shared = shared_,
            .close = *close_,
            .workers = workers_,
            .ledger = ledger_,
            .queue = gui_queue_,
            .cards = cards_.get(),
            .chooser = close_box_chooser(box_.get()),
            .hide_for_close = [this] { hide_for_close(); },
            .quit = [this] { loop_->quit(); },
        });
    }

    void hide_for_close() {
        // Each window is hidden under its own guard, so a throw from the circle does not leave the
        // AI pill and the cards on the screen during the close.
        auto guarded = [](auto&& fn) {
            try {
                fn();
            } catch (const std::exception& e) {
                foundation::log::caught("capture.hide_for_close", e);
            }
        };
        if (circle_) guarded([&] { circle_->_hide_now(); });
        if (ai_pill_) guarded([&] { ai_pill_->hide_now(); });
        if (cards_) guarded([&] { cards_->close_all(); });
    }

    void open_main() {
        open_main_window(env_, [](const platform::DetachedStart& start) {
            long pid = platform::start_detached_process(start);
            // Something has to wait for the started process, or its end would leave a zombie
            // behind. Waiting here instead would block the calling thread for as long as the
            // window stays open.
            foundation::start_detached("capture-reap", [pid] { platform::wait_child(pid); });
            return pid;
        });
    }

    // ---- the boot's real pieces

    backend::SessionRuntime& runtime() {
        // The first caller builds the runtime and others arriving meanwhile wait for it. If
        // something in here throws, such as load_config, call_once leaves the flag unset and the
        // next call tries again. A runtime that is already installed is used as it is.
        std::call_once(runtime_once_, [] {
            if (backend::session_runtime()) return;
            auto config = foundation::load_config();
            std::optional<std::filesystem::path> install;
            if (foundation::is_packaged()) install = foundation::install_dir();
            auto paths = foundation::resolve_paths(platform::process_env(), install);
            backend::SessionSettings settings;
            settings.client_factory = [] { return backend::supa::new_client(); };
            settings.store_factory = [] { return platform::make_secret_service_store(); };
            settings.state_store = std::make_shared<backend::AuthStateStore>(paths.state);
            settings.project_id = config.project_id;
            settings.profile_sha256 = config.profile_sha256;
            // Detached call threads use it: never destroyed.
            backend::install_session_runtime(new backend::SessionRuntime(std::move(settings)));
        });
        auto* r = backend::session_runtime();
        if (!r) throw std::runtime_error("no session runtime");
        return *r;
    }

    BootSeam boot_seam() {
        BootSeam s;
        auto expected = env_.get(TARNWICK_AUTH_EXPECTED_USER);
        // A variable that is set but empty counts as absent, so the restore gets nullopt and not
        // an empty user.
        if (expected && expected->empty()) expected.reset();
        s.restore = [this, expected] { return runtime().restore_from_store("capture", expected); };
        s.auth_state = [this] { return runtime().last_state(); };
        s.backoff_remaining = [this] { return runtime().auth_backoff_remaining(); };
        s.install_logged_out_handler = [this] {
            runtime().set_logged_out_handler(
                [this](const std::string&, const backend::AuthError&) { on_logged_out(shared_); });
        };
        keeper_.wire(s);
        s.spawned_by_ui = spawned_by_ui();
        s.open_main_window = [this] { open_main(); };
        s.has_profile = [] { return backend::supa::has_profile(); };
        s.count_assistants = [] { return backend::supa::count_assistants(); };
        s.seed_default_assistants = [] { backend::supa::seed_default_assistants(); };
        s.get_assistants = [] { return backend::supa::get_assistants(); };
        s.store_popups = [](std::vector<LoadedPopup> p) { loaded_popups().replace(std::move(p)); };
        s.start_snapshot_worker = [this] {
            if (input_) input_->start_snapshot_worker();
        };
        s.start_workers = workers_.start;
        s.start_keys_and_hook = [this] {
            if (!input_) return;
            if (!input_->start_keys_and_hook()) console("keyboard hook did not start");
            // Listened to from its start on: a hook that did not start is reported by the control tick.
            if (workers_.add_hook_listener) workers_.add_hook_listener([input = input_.get()] { return input->hook_running(); });
        };
        // Without a session context the generation is 0, the value health_generation_ starts with.
        s.context_generation = [] {
            auto ctx = backend::auth_runtime().current();
            return ctx ? ctx->generation : 0LL;
        };
        // Kept twice: once through the control, and once in an atomic for cleanup(), which may
        // read it while the boot thread is still running.
        s.set_health_generation = [this](long long g) {
            health_generation_ = g;
            if (workers_.set_health_generation) workers_.set_health_generation(g);
        };
        s.publish_ready = [](bool ready) { detect_signal().publish_ready(ready); };
        s.start_prefetch = capture_prefetch();
        s.sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
        // Ends early with true when an exit is asked for, so a long wait in the boot does not hold
        // up the close. The cast cuts to whole nanoseconds: 0.25 s becomes 250,000,000 ns.
        s.wait_exit = [this](double seconds) {
            return shared_.stops.exit_requested.wait_for(
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
        };
        s.first_rate_limit_wait = random_first_rate_limit_wait;
        s.clock = &clock_;
        s.console = console;
        return s;
    }

    // ---- cleanup

    void cleanup() {
        // Without the mutex this process never became the capture, so it must not lower the
        // readiness or touch the health file while another one is running.
        if (!mutex_) return;
        // Admission goes off and the exit is flagged before anything is stopped: work let in later
        // would be missed by the accounting below, and the boot would sit out its waits.
        shared_.state.admission = false;
        shared_.stops.exit_requested.set();
        // A normal end has finished the close on the GUI loop already. This is for a start that
        // threw after make_close: the close still runs, with silent_chooser in place of the close
        // box.
        if (close_ && !close_->finished()) close_->close_on_gui(silent_chooser, [this] { hide_for_close(); });
        if (input_)
            stop_input_and_workers(shared_, [this] { input_->stop_hook(); }, [this] { input_->stop_workers(); });
        else
            stop_input_and_workers(shared_, {}, {});

        // make_worker_slot assigns no stop_registry, so the final counts come from the registry's
        // own stop().
        Json accounting = workers_.stop_registry ? workers_.stop_registry() : backend::save_works().stop().to_json();
        Json fields = Json::object();
        // Copies just the counts that are present: a missing one is left out of the event, not
        // logged as 0.
        for (auto key : {"accepted", "confirmed", "failed_terminal", "cancelled_not_sent", "commit_unknown", "pending",
                         "transport_active"})
            if (accounting.is_object() && accounting.contains(key)) fields[key] = accounting[key];
        foundation::log::event("save_shutdown_accounting", fields);

        // Stays true when there is no title work to stop. A throw counts as not stopped, and the
        // cleanup goes on.
        bool title_stopped = true;
        if (workers_.stop_title_work) {
            try {
                title_stopped = workers_.stop_title_work();
            } catch (const std::exception& e) {
                foundation::log::caught("capture.title_shutdown", e);
                title_stopped = false;
            }
        }
        // The limit holds for each entry, not for the list. With input and a finished boot there
        // are six: the input, control, boot, lookup, save and reload. If all of them hang, this
        // takes six times CLEANUP_JOIN_EACH.
        auto running = threads_.join_all(CLEANUP_JOIN_EACH);
        // The copy is over: the user's text we still serve is handed to a clipboard manager now,
        // since the process ends without running destructors (at most 1 s).
        if (x11_ && x11_->clipboard) x11_->clipboard->close();

        // The boot may still run (a restore that outlived its join): it starts no keeper from now on.
        const bool keeper_stopped = keeper_.stop();
        if (!keeper_stopped) foundation::log::event("capture_auth_shutdown", {{"error_code", "AUTH_KEEPER_JOIN_UNKNOWN"}});
        // A thread that outlived its join may still use these handles, so they are closed only
        // when the list of running threads came back empty.
        if (running.empty()) {
            detect_signal().publish_ready(false);
            detect_signal().close_handles();
            backend::reload_signal::close_handle();
        } else {
            console(fmt::format("threads still running at exit: {}", running.size()));
        }
        if (health_) {
            try {
                // Still 0 when the boot never got as far as setting a generation. Errors in this
                // block are logged only, so the mutex below is released in any case.
                const long long generation = health_generation_.load();
                // An exit within a tick of the boot finds the file still under the generation before
                // it; with the control thread ended there is no other writer, so it is rewritten
                // under this one and removed, rather than left behind.
                if (!health_->cleanup(generation) && running.empty()) {
                    health_->publish(generation, shared_.state.flags(), HealthCounts{}, epoch_seconds(clock_.utc_now()),
                                     shared_.rejections.snapshot().to_json());
                    health_->cleanup(generation);
                }
            } catch (const std::exception& e) {
                foundation::log::caught("capture.health_cleanup", e);
            }
        }
        // Released after the readiness and the health file have been dealt with. Any earlier, a
        // new capture could start and have its own health file or signal changed by this one.
        mutex_.reset();

        std::optional<Json> title = workers_.title_stats ? workers_.title_stats() : std::nullopt;
        if (title && title->is_object()) {
            // A counter missing from the object is logged as 0, while a reading that failed gives
            // the single event with status "unknown", so the log tells the two apart.
            for (auto where : {"prewarm", "upload", "upload_ok"})
                foundation::log::event("title_embed_stats", {{"where", where}, {"count", title->value(where, 0LL)}});
        } else {
            foundation::log::event("title_embed_stats", {{"status", "unknown"}});
        }
        // "none" stands for a start that ended before make_close, or for a close that has no last
        // result.
        std::string lifecycle = close_ && close_->last() ? std::string(close_state_name(close_->last()->state)) : "none";
        foundation::log::event("capture_exit", {{"reason", shared_.stops.exit_reason()},
                                                {"lifecycle", lifecycle},
                                                {"workers_unresolved", static_cast<long long>(running.size())},
                                                {"title_unresolved", static_cast<long long>(shared_.title_budget->used())},
                                                {"title_cache_stopped", title_stopped}});
        console(fmt::format("capture exit: {} ({})", shared_.stops.exit_reason(), lifecycle));
    }

    // Members are initialised in this order, whatever order the constructor lists: clock_ has to
    // stay ahead of ledger_, and shared_ and ledger_ ahead of gui_queue_, because each is passed
    // to the next.
    CaptureShared& shared_;
    const platform::Env& env_;
    platform::Clock& clock_;
    PopupLedger ledger_;
    GuiQueue gui_queue_;
    KeyGestures gestures_{platform::system_clock()};
    std::optional<CaptureAi> ai_;
    std::atomic<long long> health_generation_{0};  // the cleanup's record of the boot's generation
    std::unique_ptr<backend::ChildCapabilityAck> ack_;
    std::unique_ptr<HealthFile> health_;
    std::unique_ptr<platform::NamedMutex> mutex_;
    std::unique_ptr<platform::PopupToolkit> toolkit_;
    std::unique_ptr<PopupManager> cards_;
    std::unique_ptr<DetectCircle> circle_;
    std::unique_ptr<AiPill> ai_pill_;
    std::unique_ptr<platform::CloseBox> box_;
    std::unique_ptr<X11InputPlatform> x11_;
    std::unique_ptr<lookup::SourceReader> reader_;
    TerminalProbe terminal_probe_;  // on x11_'s foreground
    std::unique_ptr<CaptureInput> input_;
    // The members stay empty if the start fails before make_worker_slot, which is why cleanup()
    // tests each one it uses before calling it.
    WorkerSlot workers_;
    std::unique_ptr<CaptureClose> close_;
    std::unique_ptr<GuiPump> pump_;
    std::unique_ptr<platform::GuiLoop> loop_;
    ThreadList threads_;
    // The start goes through runtime(), which creates the session runtime if need be. The stop
    // asks session_runtime() directly, so the cleanup does not create one just to stop it; with
    // none there, the stop counts as done.
    CaptureKeeper keeper_{[this] { runtime().start_keeper("capture"); },
                          [] {
                              auto* r = backend::session_runtime();
                              return r == nullptr || r->stop_keeper();
                          }};
    std::once_flag runtime_once_;
};

}  // namespace

std::unique_ptr<platform::PopupToolkit> close_aware_toolkit(platform::PopupToolkit& inner,
                                                            std::function<bool()> closing) {
    return std::make_unique<CloseAwareToolkit>(inner, std::move(closing));
}

// Builds the cards, the circle and the AI pill on the wrapped toolkit and not on parts.display, so
// the close gate covers any pill they make. They are given a reference to that toolkit, and the AI
// pill a plain pointer to the circle, so the toolkit is made first and the circle before the AI
// pill.
CaptureGui make_capture_gui(CaptureGuiParts parts) {
    CaptureGui gui;
    gui.toolkit = close_aware_toolkit(parts.display, std::move(parts.closing));
    gui.cards = std::make_unique<PopupManager>(*gui.toolkit, parts.ledger, parts.clock, [] { return ui_theme::get_mode(); },
                                               [](std::string_view code) {
                                                   foundation::log::caught("capture.poll_gui", CaptureError(code));
                                               });
    gui.circle = std::make_unique<DetectCircle>(*gui.toolkit, parts.state, std::move(parts.status));
    gui.ai_pill = std::make_unique<AiPill>(*gui.toolkit, gui.circle.get(), std::move(parts.ai));
    return gui;
}

// Works out how to start the management window without starting it. By default that is this same
// program with its own arg0, run from the folder of the executable.
platform::DetachedStart main_window_start(const platform::Env& env, bool packaged,
                                          const std::filesystem::path& executable) {
    platform::DetachedStart start;
    auto own = platform::own_program();
    start.program = std::move(own.file);
    start.arg0 = std::move(own.arg0);
    // With QZ_DEVELOPER_MODE=1 in an unpackaged run, a non-empty TARNWICK_DEV_MAIN_WINDOW replaces
    // the program. arg0 is cleared with it, since it belongs to the program replaced. The folder
    // and the environment stay the same.
    if (developer_run(env, packaged))
        if (auto dev = env.get(TARNWICK_DEV_MAIN_WINDOW); dev && !dev->empty()) {
            start.program = *dev;
            start.arg0.clear();
        }
    start.directory = executable.parent_path();
    start.env = env.all();
    // These two variables describe how this capture was started. Left in, the new window and the
    // processes it starts would inherit them as if they were their own.
    start.env.erase(std::string(QZ_WATCH_ON));
    start.env.erase(std::string(QZ_SPAWNED_BY_UI));
    return start;
}

void open_main_window(const platform::Env& env, const platform::DetachedStarter& starter) {
    starter(main_window_start(env, foundation::is_packaged(), platform::executable_path()));
}

bool ui_alive(platform::NamedObjects& objects) {
    try {
        auto probe = objects.probe_mutex(UI_INSTANCE_MUTEX);
        // An unclear probe, like a throw below, counts as no window. For circle_stop_detection
        // this means that the capture closes and does not stay on with detection off and nothing
        // to turn it on again.
        if (probe.state == platform::ProbeState::unknown) {
            foundation::log::caught("capture.ui_alive", std::runtime_error("probe unknown"));
            return false;
        }
        return probe.state == platform::ProbeState::present;
    } catch (const std::exception& e) {
        foundation::log::caught("capture.ui_alive", e);
        return false;
    }
}

bool circle_stop_detection(CaptureShared& shared, const std::function<bool()>& window_alive) {
    // Asked once, before the flags change, so the log, the console line and the decision below
    // rest on the same answer. An unset function counts as no window.
    const bool alive = window_alive && window_alive();
    shared.state.enabled = false;
    shared.state.watching = false;
    foundation::log::event("watch_toggle", {{"on", false}, {"src", "circle_menu"}, {"layer", "enabled"}, {"ui_alive", alive}});
    console(alive ? "detection off (the management window stays in charge)" : "detection off: the capture closes");
    // False means the process stays, with detection off, for the window to control. True means
    // that an exit was requested.
    if (alive) return false;
    request_exit(shared, exit_reason::CIRCLE_STOP);
    return true;
}

// Unlike the circle's stop, it does not ask whether the window is alive: without a session the
// capture ends either way. It only requests the exit, so it need not run on the GUI thread; the
// pump carries the close out.
void on_logged_out(CaptureShared& shared) {
    shared.state.enabled = false;
    shared.state.watching = false;
    console("capture session ended: closing");
    request_exit(shared, exit_reason::LOGGED_OUT);
}

bool GuiPump::pass() {
    // A signal becomes an ordinary exit request here, so it takes the same way through the close
    // as any other reason, within this very pass.
    if (p_.take_signal && p_.take_signal()) request_exit(p_.shared, exit_reason::SIGNAL);
    // Placed ahead of the closing test, so the ticking goes on while the close box runs its nested
    // loop. The test after it keeps that inner pass from starting a second close or delivering
    // cards.
    if (p_.workers.gui_tick) p_.workers.gui_tick();
    else p_.ledger.tick();
    // Inside the close box's nested loop: the close runs below us.
    if (p_.close.closing()) return true;
    // Counts only once the boot has set ready: a guard that is still closed while the session is
    // being restored must not end the process.
    if (p_.shared.state.ready && p_.workers.guard_closed && p_.workers.guard_closed())
        request_exit(p_.shared, exit_reason::AUTH_ADMISSION_CLOSED);
    if (p_.workers.guard_stats) {
        // A throw is dropped here so that the exit check and the deliveries below still take
        // place.
        try {
            p_.workers.guard_stats();
        } catch (...) {
        }
    }
    if (p_.shared.stops.exit_requested.is_set()) {
        // True ends the process: the loop is told to quit, and messages still queued are not
        // delivered. On false the capture stays, and the pass goes on to deliver them.
        if (p_.close.close_on_gui(p_.chooser, p_.hide_for_close)) {
            if (p_.quit) p_.quit();
            return false;
        }
    }
    while (auto item = p_.queue.get(std::chrono::nanoseconds(0))) deliver(*item);
    return true;
}

std::chrono::milliseconds GuiPump::next_wait() const {
    // Short waits while an exit, a close or queued messages are pending, long ones otherwise. One
    // message left in the queue is enough for GUI_PUMP_PERIOD; an empty queue with no exit gives
    // GUI_PUMP_IDLE, which the wakers can cut short.
    if (p_.shared.stops.exit_requested.is_set() || p_.close.closing() || p_.queue.size() > 0) return GUI_PUMP_PERIOD;
    return GUI_PUMP_IDLE;
}

void GuiPump::deliver(const GuiItem& item) {
    const CardKey& key = card_key(item.message);
    // A message from a session that is no longer current is not shown, so one account's result
    // does not appear under another. A message without a context skips that test. The key is
    // marked failed either way, so that the ledger does not wait for the card.
    if ((item.context && !p_.is_current(item.context)) || !p_.cards) {
        p_.ledger.mark_failed(key);
        return;
    }
    try {
        // The branch is chosen at compile time. The last one takes whatever is neither SpawnCard
        // nor FillCard, so a new message type needs a branch of its own; without the members used
        // there it does not compile.
        std::visit(
            [&](const auto& m) {
                using M = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<M, SpawnCard>)
                    p_.cards->spawn_loading(m.key, m.headword, m.popup_name, m.options);
                else if constexpr (std::is_same_v<M, FillCard>)
                    p_.cards->fill(m.key, m.sections);
                else
                    p_.cards->set_headword(m.key, m.lemma, m.captured);
            },
            item.message);
    } catch (const std::exception& e) {
        // Marked before logging: a card that could not be drawn counts as failed, and the loop in
        // pass() goes on with the next message.
        p_.ledger.mark_failed(key);
        foundation::log::caught("capture.poll_gui", e);
    }
}

// Returns 1 when the lease is refused or the install is unsettled. Otherwise it ends the process
// itself with code 0, after a failed start and in a duplicate process too, so code after the call
// does not run in these cases.
int run_capture_role() {
    using namespace foundation;
    std::optional<Lease> lease;
    try {
        lease.emplace(enter_app(install_dir().string()));
    } catch (const CodedError& e) {
        // Goes to stderr because the log is set up only after both checks have passed.
        std::fprintf(stderr, "%s (%s)\n", std::string(LEASE_REFUSED_TEXT).c_str(), e.code().c_str());
        return 1;
    }
    // Held by the lease, no install can start meanwhile: a tree one left half-switched stays as it is.
    if (is_packaged() && install_unsettled(install_dir(), platform::current_user_id())) {
        std::fprintf(stderr, "%s (%s)\n", std::string(INSTALL_UNSETTLED_TEXT).c_str(),
                     std::string(foundation::code::INSTALL_STAGE_UNSETTLED).c_str());
        return 1;
    }
    log::setup("capture");
    // Started by the management window: end with it, even where the parent-death signal missed.
    follow_parent_lifeline();
    // Process-wide and never destroyed: detached threads may still use it while the process leaves.
    auto* process = new CaptureProcess(capture_shared());
    process->run();
    // join_all gives up on the snapshot worker after its time limit; this waits on, so that a copy
    // in hand is finished before the process leaves.
    process->wait_foreground();
    log::drain_std_streams();
    // Closed by hand because the immediate exit below runs no destructors, and only now, so that
    // the lease covers the snapshot worker to its end.
    lease->close();
    // Writes out what the C streams still hold in their buffers, which the immediate exit would
    // lose.
    std::fflush(nullptr);
    platform::exit_immediately(0);
}

}  // namespace tarnwick::capture
