#pragma once
// Hex, hash and comparison helpers shared by every layer.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brelin {

// Bytes as lower-case hexadecimal: {0, 15, 16, 255} gives "000f10ff".
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// SHA-256 over bytes given piece by piece (a file read in pieces), the same digest as sha256_hex of them all.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes);
    // The digest as 64 lower-case hexadecimal digits; the hasher starts afresh afterwards.
    std::string hex_final();

  private:
    void* context_;  // an EVP_MD_CTX
};

// Whether two secrets (tokens, keys) are equal, in a time that does not depend on where they differ. The
// length is not secret: texts of different lengths are unequal at once.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace brelin

namespace brelin {

// 64-bit FNV-1a of the bytes as 16 lower-case hexadecimal digits (revision stamps of cards and pictures).
std::string fnv1a_hex(std::string_view bytes);

}  // namespace brelin
