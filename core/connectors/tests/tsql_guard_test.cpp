/*
 * Pins what the read-only check lets through and the exact words it uses to refuse. Tables feed
 * statements to the scanner, to the first-word rule and to the envelope, and long generated inputs
 * exercise the scanner where many readings fork. The checks are plain functions of their input, so
 * the tests need no server or set-up.
 */
#include "core/connectors/tsql_guard.hpp"

#include <gtest/gtest.h>

#include <array>

#include "core/connectors/sql.hpp"

namespace brelin {
namespace {

// Adds the fixed sentence around a reason, so the table below lists only the part that changes.
std::string refusal(std::string_view reason) {
    return "`query` runs one read-only statement (" + std::string(reason) +
           "). To change data or structure use `execute`.";
}

TEST(TsqlGuard, ScannerCases) {
    // One reading with a fault is enough to refuse. In "-- a\r' b\n'" the quotes pair up if the
    // carriage return ends the comment, but if it does not, the last quote stays open. With
    // several faults the leftmost is named: "1e1COMMIT SELECT 1e1DELETE t" gives COMMIT. The
    // Kelvin sign U+212A lowers to a plain k, so it cannot hide KILL.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"SELECT 1", std::nullopt},
        {"SELECT 1;", std::nullopt},
        {"SELECT 1; \t\r\n ", std::nullopt},
        {"SELECT 1;\u00a0\u3000", std::nullopt},
        {"SELECT 1; -- done", "no `;` between statements"},
        {"SELECT 1; SELECT 2", "no `;` between statements"},
        {"SELECT 'it''s' AS a", std::nullopt},
        {"SELECT 'open", "a quote is not closed"},
        {"SELECT [a]]b] FROM t", std::nullopt},
        {"SELECT [a FROM t", "a quote is not closed"},
        {"SELECT \"delete\" FROM t", std::nullopt},
        {"SELECT 1 /* a /* b */ c */", std::nullopt},
        {"SELECT 1 /* a /* b */ c", "a comment is not closed"},
        {"SELECT 1 /*", "a comment is not closed"},
        {"SELECT 1 -- delete\nFROM t", std::nullopt},
        {"SELECT 1 /* drop */ FROM t", std::nullopt},
        {"SELECT 'insert', [update] FROM t", std::nullopt},
        {"SELECT 1 -- last line delete", std::nullopt},
        {"SELECT * INTO x FROM t", "no INTO"},
        {"SELECT insert_date, @set, #into FROM t", std::nullopt},
        {"SELECT go FROM t", "no GO"},
        {"SELECT set FROM t", "no SET"},
        {"SELECT use FROM t", "no USE"},
        {"SELECT [if] FROM t", std::nullopt},
        {"SELECT 1 WHERE EXEC x", "no EXEC"},
        {"SELECT Delete FROM t", "no DELETE"},
        {"SELECT 1 FROM t WHERE a = $5", std::nullopt},
        {"SELECT 1 --\r\nFROM t", std::nullopt},
        {"SELECT a\r\nFROM t -- note\r\nWHERE b = 1", std::nullopt},
        // A lone carriage return (or a Unicode line break) may end the comment for the server.
        {"SELECT 1 --\rCOMMIT DELETE t", "no COMMIT"},
        {"SELECT 1 -- x\u2028DROP TABLE t", "no DROP"},
        {"SELECT 1 -- x\u0085DROP TABLE t", "no DROP"},
        {"SELECT 1 -- x\u2029DROP TABLE t", "no DROP"},
        // ... and may not: the text after it is then still a comment, and a quote there opens nothing.
        {"SELECT 1 -- it's\r\nFROM t", std::nullopt},
        {"SELECT 1 -- a\r' b\n'", "a quote is not closed"},
        // Letters glued to a number are also read as a word after the number.
        {"SELECT 1e1COMMIT SELECT 1e1DELETE t", "no COMMIT"},
        {"SELECT 0x1SAVE", "no SAVE"},
        {"SELECT 1.5e+3delete", "no DELETE"},
        {"SELECT 12set", "no SET"},
        {"SELECT 1e1 AS x, 0x1F AS y, 2.5 AS z", std::nullopt},
        {"SELECT a1set FROM t", std::nullopt},
        // Unicode letters and digits make up words; a keyword must be the whole word.
        {"SELECT ünïcode_update FROM t", std::nullopt},
        {"SELECT \u212aILL", "no KILL"},
    };
    for (const auto& [sql, reason] : cases) {
        auto refused = check_read_only_tsql(sql);
        if (reason)
            EXPECT_EQ(refused, refusal(*reason)) << sql;
        else
            EXPECT_EQ(refused, std::nullopt) << sql;
    }
}

TEST(TsqlGuard, FirstWordRuleComesFirst) {
    constexpr std::array<std::string_view, 3> words = {"select", "with", "values"};
    const std::string first_word =
        "`query` only runs reads (SELECT, WITH, VALUES). To change data or structure use `execute`.";
    // "(SELECT 1)" is refused too, because the statement starts with a bracket and not with one of
    // the words.
    for (const std::string sql : {"(SELECT 1)", "EXEC sp_who", "DELETE FROM t"}) {
        auto checked = check_read_statement(sql, words);
        ASSERT_FALSE(checked) << sql;
        EXPECT_EQ(checked.error(), first_word) << sql;
    }
    EXPECT_TRUE(check_read_statement("WITH a AS (SELECT 1) SELECT * FROM a", words));
    // A comment before the first word is skipped, not taken for the start of the statement.
    EXPECT_TRUE(check_read_statement("/* c */ VALUES (1)", words));
}

TEST(TsqlGuard, EnvelopeIsPinned) {
    // Both trailing semicolons go, and the envelope supplies a single one on its own line.
    EXPECT_EQ(
        read_only_envelope("SELECT @P1 AS a;;"),
        "SET XACT_ABORT ON;\nBEGIN TRANSACTION;\nSELECT @P1 AS a\n;IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION;");
}

TEST(TsqlGuard, ManyDoubtfulBreaksStayLinear) {
    // Every carriage return forks a reading; each place is still scanned at most once per state.
    std::string sql = "SELECT 1 ";
    // This makes 40,000 doubtful breaks on what is one line up to the final `\n`. If each new
    // reading scanned the rest of that line again, the work would grow with the square of the
    // length.
    for (int i = 0; i < 20000; ++i) sql += "-- a\r-- b\r";
    sql += "\nFROM t";
    EXPECT_EQ(check_read_only_tsql(sql), std::nullopt);
    std::string numbers = "SELECT ";
    // Each "1e1" queues two more readings, one after the `e` and one after the exponent, and each
    // must stop soon at a place already scanned.
    for (int i = 0; i < 20000; ++i) numbers += "1e1+";
    numbers += "1";
    EXPECT_EQ(check_read_only_tsql(numbers), std::nullopt);
}

}  // namespace
}  // namespace brelin
