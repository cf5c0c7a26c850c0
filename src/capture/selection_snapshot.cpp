#include "capture/selection_snapshot.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include "capture/input_classification.h"
#include "foundation/log.h"
#include "foundation/text.h"

namespace tarnwick::capture {
namespace {

using base::json::Json;
using platform::KeyStroke;
using platform::Selection;

long long whole_ms(Duration d) {
    return static_cast<long long>(std::floor(std::chrono::duration<double, std::milli>(d).count()));
}

bool has_text(const std::optional<std::string>& text) { return text && !foundation::text::is_blank(*text); }

// Whether the copy may be what the user's text `saved` is, and then whether it is known to be: a
// copy the read's cap cut is only a candidate when `saved` begins with what was kept and is as long
// as the whole copy (none counts as empty).
enum class Sameness { differs, same, candidate };
Sameness compare_copy(const std::string& saved, const std::optional<std::string>& copy, const platform::WholeText& whole) {
    if (!copy) return saved.empty() ? Sameness::same : Sameness::differs;
    if (whole.bytes <= copy->size()) return saved == *copy ? Sameness::same : Sameness::differs;
    if (saved.size() != whole.bytes || saved.compare(0, copy->size(), *copy) != 0) return Sameness::differs;
    return Sameness::candidate;
}

}  // namespace

// ---- the clipboard primitives and the copy ----

SelectionCopier::SelectionCopier(SelectionCopierDeps deps) : d_(std::move(deps)) {}

void SelectionCopier::log(std::string_view kind, const Json& fields) {
    if (d_.log)
        d_.log(kind, fields);
    else
        foundation::log::event(kind, fields);
}

void SelectionCopier::sleep(Duration d) {
    if (d_.sleep)
        d_.sleep(d);
    else
        std::this_thread::sleep_for(d);
}

std::uint32_t SelectionCopier::clipboard_seq() { return d_.clipboard.sequence(); }

bool SelectionCopier::clipboard_has_image() {
    try {
        return d_.clipboard.has_image();
    } catch (...) {
        return false;
    }
}

bool SelectionCopier::ctrl_physically_down() {
    try {
        return d_.key_state.is_down(VK_LCONTROL) == true || d_.key_state.is_down(VK_RCONTROL) == true;
    } catch (...) {
        return false;
    }
}

std::optional<std::string> SelectionCopier::read_own_primary(const CopyTarget& target, CopyReport& report,
                                                             platform::WholeText& copied) {
    // Only the tapped window's own selection: PRIMARY left behind by another program (the user
    // selected nothing here) must not be captured under this window's title. The owner is looked
    // at before and after the read, so a change in between counts too.
    auto owner = target.primary_owner ? target.primary_owner() : std::nullopt;
    report.foreign_primary = !owner || !target.same_program || !target.same_program(*owner);
    if (report.foreign_primary) return std::nullopt;
    auto text = d_.clipboard.read_text(Selection::primary, CLIP_READ_TIMEOUT, CAPTURE_READ_LIMIT, &copied);
    if (target.primary_owner() != owner) {
        report.foreign_primary = true;
        return std::nullopt;
    }
    return text;
}

std::pair<std::optional<std::string>, CopyReport> SelectionCopier::copy_selection(
    KeyGestures& runtime, const CopyTarget& target) {
    const bool terminal = target.terminal;
    CopyReport report;
    std::optional<std::string> text;
    std::optional<std::string> saved;
    platform::WholeText copied;
    {
        std::lock_guard lock(runtime.clip_lock);
        const MonoTime start = d_.clock.monotonic();
        // Read without a key: PRIMARY, and CLIPBOARD stays as it was. The read has an identity of
        // its own, as no clipboard number changes.
        const auto read_without_copy = [&] {
            report.seq0 = report.seq = clipboard_seq();
            text = read_own_primary(target, report, copied);
            report.changed = true;
            report.primary = true;
            report.terminal_read = TERMINAL_READ_BASE + terminal_reads_.fetch_add(1) + 1;
        };
        if (terminal) {
            // Ctrl+C would interrupt the program running in the terminal.
            read_without_copy();
        } else {
            // A read that failed or timed out leaves nothing to restore: never write an empty
            // clipboard over content we could not read.
            platform::WholeText saved_size;
            saved = d_.clipboard.read_text(Selection::clipboard, CLIP_READ_TIMEOUT, platform::ReadLimit{}, &saved_size);
            report.save_failed = !saved && saved_size.unreadable;
            if (report.save_failed) {
                // A text is there that could not be saved, and a copy would replace it for good:
                // the selection is read without one when the tapped program owns PRIMARY; otherwise
                // the tap is refused as one whose copy never came, and the clipboard is untouched.
                read_without_copy();
                if (report.foreign_primary) {
                    report.changed = report.primary = false;
                    report.terminal_read = 0;
                }
            } else {
                report.seq0 = clipboard_seq();
                // Sampled now, just before the first key: a Ctrl released while `saved` was read
                // must not leave a bare "c" typed into the user's field.
                report.held = ctrl_physically_down();
                // The lock may have been waited for (the AI talk's read holds it up to 1 s): the
                // window the user tapped in must still be in front when the keys go out.
                report.window_left = target.still_in_front && !target.still_in_front();
            }
        }
        if (!terminal && !report.window_left && !report.save_failed) {
            runtime.open_synthetic_window(d_.clock.monotonic(), report.held);
            std::vector<KeyStroke> strokes;
            if (report.held) {
                strokes = {{VK_C, true}, {VK_C, false}};
            } else {
                strokes = {{VK_LCONTROL, true}, {VK_C, true}, {VK_C, false}, {VK_LCONTROL, false}};
            }
            d_.keys.send(strokes);
            const MonoTime sent = d_.clock.monotonic();
            for (;;) {
                if (clipboard_seq() != report.seq0) {
                    report.changed = true;
                    break;
                }
                if (d_.clock.monotonic() - sent >= COPY_WAIT_S) break;
                sleep(COPY_POLL_S);
            }
            report.seq = report.seq0;
            if (report.changed) {
                text = d_.clipboard.read_text(Selection::clipboard, CLIP_READ_TIMEOUT, CAPTURE_READ_LIMIT, &copied);
                report.seq = clipboard_seq();
                if (saved) {
                    Sameness same = compare_copy(*saved, text, copied);
                    if (same == Sameness::candidate) {
                        // Only the whole copy tells: a copy equal to the user's text is not written
                        // back, and one that cannot be read whole is.
                        const auto whole_copy = d_.clipboard.read_text(Selection::clipboard, CLIP_READ_TIMEOUT);
                        same = whole_copy == saved ? Sameness::same : Sameness::differs;
                    }
                    if (same == Sameness::differs) report.restored = d_.clipboard.write_text(std::move(*saved));
                }
                // The number after our own restore: the AI talk never takes it for a user copy.
                runtime.set_own_seq(clipboard_seq());
            }
        }
        if (report.window_left) report.seq = report.seq0;  // nothing sent, nothing changed by us
        report.chars = text ? copied.chars : 0;
        report.ms = whole_ms(d_.clock.monotonic() - start);
    }
    log("drive_copy", Json{{"changed", report.changed},
                           {"chars", report.chars},
                           {"restored", report.restored},
                           {"ms", report.ms},
                           {"held", report.held}});
    if (!has_text(text)) text.reset();
    return {std::move(text), report};
}

std::pair<std::optional<std::string>, UserCopyReport> SelectionCopier::read_user_copy(
    std::optional<std::uint64_t> baseline, KeyGestures* keys) {
    UserCopyReport report;
    std::optional<std::string> text;
    const MonoTime start = d_.clock.monotonic();
    if (baseline) {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock;
                if (keys != nullptr) lock = std::unique_lock(keys->clip_lock);
                const std::uint64_t seq = clipboard_seq();
                const auto own = keys != nullptr ? keys->own_seq() : std::nullopt;
                if (seq != *baseline && seq != own) {
                    report.changed = true;
                    auto read = d_.clipboard.read_text(Selection::clipboard, CLIP_READ_TIMEOUT, CAPTURE_READ_LIMIT, nullptr);
                    if (has_text(read)) text = std::move(read);
                }
            }
            // An application may still be writing its formats: look again until the time is up.
            if (text || d_.clock.monotonic() - start >= COPY_WAIT_S) break;
            sleep(COPY_POLL_S);
        }
        report.image = report.changed && !text && clipboard_has_image();
    }
    report.chars = text ? foundation::text::length(*text) : 0;
    report.ms = whole_ms(d_.clock.monotonic() - start);
    if (baseline)
        log("drive_read", Json{{"changed", report.changed}, {"chars", report.chars}, {"ms", report.ms}});
    return {std::move(text), report};
}

// ---- the snapshot worker ----

SnapshotWorker::SnapshotWorker(SnapshotWorkerDeps deps) : d_(std::move(deps)) {}

void SnapshotWorker::run(const foundation::ThreadEvent& stop) {
    // Asleep until a tap or the stop flag: an idle worker never wakes.
    while (!stop.is_set())
        if (auto event = d_.capture_queue.get(stop)) handle_taken(*event);
}

bool SnapshotWorker::step(Duration wait) {
    auto event = d_.capture_queue.get(wait);
    if (!event) return false;
    handle_taken(*event);
    return true;
}

void SnapshotWorker::handle_taken(const CaptureEvent& event) {
    try {
        handle(event);
    } catch (...) {
        d_.shared.worker_fatal(FatalCode::snapshot_worker_died);
    }
    d_.capture_queue.task_done();
}

std::optional<std::string_view> SnapshotWorker::identity_check(const CaptureEvent& event) {
    if (!d_.shared.ids.is_newest(event.capture_id)) return reject_detail::SUPERSEDED;
    if (!d_.is_current || !d_.is_current(event.context)) return reject_detail::ACCOUNT_CHANGED;
    auto window = d_.foreground.active_window();
    if (!window || window->id != event.hwnd || window->title != event.title) return reject_detail::WINDOW_CHANGED;
    return std::nullopt;
}

SnapshotResult SnapshotWorker::make_snapshot(const CaptureEvent& event) {
    // Before any key: no Ctrl+C ever reaches a window the user did not tap in.
    if (auto refused = identity_check(event)) return *refused;
    CopyTarget target;
    target.terminal = !d_.is_terminal || d_.is_terminal(event.hwnd);
    target.still_in_front = [&] {
        auto window = d_.foreground.active_window();
        return window && window->id == event.hwnd && window->title == event.title;
    };
    target.primary_owner = [&] { return d_.foreground.primary_owner(); };
    target.same_program = [&](std::uint64_t owner) {
        const std::uint64_t client = d_.foreground.window_client(event.hwnd);
        if (client != 0 && d_.foreground.window_client(owner) == client) return true;
        // Another connection of the tapped window's process, by the pids the X server has for both.
        const std::uint32_t pid = d_.foreground.client_pid(event.hwnd);
        return pid != 0 && d_.foreground.client_pid(owner) == pid;
    };
    auto [text, report] = d_.copier.copy_selection(d_.gestures, target);
    if (report.window_left) return reject_detail::WINDOW_CHANGED;
    if (!report.primary && (!report.changed || report.seq == report.seq0)) return reject_detail::TIMEOUT;
    for (int look = 0; look < 2; ++look)
        if (auto refused = identity_check(event)) return *refused;
    const std::string copied = text.value_or(std::string());
    std::string stripped = foundation::text::trim(copied);
    if (stripped.empty()) return reject_detail::EMPTY;
    CaptureSnapshot snapshot;
    snapshot.capture_id = event.capture_id;
    snapshot.sequence = report.primary ? report.terminal_read : report.seq;
    snapshot.captured_at = event.t0;
    snapshot.hwnd = event.hwnd;
    snapshot.raw_title = event.title;
    snapshot.classification = classify(stripped);
    // The copy's length without the white space trimmed off, counting what the read's cap left out.
    const std::size_t trimmed = foundation::text::length(copied) - foundation::text::length(stripped);
    snapshot.copied_chars = report.chars > trimmed ? report.chars - trimmed : 0;
    snapshot.text = std::move(stripped);
    snapshot.account_generation = event.context ? event.context->generation : 0;
    snapshot.auth_context = event.context;
    return snapshot;
}

std::optional<std::string_view> SnapshotWorker::handle(const CaptureEvent& event) {
    SnapshotResult result = make_snapshot(event);
    if (auto* detail = std::get_if<std::string_view>(&result)) {
        d_.shared.reject_input(COPY_REJECTION, *detail,
                               static_cast<double>(whole_ms(d_.clock.monotonic() - event.t0)));
        if (*detail == notice_reason::TIMEOUT || *detail == notice_reason::EMPTY)
            tap_notice(d_.shared, d_.gui_put, *detail);
        return *detail;
    }
    auto& snapshot = std::get<CaptureSnapshot>(result);
    snapshot.ready_at = d_.clock.monotonic();
    if (!d_.lookup_queue.put(std::move(snapshot))) d_.shared.reject_input("LOOKUP_CAPACITY");
    return std::nullopt;
}

}  // namespace tarnwick::capture
