#include "devbackend/tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "devbackend/files.h"
#include "foundation/digest.h"

namespace tarnwick::devbackend {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("tls: ") + what);
}

Key new_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
              const std::string& san) {
    Cert cert(X509_new());
    check(cert != nullptr, "certificate");
    X509_set_version(cert.get(), 2);
    std::string serial = foundation::random_bytes(16);
    serial[0] = static_cast<char>(serial[0] & 0x7f);
    BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), 16, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 825);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()),
                               -1, -1, 0);
    X509* iss = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
    if (ca) {
        add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        add_ext(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), iss, NID_key_usage, "critical,digitalSignature");
        add_ext(cert.get(), iss, NID_ext_key_usage, "serverAuth");
        add_ext(cert.get(), iss, NID_subject_alt_name, san);
    }
    add_ext(cert.get(), iss, NID_subject_key_identifier, "hash");
    check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "sign");
    return cert;
}

template <typename WriteFn>
std::string pem_of(WriteFn fn) {
    BIO* bio = BIO_new(BIO_s_mem());
    check(bio != nullptr && fn(bio) == 1, "pem");
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

bool cert_names_host(const std::filesystem::path& path, const std::string& host) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    Cert cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return cert && X509_check_host(cert.get(), host.c_str(), host.size(), 0, nullptr) == 1 &&
           X509_cmp_current_time(X509_get0_notAfter(cert.get())) > 0;
}

}  // namespace

TlsFiles ensure_tls_files(const std::filesystem::path& dir, const std::string& host) {
    TlsFiles files{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    namespace fs = std::filesystem;
    if (fs::exists(files.ca_cert) && fs::exists(files.server_key) && cert_names_host(files.server_cert, host))
        return files;
    Key ca_key = new_key();
    Cert ca = new_cert(ca_key.get(), "TARNWICK local backend CA", nullptr, ca_key.get(), true, "");
    Key key = new_key();
    Cert cert = new_cert(key.get(), host, ca.get(), ca_key.get(), false,
                         "DNS:" + host + ",DNS:localhost,IP:127.0.0.1");
    write_private_file(files.server_key,
                       pem_of([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); }));
    write_file_atomic(files.server_cert, pem_of([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); }));
    write_file_atomic(files.ca_cert, pem_of([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); }));
    return files;
}

}  // namespace tarnwick::devbackend
