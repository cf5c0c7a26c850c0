#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::foundation {

// SHA-256 of bytes: raw 32 bytes, or 64 lower-case hexadecimal digits.
std::string sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
// SHA-256 fed in pieces; `hex` gives the digest of what was added so far (more may follow).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void add(std::string_view bytes);
    std::string hex() const;

private:
    void* ctx_;  // EVP_MD_CTX
};

// HMAC-SHA-256, raw 32 bytes.
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string to_hex(std::string_view bytes);

// Base64 (standard alphabet, padded) and base64url (URL-safe alphabet, no padding when writing).
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);
std::string base64url_encode(std::string_view bytes);
// Accepts the URL-safe alphabet with or without "=" padding; none for anything else.
std::optional<std::string> base64url_decode(std::string_view text);

// Cryptographically random bytes; throws std::runtime_error only if the system source fails.
std::string random_bytes(std::size_t n);
// A random (version 4) UUID in lower-case 8-4-4-4-12 form.
std::string uuid4();
// A UUID in the forms people write (hyphens anywhere or none, braces, "urn:uuid:", any letter case)
// as lower-case 8-4-4-4-12; none when it is not 32 hexadecimal digits.
std::optional<std::string> canonical_uuid(std::string_view text);
// Overwrites the bytes of a secret (a password, a request body) before its memory is given back.
void wipe(std::string& secret);
// `n` random bytes as 2n lower-case hex digits.
std::string random_hex(std::size_t n);

}  // namespace tarnwick::foundation
