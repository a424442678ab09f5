/*
 * Makes ids for added entries and checks files against what an entry promises. file_digest streams
 * a file through SHA-256 while counting its bytes, and same_digest compares such a count and
 * digest with the expected pair.
 */
#include "core/speech/added_ids.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "base/file.hpp"
#include "base/hash.hpp"
#include "base/ids.hpp"

namespace brelin::speech {

std::string new_added_id() {
    // Random rather than made from the clock: two adds at the same moment never share an id.
    return "added-" + random_hex(6);
}

bool same_digest(std::uint64_t count, std::string_view digest, std::uint64_t expected_count,
                 std::string_view expected_digest) {
    // Equal lengths are also what lets the loop below index both digests by the size of the first.
    if (count != expected_count || digest.size() != expected_digest.size()) return false;
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < digest.size(); ++i) {
        if (fold(digest[i]) != fold(expected_digest[i])) return false;
    }
    return true;
}

std::expected<FileDigest, std::string> file_digest(const std::filesystem::path& path) {
    constexpr std::size_t kPiece = 262144;
    auto failed = [](int error) { return std::unexpected("Could not read the file: " + errno_text(error)); };
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return failed(errno);
    Sha256 hasher;
    FileDigest digest;
    std::string buffer(kPiece, '\0');
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        // A read interrupted by a signal delivered no bytes, so retrying neither skips nor repeats
        // any in the hash.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(errno);
        if (n == 0) break;
        // A read may fill only part of the buffer; what lies past n is left from earlier and must
        // stay out of the hash.
        digest.bytes += static_cast<std::uint64_t>(n);
        hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    digest.sha256 = hasher.hex_final();
    return digest;
}

}  // namespace brelin::speech
