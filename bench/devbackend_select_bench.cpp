// A typical authenticated select against the local backend: one signed-in user, a library of 300
// sources, the library tree's source read (live rows, two-key order, one page), request to reply over
// loopback HTTPS on one kept-alive connection. Reports requests per second (items_per_second).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "devbackend/server.h"
#include "foundation/digest.h"

namespace {

size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

struct Connection {
    CURL* curl = curl_easy_init();
    curl_slist* connect_to = nullptr;
    std::string ca;
    std::string base;
    ~Connection() {
        curl_slist_free_all(connect_to);
        curl_easy_cleanup(curl);
    }
    // One request on the kept-alive handle; returns the status and fills `body`.
    long send(const std::string& method, const std::string& target, const std::string& payload, curl_slist* headers,
              std::string& body) {
        body.clear();
        std::string url = base + target;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        if (method == "POST") {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
        } else {
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        }
        if (curl_easy_perform(curl) != CURLE_OK) return 0;
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }
};

void BM_AuthenticatedSelect(benchmark::State& state) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("tarnwick-bench-" + tarnwick::foundation::random_hex(8));
    tarnwick::devbackend::Options options;
    options.data_dir = dir;
    options.in_memory = true;
    options.pbkdf2_iterations = 20000;
    options.threads = 4;
    {
        tarnwick::devbackend::Server server(options);
        int port = server.start();
        curl_global_init(CURL_GLOBAL_DEFAULT);
        Connection c;
        c.ca = server.ca_file().string();
        c.base = "https://" + options.project_id + ".invalid";
        c.connect_to = curl_slist_append(nullptr, (options.project_id + ".invalid:443:127.0.0.1:" + std::to_string(port)).c_str());
        std::string apikey = "apikey: " + server.anon_key();
        curl_slist* anon = curl_slist_append(nullptr, apikey.c_str());
        anon = curl_slist_append(anon, "Content-Type: application/json");
        std::string body;
        nlohmann::json creds = {{"email", "bench@example.com"}, {"password", "correct-horse-1"}};
        if (c.send("POST", "/auth/v1/signup", creds.dump(), anon, body) != 200) throw std::runtime_error("sign-up");
        std::string token = nlohmann::json::parse(body)["access_token"];
        curl_slist* user = curl_slist_append(nullptr, apikey.c_str());
        user = curl_slist_append(user, ("Authorization: Bearer " + token).c_str());
        user = curl_slist_append(user, "Content-Type: application/json");
        user = curl_slist_append(user, "X-Client-Info: tarnwick-win/0.2.0");
        nlohmann::json rows = nlohmann::json::array();
        for (int i = 0; i < 300; ++i)
            rows.push_back({{"source_id", tarnwick::foundation::uuid4()},
                            {"title", "Source " + std::to_string(i)},
                            {"url", "https://example.com/" + std::to_string(i)},
                            {"last_seen_at", "2026-01-01T00:00:" + std::to_string(10 + i % 50) + "+00:00"}});
        if (c.send("POST", "/rest/v1/sources", rows.dump(), user, body) != 201) throw std::runtime_error("seed");
        const std::string target =
            "/rest/v1/sources?select=source_id,title,folder_id,last_seen_at,url&deleted_at=is.null"
            "&order=last_seen_at.desc,source_id.asc&offset=0&limit=50";
        std::size_t bytes = 0;
        for (auto _ : state) {
            if (c.send("GET", target, {}, user, body) != 200) {
                state.SkipWithError("select failed");
                break;
            }
            bytes += body.size();
        }
        state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
        state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
        curl_slist_free_all(anon);
        curl_slist_free_all(user);
        server.stop();
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_AuthenticatedSelect)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
