#pragma once
// A minisign signer for tests and benchmarks: a fresh Ed25519 key pair with its public key file, and
// ".minisig" files in the prehashed form (or the older unhashed one, to see it refused).

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/sealed.hpp"

namespace brelin::updates::testing {

inline std::string b64(std::string_view bytes) {
    return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

class TestSigner {
  public:
    TestSigner() {
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(public_key_.data(), secret_key_.data());
        randombytes_buf(key_id_.data(), key_id_.size());
    }

    // The public key file's text ("untrusted comment: …" and the key line).
    std::string public_key_file() const {
        return "untrusted comment: minisign public key " + id_hex() + "\n" + key_line() + "\n";
    }
    // The key as the build carries it: Base64 of the key file (152 characters).
    std::string public_key_setting() const { return b64(public_key_file()); }
    std::string key_line() const { return b64("Ed" + bytes(key_id_) + bytes(public_key_)); }

    // The ".minisig" text of `content`: prehashed ("ED") unless `unhashed`.
    std::string signature_file(std::string_view content,
                               std::string trusted = "timestamp:1700000000\tfile:update",
                               bool unhashed = false) const {
        std::string message(content);
        if (!unhashed) {
            std::array<unsigned char, 64> hash{};
            crypto_generichash(hash.data(), hash.size(),
                               reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                               nullptr, 0);
            message = bytes(hash);
        }
        std::array<unsigned char, 64> signature{};
        crypto_sign_detached(signature.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                             secret_key_.data());
        std::array<unsigned char, 64> global{};
        const std::string global_message = bytes(signature) + trusted;
        crypto_sign_detached(global.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(global_message.data()),
                             global_message.size(), secret_key_.data());
        return "untrusted comment: signature from test key\n" +
               b64(std::string(unhashed ? "Ed" : "ED") + bytes(key_id_) + bytes(signature)) +
               "\ntrusted comment: " + trusted + "\n" + b64(bytes(global)) + "\n";
    }
    // As a release manifest carries it: Base64 of the file, its trusted comment naming `version` (none
    // when empty).
    std::string manifest_signature(std::string_view content, bool unhashed = false,
                                   std::string_view version = "0.9.4") const {
        std::string trusted = "timestamp:1700000000\tfile:update";
        if (!version.empty()) trusted += "\tversion:" + std::string(version);
        return b64(signature_file(content, trusted, unhashed));
    }

  private:
    template <std::size_t N>
    static std::string bytes(const std::array<unsigned char, N>& a) {
        return std::string(reinterpret_cast<const char*>(a.data()), N);
    }
    std::string id_hex() const {
        static constexpr char kHex[] = "0123456789ABCDEF";
        std::string out;
        for (auto it = key_id_.rbegin(); it != key_id_.rend(); ++it) {
            out.push_back(kHex[*it >> 4]);
            out.push_back(kHex[*it & 15]);
        }
        return out;
    }

    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key_{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key_{};
    std::array<unsigned char, 8> key_id_{};
};

}  // namespace brelin::updates::testing
