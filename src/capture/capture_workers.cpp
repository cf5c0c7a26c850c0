/*
 * Carries a captured text from the clipboard side to the screen and on to the backend, in three
 * worker loops. The lookup worker takes snapshots from one queue, spawns a card per matching
 * popup, fills the cards as dictionary or translation results arrive, and puts a save on a second
 * queue when a popup asks for one. The save worker takes those works, resolves the source they
 * came from, pins it in the save registry and starts them, and also starts works whose retry is
 * due. The reload worker swaps in a fresh popup list, which the lookup worker copies for every
 * snapshot. Hooks on the registry keep the save counts up to date and pass confirmed saves on for
 * title uploads, so they have to be installed for those two effects to happen.
 */
#include "capture/capture_workers.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <system_error>

#include "backend/backend_error.h"
#include "backend/reload_signal.h"
#include "backend/save_execution.h"
#include "backend/supa_assistants.h"
#include "backend/supa_library.h"
#include "foundation/constants.h"
#include "foundation/log.h"
#include "foundation/log_record.h"
#include "foundation/text.h"
#include "lookup/content_registry.h"
#include "lookup/lookup_presentation.h"
#include "platform/http.h"

namespace tarnwick::capture {
namespace {

using base::json::Json;
namespace log = foundation::log;

// Used by the lookup and reload workers when their dependencies bring no note callback.
void console_note(std::string_view note) { std::cerr << "capture: " << note << '\n'; }

// Counts from a to b and drops the fraction: 1.9 ms gives 1. The result is negative when b is
// earlier than a.
long long whole_ms(platform::MonoTime a, platform::MonoTime b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// The captured window and raw title the lookup froze into a save's payload.
std::pair<std::uint64_t, std::string> captured_window(const Json& payload) {
    // A missing field, or one of the wrong JSON type, leaves the default in place, so callers get
    // window 0 or an empty title instead of an exception.
    std::uint64_t window = 0;
    std::string title;
    auto capture = payload.find("capture");
    if (capture != payload.end() && capture->is_object()) {
        auto h = capture->find("hwnd");
        if (h != capture->end() && h->is_number_unsigned()) window = h->get<std::uint64_t>();
        auto t = capture->find("raw_title");
        if (t != capture->end() && t->is_string()) title = t->get<std::string>();
    }
    return {window, title};
}

bool system_network_error(const std::system_error& e) {
    using std::errc;
    for (errc c : {errc::connection_refused, errc::connection_reset, errc::connection_aborted, errc::timed_out,
                   errc::network_unreachable, errc::network_down, errc::host_unreachable, errc::not_connected,
                   errc::broken_pipe, errc::network_reset})
        if (e.code() == std::make_error_code(c)) return true;
    return false;
}

// The length test comes first, so code[0] is there to be read. "503" passes; "404", "50" and "5xx"
// do not.
bool digits_in_5xx(std::string_view code) {
    if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    return code[0] == '5';
}

}  // namespace

// The first number in the text is the limit, the second the size of what was copied.
std::string over_long_sentence_text(std::size_t chars) {
    return fmt::format("문장이 {}자를 넘어 번역하지 않았어요 (복사된 텍스트: {}자)", foundation::MAX_SENT_LEN, chars);
}

// Built on the first call and never deleted, so threads still running while the process exits can
// keep using the reference.
CaptureQueues& capture_queues() {
    static auto* queues = new CaptureQueues();
    return *queues;
}

// Lives as long as the process, like the queues; the reload worker replaces its contents while the
// lookup worker copies them.
LoadedPopups& loaded_popups() {
    static auto* popups = new LoadedPopups();
    return *popups;
}

// Tells a bad read from an empty one: a value that is not an array throws, while an empty array
// gives an empty list. ReloadWorker::step relies on the throw to keep the present popups and try
// again. A row that is no object, or has no string name, is dropped without failing the others.
std::vector<LoadedPopup> normalise_popup_rows(const Json& rows) {
    if (!rows.is_array()) throw backend::supa::MalformedRead();
    std::vector<LoadedPopup> out;
    for (const auto& row : rows) {
        if (!row.is_object()) continue;
        auto name = row.find("name");
        if (name == row.end() || !name->is_string()) continue;
        // A stored row holds what the page or another client put there: a card takes no more than
        // a popup can hold (the first contents the registry knows, the name's first characters).
        std::vector<std::string> contents;
        if (auto c = row.find("contents"); c != row.end() && c->is_array())
            for (const auto& id : *c) {
                // Only accepted ids count towards the limit. If it were 2, the ids unknown, a, b,
                // c would give a and b.
                if (contents.size() == lookup::POPUP_CONTENTS_MAX) break;
                if (id.is_string() && lookup::find_content(id.get_ref<const std::string&>()))
                    contents.push_back(id.get<std::string>());
            }
        auto save = row.find("save");
        // Only a JSON true turns saving on; a missing field, 1 or "true" leaves it off.
        const bool saves = save != row.end() && save->is_boolean() && save->get<bool>();
        auto options = row.find("options");
        out.push_back(normalise_popup(foundation::text::prefix(name->get_ref<const std::string&>(), lookup::POPUP_NAME_MAX),
                                      contents, saves,
                                      options == row.end() ? Json(nullptr) : *options));
    }
    return out;
}

// ---- Save accounting and the registry's hooks.

void SaveAccounting::update(const backend::SaveStats& stats) {
    commit_unknown_ = stats.commit_unknown;
    pending_ = stats.pending;
    unresolved_ = 0;
    // The registry's stats may hold no entry for this state, which counts as zero.
    auto retry = stats.states.find(std::string(backend::save_state::RETRY_SCHEDULED));
    retry_ = retry == stats.states.end() ? 0 : retry->second;
}

// Each counter is loaded on its own, so a read during update() can mix counts from two updates.
SaveCounts SaveAccounting::read() const {
    return SaveCounts{commit_unknown_.load(), pending_.load(), unresolved_.load(), retry_.load()};
}

SaveAccounting& save_accounting() {
    static auto* accounting = new SaveAccounting();
    return *accounting;
}

// Called for each work that reaches a terminal state, and lets through only confirmed words and
// sentences of the current account that have a window title, as long as exit has not been
// requested. Anything else returns without an effect.
void title_hand_off(const SaveHooks& hooks, const backend::SaveWork& work, const backend::SaveResult& result) {
    if (result.state != backend::save_state::CONFIRMED) return;
    if (work.kind() != "word" && work.kind() != "sentence") return;
    if (hooks.stops.exit_requested.is_set()) return;
    const auto& ctx = work.auth_context_ref();
    // An unset is_current counts as not current, so nothing is handed off without an account
    // check.
    if (!hooks.is_current || !hooks.is_current(ctx)) return;
    const std::string raw_title = captured_window(work.payload()).second;
    if (raw_title.empty() || !hooks.title_request) return;
    hooks.title_request(ctx, lookup::title_key_for(raw_title), work.source_id());
}

void install_save_hooks(SaveHooks hooks, backend::SaveRegistry& registry) {
    // Both callbacks share one copy of the hooks, which therefore lives until the registry lets go
    // of the last of them.
    auto shared_hooks = std::make_shared<SaveHooks>(std::move(hooks));
    registry.set_on_change([shared_hooks](const backend::SaveStats& stats) { shared_hooks->accounting.update(stats); });
    registry.set_on_terminal([shared_hooks](const backend::SaveWork& work, const backend::SaveResult& result) {
        title_hand_off(*shared_hooks, work, result);
    });
}

lookup::TitleVec& title_uploads(CaptureShared& shared) {
    // The callbacks hold their own copy of the budget handle and do not go back through shared
    // when a slot is taken or returned.
    auto budget = shared.title_budget;
    return lookup::title_vec(lookup::QueueSlots{[budget] { return budget->acquire(); },
                                                [budget] { budget->release(); }});
}

// Uploads are invalidated before the cache is shut down. The result is that of the cache shutdown
// alone.
bool stop_title_work(lookup::TitleVec& uploads) {
    uploads.invalidate();
    return lookup::shutdown_title_cache();
}

Json title_embed_figures(lookup::TitleVec& uploads) {
    // Both upload figures come from one stats snapshot, so they belong to the same moment; prewarm
    // is read from a separate counter.
    const lookup::TitleVecStats stats = uploads.stats();
    return Json{{"prewarm", static_cast<long long>(lookup::embed_attempts())},
                {"upload", static_cast<long long>(stats.attempts)},
                {"upload_ok", static_cast<long long>(stats.ok)}};
}

void install_save_hooks(CaptureShared& shared) {
    // The hook below keeps this reference, so the uploads object has to outlive the registry's
    // callbacks.
    lookup::TitleVec& uploads = title_uploads(shared);
    // The last member is left empty here and set on the next line, because the lambda needs the
    // uploads reference.
    SaveHooks hooks{save_accounting(), shared.stops, backend::completion_is_current, {}};
    hooks.title_request = [&uploads](const backend::ContextPtr& ctx, const std::optional<std::string>& title_key,
                                     const std::optional<std::string>& source_id) {
        // Only queues the job: quick enough for the registry's lock.
        backend::AuthOperation op(ctx);
        // The operation above stays open until the lambda returns, so the request is queued within
        // the saved work's account.
        uploads.request(title_key, source_id);
    };
    install_save_hooks(std::move(hooks), backend::save_works());
}

// ---- Lookup worker.

LookupWorker::LookupWorker(LookupWorkerDeps deps) : d_(std::move(deps)) {
    // A dependency left empty gets its production function, and one that is supplied is kept.
    // There is no default for is_current, which handle() calls without testing it, so the caller
    // must set it.
    if (!d_.lookup)
        d_.lookup = [](std::string_view text, const lookup::OnPartial& on_partial, const std::vector<std::string>& sources,
                       const std::optional<std::string>& title, const backend::Deadline& deadline,
                       const std::function<bool()>& is_current) {
            lookup::lookup(text, on_partial, sources, title, deadline, is_current);
        };
    if (d_.engine_sources.empty())
        for (const auto& s : lookup::SOURCES) d_.engine_sources.push_back(s.name);
    if (!d_.accept) d_.accept = [](const backend::SaveWork& w) { return backend::accept_save_work(w, true); };
    if (!d_.cancel) d_.cancel = [](const std::string& id) { backend::save_works().cancel(id); };
    if (!d_.note) d_.note = console_note;
}

// A note sink that throws must not cut a snapshot short: in the skip case the notice card is sent
// after the note.
void LookupWorker::note(std::string_view text) {
    try {
        d_.note(text);
    } catch (...) {
    }
}

// The message travels with the account the text was captured under, not the one active at sending
// time. Without a gui_put it is dropped.
void LookupWorker::send(GuiMessage message, const CaptureSnapshot& snap) {
    if (d_.gui_put) d_.gui_put(std::move(message), snap.auth_context);
}

// An empty take only leads back to the stop test. A snapshot already taken is handled to its end
// even if stop is set in the meantime.
void LookupWorker::run(const foundation::ThreadEvent& stop) {
    // Asleep until a snapshot or the stop flag: an idle worker never wakes.
    while (!stop.is_set())
        if (auto snap = d_.lookup_queue.get(stop)) handle_taken(*snap);
}

// One turn of the loop with a bounded wait. True means a snapshot was taken, even if handling it
// failed, since handle_taken() logs the failure and swallows it.
bool LookupWorker::step(Duration wait) {
    auto snap = d_.lookup_queue.get(wait);
    if (!snap) return false;
    handle_taken(*snap);
    return true;
}

void LookupWorker::handle_taken(const CaptureSnapshot& snap) {
    try {
        handle(snap);
    } catch (const std::exception& e) {
        log::caught("capture.popup_worker", e);
    } catch (...) {
        log::caught("capture.popup_worker", std::current_exception());
    }
    // Both catches fall through to here, so every snapshot taken is matched by one task_done,
    // failed or not.
    d_.lookup_queue.task_done();
}

// Spawns the cards first, then runs the lookup, whose partial results fill them through collect(),
// and last decides about the save. The account is tested at the start, during the lookup through
// the callback, and again before saving.
void LookupWorker::handle(const CaptureSnapshot& snap) {
    const auto context_current = [this, ctx = snap.auth_context] { return d_.is_current(ctx); };
    if (!context_current()) return;
    if (last_sequence_ && *last_sequence_ == snap.sequence) return;  // one copy handled twice
    // Recorded before the work begins, so a snapshot whose lookup throws is not tried again under
    // the same sequence number.
    last_sequence_ = snap.sequence;
    const platform::MonoTime started = d_.clock.monotonic();
    const Decision& decision = snap.classification;

    if (decision.kind == decision_kind::SKIP) {
        if (!decision.reason.empty()) note(decision.reason);
        if (decision.notify) {
            CardKey key{d_.shared.cards.next(), std::string(NOTICE_NAME)};
            send(SpawnCard{key, std::string(card_text::SENTENCE_HEADWORD), std::string(NOTICE_NAME), std::nullopt}, snap);
            // The classified text may be shorter than what was copied, so the larger count is
            // shown: 300 characters kept out of 1200 copied reports 1200.
            send(FillCard{key, {lookup::Section{"", over_long_sentence_text(
                          std::max(foundation::text::length(decision.text), snap.copied_chars))}}},
                 snap);
        }
        return;
    }

    const std::string input_type(decision.input_type);
    const bool is_word = decision.kind == decision_kind::WORD;
    const std::string& text = decision.text;
    const std::string headword = is_word ? text : std::string(card_text::SENTENCE_HEADWORD);

    // needed holds the sources this card waits for. The two flags make sure that it is filled once
    // and retitled once, however many results come in.
    struct Card {
        LoadedPopup popup;
        CardKey key;
        std::vector<std::string> needed;
        bool filled = false;
        bool retitled = false;
    };
    std::vector<Card> cards;
    // Works on a copy, so a reload in the middle of a lookup does not change the cards already on
    // screen.
    for (auto& popup : d_.popups.copy())
        if (lookup::matches_input(popup.contents, input_type)) cards.push_back(Card{std::move(popup), {}, {}});
    if (cards.empty()) {
        note("no custom popup for this input");
        return;
    }

    // All cards of one copy share this number and are told apart by popup name: number 7 with
    // popups A and B gives the keys {7, A} and {7, B}.
    const long long n = d_.shared.cards.next();
    bool saving = false;
    std::set<std::string> asked;
    for (auto& card : cards) {
        card.key = CardKey{n, card.popup.name};
        send(SpawnCard{card.key, headword, card.popup.name, card.popup.resolved}, snap);
        // Sources the engine does not offer are left out. A card waiting for one would never have
        // all its results and so would never be filled.
        for (auto& source : lookup::sources_needed(card.popup.contents, input_type))
            if (std::find(d_.engine_sources.begin(), d_.engine_sources.end(), source) != d_.engine_sources.end())
                card.needed.push_back(source);
        asked.insert(card.needed.begin(), card.needed.end());
        saving = saving || card.popup.save;
    }
    const std::string save_source(is_word ? lookup::SOURCE_DICTIONARY : lookup::SOURCE_TRANSLATION);
    // One saving popup is enough, and the save needs this source even if no card shows it. A word
    // save reads the dictionary result, a sentence save the translation.
    if (saving) asked.insert(save_source);

    lookup::LookupResults results;
    auto result_of = [&](std::string_view source) -> const lookup::LookupResult* {
        auto it = results.find(source);
        return it == results.end() ? nullptr : &it->second;
    };
    // A source that has not answered gives an empty status, which lets the comparisons below work
    // without a null test.
    auto status_of = [&](std::string_view source) {
        const auto* r = result_of(source);
        return r ? lookup::result_status(*r) : std::string_view{};
    };

    // Sends the contents of each unfilled card whose needed sources have all answered. A card
    // needing endic and the dictionary stays as it is after the first result and is filled by the
    // second; a card needing no source is filled on the first call.
    auto fill = [&] {
        for (auto& card : cards) {
            if (card.filled) continue;
            if (!std::all_of(card.needed.begin(), card.needed.end(),
                             [&](const std::string& s) { return result_of(s) != nullptr; }))
                continue;
            auto sections = lookup::build_lookup_sections(card.popup.contents, results, input_type);
            // Empty sections are replaced by the most specific reason available: generation not
            // available, then not in the dictionary, then lookup failed. If none applies, the
            // placeholder is sent as built.
            if (lookup::is_empty_placeholder(sections)) {
                std::optional<std::string> replaced;
                if (const auto* my = result_of(lookup::SOURCE_DICTIONARY);
                    my && lookup::result_status(*my) == lookup::status::NOT_FOUND) {
                    auto gen = lookup::text_member(*my, "generation_status");
                    auto reason = lookup::text_member(*my, "generation_reason");
                    // A missing reason differs from REJECTED, so it also leads to the generation
                    // text. A rejected one falls through to the not-in-dictionary text.
                    if ((gen == lookup::generation_status::UNAVAILABLE || gen == lookup::generation_status::PENDING) &&
                        reason != lookup::lookup_reason::REJECTED)
                        replaced = lookup::generation_unavailable_text(reason);
                }
                if (!replaced && (status_of("endic") == lookup::status::NOT_FOUND ||
                                  status_of(lookup::SOURCE_DICTIONARY) == lookup::status::NOT_FOUND))
                    replaced = std::string(card_text::NOT_IN_DICTIONARY);
                if (!replaced && std::any_of(card.needed.begin(), card.needed.end(), [&](const std::string& s) {
                        return status_of(s) == lookup::status::ERROR;
                    }))
                    replaced = std::string(card_text::LOOKUP_FAILED);
                if (replaced) sections = {lookup::Section{"", *replaced}};
            }
            send(FillCard{card.key, std::move(sections)}, snap);
            card.filled = true;
        }
    };

    // Puts the dictionary form in the headline once it is known: for the copied word "ran" with
    // the lemma "run", the card gets "run" as its title and keeps "ran" beside it. The comparison
    // is exact, so a difference in case alone also retitles.
    auto retitle = [&] {
        const auto* my = result_of(lookup::SOURCE_DICTIONARY);
        if (!is_word || !my || lookup::result_status(*my) != lookup::status::OK) return;
        auto lemma = lookup::text_member(*my, "lemma");
        if (!lemma || lemma->empty() || *lemma == text) return;
        for (auto& card : cards) {
            if (card.retitled) continue;
            send(RetitleCard{card.key, std::string(*lemma), text}, snap);
            card.retitled = true;
        }
    };

    // One deadline covers both the lookup and the save that may follow, so time spent looking up
    // is taken from the save. If the limit were 30 s and the lookup took 4 s, 26 s would be left.
    const platform::MonoTime deadline =
        d_.clock.monotonic() + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(SAVE_DEADLINE_S));
    // The result is stored before anything else because retitle() and fill() read it from results.
    // It uses local variables by reference and without a lock, so the lookup must not call it from
    // two threads at once or after returning. A later result for the same source replaces the
    // earlier one but does not refill a card already sent.
    auto collect = [&](std::string_view name, const lookup::LookupResult& data, std::string_view) {
        results[std::string(name)] = data;
        if (name == lookup::SOURCE_DICTIONARY) retitle();
        fill();
    };
    d_.lookup(text, collect, std::vector<std::string>(asked.begin(), asked.end()), snap.raw_title,
              backend::Deadline(deadline, d_.clock), context_current);
    // Covers cards that no partial result has filled, such as one that needs no source when
    // collect() was never called.
    fill();
    const platform::MonoTime looked = d_.clock.monotonic();

    // Logging has its own try, so that a standard exception raised while building the record does
    // not cost the user the save below.
    try {
        const auto* my = result_of(lookup::SOURCE_DICTIONARY);
        // For a capture at 100 ms that was ready at 130, started at 150 and looked up by 900,
        // ms_clip is 50, ms_look 750 and ms_queue 20.
        Json fields = {{"kind_in", std::string(decision.kind)},
                       {"status", my ? Json(std::string(lookup::result_status(*my))) : Json(nullptr)},
                       {"senses", my && my->is_object() && my->contains("senses") && (*my)["senses"].is_array()
                                      ? (*my)["senses"].size()
                                      : 0},
                       {"ms_clip", whole_ms(snap.captured_at, started)},
                       {"ms_look", whole_ms(started, looked)}};
        if (snap.ready_at) fields["ms_queue"] = whole_ms(*snap.ready_at, started);
        log::event("capture", fields);
        if (is_word && my && lookup::result_status(*my) == lookup::status::NOT_FOUND)
            log::event("coverage_miss",
                       {{"gen_status", std::string(lookup::text_member(*my, "gen_status").value_or("unknown"))}});
    } catch (const std::exception& e) {
        log::caught("capture.popup_worker.event", e);
    }

    // The lookup may have taken a while, so the account is tested again: a text copied under one
    // account is not saved after a switch to another.
    if (!saving || !context_current()) return;
    if (is_word) {
        const auto* my = result_of(lookup::SOURCE_DICTIONARY);
        if (my && lookup::result_status(*my) == lookup::status::OK)
            enqueue_lookup_save(snap, "word", text, *my, deadline);
        else
            note("word not saved: no dictionary entry");
    } else {
        const auto* tr = result_of(lookup::SOURCE_TRANSLATION);
        auto korean = tr ? lookup::text_member(*tr, "korean") : std::nullopt;
        // The status alone is not enough: a translation marked OK but without Korean text is not
        // saved.
        if (tr && lookup::result_status(*tr) == lookup::status::OK && korean && !korean->empty())
            enqueue_lookup_save(snap, "sentence", text, *tr, deadline);
        else
            note("sentence not saved: no translation");
    }
}

// Returns the operation id only when the work has been both accepted and queued. Any other outcome
// gives nullopt, and a capacity or admission refusal is also reported through reject_input.
std::optional<std::string> LookupWorker::enqueue_lookup_save(const CaptureSnapshot& snap, std::string_view kind,
                                                             const std::string& text,
                                                             const lookup::LookupResult& result,
                                                             platform::MonoTime deadline) {
    // The lambda that watches the stop flag captures this worker, so the worker has to outlive
    // whatever keeps the callback.
    backend::LookupSaveInput input{snap.auth_context,
                                   std::string(kind),
                                   text,
                                   result,
                                   true,
                                   snap.capture_id,
                                   Json(snap.hwnd),
                                   snap.raw_title,
                                   d_.is_current,
                                   [this] { return !d_.shared.stops.workers_stop.is_set(); },
                                   deadline};
    auto work = backend::work_from_lookup(input, d_.clock);
    if (!work) return std::nullopt;
    // An early test that avoids accepting a work only to cancel it. It reserves no place, so the
    // result of put() below still decides.
    if (d_.save_queue.full()) {
        d_.shared.reject_input("SAVE_CAPACITY");
        return std::nullopt;
    }
    std::optional<backend::SaveWork> accepted;
    try {
        // Only a SaveError is treated as a refusal; other exceptions leave through handle() and
        // are logged in handle_taken().
        accepted = d_.accept(*work);
    } catch (const backend::SaveError&) {
        d_.shared.reject_input("SAVE_ADMISSION_CLOSED_OR_FULL");
        return std::nullopt;
    }
    const std::string id = accepted->operation_id();
    if (!d_.save_queue.put(*accepted)) {
        // The work is already accepted at this point. Without the cancel it would stay there with
        // no queue entry to get it resolved and started.
        d_.cancel(id);
        d_.shared.reject_input("SAVE_CAPACITY");
        return std::nullopt;
    }
    return id;
}

// ---- Save worker.

bool source_failure_retryable(const std::exception& error) {
    // The first type that matches decides and the later tests are not reached, so changing their
    // order could change the answer for an exception that fits more than one.
    if (const auto* h = dynamic_cast<const platform::HttpError*>(&error)) {
        using K = platform::HttpErrorKind;
        switch (h->kind()) {
            case K::connect:
            case K::read:
            case K::write:
            case K::remote_protocol:
            case K::local_protocol:
            case K::connect_timeout:
            case K::read_timeout:
            case K::write_timeout:
            case K::pool_timeout: return true;
            default: return false;
        }
    }
    if (const auto* s = dynamic_cast<const std::system_error*>(&error)) return system_network_error(*s);
    if (const auto* b = dynamic_cast<const backend::BackendError*>(&error)) {
        // Either field can make the error retryable: status 503 does, and so does status 404 with
        // the server code "502".
        if (b->status() && *b->status() >= 500 && *b->status() <= 599) return true;
        return digits_in_5xx(b->server_code());
    }
    if (const auto* c = dynamic_cast<const foundation::CodedError*>(&error)) {
        // The resolution went stale rather than being refused, so another attempt can start
        // afresh.
        if (c->code() == lookup::source_code::STALE_SOURCE_RESOLUTION) return true;
        return digits_in_5xx(c->code());
    }
    return false;
}

WindowDescriber::WindowDescriber(platform::Foreground& foreground, platform::ProcessFacade& processes)
    : foreground_(foreground), processes_(processes) {}

// Builds a reader for each call around the accessibility client published at that moment, which
// may be null. SaveWorker::run owns the client and withdraws it on leaving, so no call may still
// be using it when that loop ends.
lookup::SourceDescription WindowDescriber::describe(const lookup::Window& window) {
    lookup::SourceReader reader(foreground_, processes_, accessibility_.load());
    return reader.get_source(window);
}

SaveWorker::SaveWorker(SaveWorkerDeps deps) : d_(std::move(deps)) {
    // The default callbacks hold pointers to the registry and the stop flags, which therefore have
    // to outlive the worker. The resolve and is_current callbacks have no default and must be
    // supplied.
    if (!d_.start) d_.start = [reg = &d_.registry](const backend::SaveWork& w) { backend::start_save_work(w, *reg); };
    if (!d_.wait_stop)
        d_.wait_stop = [stops = &d_.shared.stops](Duration d) { return stops->workers_stop.wait_for(d); };
    if (!d_.make_accessibility) d_.make_accessibility = platform::make_atspi_accessibility;
}

void SaveWorker::run(const foundation::ThreadEvent& stop) {
    // The address-bar reader: no accessibility bus (or a client that cannot be made) means no
    // address on the saved sources, never a stopped save worker.
    std::unique_ptr<platform::Accessibility> accessibility;
    try {
        accessibility = d_.make_accessibility();
    } catch (const std::exception& e) {
        log::caught("capture.save.accessibility", e);
    } catch (...) {
        log::caught("capture.save.accessibility", std::current_exception());
    }
    if (d_.describer) d_.describer->use(accessibility.get());
    try {
        while (!stop.is_set()) {
            // While works are settling (a retry may come due) it looks every WORKER_QUEUE_WAIT;
            // otherwise it sleeps until a work or the stop flag: a work only becomes unfinished
            // through the save queue, whose put wakes it.
            const bool settling = d_.registry.stats().settling;
            auto work = d_.save_queue.get(stop, settling ? std::optional<Duration>(WORKER_QUEUE_WAIT) : std::nullopt);
            // Coming back empty without a stop means that the wait ran out, which is the moment to
            // look for retries that are due.
            if (work) handle_taken(*work);
            else if (!stop.is_set()) start_due();
        }
    } catch (...) {
        // Failures of single works are dealt with in handle() and start_due(). What arrives here
        // ends the loop for good, so it is reported as fatal and shown to the user.
        d_.shared.worker_fatal(FatalCode::save_worker_died);
        save_stopped_card();
    }
    // Withdrawn before the local unique_ptr destroys the client, so the describer is not left with
    // a dangling pointer.
    if (d_.describer) d_.describer->use(nullptr);
}

// Runs inside the catch handler of run(), so it lets nothing escape: an exception would skip
// withdrawing the accessibility client. The card is sent with a null context, as it concerns no
// single account.
void SaveWorker::save_stopped_card() {
    try {
        const CardKey key = save_error_key();
        auto options = lookup::resolve_options(Json{{"duration", card_text::SAVE_ERROR_SECONDS}});
        if (!d_.gui_put) return;
        d_.gui_put(SpawnCard{key, std::string(card_text::SAVE_ERROR_TITLE), std::string(NOTICE_NAME), options},
                   nullptr);
        d_.gui_put(FillCard{key, {lookup::Section{"", std::string(card_text::SAVE_STOPPED)}}}, nullptr);
    } catch (...) {
    }
}

// False means that no work came within the wait, though due retries may have been started.
bool SaveWorker::step(Duration wait) {
    auto work = d_.save_queue.get(wait);
    if (!work) {
        start_due();
        return false;
    }
    handle_taken(*work);
    return true;
}

// Has no catch of its own: handle() turns a failed work into a rejection, and whatever still
// escapes ends the loop in run().
void SaveWorker::handle_taken(const backend::SaveWork& work) {
    handle(work);
    d_.save_queue.task_done();
}

void SaveWorker::start_due() {
    for (const auto& work : d_.registry.due()) {
        // The try sits inside the loop so that one work failing to start does not hold back the
        // others.
        try {
            d_.start(work);
        } catch (const std::exception& e) {
            log::caught("capture.save.due", e);
        }
    }
}

// Takes a work from resolving to started: test the account, find the source id, pin it, start. A
// failure on the way rejects the work in the registry, so that its row does not stay in resolving.
void SaveWorker::handle(const backend::SaveWork& work) {
    const std::string& id = work.operation_id();
    ResolveOutcome why;
    try {
        d_.registry.resolving(id);
        const auto& ctx = work.auth_context_ref();
        // Tested before any request, so a work from an account no longer current is rejected
        // without resolving its source.
        if (!d_.is_current(ctx)) {
            d_.registry.reject_unsent(id, "stale_account");
            return;
        }
        std::string source_id;
        // A work that already carries a source id skips the resolving and its retries.
        if (work.source_id()) {
            source_id = *work.source_id();
        } else {
            auto [window, title] = captured_window(work.payload());
            Json source = resolve_source(ctx, window, title, why);
            // An answer without a string source_id is not an error: the id stays empty and the
            // work is still pinned and started.
            if (source.is_object() && source.contains("source_id") && source["source_id"].is_string())
                source_id = source["source_id"].get<std::string>();
        }
        // Pinning also moves the row out of resolving, so that the registry drives it.
        d_.start(d_.registry.pin_source(id, source_id));
    } catch (...) {
        auto error = std::current_exception();
        const std::string code = backend::classify_error(error).code;
        // The registry may refuse the rejection too; that is logged separately so the event below
        // is still written with the first error.
        try {
            d_.registry.reject_unsent(id, code);
        } catch (const std::exception& e) {
            log::caught("capture.save.reject", e);
        }
        // If no resolve attempt has failed, why.reason is empty and the event names admission as
        // the stage, with the registry or start call as the cause.
        log::event("save_operation_unconfirmed",
                   {{"error_code", "SAVE_RESOLVE_OR_ADMISSION"},
                    {"reason", why.reason.empty() ? std::string(resolve_reason::ADMISSION) : std::string(why.reason)},
                    {"count", why.attempt},
                    {"exc", foundation::log::exception_class_name(error)}});
    }
}

Json SaveWorker::resolve_source(const backend::ContextPtr& ctx, std::uint64_t window, const std::string& raw_title,
                                ResolveOutcome& why) {
    // Tries until a result, a failure not worth repeating, the attempt limit, an account change or
    // a stop. If the limit were 3, two network failures and then a success would return on attempt
    // 3, with why still holding attempt 2.
    for (int attempt = 1;; ++attempt) {
        try {
            return d_.resolve(ctx, window, raw_title);
        } catch (const std::exception& e) {
            const bool retry = source_failure_retryable(e);
            // Filled in before the rethrow below, because handle() reads it when it logs the
            // failure.
            why = {retry ? resolve_reason::NETWORK : resolve_reason::REJECTED, attempt};
            if (!retry || attempt >= MAX_SAVE_ATTEMPTS || !d_.is_current(ctx)) throw;
            log::caught("capture.save.resolve_retry", e, {{"count", attempt}});
            // Attempt 1 uses delay 0, attempt 2 delay 1. The last attempt has already rethrown
            // above, so the table needs one entry fewer than the attempt limit. A true result
            // means stop was set during the wait, and the current failure is passed on.
            if (d_.wait_stop(SOURCE_RESOLVE_DELAYS_S[static_cast<std::size_t>(attempt - 1)])) throw;
        } catch (...) {
            why = {resolve_reason::REJECTED, attempt};
            throw;
        }
    }
}

// ---- Reload worker.

ReloadWorker::ReloadWorker(ReloadWorkerDeps deps) : d_(std::move(deps)) {
    // The two invalidate callbacks and wait_stop get no default and may stay empty; step() tests
    // them before use.
    if (!d_.wait_reload) d_.wait_reload = backend::reload_signal::wait_reload;
    if (!d_.read_popups) d_.read_popups = backend::supa::get_assistants;
    if (!d_.note) d_.note = console_note;
}

void ReloadWorker::run(const foundation::ThreadEvent& stop) {
    while (!stop.is_set()) step(stop);
}

bool ReloadWorker::step(const foundation::ThreadEvent& stop) {
    // A wait that ends without a signal returns to run(), which tests the stop flag before waiting
    // again.
    if (!d_.wait_reload(RELOAD_WAIT_MS)) return false;
    // The caches are dropped before the popups are read. A standard exception here is logged and
    // does not prevent the reload.
    try {
        if (d_.invalidate_sources) d_.invalidate_sources();
        if (d_.invalidate_titles) d_.invalidate_titles();
    } catch (const std::exception& e) {
        log::caught("capture.customs_reload", e);
    }
    // The 2 s sleeps wait on the stop flag: a join at exit never waits behind them.
    auto sleep = [&](Duration d) { return d_.wait_stop ? d_.wait_stop(d) : stop.wait_for(d); };
    for (int attempt = 1; attempt <= RELOAD_ATTEMPTS; ++attempt) {
        if (stop.is_set()) return false;
        try {
            // Reading and checking come before replace(), so a failed or malformed read leaves the
            // present popups in use.
            auto list = normalise_popup_rows(d_.read_popups());
            // Taken before the move, after which the size of the list can no longer be relied on.
            const std::size_t count = list.size();
            d_.popups.replace(std::move(list));
            // The new popups are in place by now. Without this inner try a failing note would
            // count as a failed attempt and cause another read.
            try {
                d_.note(fmt::format("custom popups reloaded: {}", count));
            } catch (...) {
            }
            return true;
        } catch (const std::exception& e) {
            log::caught("capture.customs_reload", e, {{"count", attempt}});
        } catch (...) {
            log::caught("capture.customs_reload", std::current_exception(), {{"count", attempt}});
        }
        if (sleep(RELOAD_RETRY_SLEEP)) return false;
    }
    // All attempts failed: the earlier popups stay, and the next read waits for a new reload
    // signal.
    return false;
}

// ---- The process's workers.

void run_as_account_worker(std::string_view name, const std::function<void()>& body) {
    // Held until the body returns, so the whole worker loop runs inside one operation. If
    // admission fails with a standard exception, the body is not run at all; exceptions from the
    // body itself are passed to the caller.
    std::optional<backend::AuthOperation> op;
    try {
        op.emplace();
    } catch (const std::exception& e) {
        log::caught(fmt::format("{}.admission", name), e);
        return;
    }
    body();
}

// The dependency structs are filled by position, so a new field in the middle of one would shift
// the entries after it. Most {} entries are given their defaults by the worker constructors.
// Several lambdas capture this, so the object must stay at its address while a body runs.
CaptureWorkers::CaptureWorkers(CaptureShared& shared, GuiPut gui_put, platform::Foreground& foreground,
                               platform::ProcessFacade& processes, platform::Clock& clock)
    : shared_(shared),
      describer_(foreground, processes),
      resolver_(lookup::backend_source_server(), [this](const lookup::Window& w) { return describer_.describe(w); }),
      lookup_(LookupWorkerDeps{shared, capture_queues().lookup, capture_queues().save, loaded_popups(), gui_put, clock,
                               {}, {}, backend::completion_is_current, {}, {}, {}}),
      save_(SaveWorkerDeps{shared, capture_queues().save, backend::save_works(), gui_put,
                           backend::completion_is_current, {},
                           [this](const backend::ContextPtr& ctx, std::uint64_t window, const std::string& title) {
                               // The source is resolved under the context of the work being saved,
                               // not under the operation the worker thread itself was admitted
                               // with.
                               return backend::run_in_context(ctx, [&] { return resolver_.resolve(window, title); });
                           },
                           {}, {}, &describer_}),
      reload_(ReloadWorkerDeps{loaded_popups(),
                               {},
                               [this] { resolver_.invalidate(); },
                               [&shared] { title_uploads(shared).invalidate(); },
                               {},
                               [&shared](Duration d) { return shared.stops.control_stop.wait_for(d); },
                               {}}) {}

// The returned function captures this and blocks its thread until workers_stop is set, so the
// workers have to outlive that thread.
std::function<void()> CaptureWorkers::lookup_body() {
    return [this] { run_as_account_worker(LOOKUP_THREAD, [this] { lookup_.run(shared_.stops.workers_stop); }); };
}

std::function<void()> CaptureWorkers::save_body() {
    return [this] { run_as_account_worker(SAVE_THREAD, [this] { save_.run(shared_.stops.workers_stop); }); };
}

// Watches control_stop, the same flag its retry sleep waits on, so setting workers_stop alone ends
// the other two loops but not this one.
std::function<void()> CaptureWorkers::reload_body() {
    return [this] { run_as_account_worker(RELOAD_THREAD, [this] { reload_.run(shared_.stops.control_stop); }); };
}

// The object is never deleted here, so the thread bodies can refer to it until the process ends.
// Each call builds another set of workers on the same process-wide queues.
CaptureWorkers& make_capture_workers(CaptureShared& shared, GuiPut gui_put, platform::Foreground& foreground) {
    return *new CaptureWorkers(shared, std::move(gui_put), foreground);
}

}  // namespace tarnwick::capture
