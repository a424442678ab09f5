#pragma once
// The twelve interface languages: the code the page and the settings use, and how the system prompt names the
// language to the model. Codes match exactly (case-sensitive).

#include <array>
#include <optional>
#include <string_view>

namespace brelin {

struct InterfaceLanguage {
    std::string_view code;
    std::string_view name;  // empty for "en": English needs no language section
};

inline constexpr std::array<InterfaceLanguage, 12> INTERFACE_LANGUAGES = {{
    {"en", ""},
    {"de", "German (informal: address the user as \"du\")"},
    {"de-formal", "German (formal: address the user as \"Sie\")"},
    {"fr", "French (France: address the user as \"vous\")"},
    {"fr-ca", "French (Canada, Québec usage: address the user as \"vous\")"},
    {"pt",
     "European Portuguese (Portugal, pt-PT spelling and vocabulary: address the user formally, as \"você\" "
     "or "
     "impersonally)"},
    {"pt-informal",
     "European Portuguese (Portugal, pt-PT spelling and vocabulary, informal: address the user as \"tu\")"},
    {"pt-br", "Brazilian Portuguese (pt-BR spelling and vocabulary: address the user as \"você\")"},
    {"nl", "Dutch (informal: address the user as \"je\"/\"jij\")"},
    {"nl-formal", "Dutch (formal: address the user as \"u\")"},
    {"es", "Spanish (neutral, informal: address the user as \"tú\")"},
    {"es-formal", "Spanish (neutral, formal: address the user as \"usted\")"},
}};

// The language with exactly that code, or none.
inline std::optional<InterfaceLanguage> find_interface_language(std::string_view code) {
    for (const InterfaceLanguage& language : INTERFACE_LANGUAGES)
        if (language.code == code) return language;
    return std::nullopt;
}

}  // namespace brelin
