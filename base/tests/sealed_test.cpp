/*
 * Seals texts under a 32-byte key and a purpose, opens them again, and pins down which of two
 * messages each bad input gives. A sealed value is "v1:" and the canonical base64 of a payload 40
 * bytes longer than the plaintext. Malformed text, or a plaintext that isn't UTF-8, counts as
 * damaged; a payload that fails to verify gives the wrong-key message. Two helpers call libsodium
 * directly, so payloads can be built and altered without the module's own codec. The last tests
 * cover key texts and hold two base64 decoders to the same answers.
 */
#include "base/sealed.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <random>
#include <string>
#include <vector>

namespace brelin {
namespace {

const std::string kDamaged = "A stored secret is damaged.";
const std::string kWrongKey =
    "A stored secret can't be decrypted with this key. Enter it again in its settings.";

std::array<std::uint8_t, 32> key_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> key{};
    key.fill(fill);
    return key;
}

std::string base64(const std::vector<unsigned char>& bytes) {
    // The length libsodium reports includes the closing NUL, which is popped off below once the
    // text is written.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

std::vector<unsigned char> payload_of(const std::string& sealed) {
    // Decoded bytes are fewer than the characters they come from, so the text's length is room
    // enough; the real length is set after decoding. The 3 skipped characters are "v1:".
    std::vector<unsigned char> out(sealed.size());
    std::size_t length = 0;
    EXPECT_EQ(sodium_base642bin(out.data(), out.size(), sealed.data() + 3, sealed.size() - 3, nullptr,
                                &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    out.resize(length);
    return out;
}

TEST(Sealed, RoundTripWithFreshNonces) {
    const auto key = key_of(7);
    auto a = seal_with_key(key, "connector/imap/password", "hunter2 ünïcode");
    auto b = seal_with_key(key, "connector/imap/password", "hunter2 ünïcode");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(a->starts_with("v1:"));
    EXPECT_EQ(unseal_with_key(key, "connector/imap/password", *a), "hunter2 ünïcode");
    EXPECT_EQ(unseal_with_key(key, "connector/imap/password", *b), "hunter2 ünïcode");
    // The plaintext is 17 bytes, as ü and ï take two each: 40 + 17 = 57 bytes make 19 groups of 4
    // characters, 76, and the prefix brings it to 79.
    EXPECT_EQ(a->size(), 3 + 4 * ((40 + std::string("hunter2 ünïcode").size() + 2) / 3));
    EXPECT_EQ(a->find("hunter2"), std::string::npos);
}

TEST(Sealed, EmptyPlaintextIs59Characters) {
    const auto key = key_of(1);
    auto sealed = seal_with_key(key, "p", "");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), 59u);
    EXPECT_EQ(unseal_with_key(key, "p", *sealed), "");
}

TEST(Sealed, PurposeAndKeyBindTheValue) {
    const auto key = key_of(2);
    auto sealed = seal_with_key(key, "privacy/log", "text");
    ASSERT_TRUE(sealed);
    // A wrong purpose gives the same message as a wrong key, so the caller can't tell the two
    // apart.
    EXPECT_EQ(unseal_with_key(key, "privacy/key", *sealed).error(), kWrongKey);
    EXPECT_EQ(unseal_with_key(key_of(3), "privacy/log", *sealed).error(), kWrongKey);
}

TEST(Sealed, DamagedForms) {
    const auto key = key_of(4);
    auto sealed = seal_with_key(key, "p", "secret value");
    ASSERT_TRUE(sealed);
    std::string upper = *sealed;
    upper[0] = 'V';
    auto padded = seal_with_key(key, "p", "");  // 40 payload bytes: two "=" at the end
    ASSERT_TRUE(padded && padded->ends_with("=="));
    std::string unpadded2 = padded->substr(0, padded->size() - 2);
    // The last character before "==" carries 4 unused bits; setting one makes the text non-canonical.
    std::string noncanonical = *padded;
    char& last = noncanonical[noncanonical.size() - 3];
    // Flipping the low bit of 'A' would give '@', which is outside the base64 alphabet and would
    // be refused for that instead; 'B' stays inside it. The other possible endings 'Q', 'g' and
    // 'w' become 'P', 'f' and 'v', which are valid letters with unused bits set.
    last = last == 'A' ? 'B' : static_cast<char>(last ^ 1);
    // The 24-byte payload marks a border: it is still reported as damaged, while one of 25 bytes
    // gets the wrong-key message in the next test.
    for (const std::string& text :
         {std::string(), std::string("v1"), std::string("v1:"), upper, sealed->substr(3), *sealed + "\n",
          unpadded2, noncanonical, "v1:" + base64(std::vector<unsigned char>(24, 9)),
          std::string("v1:!!!!")}) {
        auto opened = unseal_with_key(key, "p", text);
        ASSERT_FALSE(opened) << text;
        EXPECT_EQ(opened.error(), kDamaged) << text;
    }
}

TEST(Sealed, ShortOrAlteredPayloadsDoNotVerify) {
    const auto key = key_of(5);
    // These lengths fall short of the 40 bytes that even an empty plaintext needs, yet they count
    // as a failed check, not as damage.
    for (std::size_t n = 25; n <= 39; ++n) {
        auto opened = unseal_with_key(key, "p", "v1:" + base64(std::vector<unsigned char>(n, 3)));
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), kWrongKey) << n;
    }
    auto sealed = seal_with_key(key, "p", "abc");
    ASSERT_TRUE(sealed);
    auto payload = payload_of(*sealed);
    // Flips the top bit of each of the 43 payload bytes in turn. Encoding the result afresh keeps
    // the text canonical, so the refusal comes from the check of the payload and not from the
    // base64 decoder.
    for (std::size_t i = 0; i < payload.size(); ++i) {
        auto altered = payload;
        altered[i] ^= 0x80;
        EXPECT_EQ(unseal_with_key(key, "p", "v1:" + base64(altered)).error(), kWrongKey) << i;
    }
}

TEST(Sealed, PlaintextThatIsNotUtf8IsDamaged) {
    const auto key = key_of(6);
    // Sealing accepts any bytes; it is opening that insists on UTF-8. The value verifies here, so
    // the message is the one for damage.
    auto sealed = seal_with_key(key, "p", std::string("\xff\xfe", 2));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(unseal_with_key(key, "p", *sealed).error(), kDamaged);
}

TEST(SealedKeys, KeyTextsAreCanonicalBase64OfExactly32Bytes) {
    const SecretKey key(SecretKey::random());
    const std::string text = key_text(key);
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(key_from_text(text), key);
    // Keys of 31, 32 and 33 bytes all encode to 44 characters and differ in their padding, so the
    // length of the text alone can't tell them apart.
    const std::vector<unsigned char> short_key(31, 1), long_key(33, 1);
    std::string non_canonical = base64(std::vector<unsigned char>(32, 0));
    // Index 42 is the last character before "=". 43 characters carry 258 bits for the key's 256,
    // which leaves 2 unused bits, and 'B' sets the lowest.
    non_canonical[42] = 'B';  // unused bits set
    for (const std::string& bad : {base64(short_key), base64(long_key), text.substr(0, 43), text + "=",
                                   " " + text, text + "\n", non_canonical, std::string()}) {
        EXPECT_EQ(key_from_text(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(base64_decode("aGk="), "hi");
    EXPECT_EQ(base64_decode("aGk"), std::nullopt);
    EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{'h', 'i'}), "aGk=");
}

TEST(SealedKeys, KeysCompareByValueAndCopiesAreIndependent) {
    const SecretKey a = SecretKey::random();
    SecretKey b = a;
    EXPECT_EQ(a, b);
    // Changing the copy must leave the original as it was; storage shared between them would keep
    // the two equal.
    b.data()[0] ^= 1;
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(SecretKey::random() == SecretKey::random());
    std::string secret = "hunter2";
    wipe(secret);
    EXPECT_TRUE(secret.empty());
}

}  // namespace
}  // namespace brelin

namespace brelin {
namespace {

// The table decoder of sealed values must refuse and accept exactly what the strict one does.
TEST(Base64, ThePublicDecoderAgreesWithTheStrictOne) {
    const std::vector<std::string> cases = {"",       "QQ==", "QUI=",  "QUJD",     "QR==",     "QUJ=",
                                            "QQ=",    "QQ",   "====",  "A===",     "QQ==QQ==", "QU JD",
                                            "QUJD\n", "-_-_", "QUJD=", "QUJDRA==", "+/+/"};
    for (const std::string& text : cases) EXPECT_EQ(base64_decode_public(text), base64_decode(text)) << text;
    // The fixed seed makes each run try the same texts, so a failure can be repeated.
    std::mt19937 random(11);
    // Besides ordinary letters the pool holds padding, white space and the URL-safe "-" and "_",
    // so that many of the short texts, 0 to 12 characters long, are malformed in varied ways.
    const std::string pool = "ABQRSTUVWXYZabcdwxyz0129+/=-_ \n";
    for (int round = 0; round < 20000; ++round) {
        std::string text(random() % 13, 'A');
        for (char& c : text) c = pool[random() % pool.size()];
        ASSERT_EQ(base64_decode_public(text), base64_decode(text)) << text;
    }
    for (int round = 0; round < 200; ++round) {
        std::vector<std::uint8_t> bytes(random() % 300);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        const std::string text = base64_encode(bytes);
        // Compared with the original bytes and not with the strict decoder, so an error common to
        // both decoders would show here.
        ASSERT_EQ(base64_decode_public(text), std::string(bytes.begin(), bytes.end()));
    }
}

}  // namespace
}  // namespace brelin
