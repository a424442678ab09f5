// The credential store on a real Secret Service (GNOME Keyring in a D-Bus session of its own, set up by
// scripts/secret-service-test.sh; skipped elsewhere): the vault's first start writes "vault-key", the next
// start reads it, and a locked keyring that cannot prompt (no display) leaves the entry untouched.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/platform/secret_store.hpp"
#include "app/vault.hpp"

namespace brelin {
namespace {

std::string command_output(const char* command) {
    std::string out;
    FILE* pipe = ::popen(command, "r");
    if (!pipe) return out;
    std::array<char, 256> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe)) out += buffer.data();
    ::pclose(pipe);
    return out;
}

// The entries of the program's vault key, locked ones included, without unlocking anything.
GList* vault_key_items(SecretService* service) {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>("com.kolvane.brelin"));
    g_hash_table_insert(attributes, const_cast<char*>("user"), const_cast<char*>("vault-key"));
    GError* error = nullptr;
    GList* items = secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attributes);
    if (error) g_error_free(error);
    return items;
}

TEST(SecretService, TheVaultKeyIsWrittenOnceReadAfterwardsAndLeftAloneWhenLocked) {
    if (!std::getenv("BRELIN_SECRET_SERVICE"))
        GTEST_SKIP() << "runs in its own keyring session: scripts/secret-service-test.sh";
    auto store = make_secret_service_store();

    auto first = vault_key_from_env_or_keychain(store.get());
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(command_output("secret-tool lookup service com.kolvane.brelin user vault-key"), key_text(*first));
    auto second = vault_key_from_env_or_keychain(store.get());
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(*second, *first);

    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_NE(service, nullptr) << (error ? error->message : "");
    GList* items = vault_key_items(service);
    ASSERT_EQ(g_list_length(items), 1u);
    const guint64 modified = secret_item_get_modified(static_cast<SecretItem*>(items->data));
    g_list_free_full(items, g_object_unref);

    GList* collections = secret_service_get_collections(service);
    ASSERT_GE(secret_service_lock_sync(service, collections, nullptr, nullptr, &error), 1)
        << (error ? error->message : "");
    g_list_free_full(collections, g_object_unref);

    // Locked, with no display for an unlock prompt: a failure, and the entry is not replaced.
    auto locked = vault_key_from_env_or_keychain(store.get());
    EXPECT_FALSE(locked.has_value());
    items = vault_key_items(service);
    ASSERT_EQ(g_list_length(items), 1u);
    EXPECT_EQ(secret_item_get_modified(static_cast<SecretItem*>(items->data)), modified);
    g_list_free_full(items, g_object_unref);
    g_object_unref(service);
}

}  // namespace
}  // namespace brelin
