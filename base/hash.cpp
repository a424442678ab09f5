/*
 * Turns bytes into lower-case hexadecimal, SHA-256 and FNV-1a digests, and compares secrets. Both
 * SHA-256 routes end in hex_lower: sha256_hex takes everything at once, while Sha256 keeps one
 * OpenSSL context from constructor to destructor, fed by update and read by hex_final. The helpers
 * outside that class keep no state.
 */
#include "base/hash.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <array>

namespace brelin {

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The high four bits come first: 0x1f gives "1", then "f".
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    return out;
}

std::string hex_lower(std::string_view bytes) {
    return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string sha256_hex(std::string_view bytes) {
    // OpenSSL uses the processor's SHA instructions: several times faster on stored files of many megabytes.
    std::array<std::uint8_t, 32> digest{};
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
    return hex_lower(std::span<const std::uint8_t>(digest));
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
}

void Sha256::update(std::string_view bytes) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size());
}

std::string Sha256::hex_final() {
    auto* context = static_cast<EVP_MD_CTX*>(context_);
    std::array<std::uint8_t, 32> digest{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(context, digest.data(), &size);
    // A finished context takes no more bytes until it is initialized again.
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    return hex_lower(std::span<const std::uint8_t>(digest));
}

}  // namespace brelin

namespace brelin {

std::string fnv1a_hex(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (char ch : bytes) {
        // Without the cast a negative char would be sign-extended and change the upper 56 bits
        // too.
        hash ^= static_cast<unsigned char>(ch);
        hash *= 0x100000001b3ULL;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(16, '0');
    // Filled from the last digit back, so leading zeros stay: 0xab gives fourteen zeros and "ab".
    for (int i = 15; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = kDigits[hash & 0xf];
        hash >>= 4;
    }
    return out;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // An ordinary memcmp may stop at the first difference and so show where it is.
    return a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace brelin
