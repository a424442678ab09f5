#include "core/interface_languages.hpp"

#include <gtest/gtest.h>

namespace brelin {
namespace {

TEST(InterfaceLanguages, TwelveCodesMatchedExactly) {
    const std::string_view codes[] = {"en",          "de",    "de-formal", "fr",        "fr-ca", "pt",
                                      "pt-informal", "pt-br", "nl",        "nl-formal", "es",    "es-formal"};
    ASSERT_EQ(INTERFACE_LANGUAGES.size(), std::size(codes));
    for (std::size_t i = 0; i < std::size(codes); ++i) {
        EXPECT_EQ(INTERFACE_LANGUAGES[i].code, codes[i]);
        EXPECT_TRUE(find_interface_language(codes[i]).has_value());
    }
    for (std::string_view other : {"EN", "pt_BR", "de ", "", "it"})
        EXPECT_FALSE(find_interface_language(other).has_value()) << other;
    EXPECT_EQ(find_interface_language("en")->name, "");
    EXPECT_EQ(find_interface_language("nl-formal")->name, "Dutch (formal: address the user as \"u\")");
}

}  // namespace
}  // namespace brelin
