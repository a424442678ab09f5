/*
 * Checks the hex and SHA-256 helpers against fixed texts, text equality in both argument orders,
 * and the form of newly made ids. The digests of the empty text and of "abc" are expected from the
 * one-shot function and from the streaming hasher alike, which ties both to the same known values.
 * The tests share no state.
 */
#include "base/hash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "base/ids.hpp"

namespace brelin {
namespace {

TEST(HexLower, WritesTwoLowerCaseDigitsPerByte) {
    std::array<std::uint8_t, 4> bytes{0, 15, 16, 255};
    EXPECT_EQ(hex_lower(std::span<const std::uint8_t>(bytes)), "000f10ff");
    EXPECT_EQ(hex_lower(std::string_view()), "");
}

TEST(Sha256Hex, MatchesKnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(EqualConstantTime, ComparesWholeTexts) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    // The last pair holds a NUL byte, so its lengths are given: built from a plain literal, both
    // views would end at "a" and compare equal.
    for (const Case& c : {Case{"", "", true}, Case{"token", "token", true}, Case{"token", "tokem", false},
                          Case{"token", "Token", false}, Case{"token", "token ", false}, Case{"", "x", false},
                          Case{std::string_view("a\0b", 3), std::string_view("a\0c", 3), false}}) {
        SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
        EXPECT_EQ(equal_constant_time(c.a, c.b), c.equal);
        EXPECT_EQ(equal_constant_time(c.b, c.a), c.equal);
    }
}

TEST(Hash, StreamingSha256MatchesTheOneShotDigest) {
    std::string bytes;
    // The pattern repeats every 251 bytes, which is out of step with SHA-256's 64-byte blocks, so
    // neighbouring blocks differ and a lost or swapped block changes the digest.
    for (int i = 0; i < 300000; ++i) bytes += static_cast<char>(i * 31 % 251);
    // Pieces of 7 bytes straddle block borders and leave a last piece of 1 byte; 262144 leaves one
    // of 37856.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{262144}, bytes.size()}) {
        SCOPED_TRACE(piece);
        Sha256 hasher;
        for (std::size_t at = 0; at < bytes.size(); at += piece)
            hasher.update(std::string_view(bytes).substr(at, piece));
        EXPECT_EQ(hasher.hex_final(), sha256_hex(bytes));
    }
    Sha256 empty;
    EXPECT_EQ(empty.hex_final(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The hasher starts afresh after its digest.
    empty.update("abc");
    EXPECT_EQ(empty.hex_final(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Ids, MoxaltIdsAreUniqueUuids) {
    std::string a = new_moxalt_id();
    std::string b = new_moxalt_id();
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 7u + 36u);
    EXPECT_TRUE(a.starts_with("moxalt-"));
    EXPECT_EQ(a[7 + 14], '4');  // version 4
    EXPECT_EQ(random_hex(32).size(), 64u);
}

}  // namespace
}  // namespace brelin
