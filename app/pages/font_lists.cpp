#include "app/pages/font_lists.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <vector>

namespace brelin {
namespace {

constexpr std::string_view kProperty = "--mono";
// The generic families: the engine maps each to a face of its own, never to nothing.
constexpr std::array<std::string_view, 9> kGenerics = {
    "serif", "sans-serif", "monospace", "cursive", "fantasy", "system-ui", "emoji", "math", "fangsong"};

bool blank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

bool quoted(std::string_view item) {
    return item.size() >= 2 && (item.front() == '"' || item.front() == '\'') && item.back() == item.front();
}

bool is_generic(std::string_view item) {
    return std::ranges::any_of(kGenerics, [item](std::string_view generic) {
        return std::ranges::equal(
            item, generic, [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    });
}

// The family an item names: its text without the quotes.
std::string_view family_of(std::string_view item) {
    return quoted(item) ? item.substr(1, item.size() - 2) : item;
}

// The list's items, split at the commas outside quotes; none when the value is not a plain list of names.
std::optional<std::vector<std::string_view>> items_of(std::string_view value) {
    if (value.find_first_of("()!\\") != std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> items;
    char quote = 0;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= value.size(); ++i) {
        const char c = i < value.size() ? value[i] : ',';
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == ',') {
            const std::string_view item = trimmed(value.substr(from, i - from));
            if (item.empty()) return std::nullopt;
            items.push_back(item);
            from = i + 1;
        }
    }
    if (quote) return std::nullopt;
    return items;
}

}  // namespace

std::string without_missing_mono_fonts(std::string_view css,
                                       const std::function<bool(std::string_view family)>& installed) {
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = css.find(kProperty); at != std::string_view::npos;
         at = css.find(kProperty, at + kProperty.size())) {
        // A declaration's own name, not a use (var(--mono)) nor a longer name (--mono-size).
        if (at > 0 && css[at - 1] != '{' && css[at - 1] != ';' && !blank(css[at - 1])) continue;
        std::size_t colon = at + kProperty.size();
        while (colon < css.size() && blank(css[colon])) ++colon;
        if (colon >= css.size() || css[colon] != ':') continue;
        const std::size_t start = colon + 1;
        const std::size_t end = css.find_first_of(";}", start);
        if (end == std::string_view::npos) break;
        const auto items = items_of(css.substr(start, end - start));
        if (!items) continue;
        std::vector<std::string_view> kept;
        for (std::string_view item : *items)
            if ((!quoted(item) && is_generic(item)) || installed(family_of(item))) kept.push_back(item);
        if (kept.empty() || kept.size() == items->size()) continue;
        out.append(css.substr(copied, start - copied));
        for (std::size_t i = 0; i < kept.size(); ++i) out.append(i == 0 ? " " : ", ").append(kept[i]);
        copied = end;
    }
    if (copied == 0) return std::string(css);
    out.append(css.substr(copied));
    return out;
}

}  // namespace brelin
