#pragma once
// The seeded fault run of the saves, shared by the backend test (a few hundred saves) and the soak
// benchmark (thousands): the works, the local backend's fault mix, a rolling window of saves in
// flight, and the check of every outcome against the rows the backend holds.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "backend/save_lifecycle.h"
#include "platform/clock.h"
#include "support/devbackend_fixture.h"

namespace tarnwick::testing {

// The saves of the signed-in account (auth_runtime().current()).
backend::SaveWork sentence_work(const std::string& source_id, const std::string& original, const std::string& korean);
backend::SaveWork word_work(const std::string& source_id, const std::string& lemma);

struct FaultRunSpec {
    std::uint64_t seed = 20261216;
    int saves = 200;
    int in_flight = 16;       // saves in the registry at once (its capacity is 64 unfinished works)
    double wait_s = 60;       // how long each save is waited for, on the registry's clock
    bool refusals = false;    // also 429 and 503 answers with Retry-After
    std::string source_id;    // the page every save names
};

struct FaultRunTally {
    std::map<std::string, int> outcomes;  // state -> saves
    int saved_without_row = 0;            // reported confirmed, no row
    int saved_twice = 0;                  // more than one row
    int failed_with_row = 0;              // reported failed, yet a row exists
    int without_outcome = 0;              // not confirmed, commit_unknown or failed_terminal
    int transport_active = 0;             // a write still running when its wait ended
    int over_attempts = 0;                // more attempts than the registry allows
    nlohmann::json server_faults;         // what the backend did, by kind
    double seconds = 0;                   // the saves alone (not the checks)
};

// Saves an anchor word and sentence, turns the backend's fault mix on, runs `spec.saves` saves
// (sentences, words and reviews, one review in four naming a missing word), turns it off and checks
// every outcome against the rows.
FaultRunTally run_seeded_faults(DevBackend& backend, backend::SaveRegistry& reg, const FaultRunSpec& spec);

// A monotonic clock that runs `factor` times faster than the steady clock: waits measured on it
// (retry delays, Retry-After) pass sooner, while network time-outs stay real.
class ScaledClock : public platform::Clock {
public:
    explicit ScaledClock(double factor) : factor_(factor), start_(std::chrono::steady_clock::now()) {}
    platform::MonoTime monotonic() override {
        auto real = std::chrono::steady_clock::now() - start_;
        return start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(real * factor_);
    }
    platform::UtcTime utc_now() override { return std::chrono::system_clock::now(); }

private:
    double factor_;
    platform::MonoTime start_;
};

}  // namespace tarnwick::testing
