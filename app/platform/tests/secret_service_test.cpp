// The credential store on a real Secret Service (GNOME Keyring in a D-Bus session of its own, set up by
// scripts/secret-service-test.sh; skipped elsewhere): the vault's first start writes "vault-key", the next
// start reads it, and a locked keyring that cannot prompt (no display) leaves the entry untouched. A Secret
// Service that takes calls and never answers (scripts/silent-keychain-test.sh) is given up within the limit,
// and then counts as absent: later calls fail at once.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/platform/secret_store.hpp"
#include "app/vault/vault.hpp"
#include "base/ids.hpp"
#include "core/api/account_calls.hpp"

// Last: it brings Xlib, whose macros (None, Bool, Status) clash with the headers above.
#include "app/platform/tests/program_runner.hpp"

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
    GList* items =
        secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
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
    EXPECT_EQ(command_output("secret-tool lookup service com.kolvane.brelin user vault-key"),
              key_text(*first));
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

// A Secret Service that owns the service's name on the session bus and swallows every call unanswered, as a
// keyring that waits for a prompter that is not there. GDBus runs the filter on its own thread: no main loop.
class SilentSecretService {
  public:
    SilentSecretService() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!address) return;
        connection_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        if (!connection_) return;
        g_dbus_connection_add_filter(connection_, swallow, nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!reply) return;
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
        owned_ = answer == 1;  // the primary owner
    }
    ~SilentSecretService() {
        if (connection_) g_object_unref(connection_);
    }
    bool owned() const { return owned_; }

  private:
    static GDBusMessage* swallow(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
            std::string_view(g_dbus_message_get_sender(message) ? g_dbus_message_get_sender(message) : "") !=
                "org.freedesktop.DBus") {
            g_object_unref(message);
            return nullptr;
        }
        return message;
    }

    GDBusConnection* connection_ = nullptr;
    bool owned_ = false;
};

TEST(SilentKeychain, AKeychainThatNeverAnswersIsGivenUpWithinTheLimitAndThenCountsAsAbsent) {
    if (!std::getenv("BRELIN_SILENT_KEYCHAIN"))
        GTEST_SKIP() << "runs in a D-Bus session of its own: scripts/silent-keychain-test.sh";
    SilentSecretService service;
    ASSERT_TRUE(service.owned());
    auto store = make_secret_service_store();
    using Clock = std::chrono::steady_clock;

    auto started = Clock::now();
    auto key = vault_key_from_env_or_keychain(store.get());
    const auto waited = Clock::now() - started;
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), kKeychainSilentText);
    EXPECT_GE(waited, kKeychainLimit - std::chrono::milliseconds(100));
    EXPECT_LT(waited, 2 * kKeychainLimit) << "waited for D-Bus's own time limit, not the keychain's";

    // Given up: every later call answers at once, reads and writes alike.
    started = Clock::now();
    const CredentialEntry entry{"com.kolvane.brelin", "web-token"};
    auto read = store->read(entry);
    auto written = store->write(entry, "secret");
    // A call that waited again would take the whole limit; a loaded machine takes far less than that.
    EXPECT_LT(Clock::now() - started, kKeychainLimit);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), kKeychainSilentText);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), kKeychainSilentText);
}

// The real program under the silent keychain: its first window comes within the start-up's limit on calls,
// the keychain's wait included (on a screen of the test's own: the script runs without a display).
TEST(SilentKeychain, DISABLED_TheProgramsFirstWindowComesWithinTheStartUpLimit) {
    if (!std::getenv("BRELIN_SILENT_KEYCHAIN"))
        GTEST_SKIP() << "runs in a D-Bus session of its own: scripts/silent-keychain-test.sh";
    if (std::system("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "needs Xvfb";
    using namespace std::chrono_literals;
    SilentSecretService service;
    ASSERT_TRUE(service.owned());
    const pid_t screen = start_private_screen();
    ASSERT_GT(screen, 0) << "Xvfb did not start";
    const auto home = std::filesystem::temp_directory_path() / ("brelin-silent-" + random_hex(8));
    std::filesystem::create_directories(home);
    {
        testing::Display display;
        const auto started = std::chrono::steady_clock::now();
        testing::Program program(home, {"--host-local"}, false, true);
        EXPECT_TRUE(testing::wait_for([&] { return display.window_of(program.pid()).has_value(); }, 60s));
        const auto took = std::chrono::steady_clock::now() - started;
        std::printf("the first window under a silent keychain after %lld ms\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        EXPECT_LT(took, api::kStartupCallLimit);
        ::kill(program.pid(), SIGTERM);
        EXPECT_EQ(program.wait_exit(), 0);
    }
    ::kill(screen, SIGTERM);
    ::waitpid(screen, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
}

}  // namespace
}  // namespace brelin
