#include "base/sealed.hpp"

#include <sodium.h>

#include <vector>

#include "base/unicode.hpp"

namespace brelin {
namespace {

constexpr std::string_view kPrefix = "v1:";
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(kNonceBytes == 24 && kTagBytes == 16);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kSealKeyBytes);

constexpr int kBase64 = sodium_base64_VARIANT_ORIGINAL;

const unsigned char* bytes_of(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

// Wipes a buffer that held plaintext before it is freed.
struct Wiped {
    std::vector<unsigned char> bytes;
    ~Wiped() {
        if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
    }
};

}  // namespace

std::expected<std::string, std::string> seal_with_key(SealKey key, std::string_view purpose,
                                                      std::string_view plaintext) {
    if (sodium_init() < 0 || plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX)
        return std::unexpected(std::string(kSealFailedText));
    std::vector<unsigned char> payload(kNonceBytes + plaintext.size() + kTagBytes);
    randombytes_buf(payload.data(), kNonceBytes);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(
            payload.data() + kNonceBytes, &written, bytes_of(plaintext), plaintext.size(), bytes_of(purpose),
            purpose.size(), nullptr, payload.data(), key.data()) != 0) {
        return std::unexpected(std::string(kSealFailedText));
    }
    std::string out(kPrefix);
    const std::size_t encoded = sodium_base64_encoded_len(payload.size(), kBase64);
    std::string base64(encoded, '\0');  // includes the terminating NUL
    sodium_bin2base64(base64.data(), base64.size(), payload.data(), payload.size(), kBase64);
    base64.resize(encoded - 1);
    return out + base64;
}

std::expected<std::string, std::string> unseal_with_key(SealKey key, std::string_view purpose,
                                                        std::string_view sealed) {
    const auto damaged = [] { return std::unexpected(std::string(kSealDamagedText)); };
    if (!sealed.starts_with(kPrefix)) return damaged();
    if (sodium_init() < 0) return damaged();
    const std::string_view base64 = sealed.substr(kPrefix.size());
    std::vector<unsigned char> payload(base64.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // Strict: padding required, no characters ignored, the whole text consumed, unused bits zero.
    if (sodium_base642bin(payload.data(), payload.size(), base64.data(), base64.size(), nullptr, &length,
                          &end, kBase64) != 0 ||
        end != base64.data() + base64.size()) {
        return damaged();
    }
    if (length <= kNonceBytes) return damaged();
    const std::size_t boxed = length - kNonceBytes;
    if (boxed < kTagBytes) return std::unexpected(std::string(kSealWrongKeyText));
    Wiped plain;
    plain.bytes.resize(boxed - kTagBytes + 1);  // never empty, so data() is valid
    unsigned long long opened = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.bytes.data(), &opened, nullptr,
                                                   payload.data() + kNonceBytes, boxed, bytes_of(purpose),
                                                   purpose.size(), payload.data(), key.data()) != 0) {
        return std::unexpected(std::string(kSealWrongKeyText));
    }
    std::string text(reinterpret_cast<const char*>(plain.bytes.data()), static_cast<std::size_t>(opened));
    if (!valid_utf8(text)) {
        sodium_memzero(text.data(), text.size());
        return damaged();
    }
    return text;
}

}  // namespace brelin
