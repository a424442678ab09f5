#pragma once
// Checking a file against a minisign signature with the maker's public key, on libsodium. Only the
// prehashed form is taken (BLAKE2b-512 of the file, signed with Ed25519), so a file of any size is hashed
// as it streams and never held whole; the older form that signs the whole file is refused. The trusted
// comment is covered by the signature's second, global signature and checked too.
//
// Thread-safe: values only; one `MinisignHasher` per file.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brelin::updates {

// "The update's signature does not match."
extern const std::string_view kSignatureMismatch;
// "The update's signature could not be read."
extern const std::string_view kSignatureUnreadable;

struct MinisignKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};         // over the file's BLAKE2b-512 hash
    std::string trusted_comment;                      // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};  // over `signature` followed by the trusted comment
};

// A public key as the build carries it: the Base64 text of a minisign public key file (its comment line and
// its key line), or the key line alone. None when it is no Ed25519 minisign key.
std::expected<MinisignKey, std::string> read_minisign_key(std::string_view text);

// A signature as a release manifest carries it: the Base64 text of a ".minisig" file, or the file's own
// text. kSignatureUnreadable for anything else, and for the unhashed form.
std::expected<MinisignSignature, std::string> read_minisign_signature(std::string_view text);

// The BLAKE2b-512 hash of a file, fed piece by piece.
class MinisignHasher {
  public:
    MinisignHasher();
    void update(std::string_view piece);
    std::array<std::uint8_t, 64> finish();

  private:
    alignas(64) std::array<std::uint8_t, 384> state_{};  // crypto_generichash_state
};

// Nothing when the signature's trusted comment is the key's own (its global signature matches);
// kSignatureMismatch otherwise. Needs no file: it can be checked before a download.
std::expected<void, std::string> verify_trusted_comment(const MinisignKey& key,
                                                        const MinisignSignature& signature);

// The value of the field `name` in a trusted comment: fields are "<name>:<value>", apart by tabs or spaces
// ("timestamp:1700000000\tfile:brelin.AppImage\tversion:1.2.0"). None when the comment has no such field.
std::optional<std::string> trusted_field(std::string_view comment, std::string_view name);

// Nothing when the signature was made by the key over a file with this hash and its trusted comment is the
// signer's; kSignatureMismatch otherwise.
std::expected<void, std::string> verify_minisign(const MinisignKey& key, const MinisignSignature& signature,
                                                 const std::array<std::uint8_t, 64>& file_hash);

}  // namespace brelin::updates
