// tarnwick-devbackend --data DIR [--port N] [options]: the local backend as a program. Once it listens
// it prints "ready <port>" on standard output; it serves until SIGTERM or SIGINT, or, with
// --watch-stdin, until its standard input ends (so it never outlives the process that started it).
#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devbackend/server.h"
#include "foundation/threads.h"

namespace {

int stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(stop_pipe[1], &b, 1);
}

void usage() {
    std::fprintf(stderr,
                 "usage: tarnwick-devbackend --data DIR [--port N] [--memory] [--project-id ID]\n"
                 "         [--autoconfirm on|off] [--access-ttl SECONDS] [--refresh-reuse SECONDS]\n"
                 "         [--email-interval SECONDS] [--feedback-per-minute N] [--pbkdf2-iterations N]\n"
                 "         [--ask-per-minute N] [--ask-per-day N] [--ask-thread-turns N]\n"
                 "         [--threads N] [--request-time-ms N] [--write-time-ms N] [--budget-mib N]\n"
                 "         [--watch-stdin]\n");
}

bool to_int(const char* s, int min, int& out) {
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (!end || *end != '\0' || v < min || v > 1000000000L) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Bodies of up to 8 MiB come and go on every worker: allocations this large are always mapped
    // and given back when freed, so no thread's arena keeps its largest body.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    tarnwick::devbackend::Options o;
    bool watch_stdin = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        auto int_flag = [&](int min, int& out) {
            if (!next || !to_int(next, min, out)) return false;
            ++i;
            return true;
        };
        bool ok = true;
        if (a == "--data" && next) o.data_dir = argv[++i];
        else if (a == "--port") ok = int_flag(0, o.port) && o.port <= 65535;
        else if (a == "--memory") o.in_memory = true;
        else if (a == "--project-id" && next) o.project_id = argv[++i];
        else if (a == "--autoconfirm" && next) {
            std::string v = argv[++i];
            ok = v == "on" || v == "off";
            o.autoconfirm = v == "on";
        } else if (a == "--access-ttl") ok = int_flag(1, o.access_token_ttl_s);
        else if (a == "--refresh-reuse") ok = int_flag(0, o.refresh_reuse_s);
        else if (a == "--email-interval") ok = int_flag(0, o.email_interval_s);
        else if (a == "--feedback-per-minute") ok = int_flag(0, o.feedback_per_minute);
        else if (a == "--ask-per-minute") ok = int_flag(0, o.ask_per_minute);
        else if (a == "--ask-per-day") ok = int_flag(0, o.ask_per_day);
        else if (a == "--ask-thread-turns") ok = int_flag(1, o.ask_thread_turns);
        else if (a == "--pbkdf2-iterations") ok = int_flag(1000, o.pbkdf2_iterations);
        else if (a == "--threads") ok = int_flag(2, o.threads);
        else if (a == "--request-time-ms") ok = int_flag(100, o.request_time_ms);
        else if (a == "--write-time-ms") ok = int_flag(100, o.write_time_ms);
        else if (a == "--budget-mib") ok = int_flag(16, o.budget_mib) && o.budget_mib <= 65536;
        else if (a == "--watch-stdin") watch_stdin = true;
        else ok = false;
        if (!ok) {
            usage();
            return 2;
        }
    }
    if (o.data_dir.empty()) {
        usage();
        return 2;
    }
    // SIGTERM and SIGINT end the program through a pipe the main thread waits on, whichever thread
    // the signal lands on.
    if (::pipe(stop_pipe) != 0) return 1;
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    try {
        tarnwick::devbackend::Server server(o);
        int port = server.start();
        std::fprintf(stderr, "tarnwick-devbackend: serving https://127.0.0.1:%d (data %s)\n", port, o.data_dir.c_str());
        std::printf("ready %d\n", port);
        std::fflush(stdout);
        if (watch_stdin)
            tarnwick::foundation::start_detached("devbackend-stdin", [] {
                char buf[256];
                while (::read(0, buf, sizeof buf) > 0) {
                }
                on_stop_signal(0);
            });
        char b = 0;
        while (::read(stop_pipe[0], &b, 1) < 0) {
        }
        server.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarnwick-devbackend: %s\n", e.what());
        return 1;
    }
    return 0;
}
