#pragma once
#include <filesystem>
#include <string>

namespace tarnwick::devbackend {

// The certificate files of a data folder: a certificate authority made for this folder, and a server
// certificate it signed for the synthetic project host, "localhost" and 127.0.0.1.
struct TlsFiles {
    std::filesystem::path ca_cert;      // ca.pem, the file clients trust
    std::filesystem::path server_cert;  // server.pem
    std::filesystem::path server_key;   // server.key (owner-only)
};

// Makes the files on first use (the authority's own key is never kept: nothing else gets signed)
// and reuses them afterwards while the server certificate names `host`. Throws std::runtime_error.
TlsFiles ensure_tls_files(const std::filesystem::path& dir, const std::string& host);

}  // namespace tarnwick::devbackend
