// Scrubbing and revealing on a real privacy file in a temporary folder, with a fake vault.
#include "core/privacy/scrubbing.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>
#include <random>

#include "core/privacy/detectors.hpp"
#include "core/privacy/privacy_store.hpp"
#include "core/privacy/tests/fake_vault.hpp"
#include "core/privacy/tests/written_values.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin {
namespace {

using testing::FakeVault;

struct ScrubFixture : ::testing::Test {
    std::filesystem::path path() const { return dir.path() / "privacy.sqlite"; }

    std::string scrub(std::string_view text) {
        auto scrubbed = scrub_text(*privacy, path(), vault, text);
        EXPECT_TRUE(scrubbed.has_value()) << scrubbed.error();
        return scrubbed.value_or("");
    }
    std::string reveal(std::string_view text) { return reveal_in_text(*privacy, path(), vault, text); }

    // A known value, as a database result would have tokenised it.
    std::string know(PrivacyCategory category, const Json& value) {
        auto held = privacy->lock();
        set_privacy_db_path(held, path());
        auto store = open_privacy_store(held, vault);
        EXPECT_TRUE(store.has_value());
        std::string token = mint_placeholder(**store, category, value);
        save_after_use(**store);
        return token;
    }

    // A new process: the privacy state starts empty and opens the file again.
    void restart() { privacy = std::make_unique<SharedPrivacy>(); }

    testing::TempDir dir;
    FakeVault vault;
    std::unique_ptr<SharedPrivacy> privacy = std::make_unique<SharedPrivacy>();
};

bool is_token(std::string_view text, std::string_view category) {
    return RE2::FullMatch(std::string(text), R"(\[[a-z]{2,8}-[0-9a-f]{8}\])") &&
           text.substr(1, category.size()) == category && text[category.size() + 1] == '-';
}

TEST_F(ScrubFixture, APhoneAndAnEmailBecomeTokensThatComeBackAfterAReopen) {
    const std::string text = "Call +351 21 123 4567 or ana@example.org";
    const std::string scrubbed = scrub(text);
    std::string phone;
    std::string email;
    ASSERT_TRUE(RE2::FullMatch(scrubbed, R"(Call (\[phone-[0-9a-f]{8}\]) or (\[email-[0-9a-f]{8}\]))", &phone,
                               &email))
        << scrubbed;
    EXPECT_EQ(reveal(scrubbed), text);
    restart();
    EXPECT_EQ(reveal(scrubbed), text);
    // The same values give the same tokens in the next run.
    EXPECT_EQ(scrub(text), scrubbed);
}

TEST_F(ScrubFixture, AKnownNameIsFoundInCapitalsAndOnlyAsAWholeWord) {
    const std::string token = know(PrivacyCategory::name, Json("Ana Silva"));
    restart();
    EXPECT_EQ(scrub("Write to ANA SILVA today."), "Write to " + token + " today.");
    EXPECT_EQ(scrub("ana silva"), token);
    EXPECT_EQ(scrub("Banana Silva and Ana Silvas"), "Banana Silva and Ana Silvas");
    EXPECT_EQ(scrub("Ana Silva_2"), "Ana Silva_2");
    // Letters outside ASCII are word characters too.
    EXPECT_EQ(scrub("\xc3\xa9"
                    "Ana Silva"),
              "\xc3\xa9"
              "Ana Silva");
    EXPECT_EQ(scrub("\xc2\xab"
                    "Ana Silva\xc2\xbb"),
              "\xc2\xab" + token + "\xc2\xbb");
    // A value stored in other letter case comes back as the person wrote it, in the same token.
    EXPECT_EQ(scrub("ANA SILVA"), token);
    EXPECT_EQ(reveal(token), "ANA SILVA");
    {
        // A database query built from the answer is given the value as the database holds it.
        auto held = privacy->lock();
        ASSERT_TRUE(held->store);
        EXPECT_EQ(reveal_with_store(*held->store, "= " + token, Spelling::as_stored), "= Ana Silva");
    }
    EXPECT_EQ(reveal(scrub("Ana Silva")), "Ana Silva");
}

TEST_F(ScrubFixture, KnownValuesInOtherCapitalsAreMaskedAndComeBackAsWritten) {
    struct Case {
        std::string known;
        std::string written;
    };
    const Case cases[] = {
        {"Hans M\xc3\xbcller", "HANS M\xc3\x9cLLER"},
        {"Jos\xc3\xa9 Garc\xc3\xad"
         "a",
         "JOS\xc3\x89 GARC\xc3\x8d"
         "A"},
        {"Zo\xc3\xab \xc5\x8ctani", "ZO\xc3\x8b \xc5\x8cTANI"},
        {"\xc3\x89lodie \xc3\x98rsted", "\xc3\xa9lodie \xc3\xb8rsted"},
        {"\xd0\x90\xd0\xbd\xd0\xbd\xd0\xb0 \xd0\x9f\xd0\xb5\xd1\x82\xd1\x80\xd0\xbe\xd0\xb2\xd0\xb0",
         "\xd0\x90\xd0\x9d\xd0\x9d\xd0\x90 \xd0\x9f\xd0\x95\xd0\xa2\xd0\xa0\xd0\x9e\xd0\x92\xd0\x90"},
        {"Gro\xc3\x9f"
         "e Stra\xc3\x9f"
         "e 5",
         "GROSSE STRASSE 5"},
    };
    for (const Case& c : cases) {
        const std::string token = know(PrivacyCategory::name, Json(c.known));
        const std::string scrubbed = scrub("Dear " + c.written + ", hello");
        EXPECT_EQ(scrubbed, "Dear " + token + ", hello") << c.written;
        EXPECT_EQ(reveal(scrubbed), "Dear " + c.written + ", hello");
    }
    // A part of a longer word is still no match, in any script.
    EXPECT_EQ(scrub("HANS M\xc3\x9cLLERS"), "HANS M\xc3\x9cLLERS");
    restart();
    EXPECT_EQ(reveal(scrub("jos\xc3\xa9 garc\xc3\xad"
                           "a")),
              "jos\xc3\xa9 garc\xc3\xad"
              "a");
}

TEST_F(ScrubFixture, TheScrubbingCasesOfTheTable) {
    const std::string five = know(PrivacyCategory::id, Json("12345"));
    const std::string six = know(PrivacyCategory::id, Json("123456"));
    const std::string known_email = know(PrivacyCategory::name, Json("ana@example.org"));

    struct Case {
        std::string text;
        std::string expected;  // "*" marks a new token of the category in `category`
        std::string category;
    };
    const std::vector<Case> cases = {
        // A token already in the text stays, and its digits are no card number.
        {"see [name-4111111111111111] now", "see [name-4111111111111111] now", ""},
        {"code 12345 here", "code 12345 here", ""},
        {"code 123456 here", "code " + six + " here", ""},
        {"it is 1.123456789 units", "it is 1.123456789 units", ""},
        {"it is 123456789,5 units", "it is 123456789,5 units", ""},
        {"number 123456789.", "number *.", "id"},
        // An e-mail address starting where an id number does: the longer wins.
        {"123456789@example.org", "*", "email"},
        // A known value and a detection on the same span: the known value's token.
        {"mail ana@example.org", "mail " + known_email, ""},
        // The sample IBAN and card number.
        {"IBAN GB82 WEST 1234 5698 7654 32", "IBAN *", "iban"},
        {"card 4111 1111 1111 1111", "card *", "card"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        const std::string scrubbed = scrub(c.text);
        if (c.category.empty()) {
            EXPECT_EQ(scrubbed, c.expected) << c.text;
            continue;
        }
        const std::size_t star = c.expected.find('*');
        ASSERT_TRUE(scrubbed.starts_with(c.expected.substr(0, star))) << c.text << " -> " << scrubbed;
        const std::string_view rest = std::string_view(scrubbed).substr(star);
        const std::string_view tail = std::string_view(c.expected).substr(star + 1);
        ASSERT_TRUE(rest.ends_with(tail)) << scrubbed;
        EXPECT_TRUE(is_token(rest.substr(0, rest.size() - tail.size()), c.category))
            << c.text << " -> " << scrubbed;
    }
}

// Payment details and numbers as people write them: what must go becomes placeholders, what must stay stays
// as written, and the answer that repeats the scrubbed text reads as the person wrote it.
TEST_F(ScrubFixture, WrittenValuesAreMaskedWhereTheyArePersonalAndComeBackReal) {
    for (const testing::WrittenValue& row : testing::written_values()) {
        // Each row on a privacy file of its own: a value an earlier row wrote another way would be known, and
        // come back as that row wrote it.
        restart();
        std::filesystem::remove(path());
        const std::string scrubbed = scrub(row.text);
        for (const std::string& masked : row.masked)
            EXPECT_EQ(scrubbed.find(masked), std::string::npos) << row.text << " -> " << scrubbed;
        for (const std::string& kept : row.kept)
            EXPECT_NE(scrubbed.find(kept), std::string::npos)
                << kept << " in " << row.text << " -> " << scrubbed;
        if (row.masked.empty()) {
            EXPECT_EQ(scrubbed, row.text);
        }
        EXPECT_EQ(find_placeholders(scrubbed).size(), row.masked.size()) << row.text << " -> " << scrubbed;
        EXPECT_EQ(reveal(scrubbed), row.text);
    }
}

// A value a database result tokenised is found again in the other ways people and programs spell it: the
// whole spelling is replaced by the value's own token, and the answer shows it as this request wrote it.
TEST_F(ScrubFixture, KnownValuesAreFoundInTheirOtherSpellings) {
    for (const testing::KnownSpelling& row : testing::known_spellings()) {
        // Each row on a privacy file of its own: a spelling an earlier row's detector minted would be a
        // second stored spelling of the same value (the next test holds them together).
        restart();
        std::filesystem::remove(path());
        const std::string token = know(PrivacyCategory::name, Json(row.known));
        const std::string scrubbed = scrub("Dear " + row.written + ", hello");
        EXPECT_EQ(scrubbed, "Dear " + token + ", hello") << row.written;
        EXPECT_EQ(reveal(scrubbed), "Dear " + row.written + ", hello");
        // Inside a longer word a name is still no match (numbers have detectors of their own).
        if (static_cast<unsigned char>(row.written[0]) >= 'A')
            EXPECT_EQ(scrub("x" + row.written + "x"), "x" + row.written + "x") << row.written;
        // The stored spelling written again comes back as stored.
        EXPECT_EQ(reveal(scrub("Dear " + row.known + ", hello")), "Dear " + row.known + ", hello");
    }
}

// One session that has met a value in several spellings (known ones, and those a detector minted when a
// known value covered its match): whichever stored spelling's token is sent, each text's answer shows the
// value exactly as that text wrote it, also after the store was opened anew.
TEST_F(ScrubFixture, EachSpellingOfAValueComesBackAsWrittenInOneSession) {
    for (int round = 0; round < 2; ++round) {
        for (const testing::KnownSpelling& row : testing::known_spellings()) {
            know(PrivacyCategory::name, Json(row.known));
            const std::string scrubbed = scrub("Dear " + row.written + ", hello");
            const std::vector<TextSpan> tokens = find_placeholders(scrubbed);
            ASSERT_EQ(tokens.size(), 1u) << row.written << " -> " << scrubbed;
            EXPECT_EQ(scrubbed.substr(0, 5), "Dear ") << scrubbed;
            EXPECT_EQ(scrubbed.substr(tokens[0].end), ", hello") << scrubbed;
            EXPECT_EQ(reveal(scrubbed), "Dear " + row.written + ", hello");
        }
        restart();
    }
    // One text that holds several spellings of one value: each comes back as it stands there.
    std::string all;
    for (const testing::KnownSpelling& row : testing::known_spellings())
        all += "Dear " + row.known + ", dear " + row.written + ", hello\n";
    const std::string scrubbed = scrub(all);
    EXPECT_EQ(find_placeholders(scrubbed).size(), 2 * testing::known_spellings().size()) << scrubbed;
    EXPECT_EQ(reveal(scrubbed), all);
}

// A detection that runs on past a known value, or a known value past a detection, leaves no end of either in
// the clear: the run is masked as one value and comes back as written.
TEST_F(ScrubFixture, OverlappingMatchesAreMaskedAsOneValue) {
    struct Case {
        std::string known;
        std::string text;
        std::string category;  // the first match's
        std::string inside;    // a piece of what the one token covers
    };
    const Case cases[] = {
        {"Ana Silva", "Write to Ana silva@example.org today", "name", "example.org"},
        {"4567 Lisboa", "Call +351 21 123 4567 Lisboa today", "phone", "Lisboa"},
    };
    for (const Case& c : cases) {
        restart();
        std::filesystem::remove(path());
        know(PrivacyCategory::name, Json(c.known));
        const std::string scrubbed = scrub(c.text);
        const std::vector<TextSpan> tokens = find_placeholders(scrubbed);
        ASSERT_EQ(tokens.size(), 1u) << scrubbed;
        EXPECT_TRUE(is_token(scrubbed.substr(tokens[0].start, tokens[0].end - tokens[0].start), c.category))
            << scrubbed;
        EXPECT_EQ(scrubbed.find(c.inside), std::string::npos) << scrubbed;
        EXPECT_TRUE(scrubbed.ends_with(" today")) << scrubbed;
        EXPECT_EQ(reveal(scrubbed), c.text);
    }
}

TEST_F(ScrubFixture, TheDetectionUnderAKnownValueIsStillMinted) {
    know(PrivacyCategory::name, Json("ana@example.org"));
    scrub("ana@example.org");
    auto held = privacy->lock();
    ASSERT_TRUE(held->store);
    EXPECT_TRUE(held->store->by_value.contains(value_key("email", "\"ana@example.org\"")));
}

TEST_F(ScrubFixture, RevealingNeverMakesThePrivacyFileAndLeavesUnknownTokens) {
    EXPECT_EQ(reveal("a [name-1a2b3c4d] b"), "a [name-1a2b3c4d] b");
    EXPECT_FALSE(std::filesystem::exists(path()));
    const std::string token = know(PrivacyCategory::name, Json("Ana"));
    EXPECT_EQ(reveal(token + " and [name-1a2b3c4d]"), "Ana and [name-1a2b3c4d]");
    // A value that is not a string shows as its JSON text.
    const std::string number = know(PrivacyCategory::value, Json(123456789));
    const std::string object = know(PrivacyCategory::value, Json{{"a", 1}});
    EXPECT_EQ(reveal(number + " " + object), R"(123456789 {"a":1})");
}

TEST_F(ScrubFixture, AStoreThatWillNotOpenFailsScrubbingAndLeavesRevealedTextAsItCame) {
    const std::string token = know(PrivacyCategory::name, Json("Ana Silva"));
    restart();
    vault.locked = true;
    EXPECT_EQ(reveal(token), token);
    auto scrubbed = scrub_text(*privacy, path(), vault, "Ana Silva");
    ASSERT_FALSE(scrubbed.has_value());
    EXPECT_EQ(
        scrubbed.error(),
        "Privacy is on, but its placeholders can't be opened (The vault is locked.). Unlock the vault with "
        "/security, or turn privacy off in /connectors.");
    // Even an empty text needs the store.
    EXPECT_FALSE(scrub_text(*privacy, path(), vault, "").has_value());
    std::string buffer;
    EXPECT_EQ(reveal_stream_piece(*privacy, path(), vault, buffer, token), token);
    EXPECT_TRUE(buffer.empty());
    buffer = "[na";
    EXPECT_EQ(reveal_stream_end(*privacy, path(), vault, buffer), "");
    EXPECT_EQ(buffer, "[na");
}

TEST_F(ScrubFixture, StreamedPiecesHoldBackWhatMayBeginAPlaceholder) {
    const std::string token = know(PrivacyCategory::name, Json("Ana"));
    ASSERT_TRUE(token.starts_with("[name-"));
    std::string buffer;
    const auto piece = [&](std::string_view text) {
        return reveal_stream_piece(*privacy, path(), vault, buffer, text);
    };
    EXPECT_EQ(piece("Hello [na"), "Hello ");
    EXPECT_EQ(buffer, "[na");
    EXPECT_EQ(piece(token.substr(3) + ", bye"), "Ana, bye");
    EXPECT_EQ(piece("x [" + std::string(25, 'a')), "x ");
    EXPECT_EQ(buffer.size(), 26u);
    EXPECT_EQ(piece("a"), "[" + std::string(26, 'a'));
    EXPECT_EQ(piece("[name-0123abcd]"), "[name-0123abcd]");
    EXPECT_EQ(reveal_stream_end(*privacy, path(), vault, buffer), "");
    EXPECT_EQ(piece("end [em"), "end ");
    EXPECT_EQ(reveal_stream_end(*privacy, path(), vault, buffer), "[em");
    EXPECT_TRUE(buffer.empty());
}

// Texts made of the pieces personal data comes in, and of the pieces that look like it.
std::string generated_text(std::mt19937& random, const std::vector<std::string>& known) {
    static const std::vector<std::string> pieces = {
        "ana@example.org",
        "jo.se+x@mail.example.pt",
        "GB82 WEST 1234 5698 7654 32",
        "+351 21 123 4567",
        "+1 (555) 123-4567",
        "4111 1111 1111 1111",
        "123456789",
        "1.123456789",
        "3,14",
        "S\xc3\xa3o Jo\xc3\xa3o",
        "\xc3\xa9t\xc3\xa9",
        "[",
        "]",
        "[name-",
        "[name-0123abcd]",
        "[x-1]",
        "(",
        "a.",
        "12345",
        "Stra\xc3\x9f"
        "e",
        "\xe2\x80\x94",
    };
    std::uniform_int_distribution<int> count(0, 14);
    std::uniform_int_distribution<std::size_t> pick_piece(0, pieces.size() - 1);
    std::uniform_int_distribution<std::size_t> pick_known(0, known.size() - 1);
    std::uniform_int_distribution<int> kind(0, 9);
    static const char* separators[] = {" ", ", ", "\n", "", ". ", "-", "_"};
    std::uniform_int_distribution<std::size_t> pick_separator(0, std::size(separators) - 1);
    std::string text;
    for (int i = count(random); i > 0; --i) {
        text += kind(random) < 3 ? known[pick_known(random)] : pieces[pick_piece(random)];
        text += separators[pick_separator(random)];
    }
    return text;
}

TEST_F(ScrubFixture, ScrubbedTextsComeBackWholeAfterAReopen) {
    const std::vector<std::string> known = {"Ana Silva", "Jo\xc3\xa3o Sousa", "Maria",
                                            "987654321", "Rua Augusta 12",    "ACME Lda"};
    for (const std::string& value : known) know(PrivacyCategory::name, Json(value));
    std::mt19937 random(33);
    for (int round = 0; round < 300; ++round) {
        const std::string text = generated_text(random, known);
        const std::string scrubbed = scrub(text);
        if (round % 25 == 0) restart();
        ASSERT_EQ(reveal(scrubbed), text) << "scrubbed: " << scrubbed;
    }
}

TEST_F(ScrubFixture, AStreamCutAnywhereRevealsAsTheWholeText) {
    const std::vector<std::string> known = {"Ana Silva", "Maria", "ACME Lda"};
    for (const std::string& value : known) know(PrivacyCategory::name, Json(value));
    std::mt19937 random(7);
    for (int round = 0; round < 40; ++round) {
        const std::string scrubbed = scrub(generated_text(random, known));
        const std::string whole = reveal(scrubbed);
        for (std::size_t cut = 0; cut <= scrubbed.size(); ++cut) {
            std::string buffer;
            std::string shown = reveal_stream_piece(*privacy, path(), vault, buffer, scrubbed.substr(0, cut));
            shown += reveal_stream_piece(*privacy, path(), vault, buffer, scrubbed.substr(cut));
            shown += reveal_stream_end(*privacy, path(), vault, buffer);
            ASSERT_EQ(shown, whole) << "cut at " << cut << " of " << scrubbed;
        }
        std::string buffer;
        std::string shown;
        std::uniform_int_distribution<std::size_t> length(0, 6);
        for (std::size_t at = 0; at < scrubbed.size();) {
            const std::size_t n = std::min(length(random), scrubbed.size() - at);
            shown += reveal_stream_piece(*privacy, path(), vault, buffer, scrubbed.substr(at, n));
            at += n;
        }
        shown += reveal_stream_end(*privacy, path(), vault, buffer);
        ASSERT_EQ(shown, whole) << scrubbed;
    }
}

TEST_F(ScrubFixture, TheAutomatonFollowsNewTokensAndShortValuesAreNotSearched) {
    EXPECT_EQ(scrub("Bob met Maria"), "Bob met Maria");
    const std::string maria = know(PrivacyCategory::name, Json("  Maria "));
    know(PrivacyCategory::name, Json("Bob"));
    EXPECT_EQ(scrub("Bob met Maria"), "Bob met " + maria);
    // A value stored with white space at its ends comes back as written; a query still gets it as stored.
    EXPECT_EQ(reveal(scrub("Maria")), "Maria");
    auto held = privacy->lock();
    ASSERT_TRUE(held->store);
    EXPECT_EQ(reveal_with_store(*held->store, maria, Spelling::as_stored), "  Maria ");
    EXPECT_GT(privacy_matcher_bytes(*held->store), 0u);
}

// Separators between digits drop out of the match form, so digits that end one line run on into a known
// number at the start of the next; the number is still found by where it stands in the text.
TEST_F(ScrubFixture, AKnownNumberRightAfterAnotherNumberIsStillMasked) {
    const std::string token = know(PrivacyCategory::name, Json("912 345 678"));
    for (const std::string before : {"Order 12345\n", "Order 12345 ", "Total 5\n", "Ref 7\t", ""}) {
        const std::string text = before + "912 345 678 called";
        const std::string scrubbed = scrub(text);
        EXPECT_EQ(scrubbed, before + token + " called") << text;
        EXPECT_EQ(reveal(scrubbed), text);
    }
}

}  // namespace
}  // namespace brelin
