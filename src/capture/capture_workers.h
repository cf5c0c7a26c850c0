#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/auth_context.h"
#include "backend/save_lifecycle.h"
#include "capture/capture_state.h"
#include "capture/gui_queue.h"
#include "capture/key_intake.h"
#include "capture/loaded_popups.h"
#include "capture/pending_queue.h"
#include "base/json.h"
#include "foundation/threads.h"
#include "lookup/get_source.h"
#include "lookup/source_resolver.h"
#include "lookup/title_vec.h"
#include "lookup/quon_lookup.h"
#include "platform/accessibility.h"
#include "platform/clock.h"
#include "platform/foreground.h"
#include "platform/process_identity.h"

// The capture process's lookup, save and reload workers: a frozen snapshot becomes cards on the
// screen and, when a custom popup saves, an accepted save whose source is resolved and pinned
// before its write starts; the reload event reloads the custom popups.
//
// For the boot and the close:
// - Process records (never destroyed): `capture_queues()` (capture 64, lookup 64, save 64),
//   `loaded_popups()`, `save_accounting()`.
//   The snapshot worker and the key intake take `capture_queues().capture` and `.lookup`.
// - `install_save_hooks(shared)` once at start-up, before any save: the registry's on_change keeps
//   `save_accounting()` (commit_unknown, pending, unresolved, retry) and on_terminal hands a
//   confirmed save's window title to the title-vector upload, whose queue it binds to the
//   process's shared title budget of 16 (`shared.title_budget`).
// - `make_capture_workers(shared, gui_put, foreground)` once, then start its three bodies
//   with foundation::start_thread under LOOKUP_THREAD, SAVE_THREAD and RELOAD_THREAD, after the
//   snapshot worker. Lookup and save end within 0.1 s of `shared.stops.workers_stop`; reload within
//   300 ms of `shared.stops.control_stop` (its 2 s retry sleeps wait on that flag too), so a 0.5 s
//   join at cleanup finds each ended. Each body runs inside one account operation of the context
//   current at its start; without one it ends at once (logged "AUTH_ADMISSION_CLOSED").
// - `normalise_popup_rows()` turns get_assistants' rows into the loaded list (boot and reload).
// - The save worker alone makes the accessibility client (browser addresses); without an
//   accessibility bus it reads no address and still saves.
namespace tarnwick::capture {

using Duration = std::chrono::nanoseconds;

inline constexpr std::string_view LOOKUP_THREAD = "capture-lookup";
inline constexpr std::string_view SAVE_THREAD = "capture-save";
inline constexpr std::string_view RELOAD_THREAD = "capture-reload";

// Counted from just before the lookup starts; a result that comes later is shown but not saved.
inline constexpr double SAVE_DEADLINE_S = 12.0;
// Source resolution attempts, and the waits after the first and the second failed one.
inline constexpr int MAX_SAVE_ATTEMPTS = 3;
inline constexpr std::array<Duration, 2> SOURCE_RESOLVE_DELAYS_S = {std::chrono::milliseconds(400),
                                                                    std::chrono::milliseconds(1200)};
inline constexpr int RELOAD_ATTEMPTS = 3;
inline constexpr Duration RELOAD_RETRY_SLEEP = std::chrono::seconds(2);
// How often the save worker looks for due retries while the registry holds works still settling;
// with none, the lookup and save workers sleep until a queued item or their stop flag.
inline constexpr Duration WORKER_QUEUE_WAIT = std::chrono::milliseconds(100);
inline constexpr int RELOAD_WAIT_MS = 300;

// Fixed card texts.
namespace card_text {
inline constexpr std::string_view SENTENCE_HEADWORD = "문장";
inline constexpr std::string_view NOT_IN_DICTIONARY = "사전에 없는 단어";
inline constexpr std::string_view LOOKUP_FAILED = "조회 실패";
inline constexpr std::string_view SAVE_ERROR_TITLE = "저장 오류";
inline constexpr std::string_view SAVE_STOPPED = "저장 기능이 멈췄어요 — 앱을 재시작해 주세요.";
inline constexpr double SAVE_ERROR_SECONDS = 30.0;
}  // namespace card_text
// "문장이 300자를 넘어 번역하지 않았어요 (복사된 텍스트: {n}자)".
std::string over_long_sentence_text(std::size_t chars);

// Why a resolution failed, as logged: ("source_resolve_network" | "source_resolve_rejected", attempt).
namespace resolve_reason {
inline constexpr std::string_view NETWORK = "source_resolve_network";
inline constexpr std::string_view REJECTED = "source_resolve_rejected";
inline constexpr std::string_view ADMISSION = "save_admission";
}  // namespace resolve_reason

using LookupQueue = PendingQueue<CaptureSnapshot>;
using SaveQueue = PendingQueue<backend::SaveWork>;

// The bounded queues between the capture's workers.
struct CaptureQueues {
    CaptureQueue capture{CAPTURE_QUEUE_LIMIT};
    LookupQueue lookup{LOOKUP_QUEUE_LIMIT};
    SaveQueue save{SAVE_QUEUE_LIMIT};
};
CaptureQueues& capture_queues();
LoadedPopups& loaded_popups();

// The loaded list from get_assistants' rows {name, contents, save, options}; a row that is not an
// object with a text name is left out. backend::MalformedRead when `rows` is not a list.
std::vector<LoadedPopup> normalise_popup_rows(const base::json::Json& rows);

// The capture's view of the save registry, read by the health tick and the close. Atomic values:
// the registry's hooks write them from its threads.
class SaveAccounting {
public:
    // on_change: commit_unknown and pending copied, unresolved 0, retry = works in retry_scheduled.
    void update(const backend::SaveStats& stats);
    // The close, after asking about unknown commits: they no longer hold a later round.
    void acknowledge_unknown() { commit_unknown_ = 0; }
    SaveCounts read() const;

private:
    std::atomic<long long> commit_unknown_{0}, pending_{0}, unresolved_{0}, retry_{0};
};
SaveAccounting& save_accounting();

// The title-vector hand-off of a confirmed save: request(title key, source id) in the work's context.
using TitleRequest = std::function<void(const backend::ContextPtr& ctx, const std::optional<std::string>& title_key,
                                        const std::optional<std::string>& source_id)>;
struct SaveHooks {
    SaveAccounting& accounting;
    StopFlags& stops;
    std::function<bool(const backend::ContextPtr&)> is_current = backend::completion_is_current;
    TitleRequest title_request;  // the process's title_vec().request by default
};
// on_terminal alone, for tests: only a confirmed word or sentence with a captured title, while no
// exit is requested and its context is current.
void title_hand_off(const SaveHooks& hooks, const backend::SaveWork& work, const backend::SaveResult& result);
// Installs both hooks on `registry` (the process's by default).
void install_save_hooks(SaveHooks hooks, backend::SaveRegistry& registry);
// The process's hooks over save_accounting() and the title-vector upload bound to the process's
// shared title budget of 16 (title_uploads).
void install_save_hooks(CaptureShared& shared);
// The process's title-vector upload side, its queue taking places of `shared.title_budget` (the
// first call binds it; make it before anything else asks lookup::title_vec).
lookup::TitleVec& title_uploads(CaptureShared& shared);
// The cleanup's title step: the upload side's state invalidated (the title cache with it) and the
// cache's worker shut down; false when the worker did not confirm its stop.
bool stop_title_work(lookup::TitleVec& uploads);
// The figures of "title_embed_stats": the title cache's own embeddings ("prewarm"), the upload
// side's attempts ("upload") and its successes ("upload_ok").
base::json::Json title_embed_figures(lookup::TitleVec& uploads);

// The lookup engine's call (lookup::lookup in the process).
using LookupCall = std::function<void(std::string_view text, const lookup::OnPartial& on_partial,
                                      const std::vector<std::string>& sources,
                                      const std::optional<std::string>& context_title,
                                      const backend::Deadline& deadline, const std::function<bool()>& is_current)>;
// A console note of the capture (never the captured text).
using ConsoleNote = std::function<void(std::string_view note)>;

struct LookupWorkerDeps {
    CaptureShared& shared;
    LookupQueue& lookup_queue;
    SaveQueue& save_queue;
    LoadedPopups& popups;
    GuiPut gui_put;
    platform::Clock& clock;
    LookupCall lookup;                         // the process's engine by default
    std::vector<std::string> engine_sources;   // the engine's source names by default
    std::function<bool(const backend::ContextPtr&)> is_current = backend::completion_is_current;
    // accept_save_work(work, upstream accepted) on the process's registry by default.
    std::function<backend::SaveWork(const backend::SaveWork&)> accept;
    std::function<void(const std::string& operation_id)> cancel;  // the registry's cancel
    ConsoleNote note;
};

class LookupWorker {
public:
    explicit LookupWorker(LookupWorkerDeps deps);

    // Until `stop` is set, waiting on the queue and the flag together.
    void run(const foundation::ThreadEvent& stop);
    // One turn (tests): waits up to `wait` for a snapshot and handles it; false when none came.
    bool step(Duration wait = WORKER_QUEUE_WAIT);
    // Handles one snapshot taken from the queue (the caller marks it done).
    void handle(const CaptureSnapshot& snap);
    // The save hand-off: the accepted work's operation id, or none (nothing to save, or refused
    // with "SAVE_CAPACITY" / "SAVE_ADMISSION_CLOSED_OR_FULL").
    std::optional<std::string> enqueue_lookup_save(const CaptureSnapshot& snap, std::string_view kind,
                                                   const std::string& text, const lookup::LookupResult& result,
                                                   platform::MonoTime deadline);

private:
    void note(std::string_view text);
    void send(GuiMessage message, const CaptureSnapshot& snap);
    // handle() of a snapshot taken from the queue, which is then marked done.
    void handle_taken(const CaptureSnapshot& snap);

    LookupWorkerDeps d_;
    std::optional<std::uint64_t> last_sequence_;
};

// The outcome of the latest failed resolution attempt, as logged.
struct ResolveOutcome {
    std::string_view reason;  // resolve_reason::NETWORK or REJECTED; empty while none failed
    int attempt = 0;
};
// Worth retrying: a network failure (system errors and the transport's connect, time-out, read,
// write and protocol failures), a server status 500-599 (also as a code of digits), or the
// resolver's "STALE_SOURCE_RESOLUTION".
bool source_failure_retryable(const std::exception& error);

// The window description the source resolver uses: the save worker's accessibility client, set
// for its life, reads browser addresses; without one there is no address.
class WindowDescriber {
public:
    WindowDescriber(platform::Foreground& foreground, platform::ProcessFacade& processes);
    lookup::SourceDescription describe(const lookup::Window& window);
    // The save worker's thread: its client, or null (no accessibility bus).
    void use(platform::Accessibility* accessibility) { accessibility_ = accessibility; }

private:
    platform::Foreground& foreground_;
    platform::ProcessFacade& processes_;
    std::atomic<platform::Accessibility*> accessibility_{nullptr};
};

struct SaveWorkerDeps {
    CaptureShared& shared;
    SaveQueue& save_queue;
    backend::SaveRegistry& registry;
    GuiPut gui_put;
    std::function<bool(const backend::ContextPtr&)> is_current = backend::completion_is_current;
    // start_save_work on the registry by default.
    std::function<void(const backend::SaveWork&)> start;
    // The resolver's resolve(window, raw title) run in the work's context (run_in_context).
    std::function<base::json::Json(const backend::ContextPtr&, std::uint64_t window, const std::string& title)>
        resolve;
    // Waits up to the time on the workers' stop flag; true when it was set.
    std::function<bool(Duration)> wait_stop;
    // Made on the save worker's thread for its life; null: no addresses. make_atspi_accessibility
    // by default; a throwing maker counts as null.
    std::function<std::unique_ptr<platform::Accessibility>()> make_accessibility;
    WindowDescriber* describer = nullptr;  // handed the client
};

class SaveWorker {
public:
    explicit SaveWorker(SaveWorkerDeps deps);

    // Until `stop` is set. A failure of the body itself: worker_fatal "save_worker_died" and the
    // 30 s notice card. Waits on the queue and the flag together; see WORKER_QUEUE_WAIT.
    void run(const foundation::ThreadEvent& stop);
    // One turn (tests): a work, or (none within `wait`) the registry's due works started.
    bool step(Duration wait = WORKER_QUEUE_WAIT);
    // Resolves, pins and starts one work (the caller marks it done).
    void handle(const backend::SaveWork& work);
    // Up to MAX_SAVE_ATTEMPTS resolutions with the waits between; the last failure passes on,
    // with its outcome in `why`.
    base::json::Json resolve_source(const backend::ContextPtr& ctx, std::uint64_t window,
                                          const std::string& raw_title, ResolveOutcome& why);

private:
    void start_due();
    void save_stopped_card();
    void handle_taken(const backend::SaveWork& work);

    SaveWorkerDeps d_;
};

struct ReloadWorkerDeps {
    LoadedPopups& popups;
    std::function<bool(int timeout_ms)> wait_reload;  // reload_signal::wait_reload by default
    std::function<void()> invalidate_sources;         // the source resolver's invalidate
    std::function<void()> invalidate_titles;          // the title-vector state's invalidate
    std::function<base::json::Json()> read_popups;  // get_assistants
    std::function<bool(Duration)> wait_stop;          // waits on the control stop flag
    ConsoleNote note;
};

class ReloadWorker {
public:
    explicit ReloadWorker(ReloadWorkerDeps deps);
    // Until `stop` is set.
    void run(const foundation::ThreadEvent& stop);
    // One turn: waits for the event; on it, invalidates and reloads. True when it reloaded.
    bool step(const foundation::ThreadEvent& stop);

private:
    ReloadWorkerDeps d_;
};

// The three workers over the process's records, as the boot starts them, with the window
// describer and the source resolver they share. Made once by make_capture_workers and never
// destroyed: a worker still running after its 0.5 s join keeps using it.
class CaptureWorkers {
public:
    CaptureWorkers(CaptureShared& shared, GuiPut gui_put, platform::Foreground& foreground,
                   platform::ProcessFacade& processes = platform::linux_process_facade(),
                   platform::Clock& clock = platform::system_clock());

    // Thread bodies for foundation::start_thread (LOOKUP_THREAD, SAVE_THREAD, RELOAD_THREAD).
    std::function<void()> lookup_body();
    std::function<void()> save_body();
    std::function<void()> reload_body();

    LookupWorker& lookup() { return lookup_; }
    SaveWorker& save() { return save_; }
    ReloadWorker& reload() { return reload_; }
    lookup::SourceResolver& resolver() { return resolver_; }

private:
    CaptureShared& shared_;
    WindowDescriber describer_;
    lookup::SourceResolver resolver_;
    LookupWorker lookup_;
    SaveWorker save_;
    ReloadWorker reload_;
};
CaptureWorkers& make_capture_workers(CaptureShared& shared, GuiPut gui_put, platform::Foreground& foreground);

// Runs `body` inside one account operation of the context current now; without one, logs
// "AUTH_ADMISSION_CLOSED" for `name` and returns at once.
void run_as_account_worker(std::string_view name, const std::function<void()>& body);

}  // namespace tarnwick::capture
