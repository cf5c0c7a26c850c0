/*
 * Sends an accepted save to the backend and turns the reply or failure into an Outcome, and gives
 * callers the entry points around the registry. A save is accepted, handed to a registry driver by
 * start_save_work, and sent from there by execute_save_work, with currency and save_recovery as
 * the driver's account tests. Words go through one RPC judged by its reply; reviews and sentences
 * are inserted under the operation id, so a doubtful insert can be looked up again. save_review
 * and save_close build on this: one waits for a proof, the other for the registry to settle.
 */
#include "backend/save_execution.h"

#include <thread>

#include "backend/auth_sessions.h"
#include "backend/backend_client.h"
#include "backend/backend_error.h"
#include "backend/postgrest.h"
#include "backend/supa_library.h"
#include "foundation/text.h"

namespace tarnwick::backend {
namespace {

// Numbers skip the type() test because signed and unsigned integers can carry different type tags
// for the same value. Integer against float still fails, so 1 does not match 1.0.
bool same_value(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() != b.is_number_float()) return false;
        return a == b;
    }
    return a.type() == b.type() && a == b;
}

// The read-back selects exactly the written keys, so its row can go through the same own_row_proof
// as the insert's reply.
std::string joined_columns(const Json& row) {
    std::string out;
    for (auto it = row.begin(); it != row.end(); ++it) out += (out.empty() ? "" : ",") + it.key();
    return out;
}

// The insert's reply and, when it proved nothing, the read-back under the same id; each within the
// row written and what the table adds to it (`row_bytes`).
Outcome write_row(BackendClient& client, const SaveWork& work, const std::string& table, const std::string& id_column,
                  const Json& row, std::size_t row_bytes) {
    const postgrest::Request insert = postgrest::Query(table).insert(row);
    const auto bound = postgrest::returned_row(insert, row_bytes);
    try {
        TableResult res = client.execute(insert, bound);
        // A reply that arrives but does not prove the row is no failure yet: control falls through
        // to the read-back.
        if (res.data.is_array() && res.data.size() == 1 && own_row_proof(res.data[0], row))
            return Outcome::confirmed(res.data[0]);
    } catch (const std::exception& e) {
        Outcome classified = classify_error(e);
        const auto* be = dynamic_cast<const BackendError*>(&e);
        // 23505 is PostgreSQL's unique violation. An earlier attempt whose reply was lost may have
        // left this very row, so the read-back decides. The test has to come before the classified
        // state is used, since classify_error alone would call it a terminal conflict.
        bool duplicate = be && be->server_code() == "23505";
        if (!duplicate && classified.state != "unknown") return classified;
    }
    Json found;
    try {
        TableResult res = client.execute(postgrest::Query(table)
                                             .select(joined_columns(row))
                                             .eq("user_id", work.user_id())
                                             .eq(id_column, work.operation_id())
                                             .limit(1)
                                             .get(),
                                         bound);
        found = res.data;
    } catch (...) {
        // The insert may have been committed by now, so any failure here, even a refused login,
        // says nothing about the write and stays unknown.
        return Outcome::unknown("readback_unavailable");
    }
    // An empty result does not show that the insert failed, so it is unknown rather than terminal.
    if (!found.is_array() || found.size() != 1 || !found[0].is_object()) return Outcome::unknown("readback_unavailable");
    const Json& r = found[0];
    auto uid = r.find("user_id");
    if (uid == r.end() || !uid->is_string() || uid->get<std::string>() != work.user_id())
        return Outcome::unknown("readback_unavailable");
    // The order matters: a full match is a proof, a row lacking a requested column cannot be
    // judged, and only a row with all columns but a different value is a conflict, for example the
    // same id stored with another "korean" text.
    if (own_row_proof(r, row)) return Outcome::confirmed(r);
    for (auto it = row.begin(); it != row.end(); ++it)
        if (!r.contains(it.key())) return Outcome::unknown("readback_malformed");
    return Outcome::terminal("operation_conflict");
}

// Keeps the first two senses with four fixed keys each. A missing key becomes null, and an element
// that is not an object becomes four nulls instead of being dropped.
Json reduced_senses(const Json& payload) {
    Json out = Json::array();
    if (!payload.contains("senses") || !payload["senses"].is_array()) return out;
    for (const auto& s : payload["senses"]) {
        if (out.size() == 2) break;
        Json one = Json::object();
        for (const char* k : {"korean", "definition", "example", "pos"})
            one[k] = s.is_object() && s.contains(k) ? s[k] : Json(nullptr);
        out.push_back(std::move(one));
    }
    return out;
}

Json member(const Json& payload, const char* k) {
    return payload.is_object() && payload.contains(k) ? payload[k] : Json(nullptr);
}

// With both values boolean, != is an exclusive or: a review names a word or a sentence, not both
// and not neither.
bool valid_review(const Json& payload) {
    if (!payload.is_object() || !member(payload, "is_known").is_boolean()) return false;
    bool word = member(payload, "word_id").is_string();
    bool sentence = member(payload, "sentence_id").is_string();
    return word != sentence;
}

ContextTest currency() {
    return [](const ContextPtr& ctx) { return completion_is_current(ctx); };
}

ContextTest save_recovery() {
    return [](const ContextPtr& ctx) { return recover_auth("save", ctx); };
}

}  // namespace

SaveRegistry& save_works() {
    static auto* reg = new SaveRegistry();  // drivers run on detached pool threads: never destroyed
    return *reg;
}

// The check runs one way: extra columns in the returned row, such as defaults filled in by the
// table, are ignored, while a missing one fails. An empty written object is matched by any
// returned object.
bool own_row_proof(const Json& returned, const Json& written) {
    if (!returned.is_object() || !written.is_object()) return false;
    for (auto it = written.begin(); it != written.end(); ++it) {
        auto r = returned.find(it.key());
        if (r == returned.end() || !same_value(*r, it.value())) return false;
    }
    return true;
}

// Exceptions from the work end as Outcomes here. The AuthOperation lives until return, so the
// client is used only while it is held.
Outcome execute_save_work(const SaveWork& work) {
    try {
        AuthOperation op(work.auth_context_ref());
        const ContextPtr& ctx = op.context();
        if (!ctx->client) return Outcome::unknown("adapter_unknown");
        BackendClient& client = *ctx->client;
        Json payload = work.payload();
        if (work.kind() == "word") {
            Json lemma = member(payload, "lemma");
            Json params = {{"p_source_id", work.source_id() ? Json(*work.source_id()) : Json(nullptr)},
                           {"p_lemma", lemma.is_string() ? Json(foundation::text::to_lower(lemma.get<std::string>()))
                                                         : lemma},
                           {"p_phonetic", member(payload, "phonetic")},
                           {"p_korean", member(payload, "korean")},
                           {"p_senses", reduced_senses(payload)}};
            Json reply = client.rpc(SAVE_WORD_RPC, params, postgrest::SMALL_REPLY);
            // This path has no read-back. A reply that fails word_evidence may still belong to a
            // committed write, hence unknown and not terminal.
            if (word_evidence(reply, payload)) return Outcome::confirmed(reply);
            return Outcome::unknown("word_response_unknown");
        }
        if (work.kind() == "review") {
            // Rejected before anything is sent, and terminal because repeating the same frozen
            // payload cannot help.
            if (!valid_review(payload)) return Outcome::terminal("invalid_review_payload");
            Json row = {{"user_id", work.user_id()},
                        {"review_id", work.operation_id()},
                        {"is_known", payload["is_known"]},
                        {"word_id", member(payload, "word_id")},
                        {"sentence_id", member(payload, "sentence_id")}};
            return write_row(client, work, "reviews", "review_id", row, supa::row_bytes::REVIEW);
        }
        // What remains is "sentence", since SaveWork::create admits just three kinds. The
        // operation id serves as the row's id, so a repeated attempt aims at the same row.
        Json row = {{"user_id", work.user_id()},
                    {"sentence_id", work.operation_id()},
                    {"source_id", work.source_id() ? Json(*work.source_id()) : Json(nullptr)},
                    {"original", member(payload, "original")},
                    {"korean", member(payload, "korean")}};
        return write_row(client, work, "sentences", "sentence_id", row, supa::row_bytes::SENTENCE);
    } catch (const std::exception& e) {
        return classify_error(e);
    } catch (...) {
        return classify_error(std::current_exception());
    }
}

SaveWork accept_save_work(const SaveWork& work, bool upstream_accepted, SaveRegistry& reg) {
    if (!completion_is_current(work.auth_context_ref())) throw SaveError(save_code::SAVE_STALE_ADMISSION);
    return reg.accept(work, upstream_accepted);
}

SaveResult start_save_work(const SaveWork& work, SaveRegistry& reg) {
    // The result of step is dropped on purpose: when a driver is already running or the row has
    // ended, the current row is still the right answer.
    reg.step(work.operation_id(), execute_save_work, currency(), save_recovery());
    return reg.result(work.operation_id());
}

SaveResult drive_save_work(const SaveWork& work, double wait_budget_s, SaveRegistry& reg) {
    // For a work already in the registry this returns the existing row before admission is looked
    // at, so a freeze between acceptance and driving does not stop it.
    reg.accept(work, true);
    start_save_work(work, reg);
    return reg.wait(work.operation_id(), wait_budget_s);
}

Json save_review(const Json& is_known, const std::optional<std::string>& word_id,
                 const std::optional<std::string>& sentence_id, SaveRegistry& reg) {
    if (!is_known.is_boolean() || word_id.has_value() == sentence_id.has_value())
        throw SaveError(save_code::SAVE_INVALID_PAYLOAD);
    ContextPtr ctx = auth_context();
    if (!ctx) throw SaveError(save_code::SAVE_STALE_ADMISSION);
    Json payload = {{"is_known", is_known},
                    {"word_id", word_id ? Json(*word_id) : Json(nullptr)},
                    {"sentence_id", sentence_id ? Json(*sentence_id) : Json(nullptr)}};
    SaveWork work = SaveWork::create("review", ctx, payload);
    accept_save_work(work, false, reg);
    SaveResult row = drive_save_work(work, REVIEW_WAIT_S, reg);
    // Currency is tested again after the wait, ahead of the evidence, so a row confirmed for an
    // account that has since changed is not handed back.
    if (!completion_is_current(ctx)) throw SaveError(save_code::SAVE_STALE_COMPLETION);
    if (row.state == save_state::CONFIRMED && row.commit_evidence) return *row.commit_evidence;
    if (row.error_code == "server_contract_unavailable") throw SaveError("server_contract_unavailable", row.to_json());
    // Not confirmed does not mean ended. After the 5 s budget a running request or a scheduled
    // retry goes on in its driver and may still be confirmed.
    throw SaveError(save_code::SAVE_NOT_CONFIRMED, row.to_json());
}

Json save_status(const std::optional<std::string>& operation_id, SaveRegistry& reg) {
    if (!operation_id) return reg.stats().to_json();
    ContextPtr caller = auth_context();
    // Contexts are compared as pointers, so the caller must hold the very context the work was
    // created with. An unknown id and somebody else's id give the same error.
    auto row = reg.result_if(*operation_id, [&caller](const SaveWork& w) {
        return caller && completion_is_current(w.auth_context_ref()) && w.auth_context_ref() == caller;
    });
    if (!row) throw SaveError(save_code::SAVE_OPERATION_UNAVAILABLE);
    return row->to_json();
}

Json save_close(double timeout_s, const std::optional<std::string>& choice, SaveRegistry& reg) {
    // Freezing comes first so that no new work is admitted while this waits. Passing a choice,
    // even "Wait", then acknowledges the settled unknown rows, which takes them out of the
    // unresolved count before the first look at the stats.
    reg.freeze();
    if (choice) reg.acknowledge_unknown();
    platform::Clock& clock = reg.clock();
    platform::MonoTime deadline = clock.monotonic() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          std::chrono::duration<double>(std::max(0.0, timeout_s)));
    SaveStats stats = reg.stats();
    for (;;) {
        stats = reg.stats();
        // Without settling rows only unknown outcomes with no request running are left, and more
        // waiting would not change them.
        if (stats.complete || !stats.settling) break;
        platform::MonoTime now = clock.monotonic();
        if (now >= deadline) break;
        // The last sleep is cut to the time left: with 5 ms to go it sleeps 5 ms, not 20.
        auto step = std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(20), deadline - now);
        std::this_thread::sleep_for(step);
    }
    if (stats.complete) return Json{{"state", "COMPLETED"}, {"counts", stats.to_json()}};
    if (choice == close_choice::CANCEL_CLOSE) {
        // Admission reopens only if the auth guard agrees, while the close counts as cancelled
        // either way. The stats are read again so that "admission" shows what happened.
        if (auth_guard_allows_current()) reg.resume();
        return Json{{"state", "CANCELLED_CLOSE"}, {"counts", reg.stats().to_json()}};
    }
    // stop() cannot be undone: resume() does nothing once the registry is stopped.
    if (choice == close_choice::EXIT_WITH_WARNING)
        return Json{{"state", "EXIT_WITH_WARNING"}, {"counts", reg.stop().to_json()}};
    return Json{{"state", "UNRESOLVED"},
                {"counts", stats.to_json()},
                {"choices", Json::array({close_choice::WAIT, close_choice::CANCEL_CLOSE, close_choice::EXIT_WITH_WARNING})}};
}

}  // namespace tarnwick::backend
