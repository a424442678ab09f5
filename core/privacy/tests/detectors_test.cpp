// The detectors of personal data, their checks and the token pattern.
#include "core/privacy/detectors.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <stdexcept>

namespace brelin {
namespace {

// The texts a detector matches in `text` (before its check).
std::vector<std::string> matches(PrivacyCategory category, std::string_view text) {
    for (const Detector* detector : detectors()) {
        if (detector->category() != category) continue;
        auto spans = detector->find_all(text);
        EXPECT_TRUE(spans.has_value());
        std::vector<std::string> out;
        for (const TextSpan& span : spans.value_or(std::vector<TextSpan>{}))
            out.emplace_back(text.substr(span.start, span.end - span.start));
        return out;
    }
    ADD_FAILURE() << "no detector";
    return {};
}

const Detector& detector_of(PrivacyCategory category) {
    for (const Detector* detector : detectors())
        if (detector->category() == category) return *detector;
    throw std::logic_error("no detector");
}

TEST(Detectors, ComeInTheirFixedOrder) {
    std::vector<PrivacyCategory> order;
    for (const Detector* detector : detectors()) order.push_back(detector->category());
    EXPECT_EQ(order, (std::vector<PrivacyCategory>{PrivacyCategory::email, PrivacyCategory::iban,
                                                   PrivacyCategory::card, PrivacyCategory::phone,
                                                   PrivacyCategory::id}));
}

struct CheckCase {
    PrivacyCategory category;
    std::string text;
    bool passes;
};

TEST(Detectors, ChecksOnTheSamples) {
    const std::vector<CheckCase> cases = {
        {PrivacyCategory::iban, "GB82 WEST 1234 5698 7654 32", true},
        {PrivacyCategory::iban, "GB82WEST12345698765432", true},
        {PrivacyCategory::iban, "GB82 WEST 1234 5698 7654 33", false},
        // Small letters are how many people write it; a country's registered length must hold.
        {PrivacyCategory::iban, "gb82 west 1234 5698 7654 32", true},
        {PrivacyCategory::iban, "gb82 west 1234 5698 7654 3", false},
        {PrivacyCategory::iban, "GB82 WEST 1234", false},
        {PrivacyCategory::card, "4111 1111 1111 1111", true},
        {PrivacyCategory::card, "4111-1111-1111-1111", true},
        {PrivacyCategory::card, "4111 1111 1111 1112", false},
        {PrivacyCategory::card, "0000 0000 0000", false},
        {PrivacyCategory::card, "0000 0000 0000 0000 0000", false},
        {PrivacyCategory::phone, "+351 21 123 4567", true},
        {PrivacyCategory::phone, "+1 23 4567", false},
        {PrivacyCategory::phone, "+1234 5678 9012 3456", false},
        {PrivacyCategory::id, "123456789", true},
        {PrivacyCategory::id, "423456789", false},
        {PrivacyCategory::id, "723456789", false},
        {PrivacyCategory::id, "123456780", false},
        {PrivacyCategory::id, "\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669", false},
        {PrivacyCategory::email, "ana@example.org", true},
    };
    for (const CheckCase& c : cases) EXPECT_EQ(detector_of(c.category).check(c.text), c.passes) << c.text;
    EXPECT_EQ(digits_of("a1\u0662b 3-4"), (std::vector<std::uint8_t>{1, 3, 4}));
    // The ISO check itself reads capitals only.
    EXPECT_FALSE(iban_check("gb82 west 1234 5698 7654 32"));
}

struct MatchCase {
    PrivacyCategory category;
    std::string text;
    std::vector<std::string> found;
};

TEST(Detectors, PatternsMatchLeftmostWithUnicodeDigitsAndBoundaries) {
    const std::vector<MatchCase> cases = {
        {PrivacyCategory::email,
         "write to ana@example.org, or bo.b+x@mail.co.uk.",
         {"ana@example.org", "bo.b+x@mail.co.uk"}},
        {PrivacyCategory::email, "no address @ here, nor a@b.c", {}},
        {PrivacyCategory::iban, "pay GB82 WEST 1234 5698 7654 32 today", {"GB82 WEST 1234 5698 7654 32"}},
        // A short word after it is no part of it.
        {PrivacyCategory::iban, "ES91 2100 0418 4502 0005 1332 BIC: X", {"ES91 2100 0418 4502 0005 1332"}},
        // A candidate that nothing shorter rescues is given whole, for its check to fail.
        {PrivacyCategory::iban, "GB82 WEST 1234 5698 7654 33 X", {"GB82 WEST 1234 5698 7654 33"}},
        {PrivacyCategory::card, "card 4111 1111 1111 1111.", {"4111 1111 1111 1111"}},
        {PrivacyCategory::card, "order 411111111111", {}},
        {PrivacyCategory::phone, "call +351 21 123 4567 now", {"+351 21 123 4567"}},
        {PrivacyCategory::id, "id 123456789 and 1234567890", {"123456789"}},
        {PrivacyCategory::id,
         "\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669",
         {"\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669"}},
        {PrivacyCategory::id, "\u00e9123456789", {}},
        {PrivacyCategory::id, "x123456789", {}},
        {PrivacyCategory::id, "\u00ab123456789\u00bb", {"123456789"}},
        // Bytes that are not UTF-8 neither match nor stop the search.
        {PrivacyCategory::id, "\xff\xfe 123456789 \xc3", {"123456789"}},
        {PrivacyCategory::email, "\xff ana@example.org", {"ana@example.org"}},
    };
    for (const MatchCase& c : cases) EXPECT_EQ(matches(c.category, c.text), c.found) << c.text;
}

TEST(PlaceholderPattern, MatchesTokensOnly) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"[email-1ef2ecb0]", true},   {"[name-6c811d0d7c308cc6]", true},
        {"[address-0123abcd]", true}, {"[withheld]", false},
        {"[a-1ef2ecb0]", false},      {"[addresses-1ef2ecb0]", false},
        {"[name-1ef2ecb]", false},    {"[name-6c811d0d7c308cc61]", false},
        {"[name-1EF2ECB0]", false},   {"[Name-1ef2ecb0]", false},
    };
    for (const auto& [text, token] : cases)
        EXPECT_EQ(RE2::FullMatch(text, placeholder_pattern()), token) << text;
    EXPECT_EQ(find_placeholders("x [name-1ef2ecb0][id-00000000] [withheld]"),
              (std::vector<TextSpan>{{2, 17}, {17, 30}}));
}

}  // namespace
}  // namespace brelin
