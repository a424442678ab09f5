#pragma once
// Sealed values: a text encrypted and authenticated under a 32-byte key and bound to a purpose text, in the
// form "v1:" + standard padded Base64 of (24-byte nonce, XChaCha20-Poly1305 ciphertext, 16-byte tag). The
// one form in which secrets are kept at rest (connector passwords under the vault key, the privacy store).
// Pure functions; reentrant. Error texts never hold the key, the plaintext or the sealed text.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace brelin {

inline constexpr std::size_t kSealKeyBytes = 32;
using SealKey = std::span<const std::uint8_t, kSealKeyBytes>;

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
