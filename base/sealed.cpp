/*
 * Turns texts into sealed strings and back with libsodium, and holds the key type and the Base64
 * codecs this needs. Sealing builds nonce, ciphertext and tag in one buffer and encodes it behind
 * the prefix; opening takes the same steps backwards and checks for UTF-8 last. Key texts are
 * decoded by libsodium's codec and their bytes wiped, while sealed texts go through the faster
 * table decoder. sodium_init comes before random bytes and cipher calls here, and calling it again
 * does no harm.
 */
#include "base/sealed.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "base/unicode.hpp"

namespace brelin {
namespace {

constexpr std::string_view kPrefix = "v1:";
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Stored values depend on these sizes, so a library with other constants must fail to build rather
// than misread them.
static_assert(kNonceBytes == 24 && kTagBytes == 16);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kSealKeyBytes);

constexpr int kBase64 = sodium_base64_VARIANT_ORIGINAL;

const unsigned char* bytes_of(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

// Wipes a buffer that held plaintext before it is freed.
struct Wiped {
    // Size this once, before plaintext goes in: growing it later would free the old block without
    // wiping it.
    std::vector<unsigned char> bytes;
    ~Wiped() {
        if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
    }
};

}  // namespace

SecretKey::SecretKey() {
    std::fill(std::begin(bytes_), std::end(bytes_), std::uint8_t{0});
}

SecretKey::SecretKey(SealKey bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_);
}

SecretKey::SecretKey(const SecretKey& other) : SecretKey(other.bytes()) {}

SecretKey& SecretKey::operator=(const SecretKey& other) {
    // std::copy may not write to the start of its own source range, so self-assignment is skipped.
    if (this != &other) std::copy(std::begin(other.bytes_), std::end(other.bytes_), bytes_);
    return *this;
}

SecretKey::~SecretKey() {
    sodium_memzero(bytes_, sizeof bytes_);
}

SecretKey SecretKey::random() {
    if (sodium_init() < 0) std::abort();  // no random number generator: nothing can be kept safe
    SecretKey key;
    randombytes_buf(key.bytes_, sizeof key.bytes_);
    return key;
}

bool operator==(const SecretKey& a, const SecretKey& b) {
    return sodium_memcmp(a.bytes_, b.bytes_, sizeof a.bytes_) == 0;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    // The length counts the terminating NUL: 32 key bytes give 45, cut to 44 characters below.
    const std::size_t encoded = sodium_base64_encoded_len(bytes.size(), kBase64);
    std::string text(encoded, '\0');  // includes the terminating NUL
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), kBase64);
    text.resize(encoded - 1);
    return text;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Enough room for a text of this length: 44 characters get 36 bytes, though a key needs 32.
    // The extra 3 cover a last group that is not whole.
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    // Given an end pointer, libsodium stops at the first character it can't use and still reports
    // success, so the comparison with the text's end is what refuses trailing characters.
    const char* end = nullptr;
    // Strict: padding required, no characters ignored, the whole text consumed, unused bits zero.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                          text.size(), nullptr, &length, &end, kBase64) != 0 ||
        end != text.data() + text.size()) {
        // A decode that fails midway may already have written part of a secret.
        wipe(bytes);
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

std::optional<std::string> base64_decode_public(std::string_view text) {
    // Built at compile time. Characters outside the alphabet map to -1, '=' among them, so padding
    // in the middle of a text is refused like any other stray character.
    static constexpr auto kValues = [] {
        std::array<std::int8_t, 256> values{};
        values.fill(-1);
        constexpr std::string_view kAlphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::size_t i = 0; i < kAlphabet.size(); ++i)
            values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
        return values;
    }();
    // This also keeps the look at the second last character in range: a text that isn't empty has
    // at least four.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t data = text.size() - padding;
    std::string bytes;
    // Each full group gives 3 bytes, and a padded one 2 or 1. "QUI=" has 3 data characters, so 0 +
    // (3 - 1) = 2 bytes.
    bytes.resize(data / 4 * 3 + (padding ? 3 - padding : 0));
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    for (; i + 4 <= data; i += 4) {
        const int a = kValues[in[i]], b = kValues[in[i + 1]], c = kValues[in[i + 2]], d = kValues[in[i + 3]];
        // A -1 keeps its sign bit through the OR, so one test covers all four characters.
        if ((a | b | c | d) < 0) return std::nullopt;
        const std::uint32_t quad =
            (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
        *out++ = static_cast<unsigned char>(quad >> 16);
        *out++ = static_cast<unsigned char>(quad >> 8);
        *out++ = static_cast<unsigned char>(quad);
    }
    if (padding == 2) {
        // "QQ==" gives 16 and 16, so the byte (16 << 2) | (16 >> 4) = 65; "QR==" gives 17 for the
        // second, whose low bits are set, and is refused.
        const int a = kValues[in[i]], b = kValues[in[i + 1]];
        // The unused bits of the last character must be zero (canonical form).
        if ((a | b) < 0 || (b & 0x0F) != 0) return std::nullopt;
        *out++ = static_cast<unsigned char>((a << 2) | (b >> 4));
    } else if (padding == 1) {
        const int a = kValues[in[i]], b = kValues[in[i + 1]], c = kValues[in[i + 2]];
        // Here two bits are unused: "QUI=" gives 16, 20 and 8, so the bytes 65 and 66, while
        // "QUJ=" ends in 9 and is refused.
        if ((a | b | c) < 0 || (c & 0x03) != 0) return std::nullopt;
        *out++ = static_cast<unsigned char>((a << 2) | (b >> 4));
        *out++ = static_cast<unsigned char>(((b & 0x0F) << 4) | (c >> 2));
    }
    return bytes;
}

std::string key_text(const SecretKey& key) {
    return base64_encode(key.bytes());
}

std::optional<SecretKey> key_from_text(std::string_view text) {
    std::optional<std::string> bytes = base64_decode(text);
    if (!bytes) return std::nullopt;
    std::optional<SecretKey> key;
    // The length is checked first because a fixed-size span over another number of bytes is
    // undefined.
    if (bytes->size() == kSealKeyBytes) key = SecretKey(SealKey(bytes_of(*bytes), kSealKeyBytes));
    wipe(*bytes);
    return key;
}

void wipe(std::string& text) {
    // The overwrite must come before clear(), which sets the size to 0 and would leave nothing to
    // overwrite.
    if (!text.empty()) sodium_memzero(text.data(), text.size());
    text.clear();
}

std::expected<std::string, std::string> seal_with_key(SealKey key, std::string_view purpose,
                                                      std::string_view plaintext) {
    if (sodium_init() < 0 || plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX)
        return std::unexpected(std::string(kSealFailedText));
    // One buffer in stored order: 5 bytes of plaintext make 24 + 5 + 16 = 45 bytes, so 60
    // characters of Base64 and 63 with the prefix.
    std::vector<unsigned char> payload(kNonceBytes + plaintext.size() + kTagBytes);
    // The nonce must not repeat under one key; 24 random bytes make that negligible without a
    // counter.
    randombytes_buf(payload.data(), kNonceBytes);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(
            payload.data() + kNonceBytes, &written, bytes_of(plaintext), plaintext.size(), bytes_of(purpose),
            purpose.size(), nullptr, payload.data(), key.data()) != 0) {
        return std::unexpected(std::string(kSealFailedText));
    }
    return std::string(kPrefix) + base64_encode(payload);
}

std::expected<std::string, std::string> unseal_with_key(SealKey key, std::string_view purpose,
                                                        std::string_view sealed) {
    const auto damaged = [] { return std::unexpected(std::string(kSealDamagedText)); };
    if (!sealed.starts_with(kPrefix)) return damaged();
    if (sodium_init() < 0) return damaged();
    const std::optional<std::string> decoded = base64_decode_public(sealed.substr(kPrefix.size()));
    if (!decoded) return damaged();
    const auto* payload = bytes_of(*decoded);
    const std::size_t length = decoded->size();
    // Up to 24 bytes leave nothing after the nonce and count as damaged. From 25 to 39 the rest is
    // shorter than a tag and gets the wrong-key text. 40 bytes are a sealed empty text.
    if (length <= kNonceBytes) return damaged();
    const std::size_t boxed = length - kNonceBytes;
    if (boxed < kTagBytes) return std::unexpected(std::string(kSealWrongKeyText));
    Wiped plain;
    plain.bytes.resize(boxed - kTagBytes + 1);  // never empty, so data() is valid
    unsigned long long opened = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.bytes.data(), &opened, nullptr,
                                                   payload + kNonceBytes, boxed, bytes_of(purpose),
                                                   purpose.size(), payload, key.data()) != 0) {
        return std::unexpected(std::string(kSealWrongKeyText));
    }
    std::string text(reinterpret_cast<const char*>(plain.bytes.data()), static_cast<std::size_t>(opened));
    // Reached only once the tag has verified, so bytes that are not UTF-8 were sealed that way.
    // The copy in `text` is wiped by hand, since Wiped covers just the buffer.
    if (!valid_utf8(text)) {
        sodium_memzero(text.data(), text.size());
        return damaged();
    }
    return text;
}

}  // namespace brelin
