/*
 * Shows AI questions in a separate helper process and falls back to the in-process window when
 * that fails. question_step() records a session, asks for the answer on another thread while it
 * has the helper show the question, then sends the answer as a fill. Each started helper has a
 * thread that reads its events and hands page requests, one at a time, to a worker. The lifecycle
 * thread starts the helper early and stops it when idle. `state_mutex_` guards sessions and use
 * times, `helper_mutex_` the current helper; where both are held, `helper_mutex_` is taken first.
 */
#include "ai_popup/web_runtime.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <condition_variable>

#include "ai_popup/ai_dock.h"
#include "ai_popup/counted_thread.h"
#include "ai_popup/ai_texts.h"
#include "ai_popup/helper_protocol.h"
#include "backend/auth_context.h"
#include "capture/capture_workers.h"
#include "drive/drive_server.h"
#include "drive/locator.h"
#include "foundation/digest.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "platform/foreground.h"

namespace tarnwick::ai_popup {
namespace {

namespace protocol = helper_protocol;

// Entries must be lower case: is_pdf_window() looks for them in a lower-cased title.
constexpr std::array<std::string_view, 13> PDF_VIEWER_MARKS{
    "adobe acrobat", "acrobat reader", "sumatrapdf", "foxit",      "pdf-xchange", "pdf xchange", "ezpdf",
    "\xEC\x95\x8Cpdf", "pdfelement", "nitro pdf",  "okular", "pdf reader", "pdf viewer"};

const Json REQUEST_FAILED_RESULT = Json{{"error", "REQUEST_FAILED"}};
// What a page waiting for an answer of another account gets instead: its wait ends with the
// sign-in notice.
const Json ACCOUNT_CHANGED_RESULT = Json{{"error", "auth_required"}};
// What a page request refused as busy is answered with: the page shows its usual failure text.
const Json BUSY_RESULT = Json{{"error", "REQUEST_FAILED"}};

Json or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// The same value with its members in key order (what the pipe line then keeps), converted without
// writing and reading it again.
OrderedJson ordered(const Json& v) { return OrderedJson(v); }

double seconds(platform::MonoTime from, platform::MonoTime to) { return platform::seconds_between(from, to); }

long long ms_since(platform::Clock& clock, platform::MonoTime start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic() - start).count();
}

std::string real_title() {
    static auto* foreground = platform::make_x11_foreground().release();  // lifecycle thread; never destroyed
    return drive::foreground_title([] () -> std::optional<std::string> {
        auto w = foreground->active_window();
        if (!w) return std::nullopt;
        return w->title;
    });
}

std::string process_account() {
    auto ctx = backend::auth_context();
    if (!ctx) return {};
    // User "u1" at generation 3 gives "u1#3", so a new generation changes the key even for the
    // same user. Nobody signed in gives an empty key.
    return ctx->user_id + "#" + std::to_string(ctx->generation);
}

// One answer that the asking thread and the question step share.
struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Json> result;
    // Kept apart from `result` because an ask that threw finishes without one.
    bool finished = false;
};

// How often a question waiting for its answer looks whether its helper still lives.
constexpr std::chrono::milliseconds HELPER_LOOK{100};

// Waits for the answer; false as soon as the helper is no longer alive before it came.
bool answer_while_alive(Pending& pending, HelperProcess& helper) {
    std::unique_lock lock(pending.mutex);
    // Wakes at once for the answer and otherwise looks at the helper every 100 ms: one that dies
    // 30 ms after a look is noticed about 70 ms later. wait_for returns the predicate's value, so
    // an answer that has come counts even if the helper died meanwhile.
    while (!pending.done.wait_for(lock, HELPER_LOOK, [&] { return pending.finished; }))
        if (!helper.alive()) return false;
    return true;
}

// Why a helper that was running is of no use any more.
std::string ended_reason(const HelperProcess& helper) {
    std::string reason = helper.failed();
    // A helper whose output simply ended after "ready" has no failure recorded; it is reported as
    // "exited".
    return reason.empty() ? std::string(helper_protocol::EV_EXITED) : reason;
}

}  // namespace

bool is_pdf_window(std::string_view title) {
    if (title.empty()) return false;
    std::string lower = foundation::text::to_lower(title);
    if (lower.find(".pdf") != std::string::npos) return true;
    return std::any_of(PDF_VIEWER_MARKS.begin(), PDF_VIEWER_MARKS.end(),
                       [&](std::string_view mark) { return lower.find(mark) != std::string::npos; });
}

std::optional<std::pair<int, int>> parse_saved_size(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    std::string_view s = *value;
    // Splits at the first comma: "640,480" gives 640 and 480, which must then lie within the
    // limits. "640, 480" fails on the space, and "1,2,3" fails because its second part is "2,3".
    auto comma = s.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    auto number = [](std::string_view part) -> std::optional<int> {
        // At most six digits means at most 999999, which fits an int, so the from_chars below
        // cannot overflow and its result needs no check. Signs and spaces are refused here too.
        if (part.empty() || part.size() > 6 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        int v = 0;
        std::from_chars(part.data(), part.data() + part.size(), v);
        return v;
    };
    auto w = number(s.substr(0, comma)), h = number(s.substr(comma + 1));
    if (!w || !h || *w < SIZE_MIN_W || *w > SIZE_LIMIT || *h < SIZE_MIN_H || *h > SIZE_LIMIT) return std::nullopt;
    return std::make_pair(*w, *h);
}

std::optional<std::string> failure_text(const Json& result, bool followup) {
    const Json status = result.is_object() ? result.value("status", Json()) : Json();
    // None means there is no failure to tell. "not_found" is a regular outcome of an ask but a
    // failure of a follow-up, where it goes on to the error lookup below.
    if (status == Json("ok") || (!followup && status == Json("not_found"))) return std::nullopt;
    if (status == Json("rejected")) {
        if (result.value("reason", Json()) == Json("thread_turn_limit")) return std::string(text::turn_limit);
        return std::string(text::err_retry);
    }
    const Json error = result.is_object() ? result.value("error", Json()) : Json();
    const Json scope = result.is_object() ? result.value("scope", Json()) : Json();
    // The views point into the local copies `error` and `scope`, which live until the text is
    // built. An error that is missing, empty or not a string, or a result that is no object, is
    // treated as REQUEST_FAILED.
    std::optional<std::string_view> code =
        error.is_string() && !error.get_ref<const std::string&>().empty() ? std::optional<std::string_view>(error.get_ref<const std::string&>())
                                                                          : std::optional<std::string_view>("REQUEST_FAILED");
    std::optional<std::string_view> sc;
    if (scope.is_string()) sc = scope.get_ref<const std::string&>();
    return std::string(error_text(code, sc));
}

// `off_since_` starts set, so the runtime counts as switched off until tend() first finds the gate
// open.
WebRuntime::WebRuntime(WebRuntimeDeps deps)
    : d_(std::move(deps)), inner_(d_.inner), clock_(d_.inner.clock), last_used_(clock_.monotonic()),
      off_since_(clock_.monotonic()) {
    if (!d_.helper_factory) d_.helper_factory = [] { return std::make_unique<HelperProcess>(); };
    if (!d_.title_provider) d_.title_provider = real_title;
    if (!d_.account_key) d_.account_key = process_account;
    inner_.install_question_step([this](std::optional<std::uint64_t> baseline) { question_step(baseline); });
    // Started last, because the new thread calls the providers filled in above.
    if (d_.lifecycle_thread) lifecycle_ = foundation::start_thread("drive-ai-web-idle", [this] { lifecycle(); });
}

WebRuntime::~WebRuntime() {
    // Set before the wake, so that the woken thread sees it and leaves. The join comes before the
    // helper is stopped, or the lifecycle thread could start another one afterwards.
    stop_.set();
    wake_.set();
    if (lifecycle_.joinable()) lifecycle_.join();
    // The end of the helper's output queues "exited", which is what lets events_loop() return.
    if (auto helper = current_helper()) helper->stop(std::chrono::seconds(2));
    // Threads of this runtime end once their helper's events have ended or their call returned.
    for (int i = 0; i < 1000 && running_.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool WebRuntime::fire(std::optional<std::uint64_t> baseline) { return inner_.fire(baseline); }

void WebRuntime::install() {
    inner_.install();
    // Has the lifecycle thread look now instead of at the end of its wait, so a prewarm can begin
    // at once.
    wake_.set();
}

void WebRuntime::start(std::string name, std::function<void()> body) {
    // Counted in `running_`, which the destructor watches before it lets the members go.
    start_counted(std::move(name), running_, std::move(body));
}

void WebRuntime::mark_used() {
    std::lock_guard lock(state_mutex_);
    last_used_ = clock_.monotonic();
}

std::string WebRuntime::current_account() {
    try {
        return d_.account_key();
    } catch (...) {
        // A provider that throws gives the same key as nobody signed in.
        return {};
    }
}

std::shared_ptr<HelperProcess> WebRuntime::current_helper() {
    // The returned reference keeps the helper in existence even if tend() resets `helper_`
    // meanwhile. The call blocks while obtain_helper() is starting one, which happens under this
    // mutex.
    std::lock_guard lock(helper_mutex_);
    return helper_;
}

bool WebRuntime::helper_alive() {
    auto helper = current_helper();
    return helper && helper->alive();
}

std::int64_t WebRuntime::helper_pid() {
    auto helper = current_helper();
    return helper ? helper->pid() : 0;
}

std::size_t WebRuntime::sessions() {
    std::lock_guard lock(state_mutex_);
    return sessions_.size();
}

std::optional<WebRuntime::Session> WebRuntime::session(const std::string& sid) {
    std::lock_guard lock(state_mutex_);
    for (const auto& s : sessions_)
        if (s.sid == sid) return s;
    return std::nullopt;
}

// None when a result for the session may reach its page; else the failure its page is sent in its
// place: a session asked under an account that is no longer the signed-in one, or one dropped
// since (the newest SESSIONS_KEEP are kept), never sees its answer.
std::optional<Json> WebRuntime::withheld(const std::string& sid) {
    auto s = session(sid);
    if (!s) {
        inner_.log("drive_ai_web_fill", Json{{"outcome", "dropped_session"}});
        return REQUEST_FAILED_RESULT;
    }
    // Compared when the result is about to go out, not when it was asked for: a session recorded
    // under "u1#3" gets nothing once the key is "u1#4".
    if (s->account == current_account()) return std::nullopt;
    inner_.log("drive_ai_web_fill", Json{{"outcome", "stale_account"}});
    return ACCOUNT_CHANGED_RESULT;
}

bool WebRuntime::send_fill(const std::shared_ptr<HelperProcess>& helper, const std::string& sid, const Json& answer) {
    const std::optional<Json> instead = withheld(sid);
    const Json& result = instead ? *instead : answer;
    // Only an "ok" answer that really reaches the page changes the thread. One without a string
    // thread_id clears it, so a follow-up then gets "not_found"; a failed retry leaves the earlier
    // thread in place.
    if (!instead && result.is_object() && result.value("status", Json()) == Json("ok")) {
        const Json thread = result.value("thread_id", Json());
        std::lock_guard lock(state_mutex_);
        for (auto& s : sessions_)
            if (s.sid == sid) s.thread = thread.is_string() ? std::optional(thread.get<std::string>()) : std::nullopt;
    }
    return helper->send(OrderedJson{{"cmd", protocol::CMD_FILL}, {"sid", sid}, {"result", ordered(result)},
                                    {"text", or_null(failure_text(result, false))}});
}

void WebRuntime::send_followup_result(const std::shared_ptr<HelperProcess>& helper, const std::string& sid,
                                      const Json& answer) {
    const std::optional<Json> instead = withheld(sid);
    const Json& result = instead ? *instead : answer;
    helper->send(OrderedJson{{"cmd", protocol::CMD_FOLLOWUP_RESULT}, {"sid", sid}, {"result", ordered(result)},
                             {"text", or_null(failure_text(result, true))}});
}

Json WebRuntime::saved_size() {
    try {
        // A missing setting, a malformed one and a client that throws all end in null, so a
        // question is shown without a saved size rather than not at all.
        if (auto size = parse_saved_size(inner_.client().get_setting(SIZE_KEY)))
            return Json::array({size->first, size->second});
    } catch (...) {
    }
    return Json();
}

Json WebRuntime::dock_point() {
    try {
        return popup_dock(inner_.gui(), inner_.popup_widths()).to_json();
    } catch (...) {
        foundation::log::caught("drive_ai_web.dock", std::current_exception());
        return Json();
    }
}

void WebRuntime::question_step(std::optional<std::uint64_t> baseline) {
    try {
        auto question = inner_.begin_question(baseline);
        if (!question) return;
        const std::string sid = foundation::random_hex(16);
        {
            // The question counts as use of the helper only once a live helper has shown it: a dead
            // one's questions must not keep it from its rest.
            std::lock_guard lock(state_mutex_);
            // Recorded before anything is sent, because withheld() and handle_request() find the
            // session by its id. The account is the one at asking time; later checks compare
            // against it.
            sessions_.push_back(Session{sid, question->popup, question->selection, current_account(), std::nullopt});
            while (sessions_.size() > SESSIONS_KEEP) sessions_.pop_front();
        }
        // Shared ownership: if this step leaves early through an exception, the asking thread
        // still has somewhere to put its result.
        auto pending = std::make_shared<Pending>();
        const Json popup_id = question->popup.value("popup_id", Json());
        // Asked before the helper is obtained, so both run side by side: a helper start of 2 s and
        // an answer after 3 s take about 3 s together, not 5.
        start("drive-ai-web-ask", [this, pending, popup_id, selection = question->selection] {
            std::optional<Json> result;
            try {
                result = inner_.drive_call("ask", popup_id, selection);
            } catch (...) {
            }
            // Reached after a throw as well. The waiters must be told, with `result` empty, or
            // answer() would not return.
            std::lock_guard lock(pending->mutex);
            pending->result = std::move(result);
            pending->finished = true;
            pending->done.notify_all();
        });
        // Blocks until the asking thread has finished, with no time limit of its own. An ask that
        // threw becomes REQUEST_FAILED.
        auto answer = [&pending] {
            std::unique_lock lock(pending->mutex);
            pending->done.wait(lock, [&] { return pending->finished; });
            return pending->result.value_or(REQUEST_FAILED_RESULT);
        };
        // The question in hand goes to the in-process window.
        auto fall_back = [&](const std::string& reason) {
            inner_.log("drive_ai_web_fallback", Json{{"reason", reason}});
            // The window is opened before the wait for the answer, so the question is visible
            // meanwhile. It must also come first because the result is addressed to the latest
            // opened window. answer() reuses the ask already running, so nothing is asked twice.
            inner_.put(OpenMessage{question->popup, question->selection});
            inner_.put(ResultMessage{LATEST_OPENED, "ask", answer(), FIRST_REQUEST});
        };

        auto helper = obtain_helper();
        if (!helper) {
            std::string reason = "none";
            // obtain_helper() stores the helper before starting it, so a failed start can still be
            // asked for its reason here.
            if (auto current = current_helper()) {
                reason = current->failed();
                if (reason.empty()) reason = "unknown";
            }
            return fall_back(reason);
        }
        const Json name = question->popup.value("name", Json());
        const Json drive = question->popup.value("drive_name", Json());
        // The return value is not needed: if the line was not written, the wait below ends as
        // `ended` or `timeout`, and both fall back. A name or drive that is not a string goes out
        // as null.
        helper->send(OrderedJson{{"cmd", protocol::CMD_SHOW},
                                 {"sid", sid},
                                 {"name", name.is_string() ? name : Json()},
                                 {"drive", drive.is_string() ? drive : Json()},
                                 {"selection", question->selection},
                                 {"size", ordered(saved_size())},
                                 {"dock", ordered(dock_point())}});
        // A helper that does not show the question is dead to us (its window may be stuck on an
        // older answer): given up, so that the next question starts a fresh one.
        const auto seen = helper->wait_shown(sid, d_.shown_timeout);
        if (seen == HelperProcess::Shown::timeout) helper->abandon(std::string(NO_SHOWN));
        if (seen != HelperProcess::Shown::shown) return fall_back(ended_reason(*helper));
        mark_used();
        // A helper that ends while the answer is out (its web process killed, crashed, out of
        // memory) has taken its window with it.
        if (!answer_while_alive(*pending, *helper)) return fall_back(ended_reason(*helper));
        // answer() returns at once here, as the wait above saw it finished. send_fill() may still
        // put a failure in its place if the account has changed since.
        if (!send_fill(helper, sid, answer()) && !helper->alive()) return fall_back(ended_reason(*helper));
        mark_used();
    } catch (...) {
        foundation::log::caught("drive_ai_web.trigger", std::current_exception());
        // Tells the user to retry, since an exception may have come before any window showed the
        // question.
        inner_.put(NoticeMessage{std::string(text::err_retry)});
    }
}

std::shared_ptr<HelperProcess> WebRuntime::obtain_helper() {
    // Held through the whole start: a question and a prewarm that come together cannot launch two
    // helpers. The second waits and gets the helper the first one started.
    std::lock_guard lock(helper_mutex_);
    if (helper_ && helper_->alive()) return helper_;
    helper_ = std::shared_ptr<HelperProcess>(d_.helper_factory());
    if (!helper_->start()) return nullptr;
    auto helper = helper_;
    // The thread has its own reference, so it can read a replaced helper's events to the end.
    start("drive-ai-web-events", [this, helper] { events_loop(helper); });
    return helper;
}

void WebRuntime::events_loop(std::shared_ptr<HelperProcess> helper) {
    for (;;) {
        auto event = helper->next_event(std::chrono::seconds(60));
        // A minute without events only means quiet. The loop ends on "exited", which the reader
        // queues last.
        if (!event) continue;
        const Json ev = event->value("ev", Json());
        if (ev == protocol::EV_EXITED) {
            inner_.log("drive_ai_web_exit", Json::object());
            return;
        }
        if (ev == protocol::EV_WEB_ENDED) {
            // Not a use: the helper is gone (HelperProcess no longer counts it alive).
            inner_.log("drive_ai_web_ended", Json{{"reason", ended_reason(*helper)}});
            continue;
        }
        mark_used();
        if (ev == protocol::EV_REQUEST) {
            // The exchange claims the single request slot in one step; true means a request
            // already holds it. The refusal is sent from this thread, so the page is not left
            // waiting.
            if (request_running_.exchange(true)) {
                ++requests_refused_;
                refuse_request(helper, *event);
                continue;
            }
            try {
                // Runs apart from this loop because a drive call may take long, and later events
                // must still be read meanwhile.
                start("drive-ai-web-req", [this, helper, e = std::move(*event)] {
                    try {
                        handle_request(e);
                    } catch (...) {
                        foundation::log::caught("drive_ai_web.request", std::current_exception());
                    }
                    (void)helper;
                    // Counted before the next request may start, so each refusal is told once.
                    if (int refused = requests_refused_.exchange(0); refused > 0)
                        inner_.log("drive_ai_web_request", Json{{"outcome", "busy"}, {"count", refused}});
                    // Reached after a failed request too, since the exception is caught above; the
                    // next request can then start.
                    request_running_ = false;
                });
            } catch (...) {
                // The thread did not start, so it cannot free the slot. Without this, later
                // requests would all be refused as busy.
                request_running_ = false;
                foundation::log::caught("drive_ai_web.request", std::current_exception());
            }
        } else if (ev == protocol::EV_CLOSED) {
            inner_.log("drive_ai_web_closed", Json::object());
        } else if (ev == protocol::EV_SIZE) {
            store_size(event->value("w", Json()), event->value("h", Json()));
        } else if (ev == protocol::EV_MATH) {
            const Json chars = event->value("chars", Json());
            // A count that is missing, fractional, zero or negative is logged as failed with 0
            // chars.
            bool ok = base::json::is_integer(chars) && chars.get<long long>() > 0;
            inner_.log("drive_ai_web_math", Json{{"outcome", ok ? "ready" : "failed"}, {"chars", ok ? chars : Json(0)}});
        } else if (ev == protocol::EV_SHOWN) {
            const Json scale = event->value("scale", Json());
            // Logged in hundredths: a scale of 1.25 gives a count of 125.
            if (base::json::is_finite_number(scale))
                inner_.log("drive_ai_web_dock", Json{{"count", std::llround(scale.get<double>() * 100)}});
        }
    }
}

void WebRuntime::handle_request(const Json& event) {
    const Json sid_value = event.value("sid", Json());
    if (!sid_value.is_string()) return;
    const std::string sid = sid_value.get<std::string>();
    auto s = session(sid);
    if (!s) return;  // unknown or dropped: no answer at all
    auto helper = current_helper();
    const Json kind = event.value("kind", Json());
    const Json popup_id = s->popup.value("popup_id", Json());
    // Asked under another account: nothing is asked for it under this one; the page is told at once.
    if (s->account != current_account()) {
        if (helper) answer_request(helper, sid, kind, ACCOUNT_CHANGED_RESULT);
        return;
    }
    if (kind == Json("followup")) {
        // The thread comes from this session's own answer, never from what the page sent.
        const Json text = event.value("text", Json());
        // Without a thread nothing is asked and the page gets "not_found". Text that is not a
        // string is passed on as an empty one.
        Json result = s->thread ? inner_.drive_call("followup", Json(*s->thread), text.is_string() ? text.get<std::string>() : "")
                                : Json{{"error", "not_found"}};
        if (helper) send_followup_result(helper, sid, result);
    } else if (kind == Json("selection_only") || kind == Json("retry")) {
        // A retry repeats the "ask" with the popup and selection stored in the session; the event
        // supplies only the session id and the kind.
        Json result = inner_.drive_call(kind == Json("retry") ? "ask" : "ask_selection_only", popup_id, s->selection);
        if (helper) send_fill(helper, sid, result);
    } else {
        return;
    }
    // Marked after the call has returned, so the time it took does not count as idle.
    mark_used();
}

void WebRuntime::refuse_request(const std::shared_ptr<HelperProcess>& helper, const Json& event) {
    try {
        const Json sid = event.value("sid", Json());
        // Stays silent for an unknown or dropped session, as handle_request() does.
        if (!sid.is_string() || !session(sid.get<std::string>())) return;
        answer_request(helper, sid.get<std::string>(), event.value("kind", Json()), BUSY_RESULT);
    } catch (...) {
        foundation::log::caught("drive_ai_web.request", std::current_exception());
    }
}

void WebRuntime::answer_request(const std::shared_ptr<HelperProcess>& helper, const std::string& sid,
                                const Json& kind, const Json& result) {
    // The page gets the reply form that belongs to its request: a follow-up result or a fill.
    // Other kinds get no reply.
    if (kind == Json("followup")) send_followup_result(helper, sid, result);
    else if (kind == Json("selection_only") || kind == Json("retry")) send_fill(helper, sid, result);
}

void WebRuntime::store_size(const Json& w, const Json& h) {
    if (!base::json::is_integer(w) || !base::json::is_integer(h)) return;
    const long long wv = w.get<long long>(), hv = h.get<long long>();
    // The same limits as in parse_saved_size(), so a size stored here is accepted when read back.
    // 800 by 600, if within them, is stored as "800,600".
    if (wv < SIZE_MIN_W || wv > SIZE_LIMIT || hv < SIZE_MIN_H || hv > SIZE_LIMIT) return;
    try {
        inner_.client().set_setting(SIZE_KEY, Json(std::to_string(wv) + "," + std::to_string(hv)));
        inner_.log("drive_ai_web_size", Json{{"w", wv}, {"h", hv}});
    } catch (...) {
        foundation::log::caught("drive_ai_web.size", std::current_exception());
    }
}

void WebRuntime::lifecycle() {
    // A quarter of the idle time, kept between 0.2 and 5 seconds: 60 gives 5, 2 gives 0.5 and 0.4
    // gives 0.2.
    const double wait_s = std::min(5.0, std::max(0.2, d_.idle_s / 4));
    while (!stop_.is_set()) {
        wake_.wait_for(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(wait_s)));
        // Cleared before tend() runs, so a wake that comes during it leads to another look instead
        // of being lost.
        wake_.clear();
        if (stop_.is_set()) return;
        try {
            tend();
        } catch (...) {
            foundation::log::caught("drive_ai_web.tend", std::current_exception());
        }
    }
}

// One look at the helper. With the gate open it starts a missing one early or lets an unused one
// go; with the gate closed it stops the helper after `idle_s`.
void WebRuntime::tend() {
    const auto now = clock_.monotonic();
    bool on = false;
    try {
        on = inner_.gate();
    } catch (...) {
        // A gate that throws counts as closed.
        on = false;
    }
    if (on) {
        bool rested;
        {
            std::lock_guard lock(state_mutex_);
            // The first look after the gate was closed forgets the rest, so the helper is started
            // early again without waiting for a PDF window.
            if (off_since_) {
                off_since_.reset();
                rested_ = false;
            }
            rested = rested_;
        }
        if (helper_alive()) {
            platform::MonoTime used;
            {
                std::lock_guard lock(state_mutex_);
                used = last_used_;
            }
            if (seconds(used, now) <= d_.prewarm_idle_s) return;
            // The check above ran without this lock, and a question may have used the helper
            // since. Use time and liveness are therefore read again, or a helper that has just
            // shown a question could be stopped.
            std::lock_guard helper_lock(helper_mutex_);
            double idle;
            {
                std::lock_guard lock(state_mutex_);
                idle = seconds(last_used_, clock_.monotonic());
            }
            if (helper_ && helper_->alive() && idle > d_.prewarm_idle_s) {
                inner_.log("drive_ai_web_idle_stop", Json{{"idle_s", std::llround(idle)}, {"where", "unused"}});
                // Waits up to 5 seconds for the exit with `helper_mutex_` held. A question that
                // comes meanwhile waits too and then starts a new helper.
                helper_->stop();
                helper_.reset();
                std::lock_guard lock(state_mutex_);
                // Without this the next look would start the helper again right after it was
                // stopped for lack of use.
                rested_ = true;
            }
            return;
        }
        // While at rest, only a PDF window in front brings an early start. A question does not
        // depend on this, as it calls obtain_helper() itself.
        if (rested) {
            bool pdf = false;
            try {
                pdf = is_pdf_window(d_.title_provider());
            } catch (...) {
                pdf = false;
            }
            if (!pdf) return;
        }
        {
            std::lock_guard lock(state_mutex_);
            // After a failed start the next looks leave the helper alone for PREWARM_RETRY_S,
            // rather than spawning a child each time.
            if (prewarm_failed_at_ && seconds(*prewarm_failed_at_, now) < PREWARM_RETRY_S) return;
        }
        const auto began = clock_.monotonic();
        auto helper = obtain_helper();
        const long long ms = ms_since(clock_, began);
        // Taken only after the start, which may block for its whole time-out; sessions and use
        // times stay reachable meanwhile.
        std::lock_guard lock(state_mutex_);
        if (!helper) {
            prewarm_failed_at_ = clock_.monotonic();
            inner_.log("drive_ai_web_prewarm", Json{{"outcome", "failed"}, {"ms", ms}});
        } else {
            prewarm_failed_at_.reset();
            // Idle time is counted from the moment the helper is ready, so a slow start does not
            // use it up.
            last_used_ = clock_.monotonic();
            rested_ = false;
            inner_.log("drive_ai_web_prewarm", Json{{"outcome", "ready"}, {"ms", ms}});
        }
        return;
    }
    platform::MonoTime since;
    {
        std::lock_guard lock(state_mutex_);
        // Set at the first look that finds the gate closed and left alone by the following ones.
        if (!off_since_) off_since_ = now;
        // Idle time runs from the later of the last use and the switching off. Used at 100 s and
        // off at 130 s with an `idle_s` of 60, the helper is stopped at the first look after 190
        // s.
        since = std::max(last_used_, *off_since_);
    }
    std::lock_guard helper_lock(helper_mutex_);
    if (helper_ && helper_->alive() && seconds(since, now) > d_.idle_s) {
        inner_.log("drive_ai_web_idle_stop", Json{{"idle_s", std::llround(seconds(since, now))}});
        helper_->stop();
        helper_.reset();
    }
}

WebRuntimeDeps capture_ai_deps(const capture::CaptureAiParts& parts, AiDriveClient& client) {
    WebRuntimeDeps deps{DriveAiRuntimeDeps{.gui = parts.gui, .client = client}};
    const capture::CaptureState* state = parts.state;
    // Evaluated anew at each call, so a change of sign-in or of the detection switch takes effect
    // without a new runtime.
    deps.inner.gate = [state] {
        return ai_gate(state, [] { return backend::auth_guard_allows_current(); },
                       [] { return drive::drive_server().ai_detect_on(); });
    };
    // Only the address is kept, so the keys must outlive the runtime built from these deps.
    deps.inner.keys = &parts.keys;
    deps.inner.copier = parts.copier;
    // Read at each AI talk: the window docks left of the cards the loaded popups open.
    deps.inner.popup_widths = [] { return PopupWidths(capture::popup_width_steps(capture::loaded_popups().copy())); };
    return deps;
}

void install_capture_ai(std::function<bool()> drive_enabled) {
    capture::set_capture_ai_maker([drive_enabled = std::move(drive_enabled)](
                                      const capture::CaptureAiParts& parts) -> std::optional<capture::CaptureAi> {
        // Asked when the maker runs, not when it is installed. An unset function counts as
        // disabled, and no runtime is then created.
        if (!drive_enabled || !drive_enabled()) return std::nullopt;
        auto* runtime = new WebRuntime(capture_ai_deps(parts, process_drive_client()));  // the keys worker and detached threads use it; never destroyed
        return capture::CaptureAi{[runtime](std::optional<std::uint64_t> b) { return runtime->fire(b); },
                                  [runtime] { runtime->install(); },
                                  [] { return drive::drive_server().ai_detect_on(); }};
    });
}

}  // namespace tarnwick::ai_popup
