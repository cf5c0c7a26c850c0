// Costs of the backend client's own machinery, without the network: one bounded call (a run thread
// started and joined by its caller), one Edge request over a fake transport, classifying a reply,
// and building a table request.
#include <benchmark/benchmark.h>

#include "backend/backend_client.h"
#include "backend/embed_client.h"
#include "backend/postgrest.h"
#include "backend/server_gate.h"

namespace {

using namespace tarnwick;
using backend::Json;

// The static initializer builds the context on the first call, and later calls get the same one,
// so the benchmarks share one signed-in user. Its HTTP client sits on a fake transport, so no
// server is needed.
backend::ContextPtr signed_in() {
    static backend::ContextPtr ctx = [] {
        auto http = std::make_shared<backend::HttpClient>(std::make_shared<platform::FakeHttpTransport>(),
                                                          backend::HttpClientSettings{});
        auto client = std::make_shared<backend::BackendClient>("https://p.invalid", "anon", http, "tarnwick-win/0.2.0");
        client->set_access_token("user-token");
        return backend::auth_runtime().establish("user", client, "ui");
    }();
    return ctx;
}

// The callable does next to nothing, so the time is that of the call's own machinery. The context
// and the BoundedCalls object are made before the loop and stay out of the figure.
void BM_BoundedCall(benchmark::State& state) {
    auto ctx = signed_in();
    backend::BoundedCalls calls(8);
    for (auto _ : state) {
        Json r = calls.call([] { return Json{{"ok", true}}; }, ctx, backend::Deadline::after(5), 5);
        benchmark::DoNotOptimize(r);
    }
}
// The callable runs on a thread of its own, which the caller's CPU time would leave out; real time
// covers starting it, running it and waiting for it.
BENCHMARK(BM_BoundedCall)->UseRealTime();

void BM_EdgeRequestOverFakeTransport(benchmark::State& state) {
    auto ctx = signed_in();
    // The handler ignores the request and gives the same 200 reply each time, so no server time
    // enters the figure.
    backend::set_edge_transport(std::make_shared<platform::FakeHttpTransport>([](const platform::HttpRequest&) {
        return platform::HttpResponse{200, {}, R"({"translated_text":"좋은 아침입니다.","source":"en","target":"ko"})"};
    }));
    backend::JsonRequest r;
    r.url = "https://p.invalid/functions/v1/translate-sentence";
    r.body = Json{{"text", "Good morning."}, {"app_version", "0.2.0"}};
    r.ctx = ctx;
    r.phase_timeout = 5;
    for (auto _ : state) {
        // The request is reused, but its deadline is renewed for each pass: one set before the
        // loop would keep running down and could expire during a long run.
        r.deadline = backend::Deadline::after(5);
        Json w = backend::request_json(r);
        benchmark::DoNotOptimize(w);
    }
}
BENCHMARK(BM_EdgeRequestOverFakeTransport)->UseRealTime();

void BM_ClassifyRejection(benchmark::State& state) {
    Json body{{"code", "P0001"}, {"message", "service_paused"}, {"hint", "maintenance"}};
    backend::contract::Headers headers{{"Retry-After", "20"}};
    for (auto _ : state) {
        // Status, body and headers are built before the loop, so only the classification is timed.
        auto v = backend::server_gate::classify(400, body, headers, "rest", std::string("rest"));
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_ClassifyRejection);

// The whole chain is timed, from the constructor to get(). Two of the `in` values hold a comma or
// double quotes, characters with a meaning in a PostgREST list, so the input is not only plain
// words.
void BM_TableQuery(benchmark::State& state) {
    for (auto _ : state) {
        auto r = backend::postgrest::Query("words")
                     .select("word_id,word,word_senses(definition)")
                     .eq("source_id", "6f1c2d9e-1111-4a4a-9b9b-123456789abc")
                     .is("deleted_at", "null")
                     .in("word", {"apple", "run, ran", "\"quoted\""})
                     .order("created_at", true)
                     .order("word_id")
                     .range(0, 999)
                     .get();
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_TableQuery);

}  // namespace
