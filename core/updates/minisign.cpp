#include "core/updates/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "base/sealed.hpp"

namespace brelin::updates {

const std::string_view kSignatureMismatch = "The update's signature does not match.";
const std::string_view kSignatureUnreadable = "The update's signature could not be read.";

namespace {

static_assert(sizeof(crypto_generichash_state) <= 384);

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The file's lines without their line ends ("\r\n" too).
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::optional<std::string> decode(std::string_view base64) {
    while (!base64.empty() && (base64.back() == ' ' || base64.back() == '\t')) base64.remove_suffix(1);
    return base64_decode(base64);
}

// The text itself when it is already a minisign file (it begins with its comment line), else its Base64
// decoding.
std::optional<std::string> file_text(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\r'))
        text.remove_prefix(1);
    if (text.starts_with(kUntrusted)) return std::string(text);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    return base64_decode(text);
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& to, std::string_view from) {
    std::memcpy(to.data(), from.data(), N);
}

}  // namespace

std::expected<MinisignKey, std::string> read_minisign_key(std::string_view text) {
    const std::string_view not_a_key = "The update key is not a minisign public key.";
    std::optional<std::string> file = file_text(text);
    std::string_view key_line = text;
    if (file) {
        std::vector<std::string_view> lines = lines_of(*file);
        if (lines.size() >= 2 && lines[0].starts_with(kUntrusted)) key_line = lines[1];
    }
    std::optional<std::string> bytes = decode(key_line);
    if (!bytes || bytes->size() != 42 || bytes->substr(0, 2) != "Ed")
        return std::unexpected(std::string(not_a_key));
    MinisignKey key;
    copy_into(key.key_id, std::string_view(*bytes).substr(2, 8));
    copy_into(key.public_key, std::string_view(*bytes).substr(10, 32));
    return key;
}

std::expected<MinisignSignature, std::string> read_minisign_signature(std::string_view text) {
    auto unreadable = [] { return std::unexpected(std::string(kSignatureUnreadable)); };
    std::optional<std::string> file = file_text(text);
    if (!file) return unreadable();
    std::vector<std::string_view> lines = lines_of(*file);
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return unreadable();
    std::optional<std::string> signed_part = decode(lines[1]);
    std::optional<std::string> global = decode(lines[3]);
    // "ED" is the prehashed form; "Ed" signs the file itself, which would have to be held whole.
    if (!signed_part || signed_part->size() != 74 || signed_part->substr(0, 2) != "ED" || !global ||
        global->size() != 64)
        return unreadable();
    MinisignSignature signature;
    copy_into(signature.key_id, std::string_view(*signed_part).substr(2, 8));
    copy_into(signature.signature, std::string_view(*signed_part).substr(10, 64));
    signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    copy_into(signature.global_signature, *global);
    return signature;
}

MinisignHasher::MinisignHasher() {
    crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_.data()), nullptr, 0,
                            crypto_generichash_BYTES_MAX);
}

void MinisignHasher::update(std::string_view piece) {
    crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_.data()),
                              reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
}

std::array<std::uint8_t, 64> MinisignHasher::finish() {
    std::array<std::uint8_t, 64> hash{};
    crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_.data()), hash.data(),
                             hash.size());
    return hash;
}

std::expected<void, std::string> verify_trusted_comment(const MinisignKey& key,
                                                        const MinisignSignature& signature) {
    auto mismatch = [] { return std::unexpected(std::string(kSignatureMismatch)); };
    if (sodium_init() < 0 || signature.key_id != key.key_id) return mismatch();
    std::string global_message(reinterpret_cast<const char*>(signature.signature.data()),
                               signature.signature.size());
    global_message += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global_message.data()),
                                    global_message.size(), key.public_key.data()) != 0)
        return mismatch();
    return {};
}

std::optional<std::string> trusted_field(std::string_view comment, std::string_view name) {
    while (!comment.empty()) {
        const std::size_t end = comment.find_first_of(" \t");
        const std::string_view field = comment.substr(0, end);
        if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':')
            return std::string(field.substr(name.size() + 1));
        if (end == std::string_view::npos) break;
        comment.remove_prefix(end + 1);
    }
    return std::nullopt;
}

std::expected<void, std::string> verify_minisign(const MinisignKey& key, const MinisignSignature& signature,
                                                 const std::array<std::uint8_t, 64>& file_hash) {
    auto mismatch = [] { return std::unexpected(std::string(kSignatureMismatch)); };
    if (sodium_init() < 0) return mismatch();
    if (signature.key_id != key.key_id) return mismatch();
    if (crypto_sign_verify_detached(signature.signature.data(), file_hash.data(), file_hash.size(),
                                    key.public_key.data()) != 0)
        return mismatch();
    return verify_trusted_comment(key, signature);
}

}  // namespace brelin::updates
