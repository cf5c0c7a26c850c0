#pragma once
// The local backend: an HTTPS stand-in for the hosted backend on 127.0.0.1.
//
// Data folder (Options::data_dir) after start():
//   ca.pem               certificate authority that signed the server certificate (trust this)
//   server.pem/.key      the server certificate for "<project_id>.invalid", "localhost", 127.0.0.1
//   public_profile.json  a development profile for the synthetic project, with its anon key
//   port                 the port being served (decimal, newline), written once listening
//   control_token        the token of the control endpoint (header "X-Control-Token")
//   jwt_secret, anon_key signing secret and public key (kept across restarts)
//   backend.sqlite       the database (unless in memory)
#include <filesystem>
#include <memory>
#include <string>

#include "devbackend/options.h"

namespace tarnwick::devbackend {

class Server {
public:
    explicit Server(Options options);  // prepares the data folder; throws std::runtime_error
    ~Server();                         // stops
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds 127.0.0.1, writes the port file and serves on a background thread; returns the port.
    int start();
    // Stops serving and waits for the worker threads (stalled replies are released first).
    void stop();

    int port() const;
    std::filesystem::path ca_file() const;
    const std::string& control_token() const;
    const std::string& anon_key() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::devbackend
