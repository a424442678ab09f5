// IPC calls run off the GTK thread: a command that waits on a slow credential store (as the Secret Service
// can) leaves the main loop free, so a GTK timer keeps its pace while the call is on its way.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "app/platform/tests/main_loop.hpp"
#include "app/platform/tests/real_entry.hpp"
#include "app/secrets/credentials.hpp"

namespace brelin {
namespace {

using Clock = std::chrono::steady_clock;

// The main loop's ticks so far (the test's own timer counts them).
std::atomic<int> main_loop_ticks = 0;

// A credential store whose every read takes two seconds and finds nothing; it notes how many times the main
// loop ticked while the last read lasted.
class SlowCredentialStore final : public CredentialStore {
  public:
    std::expected<std::optional<std::string>, std::string> read(const CredentialEntry&) override {
        ++reads;
        const int before = main_loop_ticks.load();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        ticks_while_read = main_loop_ticks.load() - before;
        return std::nullopt;
    }
    std::expected<void, std::string> write(const CredentialEntry&, std::string_view) override { return {}; }
    std::expected<void, std::string> remove(const CredentialEntry&) override { return {}; }
    std::atomic<int> reads = 0;
    std::atomic<int> ticks_while_read = 0;
};

// Keeps the credential store switched on for the test's life.
struct SlowStoreInstalled {
    SlowStoreInstalled() {
        if (const char* value = std::getenv("MOXALT_NO_KEYCHAIN")) saved = value;
        ::unsetenv("MOXALT_NO_KEYCHAIN");
    }
    ~SlowStoreInstalled() {
        if (saved) ::setenv("MOXALT_NO_KEYCHAIN", saved->c_str(), 1);
    }
    std::shared_ptr<SlowCredentialStore> store = std::make_shared<SlowCredentialStore>();
    std::optional<std::string> saved;
};

TEST(IpcThreads, ASlowCommandDoesNotHoldUpTheMainLoop) {
    SlowStoreInstalled slow;
    RealEntry real;
    ASSERT_TRUE(real.ready());
    real.app->services.credentials = slow.store;

    // A 20 ms timer on the main loop notes the longest gap between its ticks.
    struct Ticks {
        Clock::time_point last = Clock::now();
        Clock::duration longest{};
        int count = 0;
    } ticks;
    guint timer = g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
            auto* t = static_cast<Ticks*>(data);
            auto now = Clock::now();
            if (t->count++ > 0) t->longest = std::max(t->longest, now - t->last);
            t->last = now;
            ++main_loop_ticks;
            return G_SOURCE_CONTINUE;
        },
        &ticks);

    // Delivered from the main thread, as the ipc scheme delivers every call. The account picture looks for a
    // stored web session first (the status record no longer reads the store at all).
    std::atomic<bool> answered = false;
    std::optional<IpcAnswer> answer;
    auto started = Clock::now();
    real.call(IpcRequest{"get_avatar", R"({"token":"the-token"})", {}, "main", "app://localhost"},
              [&](IpcAnswer given) {
                  answer = std::move(given);
                  answered = true;
              });
    // The read takes two seconds: a call that ran on the main thread would have been answered by now.
    EXPECT_FALSE(answered.load()) << "the call ran on the main thread";
    ASSERT_TRUE(run_until([&] { return answered.load(); }));
    auto took = Clock::now() - started;
    g_source_remove(timer);

    ASSERT_TRUE(answer->has_value()) << answer->error();
    EXPECT_GE(slow.store->reads.load(), 1);
    EXPECT_GE(took, std::chrono::seconds(2));
    // The main loop went on ticking while the store was read (a busy machine may space the ticks out, but
    // a loop held by the read would not tick at all in its two seconds).
    EXPECT_GT(slow.store->ticks_while_read.load(), 0)
        << "the main loop stood still for "
        << std::chrono::duration_cast<std::chrono::milliseconds>(ticks.longest).count() << " ms";
}

}  // namespace
}  // namespace brelin
