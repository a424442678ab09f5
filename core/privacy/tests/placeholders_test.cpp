// Minting placeholder tokens, against digests computed outside the program with the openssl command line.
#include "core/privacy/placeholders.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "core/privacy/privacy_store.hpp"
#include "core/privacy/tests/fake_vault.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin {
namespace {

using testing::FakeVault;
using testing::RawDb;

// The 32 key bytes 00 to 1f as 64 hexadecimal digits, the form in which the key row holds them.
constexpr std::string_view kFixedKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// A store whose privacy key is kFixedKey:
//   TAG=$(printf 'tag\0' | openssl dgst -sha256 -mac HMAC -macopt hexkey:$KEY -r | cut -d' ' -f1)
//   printf 'email\0"ana@example.org"\0\0\0\0\0\0' | openssl dgst -sha256 -mac HMAC -macopt hexkey:$TAG
struct MintFixture : ::testing::Test {
    // A locked first open makes the tables but stores no key, which leaves the 'key' row free for
    // the INSERT. With the vault open, that row would already hold a random key and the pinned
    // digests could not match. The second open reads the row just written.
    MintFixture() {
        const std::filesystem::path path = dir.path() / "privacy.sqlite";
        vault.locked = true;
        (void)open_placeholder_store(path, vault);
        vault.locked = false;
        RawDb(path).exec("INSERT INTO meta (k, v) VALUES ('key', " +
                         RawDb::quote(seal_with_key(vault.key, "privacy/key", kFixedKey).value()) + ")");
        auto opened = open_placeholder_store(path, vault);
        EXPECT_TRUE(opened.has_value()) << opened.error();
        store = std::move(*opened);
    }

    // Members are destroyed in reverse order, so the store goes before the vault and the folder.
    testing::TempDir dir;
    FakeVault vault;
    std::unique_ptr<PlaceholderStore> store;
};

TEST_F(MintFixture, AnEmailAddressGivesItsPinnedToken) {
    const std::string token = mint_placeholder(*store, PrivacyCategory::email, Json("ana@example.org"));
    EXPECT_EQ(token, "[email-1ef2ecb0]");
    EXPECT_EQ(store->version, 1u);
    ASSERT_EQ(store->pending.size(), 1u);
    EXPECT_EQ(store->pending[0].token, token);
    EXPECT_EQ(store->pending[0].category, "email");
    // The token doubles as the sealing purpose, which ties a sealed value to its own row. The
    // plain text is the value's JSON, quotes included.
    EXPECT_EQ(unseal_with_key(store->seal_key, token, store->pending[0].sealed).value(),
              "\"ana@example.org\"");
    EXPECT_EQ(store->by_token.at(token), Json("ana@example.org"));
}

TEST_F(MintFixture, ARepeatedValueQueuesNothingAndOtherCategoriesOrTypesDiffer) {
    const std::string email = mint_placeholder(*store, PrivacyCategory::email, Json("ana@example.org"));
    const std::string name = mint_placeholder(*store, PrivacyCategory::name, Json("ana@example.org"));
    EXPECT_NE(email, name);
    EXPECT_TRUE(name.starts_with("[name-"));
    // The value is already known under this category, so its token comes back and neither the
    // queue nor the version moves.
    EXPECT_EQ(mint_placeholder(*store, PrivacyCategory::email, Json("ana@example.org")), email);
    EXPECT_EQ(store->pending.size(), 2u);
    EXPECT_EQ(store->version, 2u);

    // The digest covers the JSON text, so "123456789" with quotes and 123456789 without them give
    // different tokens, and the number comes back as a number.
    const std::string text = mint_placeholder(*store, PrivacyCategory::id, Json("123456789"));
    const std::string number = mint_placeholder(*store, PrivacyCategory::id, Json(123456789));
    EXPECT_NE(text, number);
    EXPECT_EQ(store->by_token.at(number), Json(123456789));
}

TEST_F(MintFixture, ACollisionTakesSixteenDigitsFromTheNextCounter) {
    // Another value already holds the 8-digit token, then the first 16-digit one.
    insert_placeholder(*store, "[email-1ef2ecb0]", PrivacyCategory::email, Json("someone@else.org"));
    // Counter 0 gives the 8-digit token, which is taken, so the counter goes to 1 and 16 digits
    // are kept. In the openssl input, the six zero bytes after the value are its terminator, the
    // four bytes of counter 0 and the counter's terminator.
    EXPECT_EQ(mint_placeholder(*store, PrivacyCategory::email, Json("ana@example.org")),
              "[email-6c811d0d7c308cc6]");  // counter bytes 01 00 00 00

    // Copying the tag key makes the digests agree with the fixture's, while the known tokens start
    // empty.
    auto other = std::make_unique<PlaceholderStore>();
    other->tag_key = store->tag_key;
    insert_placeholder(*other, "[email-1ef2ecb0]", PrivacyCategory::email, Json("a"));
    insert_placeholder(*other, "[email-6c811d0d7c308cc6]", PrivacyCategory::email, Json("b"));
    EXPECT_EQ(mint_placeholder(*other, PrivacyCategory::email, Json("ana@example.org")),
              "[email-9c221743a0c5d9a4]");  // counter bytes 02 00 00 00
}

TEST(PrivacyCategories, NamesRoundTripAndUnknownNamesAreValues) {
    const std::vector<std::string_view> names = {"email", "phone", "name", "address", "postal", "id",
                                                 "iban",  "card",  "ip",   "birth",   "text",   "value"};
    // The cast ties position to enumerator, so the list above has to follow the order of the enum.
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(category_name(static_cast<PrivacyCategory>(i)), names[i]);
        EXPECT_EQ(category_from_name(names[i]), static_cast<PrivacyCategory>(i));
    }
    EXPECT_EQ(category_from_name("Email"), PrivacyCategory::value);
    EXPECT_EQ(category_from_name(""), PrivacyCategory::value);
}

// The zero byte keeps the boundaries between parts in the digest: "ab", "c" is hashed as ab\0c\0,
// but "a", "bc" as a\0bc\0.
TEST(HmacParts, EachPartIsFollowedByAZeroByte) {
    // printf 'tag\0' | openssl dgst -sha256 -mac HMAC -macopt hexkey:000102...1f
    SecretKey key;
    for (std::size_t i = 0; i < kSealKeyBytes; ++i) key.data()[i] = static_cast<std::uint8_t>(i);
    const std::string_view tag[] = {"tag"};
    EXPECT_EQ(hex_lower(hmac_parts(key, tag).bytes()),
              "098d14805377f224c54029ed55af99067a5a2e0fb8503bab3d091dcc7a095dcb");
}

}  // namespace
}  // namespace brelin
