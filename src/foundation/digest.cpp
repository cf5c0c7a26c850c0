/*
 * Hashes bytes, writes them as hex or Base64, reads Base64 back, and makes random identifiers,
 * with OpenSSL doing the hashing and the random draw. Raw bytes travel in std::string, so digests
 * and random bytes can go straight into to_hex. Both Base64 dialects share one encoder and one
 * decoder, told apart by alphabet and padding flag. Malformed text comes back as nullopt, while a
 * failed random draw or incremental digest step throws std::runtime_error.
 */
#include "foundation/digest.h"

#include <cctype>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace tarnwick::foundation {
namespace {
constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One or two bytes may be left, and their missing low bits count as zero. "M" (0x4D) gives
    // indices 19 and 16, so "TQ", followed by "==" when padding is on.
    std::size_t rest = in.size() - i;
    if (rest > 0) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (rest == 2) out += alphabet[(v >> 6) & 63];
        if (pad) out.append(rest == 1 ? "==" : "=");
    }
    return out;
}

std::optional<std::string> decode(std::string_view in, const char* alphabet, bool padding_required) {
    // -1 marks a character outside the alphabet, so "+" is refused in URL-safe text and "-" in
    // standard text. "=" is -1 too, which rejects it anywhere but in the last two places.
    int table[256];
    for (int& t : table) t = -1;
    for (int k = 0; k < 64; ++k) table[static_cast<unsigned char>(alphabet[k])] = k;
    std::size_t end = in.size();
    std::size_t pads = 0;
    while (end > 0 && in[end - 1] == '=' && pads < 2) {
        --end;
        ++pads;
    }
    // Standard text must come in whole groups of four; URL-safe text may drop its padding, so "TQ"
    // passes only there.
    if (padding_required && in.size() % 4 != 0) return std::nullopt;
    // Padding that is present must complete its group: "TQ==" decodes, "TQ=" does not.
    if (pads > 0 && in.size() % 4 != 0) return std::nullopt;
    // A single character beyond whole groups carries 6 bits, too few for a byte.
    if (end % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(end * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < end; ++i) {
        int v = table[static_cast<unsigned char>(in[i])];
        if (v < 0) return std::nullopt;
        // Old bits may shift out at the top, since at most the low 12 are still needed. For "TQ"
        // 12 bits arrive: the upper 8 become "M" and the last 4 are dropped.
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}
}  // namespace

std::string sha256(std::string_view bytes) {
    // Fetched once: the one-shot SHA256() looks the algorithm up on every call, which costs about
    // three times the hashing of a short text (the log hashes identifiers on every record).
    static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    unsigned char out[SHA256_DIGEST_LENGTH];
    unsigned int len = 0;
    // If the fetch or the digest fails, the one-shot call fills the same buffer, so the result is
    // 32 bytes on either path.
    if (md == nullptr || EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr) != 1)
        SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
    return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
    return std::string(reinterpret_cast<const char*>(md), len);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("sha256");
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

// The constructor throws unless the context is ready, and copying is deleted, so ctx_ needs no
// null check here.
void Sha256::add(std::string_view bytes) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1)
        throw std::runtime_error("sha256");
}

std::string Sha256::hex() const {
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // Finalising ends a context, so it is done on a copy; ctx_ stays open for further add calls.
    bool ok = copy != nullptr && EVP_MD_CTX_copy_ex(copy, static_cast<EVP_MD_CTX*>(ctx_)) == 1 &&
              EVP_DigestFinal_ex(copy, out, &n) == 1;
    // Freed before the throw below so that a failure does not leak the copy; a null copy is
    // accepted.
    EVP_MD_CTX_free(copy);
    if (!ok) throw std::runtime_error("sha256");
    return to_hex(std::string_view(reinterpret_cast<const char*>(out), n));
}

std::string to_hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    // The bytes must be unsigned: a negative char would index before kHex. 0xAF gives "af".
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

std::string base64_encode(std::string_view bytes) { return encode(bytes, kB64, true); }
std::optional<std::string> base64_decode(std::string_view text) { return decode(text, kB64, true); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kB64Url, false); }
std::optional<std::string> base64url_decode(std::string_view text) { return decode(text, kB64Url, false); }

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    // Throwing keeps a caller from taking the zero-filled buffer for random data. For n of 0 the
    // source is not asked.
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("RANDOM_UNAVAILABLE");
    return out;
}

std::string random_hex(std::size_t n) { return to_hex(random_bytes(n)); }

std::string uuid4() {
    std::string b = random_bytes(16);
    // The high half of byte 6 becomes version 4 and the top two bits of byte 8 become 10. 0xF7
    // turns into 0x47 and 0xC5 into 0x85, so the fourth group starts with 8, 9, a or b.
    b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
    std::string hex = to_hex(b);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

void wipe(std::string& secret) {
    // Must come before clear, which sets the size to 0. OPENSSL_cleanse is used because a compiler
    // may drop a plain memset whose result is not read.
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

std::optional<std::string> canonical_uuid(std::string_view text) {
    std::string_view t = text;
    if (t.size() >= 9) {
        std::string head(t.substr(0, 9));
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (head == "urn:uuid:") t.remove_prefix(9);
    }
    // Braces are looked for after the prefix is gone, so "urn:uuid:{...}" is accepted and
    // "{urn:uuid:...}" fails at the "u".
    if (t.size() >= 2 && t.front() == '{' && t.back() == '}') t = t.substr(1, t.size() - 2);
    std::string hex;
    for (char c : t) {
        if (c == '-') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    // Only the digit count is checked, not the version or variant bits.
    if (hex.size() != 32) return std::nullopt;
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

}  // namespace tarnwick::foundation
