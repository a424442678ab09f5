/*
 * Checks where own_clarifier takes its key from: MOXALT_CLARIFIER_KEY first, then the credential
 * store, else an empty key. The steps build on each other, as the stored entry is still there when
 * the variable is set.
 */
#include "app/startup/clarifier_handles.hpp"

#include <gtest/gtest.h>

#include "app/tests/memory_credentials.hpp"
#include "core/clarifier/client.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin {
namespace {

TEST(ClarifierHandles, OwnKeyFromTheEnvironmentThenTheCredentialStore) {
    testing::ScopedEnv env;
    // Cleared so that values from the tester's own shell cannot decide the result.
    env.unset("MOXALT_NO_KEYCHAIN");
    env.unset("MOXALT_CLARIFIER_KEY");
    testing::ScopedCredentialStore credentials;
    const ClarifierSettings settings{"mine", "https://clarifier.example/", "small"};
    EXPECT_EQ(own_clarifier(settings, credentials.store.get())->key, "");
    ASSERT_TRUE(
        credentials.store->write(CredentialEntry{std::string(kCredentialService), "clarifier"}, "from-store")
            .has_value());
    auto stored = own_clarifier(settings, credentials.store.get());
    EXPECT_EQ(stored->key, "from-store");
    EXPECT_EQ(stored->endpoint, "https://clarifier.example/");
    EXPECT_EQ(stored->model, "small");
    // The white space round the value is cut off, and the variable wins although the store still
    // holds `from-store`.
    env.set("MOXALT_CLARIFIER_KEY", " from-env \n");
    EXPECT_EQ(own_clarifier(settings, credentials.store.get())->key, "from-env");
    // Every handle is new: its breaker and memo start empty.
    EXPECT_NE(own_clarifier(settings, credentials.store.get()),
              own_clarifier(settings, credentials.store.get()));
    EXPECT_FALSE(own_clarifier(settings, credentials.store.get())->breaker.get().switched_off);
}

}  // namespace
}  // namespace brelin
