#pragma once
#include <filesystem>
#include <string>

namespace tarnwick::devbackend {

// How a local backend runs. Every time rule is a setting, so tests can make tokens expire.
struct Options {
    std::filesystem::path data_dir;  // CA, certificates, profile, port, control token, database
    int port = 0;                    // 0: a free port, written to data_dir/port
    bool in_memory = false;          // keep the database in memory instead of data_dir/backend.sqlite
    std::string project_id = "tarnwick-dev";
    bool autoconfirm = true;         // sign-ups are confirmed at once
    int access_token_ttl_s = 3600;   // lifetime of an access token
    int refresh_reuse_s = 10;        // a rotated refresh token still answers within this allowance
    int email_interval_s = 60;       // at most one confirmation mail per address in this time
    int feedback_per_minute = 5;     // feedback messages per user and minute
    int ask_per_minute = 20;         // answered questions and follow-ups per user and minute
    int ask_per_day = 500;           // the same per user and day
    int ask_thread_turns = 20;       // questions and follow-ups of one thread
    int pbkdf2_iterations = 100000;  // password hash work factor
    int threads = 32;                // request worker threads
    int request_time_ms = 10000;     // how long a client may take to send one request
    int write_time_ms = 30000;       // how long a reply may wait for its client to take a byte
    int budget_mib = 256;            // the memory budget of connections and the work on requests
};

}  // namespace tarnwick::devbackend
