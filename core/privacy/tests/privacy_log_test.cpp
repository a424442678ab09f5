// Rows of the privacy log: the counts of what a sent text hid, the cap on the stored text, and a row written
// sealed into a real privacy store.
#include "core/privacy/privacy_log.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/sealed.hpp"
#include "core/privacy/privacy_state.hpp"
#include "core/privacy/privacy_store.hpp"
#include "core/privacy/tests/fake_vault.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin {
namespace {

// A token counts when it has lowercase letters, a dash and lowercase hexadecimal digits in
// brackets; 8, 10 and 16 digits pass, 7 and 17 do not. The withheld fields count when the whole
// text is a JSON object holding them at its top level as positive integers, so 0, -1, 3.5, "7" and
// true add nothing. Results are compared as text, which also pins the alphabetical order of the
// names.
TEST(PrivacyLogCounts, WhatASentTextHid) {
    struct {
        std::string sent;
        std::string counts;
    } cases[] = {
        {"mail [email-0a1b2c3d] and [email-0a1b2c3d], call [phone-00aa11bb22], [withheld]",
         R"({"email":2,"phone":1,"withheld":1})"},
        {"nothing hidden here", "{}"},
        {"[Email-0a1b2c3d] [email-0a1b2c3] [e-0a1b2c3d] [abcdefghi-0a1b2c3d] [email-0A1B2C3D]", "{}"},
        {"[address-0123456789abcdef] [address-0123456789abcdef0]", R"({"address":1})"},
        {R"({"rows_withheld":12,"groups_withheld":0})", R"({"rows_withheld":12})"},
        {R"({"rows_withheld":3.5,"groups_withheld":-1})", "{}"},
        {R"({"rows_withheld":"7","groups_withheld":true})", "{}"},
        {R"(rows: {"rows_withheld":12})", "{}"},
        {R"([{"rows_withheld":12}])", "{}"},
        {R"({"rows":[["[name-aaaaaaaa]"]],"rows_withheld":2,"groups_withheld":5})",
         R"({"groups_withheld":5,"name":1,"rows_withheld":2})"},
        {std::string(100, '[') + R"({"rows_withheld":1})", "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(privacy_log_counts(c.sent), c.counts) << c.sent;
}

TEST(PrivacyLogText, CappedAtACharacterBoundary) {
    const std::string exact(kPrivacyLogTextBytes, 'a');
    // A text of exactly the limit is stored as it is, without the mark.
    EXPECT_EQ(privacy_log_stored_text(exact), exact);
    const std::string over = exact + "b";
    // One byte too many is enough for a cut. The line break and the ellipsis come on top of the
    // limit, so the stored text is four bytes longer than kPrivacyLogTextBytes.
    EXPECT_EQ(privacy_log_stored_text(over), exact + "\n\u2026");
    // "é" takes bytes 199,999 and 200,000: the cut moves back before it.
    const std::string split =
        std::string(kPrivacyLogTextBytes - 1, 'a') + "\xC3\xA9" + "tail [email-0a1b2c3d]";
    EXPECT_EQ(privacy_log_stored_text(split), std::string(kPrivacyLogTextBytes - 1, 'a') + "\n\u2026");
    // Counting reads the whole text, past the cap.
    EXPECT_EQ(privacy_log_counts(split), R"({"email":1})");
}

TEST(PrivacyLogRow, WrittenSealedWithItsCounts) {
    testing::TempDir dir;
    testing::FakeVault vault;
    auto store = open_placeholder_store(dir.path() / "privacy.sqlite", vault);
    ASSERT_TRUE(store) << store.error();
    const std::string sent = "Dear [name-0a1b2c3d], your order [withheld]";
    // The name token was not minted in this store. Counting goes by the shape of a token, so it is
    // counted all the same.
    ASSERT_TRUE(insert_privacy_log(**store, 1700000000, 7, "tool", "sqlite_query", "anthropic/claude", sent));
    // Reads the table directly, past the reading functions, to see what is really stored: the
    // describing columns are plain and `sent` is sealed.
    auto row = (*store)->conn->query_row("SELECT at, task, kind, source, model, counts, sent FROM log");
    ASSERT_TRUE(row);
    EXPECT_EQ(*col_int(*row, 0), 1700000000);
    EXPECT_EQ(*col_int(*row, 1), 7);
    EXPECT_EQ(*col_text(*row, 2), "tool");
    EXPECT_EQ(*col_text(*row, 3), "sqlite_query");
    EXPECT_EQ(*col_text(*row, 4), "anthropic/claude");
    EXPECT_EQ(*col_text(*row, 5), R"({"name":1,"withheld":1})");
    const std::string sealed = *col_text(*row, 6);
    EXPECT_EQ(sealed.find("Dear"), std::string::npos);
    // The text opens with the store's own sealing key and the log's purpose, not with the vault
    // key.
    EXPECT_EQ(unseal_with_key((*store)->seal_key, kPrivacyLogPurpose, sealed), sent);
}

TEST(PrivacyLogRow, WrittenUnderTheLockOrOneLineOnStandardError) {
    testing::TempDir dir;
    testing::FakeVault vault;
    SharedPrivacy privacy;
    const auto path = dir.path() / "privacy.sqlite";
    // With the vault locked the store can't be opened, so the row is lost and the failure shows up
    // as a single line on standard error.
    vault.locked = true;
    ::testing::internal::CaptureStderr();
    write_privacy_log(privacy, path, vault, 3, "request", "", "openai/gpt-5", "Hello");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "MoxAlt: could not write the privacy log: " + privacy_open_failure(testing::kLockedText) + "\n");

    // The earlier failure is not remembered: the next write opens the store and goes through.
    vault.locked = false;
    write_privacy_log(privacy, path, vault, 3, "request", "", "my-provider/model-x", "Hello [withheld]");
    write_privacy_log(privacy, path, vault, 3, "tool", "run_command", "my-provider/model-x", "{}");
    // The lock is held for as long as `held` lives, which covers the reads through the store's
    // connection below.
    auto held = privacy.lock();
    ASSERT_TRUE(held->store);
    auto rows = held->store->conn->query("SELECT task, kind, source, model, counts FROM log ORDER BY id");
    ASSERT_TRUE(rows);
    // Two rows from three calls: the write made while the vault was locked was not kept for later.
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ(*col_text((*rows)[0], 3), "my-provider/model-x");
    EXPECT_EQ(*col_text((*rows)[0], 4), R"({"withheld":1})");
    EXPECT_EQ(*col_text((*rows)[1], 1), "tool");
    EXPECT_EQ(*col_text((*rows)[1], 2), "run_command");
    EXPECT_EQ(*col_text((*rows)[1], 4), "{}");
}

}  // namespace
}  // namespace brelin
