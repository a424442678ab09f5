/*
 * Mixes the input into four keyed 64-bit words, eight bytes at a time, then folds them into one
 * value. Bytes are read as little-endian numbers by shifting, so the result is the same on every
 * machine.
 */
#include "base/siphash.hpp"

#include <bit>

namespace brelin {
namespace {

struct State {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
    void absorb(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

std::uint64_t load_le(const unsigned char* p, std::size_t count) {
    std::uint64_t value = 0;
    // Widened before the shift, because shifting an int by 32 or more is undefined.
    for (std::size_t i = 0; i < count; ++i) value |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return value;
}

}  // namespace

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
    State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
            k1 ^ 0x7465646279746573ULL};
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t whole = bytes.size() / 8 * 8;
    for (std::size_t at = 0; at < whole; at += 8) s.absorb(load_le(data + at, 8));
    // The last block holds the 0 to 7 left-over bytes, with the length's low byte on top: 11 bytes
    // give one full word, then 3 bytes under an 11. Empty input still absorbs one block.
    s.absorb((static_cast<std::uint64_t>(bytes.size() & 0xff) << 56) |
             load_le(data + whole, bytes.size() - whole));
    s.v2 ^= 0xff;
    for (int i = 0; i < 3; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace brelin
