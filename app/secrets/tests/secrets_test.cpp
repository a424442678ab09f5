/*
 * Checks where secrets are read from and kept as the environment and the state of the credential
 * store change. Most tests build a `CleanEnv`, set the switch or a failing store, then compare
 * what the functions answer with what the store in memory holds or how often it was called. The
 * in-process cells belong to the whole process and are not reset by the fixture, so a value kept
 * with the store off can still be there in a later test of the same run.
 */
#include "app/secrets/secrets.hpp"

#include <gtest/gtest.h>

#include "app/commands/auth.hpp"
#include "app/secrets/credentials.hpp"
#include "app/tests/memory_credentials.hpp"
#include "app/tests/test_app.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin {
namespace {

// Written out rather than built from the program's constants, so a change of the service or entry
// name, which would lose sight of sessions already stored, fails here.
const CredentialEntry kApiToken{"com.kolvane.brelin", "api-token"};
const CredentialEntry kWebToken{"com.kolvane.brelin", "web-token"};

// The variables of these rules, cleared for the test's life.
struct CleanEnv {
    // A value set in the developer's own environment would otherwise win over the store or switch
    // it off.
    CleanEnv() {
        for (const char* name : {"MOXALT_NO_KEYCHAIN", "MOXALT_API_TOKEN", "MOXALT_CLARIFIER_KEY"})
            env.unset(name);
    }
    testing::ScopedEnv env;
    testing::ScopedCredentialStore credentials;
    CredentialStore* store() { return credentials.store.get(); }
};

TEST(Secrets, SessionTokenOrderVariableThenCellOrEntry) {
    CleanEnv clean;
    EXPECT_EQ(api_token_from_env_or_keychain(clean.store()), std::nullopt);
    keep_session_token(clean.store(), "from-store");
    EXPECT_EQ(clean.credentials.store->peek(kApiToken), "from-store");
    EXPECT_EQ(api_token_from_env_or_keychain(clean.store()), "from-store");
    clean.env.set("MOXALT_API_TOKEN", " \u00a0 ");  // white space only: the entry is read
    EXPECT_EQ(api_token_from_env_or_keychain(clean.store()), "from-store");
    clean.env.set("MOXALT_API_TOKEN", "\tfrom-env\n");
    EXPECT_EQ(api_token_from_env_or_keychain(clean.store()), "from-env");

    // Sign-out deletes the entry; the variable still decides the next start.
    forget_api_token(clean.store());
    EXPECT_EQ(clean.credentials.store->peek(kApiToken), std::nullopt);
    EXPECT_EQ(api_token_from_env_or_keychain(clean.store()), "from-env");
    forget_api_token(clean.store());  // nothing left to delete: no failure
}

TEST(Secrets, WithTheKeychainOffSessionsLiveInTheRunOnly) {
    CleanEnv clean;
    clean.env.set("MOXALT_NO_KEYCHAIN", "1");
    const int reads = clean.credentials.store->reads;
    // Needs an empty session cell: an earlier test that kept a session with the store off would
    // have to clear it.
    EXPECT_EQ(api_token_from_env_or_keychain(clean.store()), std::nullopt);
    keep_session_token(clean.store(), "session-1");
    keep_session_token(clean.store(), "session-2");
    keep_web_token(clean.store(), "web-1");
    // The second sign-in replaced the first; the cell holds one token.
    EXPECT_EQ(api_token_from_env_or_keychain(clean.store()), "session-2");
    EXPECT_EQ(web_session_token(clean.store()), "web-1");
    forget_api_token(clean.store());
    EXPECT_EQ(api_token_from_env_or_keychain(clean.store()), std::nullopt);
    // Signing out of one session leaves the other cell alone.
    EXPECT_EQ(web_session_token(clean.store()), "web-1");
    // The keychain is neither read nor written.
    EXPECT_EQ(clean.credentials.store->reads, reads);
    EXPECT_EQ(clean.credentials.store->writes, 0);
    // Keys without a stand-in are not found.
    ASSERT_TRUE(clean.credentials.store->write({"com.kolvane.brelin", "clarifier"}, "ck").has_value());
    // The entry is in the store, written there directly, and yet is not found while the store is
    // off.
    EXPECT_EQ(clarifier_key(clean.store()), std::nullopt);
    clean.env.set("MOXALT_CLARIFIER_KEY", " ck-env ");
    EXPECT_EQ(clarifier_key(clean.store()), "ck-env");
}

TEST(Secrets, NamedSecretsInMemoryKeepOnePairPerName) {
    CleanEnv clean;
    clean.env.set("MOXALT_NO_KEYCHAIN", "yes");
    ASSERT_TRUE(store_named_secret(clean.store(), "gun-pair:a", "first").has_value());
    ASSERT_TRUE(store_named_secret(clean.store(), "gun-pair:b", "other").has_value());
    ASSERT_TRUE(store_named_secret(clean.store(), "gun-pair:a", "second").has_value());
    // Storing `gun-pair:a` again replaced its value and moved the pair behind `gun-pair:b`, which
    // is itself untouched.
    EXPECT_EQ(read_named_secret(clean.store(), "gun-pair:a"), "second");
    EXPECT_EQ(read_named_secret(clean.store(), "gun-pair:b"), "other");
    EXPECT_EQ(read_named_secret(clean.store(), "gun-pair:A"), std::nullopt);  // byte for byte
    EXPECT_EQ(clean.credentials.store->writes, 0);
}

TEST(Secrets, NamedSecretsInTheKeychainReportTheStoresFailure) {
    CleanEnv clean;
    ASSERT_TRUE(store_named_secret(clean.store(), "gun-pair:a", "value").has_value());
    EXPECT_EQ(read_named_secret(clean.store(), "gun-pair:a"), "value");
    ASSERT_TRUE(clean.credentials.store->write({"com.kolvane.brelin", "gun-pair:e"}, "").has_value());
    EXPECT_EQ(read_named_secret(clean.store(), "gun-pair:e"), std::nullopt);  // empty reads as none
    clean.credentials.store->failing = true;
    // The write passes the store's error on, whereas the read just below turns the same failure
    // into none.
    EXPECT_EQ(store_named_secret(clean.store(), "gun-pair:a", "v2").error(),
              "the secret service is not running");
    EXPECT_EQ(read_named_secret(clean.store(), "gun-pair:a"), std::nullopt);
    // A null store fails the write as well, even with the keychain switched on.
    EXPECT_FALSE(store_named_secret(nullptr, "gun-pair:a", "v").has_value());
}

TEST(Secrets, AKeychainThatRefusesASessionSaysSoWithoutTheToken) {
    CleanEnv clean;
    clean.credentials.store->failing = true;
    ::testing::internal::CaptureStderr();
    // These calls return nothing, so the log lines are the only sign of the refusal.
    keep_session_token(clean.store(), "secret-session-token");
    keep_web_token(clean.store(), "secret-web-token");
    const std::string lines = ::testing::internal::GetCapturedStderr();
    // Comparing the whole output, not a part, also proves that neither token was printed.
    EXPECT_EQ(
        lines,
        "moxalt: could not keep the session in the OS keychain: the secret service is not running\n"
        "moxalt: could not keep the web session in the OS keychain: the secret service is not running\n");
}

TEST(Secrets, TheStatusSeesAWebSessionKeptInMemory) {
    testing::TestApp app;
    app.env.set("MOXALT_NO_KEYCHAIN", "1");
    keep_web_token(app.credentials.store.get(), "web-session");
    // Has to follow `keep_web_token`, since the step notes what is there when it runs.
    set_up_sign_in_state(*app.state);  // the set-up step notes the stored web session
    EXPECT_EQ(app.call_with_token("get_status").json()["has_account"], true);
    EXPECT_EQ(app.credentials.store->writes, 0);
}

TEST(Secrets, TheKeychainOffWarningNamesTheVariableThatGivesTheKey) {
    EXPECT_EQ(keychain_off_warning("OPENAI_API_KEY"),
              "Brelin is running without the keychain (MOXALT_NO_KEYCHAIN). Keep this key in your secret "
              "manager and start Brelin with it in the environment variable OPENAI_API_KEY.");
}

}  // namespace
}  // namespace brelin
