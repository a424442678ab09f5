/*
 * Checks when the credential store counts as switched off and when a read finds nothing. The first
 * test runs a table of values through the switch. The second walks one entry through the states of
 * a store in memory, each step building on the one before, so their order matters.
 */
#include "app/secrets/credentials.hpp"

#include <gtest/gtest.h>

#include "app/tests/memory_credentials.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin {
namespace {

TEST(Credentials, TheSwitchReadsMoxaltNoKeychain) {
    struct Case {
        std::optional<std::string> value;
        bool disabled;
    };
    // Unicode white space is trimmed; a value that is not UTF-8 counts as unset.
    const Case cases[] = {
        {std::nullopt, false}, {"", false},      {"  ", false},          {"\u00a0\u3000", false},
        {"0", false},          {" 0 ", false},   {"\u20030\u2003", false}, {"\xff", false},
        {"1\xff", false},      {"1", true},      {"yes", true},          {" 00", true},
        {"false", true},       {"no", true},     {"\u00a0yes\u00a0", true},
    };
    for (const Case& c : cases) {
        // A fresh scope for each case, so no value is carried over to the next one.
        testing::ScopedEnv env;
        if (c.value)
            env.set("MOXALT_NO_KEYCHAIN", *c.value);
        else
            env.unset("MOXALT_NO_KEYCHAIN");
        EXPECT_EQ(keychain_disabled(), c.disabled) << (c.value ? *c.value : "unset");
    }
}

TEST(Credentials, ReadingGivesNoneForEveryKindOfAbsence) {
    testing::ScopedEnv env;
    env.unset("MOXALT_NO_KEYCHAIN");
    CredentialEntry entry{std::string(kCredentialService), "anthropic"};
    EXPECT_EQ(read_credential(nullptr, entry), std::nullopt);  // no store

    testing::ScopedCredentialStore scoped;
    EXPECT_EQ(read_credential(scoped.store.get(), entry), std::nullopt);  // no entry
    ASSERT_TRUE(scoped.store->write(entry, "").has_value());
    EXPECT_EQ(read_credential(scoped.store.get(), entry), std::nullopt);  // empty entry
    ASSERT_TRUE(scoped.store->write(entry, "sk-secret").has_value());
    // The one state that does give a value, which shows that the nones around it come from the
    // state under test and not from a wrong entry name.
    EXPECT_EQ(read_credential(scoped.store.get(), entry), "sk-secret");
    scoped.store->failing = true;
    EXPECT_EQ(read_credential(scoped.store.get(), entry),
              std::nullopt);  // the store's failure counts as none
    // Made to work again, so that the none below can come only from the switch.
    scoped.store->failing = false;

    env.set("MOXALT_NO_KEYCHAIN", "1");
    int reads_before = scoped.store->reads;
    EXPECT_EQ(read_credential(scoped.store.get(), entry), std::nullopt);
    EXPECT_EQ(scoped.store->reads, reads_before);  // switched off: the store is not asked at all
}

}  // namespace
}  // namespace brelin
