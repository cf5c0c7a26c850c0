/*
 * Runs a seeded mix of saves while the development backend injects faults, then compares the
 * outcome reported for each save with the rows its table holds. The run saves two anchors for the
 * reviews to point at, builds the whole list of works, and only then turns the faults on; it turns
 * them off again before counting rows, so neither the anchors nor the counts meet injected faults.
 * Both the works and the row queries use the current account context, so an account must be signed
 * in before anything here is called.
 */
#include "support/save_faults.h"

#include <deque>
#include <random>
#include <vector>

#include "backend/auth_sessions.h"
#include "backend/postgrest.h"
#include "backend/save_execution.h"
#include "foundation/digest.h"

namespace tarnwick::testing {

using backend::SaveWork;
using nlohmann::json;

namespace {

// Looks the context up at each call and dereferences it directly, which is why a current account
// is a precondition of every row count.
backend::BackendClient& client() { return *backend::auth_runtime().current()->client; }

// Counts by fetching the matching rows with one column each and taking the size of the reply,
// which must fit within REPLY_MAX.
std::size_t rows_of(const std::string& table, const std::string& column, const std::string& value) {
    return client().execute(backend::postgrest::Query(table).select(column).eq(column, value).get(), backend::postgrest::ReplyBound(backend::postgrest::REPLY_MAX)).data.size();
}

// Sentences and reviews are looked up by the operation id, which doubles as their row id. Words
// are looked up by lemma instead, so a count is only meaningful when no other save of the account
// uses the same lemma.
std::size_t rows_for(const SaveWork& w) {
    if (w.kind() == "sentence") return rows_of("sentences", "sentence_id", w.operation_id());
    if (w.kind() == "review") return rows_of("reviews", "review_id", w.operation_id());
    return client()
        .execute(backend::postgrest::Query("words").select("word_id").eq("lemma", w.payload()["lemma"].get<std::string>()).get(), backend::postgrest::ReplyBound(backend::postgrest::REPLY_MAX))
        .data.size();
}

// The work is accepted into the registry before it is started, and the wait then finds it by
// operation id. The rolling window further down keeps the same order.
backend::SaveResult save_now(const SaveWork& w, backend::SaveRegistry& reg, double wait_s) {
    backend::accept_save_work(w, false, reg);
    backend::start_save_work(w, reg);
    return reg.wait(w.operation_id(), wait_s);
}

}  // namespace

SaveWork sentence_work(const std::string& source_id, const std::string& original, const std::string& korean) {
    return SaveWork::create("sentence", backend::auth_runtime().current(),
                            json{{"original", original}, {"korean", korean}, {"capture", {{"hwnd", 1}, {"raw_title", "t"}}}},
                            std::nullopt, source_id);
}

SaveWork word_work(const std::string& source_id, const std::string& lemma) {
    json senses = {{{"korean", "달리다"}, {"definition", "to move fast"}, {"example", "I run."}, {"pos", "verb"}},
                   {{"korean", "운영하다"}, {"definition", "to manage"}, {"example", "She runs it."}, {"pos", "verb"}}};
    return SaveWork::create("word", backend::auth_runtime().current(),
                            json{{"lemma", lemma}, {"phonetic", "rʌn"}, {"korean", "달리다"}, {"senses", senses},
                                 {"capture", {{"hwnd", 1}, {"raw_title", "t"}}}},
                            std::nullopt, source_id);
}

FaultRunTally run_seeded_faults(DevBackend& backend, backend::SaveRegistry& reg, const FaultRunSpec& spec) {
    FaultRunTally tally;
    // A word and a sentence to review, saved before the faults start.
    backend::SaveResult w = save_now(word_work(spec.source_id, "anchor"), reg, spec.wait_s);
    if (w.state != "confirmed") throw std::runtime_error("the anchor word was not saved");
    // A word's row id is read from the commit evidence, unlike a sentence's, which is its
    // operation id.
    std::string anchor_word = (*w.commit_evidence)["word_id"];
    SaveWork anchor_sentence = sentence_work(spec.source_id, "Anchor.", "닻");
    if (save_now(anchor_sentence, reg, spec.wait_s).state != "confirmed")
        throw std::runtime_error("the anchor sentence was not saved");

    json chaos = {{"seed", spec.seed}, {"prefix", "/rest/v1/"}, {"drop", 0.12}, {"commit_then_drop", 0.12},
                  {"commit_then_reset", 0.08}, {"delay", 0.15}, {"delay_ms_max", 1500}};
    if (spec.refusals) {
        chaos["busy"] = 0.05;
        chaos["unavailable"] = 0.05;
        chaos["retry_after_s"] = 2;
    }
    // The standard fixes the output of mt19937_64, and plain remainders are used instead of
    // library distributions, so one seed picks the same kinds and targets everywhere. The uuid of
    // a missing word is not drawn from it.
    std::mt19937_64 pick(spec.seed);
    std::vector<SaveWork> works;
    for (int i = 0; i < spec.saves; ++i) {
        // Of the values 0 to 4, two give a sentence, two a word and one a review: about 40, 40 and
        // 20 percent.
        int kind = static_cast<int>(pick() % 5);
        if (kind < 2) {
            works.push_back(sentence_work(spec.source_id, "Sentence " + std::to_string(i) + ".", "문장 " + std::to_string(i)));
        } else if (kind < 4) {
            works.push_back(word_work(spec.source_id, "lemma" + std::to_string(i)));
        } else {
            // One review in four names a word that does not exist: a definite refusal (23503).
            int target = static_cast<int>(pick() % 4);
            // Target 0 reviews a missing word, 1 the anchor word, and 2 or 3 the anchor sentence,
            // where word_id goes unused. Exactly one of the two ids in the payload is therefore
            // not null.
            std::string word_id = target == 0 ? foundation::uuid4() : anchor_word;
            bool on_word = target < 2;
            works.push_back(SaveWork::create(
                "review", backend::auth_runtime().current(),
                json{{"is_known", pick() % 2 == 0},
                     {"word_id", on_word ? json(word_id) : json(nullptr)},
                     {"sentence_id", on_word ? json(nullptr) : json(anchor_sentence.operation_id())}}));
        }
    }

    backend.control("POST", "/_dev/chaos", chaos);
    auto started = std::chrono::steady_clock::now();
    // A rolling window: the oldest save in flight is waited for, then the next one starts.
    std::map<std::string, backend::SaveResult> results;
    std::deque<std::size_t> flying;
    // With in_flight at 16, saves 0 to 15 start at once, and save 16 starts when the wait for save
    // 0 returns. A later save that finishes early keeps its place until it reaches the front. The
    // loop ends once all are started and the queue is drained; in_flight must be at least 1, or
    // there is no front to wait for.
    for (std::size_t next = 0; next < works.size() || !flying.empty();) {
        while (next < works.size() && flying.size() < static_cast<std::size_t>(spec.in_flight)) {
            backend::accept_save_work(works[next], false, reg);
            backend::start_save_work(works[next], reg);
            flying.push_back(next++);
        }
        const SaveWork& oldest = works[flying.front()];
        results[oldest.operation_id()] = reg.wait(oldest.operation_id(), spec.wait_s);
        flying.pop_front();
    }
    // The time is taken before the faults are turned off and the rows counted, so neither adds to
    // it.
    tally.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    tally.server_faults = backend.control("DELETE", "/_dev/chaos")["counts"];

    // A commit_unknown save may have no row or one, so it is only checked for duplicates. The
    // tallies can overlap: a failed_terminal save with two rows counts both as saved_twice and as
    // failed_with_row.
    for (const auto& work : works) {
        const backend::SaveResult& r = results[work.operation_id()];
        tally.outcomes[r.state] += 1;
        if (r.state != "confirmed" && r.state != "commit_unknown" && r.state != "failed_terminal") ++tally.without_outcome;
        if (r.transport_active) ++tally.transport_active;
        if (r.attempt_count > backend::SAVE_MAX_ATTEMPTS) ++tally.over_attempts;
        std::size_t n = rows_for(work);
        if (r.state == "confirmed" && n == 0) ++tally.saved_without_row;
        if (n > 1) ++tally.saved_twice;
        if (r.state == "failed_terminal" && n != 0) ++tally.failed_with_row;
    }
    return tally;
}

}  // namespace tarnwick::testing
