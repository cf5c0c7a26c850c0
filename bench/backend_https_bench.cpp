// One procedure call over HTTPS to the local backend on loopback: through the shared client with its
// kept-alive connection, and with a new connection (TCP and TLS handshake) for every call.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <memory>

#include "backend/auth_context.h"
#include "backend/backend_client.h"
#include "backend/embed_client.h"
#include "backend/supa.h"
#include "support/devbackend_fixture.h"

namespace {

using namespace tarnwick;
using backend::Json;

// The backend is the first member, so it is up before the constructor's body reads its host, port
// and CA file. The body then installs the transport, signs in, gives the client its token and
// establishes the context from that client.
struct Session {
    testing::DevBackend stand_in;
    platform::HttpTransportOptions options;
    backend::ContextPtr ctx;

    Session() {
        options.connect_to = {stand_in.host() + ":443:127.0.0.1:" + std::to_string(stand_in.port())};
        options.ca_file = stand_in.ca_file().string();
        backend::supa::set_shared_transport(platform::make_curl_transport(options));
        auto client = std::make_shared<backend::BackendClient>(stand_in.base_url(), stand_in.anon_key(),
                                                               backend::supa::shared_http_client(), "tarnwick-win/0.2.0");
        Json session = stand_in.sign_up_and_in("bench-" + std::to_string(::getpid()) + "@example.com");
        client->set_access_token(session["access_token"].get<std::string>());
        ctx = backend::auth_runtime().establish(session["user"]["id"].get<std::string>(), client, "ui");
    }
};

Session& session() {
    static auto* s = new Session;  // the stand-in lives for the whole benchmark program
    return *s;
}

// Reads the session's context on entry, so a caller that wants another one must store it there
// first. The operation stays open over the whole loop, and rpc_bounded is passed no context of its
// own.
void call_dict_lookup(benchmark::State& state) {
    backend::AuthOperation op(session().ctx);
    for (auto _ : state) {
        Json reply = backend::supa::rpc_bounded("dict_lookup", Json{{"p_word", "apple"}}, 2,
                                                        backend::postgrest::ReplyBound(backend::postgrest::REPLY_MAX), true);
        benchmark::DoNotOptimize(reply);
    }
}

// Installing a transport here replaces whatever an earlier benchmark left. session() is first
// reached before the timed loop, so the sign-up is not counted.
void BM_ProcedureKeptAlive(benchmark::State& state) {
    backend::supa::set_shared_transport(platform::make_curl_transport(session().options));
    call_dict_lookup(state);
}
BENCHMARK(BM_ProcedureKeptAlive)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ProcedureNewConnectionEachCall(benchmark::State& state) {
    // A copy, so the session's own options keep their connection reuse for the other benchmark.
    platform::HttpTransportOptions no_reuse = session().options;
    no_reuse.max_idle_connections = 0;  // every connection is closed after its exchange
    backend::supa::set_shared_transport(platform::make_curl_transport(no_reuse));
    auto client = std::make_shared<backend::BackendClient>(session().stand_in.base_url(), session().stand_in.anon_key(),
                                                           backend::supa::shared_http_client(), "tarnwick-win/0.2.0");
    // The same user's token is carried over instead of signing up again. The dereference relies on
    // Session having set one.
    client->set_access_token(*session().ctx->client->access_token());
    auto ctx = backend::auth_runtime().establish(session().ctx->user_id, client, "ui");
    // call_dict_lookup takes its context from the session, so the new one has to be stored before
    // the call; it stays there afterwards.
    session().ctx = ctx;
    call_dict_lookup(state);
}
BENCHMARK(BM_ProcedureNewConnectionEachCall)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
