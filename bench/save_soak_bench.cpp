// The seeded fault run of the saves at soak length (outside CI): 10,000 saves per seed against the
// local backend while it drops requests, loses replies after the commit (close or reset), delays
// past the client's 1 s time-out and refuses with 429 and 503 carrying Retry-After. The registry's
// clock runs ten times faster than real time, so retry delays and Retry-After waits pass sooner;
// network time-outs and the backend's delays stay real.
// TARNWICK_SOAK_SAVES (default 10000) and TARNWICK_SOAK_CLOCK (default 10) change the run.
// Fails (SkipWithError) on a save reported confirmed without a row, a row saved twice, a failed save
// with a row, or a save left without an outcome.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "backend/auth_sessions.h"
#include "backend/postgrest.h"
#include "foundation/digest.h"
#include "support/backend_session.h"
#include "support/devbackend_fixture.h"
#include "support/save_faults.h"
#include "support/temp_dir.h"

namespace {

namespace be = tarnwick::backend;
namespace t = tarnwick::testing;

double env_number(const char* name, double fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::atof(v) : fallback;
}

void BM_SaveSoak(benchmark::State& state) {
    const int saves = static_cast<int>(env_number("TARNWICK_SOAK_SAVES", 10000));
    const double factor = env_number("TARNWICK_SOAK_CLOCK", 10);
    for (auto _ : state) {
        t::DevBackend backend;
        t::TempDir dir;
        auto store = std::make_shared<tarnwick::platform::FakeCredentialStore>();
        t::BackendAddress address{backend.host(), backend.port(), backend.ca_file().string(), backend.anon_key(),
                                  backend.profile()["project_id"].get<std::string>()};
        // A short time-out, so the longer delays become lost replies.
        be::SessionRuntime rt(t::session_settings(address, dir / "state", store, 1.0));
        be::install_session_runtime(&rt);
        rt.sign_up("soak-" + tarnwick::foundation::random_hex(4) + "@example.com", "correct-horse-1", "soak");
        auto ctx = be::auth_runtime().current();
        t::FaultRunSpec spec;
        spec.seed = static_cast<std::uint64_t>(state.range(0));
        spec.saves = saves;
        spec.refusals = true;
        spec.wait_s = 60 * factor;
        spec.source_id = tarnwick::foundation::uuid4();
        ctx->client->execute(be::postgrest::Query("sources").insert(
            be::Json{{"source_id", spec.source_id}, {"user_id", ctx->user_id}, {"title", "Soak page"}}), be::postgrest::ReplyBound(be::postgrest::REPLY_MAX));
        t::FaultRunTally tally;
        {
            t::ScaledClock clock(factor);
            // "commit_unknown" rows stay unfinished for the life of a registry and count against its
            // capacity, so a registry of the default 64 would refuse saves after 64 unknown outcomes:
            // room for every save of the run.
            be::SaveRegistry reg(clock, static_cast<std::size_t>(saves) + be::SAVE_CAPACITY);
            tally = t::run_seeded_faults(backend, reg, spec);
        }
        be::install_session_runtime(nullptr);

        for (const auto& [outcome, n] : tally.outcomes) state.counters[outcome] = n;
        state.counters["saved_without_row"] = tally.saved_without_row;
        state.counters["saved_twice"] = tally.saved_twice;
        state.counters["failed_with_row"] = tally.failed_with_row;
        state.counters["without_outcome"] = tally.without_outcome + tally.transport_active;
        state.counters["saves_s"] = tally.seconds;
        std::cout << "soak seed " << spec.seed << ": " << saves << " saves in " << tally.seconds << " s; outcomes "
                  << nlohmann::json(tally.outcomes).dump() << "; server faults " << tally.server_faults.dump() << std::endl;
        if (tally.saved_without_row + tally.saved_twice + tally.failed_with_row + tally.without_outcome +
                tally.transport_active + tally.over_attempts != 0)
            state.SkipWithError("a save outcome disagrees with the rows");
    }
}
BENCHMARK(BM_SaveSoak)->Arg(20261216)->Arg(7)->Arg(424242)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
