#pragma once
// Sealed values: a text encrypted and authenticated under a 32-byte key and bound to a purpose text, in the
// form "v1:" + standard padded Base64 of (24-byte nonce, XChaCha20-Poly1305 ciphertext, 16-byte tag). The
// one form in which secrets are kept at rest (connector passwords under the vault key, the privacy store).
// Pure functions; reentrant. Error texts never hold the key, the plaintext or the sealed text.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brelin {

inline constexpr std::size_t kSealKeyBytes = 32;
using SealKey = std::span<const std::uint8_t, kSealKeyBytes>;

// 32 key bytes that are wiped when they go (every copy wipes its own bytes). Compares in constant time.
class SecretKey {
  public:
    SecretKey();
    explicit SecretKey(SealKey bytes);
    SecretKey(const SecretKey& other);
    SecretKey& operator=(const SecretKey& other);
    ~SecretKey();

    // 32 bytes of the operating system's random number generator.
    static SecretKey random();

    std::uint8_t* data() { return bytes_; }
    SealKey bytes() const { return SealKey(bytes_, kSealKeyBytes); }
    operator SealKey() const { return bytes(); }  // NOLINT: a key is used where its bytes are

    friend bool operator==(const SecretKey& a, const SecretKey& b);

  private:
    std::uint8_t bytes_[kSealKeyBytes];
};

// A key as text: standard padded Base64 of the 32 bytes (44 characters).
std::string key_text(const SecretKey& key);
// The key of a key text: canonical standard Base64 with padding, decoding to exactly 32 bytes; none for
// anything else (the text is taken as it is, nothing trimmed).
std::optional<SecretKey> key_from_text(std::string_view text);

// Standard padded Base64 of some bytes, and its strict decoding (canonical padding, nothing ignored); none
// when the text does not decode.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<std::string> base64_decode(std::string_view text);
// The same decoding for what is no secret (sealed values): by table, several times faster, not in constant
// time.
std::optional<std::string> base64_decode_public(std::string_view text);

// Overwrites a text that held a secret before it is freed or reused.
void wipe(std::string& text);

inline constexpr std::string_view kSealFailedText = "Encryption failed.";
inline constexpr std::string_view kSealDamagedText = "A stored secret is damaged.";
inline constexpr std::string_view kSealWrongKeyText =
    "A stored secret can't be decrypted with this key. Enter it again in its settings.";

// Seals `plaintext` with a fresh random nonce and `purpose` as associated data. The only error is
// kSealFailedText (a plaintext too long for the cipher).
std::expected<std::string, std::string> seal_with_key(SealKey key, std::string_view purpose,
                                                      std::string_view plaintext);

// Opens a sealed text made under the same key and purpose. kSealDamagedText for a text that is not in the
// sealed form (prefix, canonical Base64, length) or does not open to UTF-8; kSealWrongKeyText when it does
// not verify (another key or purpose, or altered bytes).
std::expected<std::string, std::string> unseal_with_key(SealKey key, std::string_view purpose,
                                                        std::string_view sealed);

}  // namespace brelin
