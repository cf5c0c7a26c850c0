// The local backend's table and procedure services: any method, table, query (the filter grammar:
// operators, lists, logic trees, select, order) and request body, as one signed-in user. Bodies go
// through the server's own depth cap first, as every request does.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unistd.h>

#include "devbackend/core.h"
#include "devbackend/memory.h"
#include "fuzz_input.h"

namespace db = tarnwick::devbackend;
namespace fs = std::filesystem;

namespace {

// The database is made afresh after this many requests, so the rows the fuzzer writes stay few.
constexpr int REQUESTS_PER_DATABASE = 4000;
constexpr std::size_t BUDGET = 4u << 20;

struct Backend {
    fs::path dir = fs::path("/dev/shm") / ("tarnwick-devbackend-fuzz-" + std::to_string(::getpid()));
    std::unique_ptr<db::Core> core;
    std::string bearer;
    int requests = 0;

    void fresh() {
        db::Options options;
        options.data_dir = dir;
        options.in_memory = true;
        options.pbkdf2_iterations = 1000;
        core = std::make_unique<db::Core>(options);
        db::HttpRequest signup{"POST", "/auth/v1/signup", {}, {{"apikey", core->anon_key}},
                               R"({"email":"fuzz@example.com","password":"correct-horse-1"})"};
        auto reply = db::route_request(*core, signup);
        auto body = db::OJson::parse(reply.body, nullptr, false);
        if (reply.status != 200 || !body.contains("access_token")) std::abort();
        bearer = "Bearer " + body["access_token"].get<std::string>();
        db::HttpRequest seed{"POST", "/rest/v1/sources", {}, headers(),
                             R"([{"source_id":"s1","title":"say \"hi\"","url":null},)"
                             R"({"source_id":"s2","title":"100% sure","url":"https://example.com/a"}])"};
        (void)db::route_request(*core, seed);
        requests = 0;
    }
    std::map<std::string, std::string> headers() const {
        return {{"apikey", core->anon_key}, {"authorization", bearer}, {"content-type", "application/json"}};
    }
};

Backend& backend() {
    static auto* b = new Backend();  // lives for the whole run
    return *b;
}

const char* const METHODS[] = {"GET", "POST", "PATCH", "DELETE", "HEAD"};

}  // namespace

// Input: one byte choosing the method and whether the caller is signed in, then
// "<table or rpc/name>?<query>" NUL "<body>" NUL "<Prefer header>".
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    Backend& b = backend();
    if (!b.core || ++b.requests > REQUESTS_PER_DATABASE) b.fresh();
    auto parts = tarnwick::fuzzing::fields(tarnwick::fuzzing::as_text(data + 1, size - 1), 3);
    db::HttpRequest r;
    r.method = METHODS[data[0] % 5];
    r.headers = b.headers();
    if (data[0] & 0x80) r.headers.erase("authorization");
    std::string target = parts[0];
    auto q = target.find('?');
    r.path = "/rest/v1/" + target.substr(0, q);
    if (q != std::string::npos) {
        for (const auto& pair : db::split(target.substr(q + 1), '&')) {
            auto eq = pair.find('=');
            if (eq == std::string::npos) r.query.emplace_back(pair, "");
            else r.query.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
        }
    }
    if (parts.size() > 1) r.body = parts[1];
    if (parts.size() > 2) r.headers["prefer"] = parts[2];
    db::cap_body_depth(r);
    db::MemoryBudget budget(BUDGET);
    {
        db::WorkShare share(budget, r.body.size());
        db::ShareScope scope(share);
        (void)db::route_request(*b.core, r);
    }
    if (budget.held() != 0) std::abort();
    return 0;
}
