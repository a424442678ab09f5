// The credential store on a real Secret Service (GNOME Keyring in a D-Bus session of its own, set up by
// scripts/secret-service-test.sh; skipped elsewhere): the vault's first start writes "vault-key", the next
// start reads it, and a locked keyring that cannot prompt (no display) leaves the entry untouched. A Secret
// Service that takes calls and never answers (scripts/silent-keychain-test.sh) is given up within the limit,
// and then counts as absent: later calls fail at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/secret_store.hpp"
#include "app/vault/vault.hpp"
#include "base/ids.hpp"
#include "core/api/account_calls.hpp"

// Last: it brings Xlib, whose macros (None, Bool, Status) clash with the headers above.
#include "app/platform/tests/program_runner.hpp"
#include "app/platform/tests/silent_secret_service.hpp"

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

TEST(SilentKeychain, AKeychainThatNeverAnswersIsGivenUpWithinTheLimitAndThenCountsAsAbsent) {
    if (!std::getenv("BRELIN_SILENT_KEYCHAIN"))
        GTEST_SKIP() << "runs in a D-Bus session of its own: scripts/silent-keychain-test.sh";
    testing::SilentSecretService service;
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

// The real program under the silent keychain (on a screen of the test's own: the script runs without a
// display). It asks the keychain, gives it up once, after its own limit as the program itself measured the
// wait (not D-Bus's far longer one), and shows its first window: the keychain held the start for at most that
// one wait, well within the start-up's limit on calls. How long the whole start takes on this machine is the
// start-up benchmark's to measure, not this test's.
TEST(SilentKeychain, TheProgramWaitsOnTheKeychainOnceForItsOwnLimitAndShowsItsFirstWindow) {
    if (!std::getenv("BRELIN_SILENT_KEYCHAIN"))
        GTEST_SKIP() << "runs in a D-Bus session of its own: scripts/silent-keychain-test.sh";
    if (std::system("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "needs Xvfb";
    using namespace std::chrono_literals;
    testing::SilentSecretService service;
    ASSERT_TRUE(service.owned());
    const pid_t screen = start_private_screen();
    ASSERT_GT(screen, 0) << "Xvfb did not start";
    const auto home = std::filesystem::temp_directory_path() / ("brelin-silent-" + random_hex(8));
    std::filesystem::create_directories(home);
    const auto said = home / "program-errors.txt";
    {
        testing::Display display;
        // The program's own lines go to a file of the test's: its standard error is this process's, taken for
        // the start only.
        const int kept = ::dup(STDERR_FILENO);
        const int file = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(file, 0);
        ::dup2(file, STDERR_FILENO);
        testing::Program program(home, {"--host-local"}, false, true);
        ::dup2(kept, STDERR_FILENO);
        ::close(kept);
        ::close(file);
        // The patience only catches a start that never ends.
        EXPECT_TRUE(testing::wait_for([&] { return display.window_of(program.pid()).has_value(); }, 120s));
        EXPECT_GE(service.calls(), 1) << "the program never asked the keychain";
        ::kill(program.pid(), SIGTERM);
        EXPECT_EQ(program.wait_exit(), 0);
    }
    // What the program said of the keychain: one wait given up, as long as its limit.
    const std::string text = testing::read_file(said);
    const std::string_view line_start = "the keychain did not answer for ";
    std::vector<long long> waits;
    for (std::size_t at = text.find(line_start); at != std::string::npos; at = text.find(line_start, at + 1))
        waits.push_back(std::atoll(text.c_str() + at + line_start.size()));
    ASSERT_EQ(waits.size(), 1u) << text;
    std::printf("the program gave up on the keychain after %lld ms\n", waits[0]);
    EXPECT_GE(std::chrono::milliseconds(waits[0]), kKeychainLimit);
    EXPECT_LT(std::chrono::milliseconds(waits[0]), api::kStartupCallLimit)
        << "it waited for D-Bus's own time limit, not the keychain's";
    EXPECT_NE(text.find("(its limit: 5000 ms)"), std::string::npos) << text;
    ::kill(screen, SIGTERM);
    ::waitpid(screen, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
}

}  // namespace
}  // namespace brelin
