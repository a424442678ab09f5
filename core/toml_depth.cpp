#include "core/toml_depth.hpp"

#include <vector>

namespace brelin {

bool toml_nests_deeper(std::string_view text, int limit) {
    const std::size_t n = text.size();
    std::size_t i = 0;
    // Past the string that starts at i (a basic, literal or multi-line one).
    const auto skip_string = [&] {
        const char quote = text[i];
        const std::string_view triple = quote == '"' ? "\"\"\"" : "'''";
        if (text.substr(i, 3) == triple) {
            for (i += 3; i < n; ++i) {
                if (quote == '"' && text[i] == '\\') {
                    ++i;
                } else if (text.substr(i, 3) == triple) {
                    i += 3;
                    while (i < n && text[i] == quote) ++i;  // up to two quotes may end the content
                    return;
                }
            }
            return;
        }
        for (++i; i < n && text[i] != quote && text[i] != '\n'; ++i) {
            if (quote == '"' && text[i] == '\\') ++i;
        }
        if (i < n && text[i] == quote) ++i;
    };

    struct Open {
        char bracket;  // '[' or '{'
        int depth;     // of the values inside
    };
    std::vector<Open> open;
    int header = 0;        // parts of the current table header
    bool want_key = true;  // at the start of a statement, or of a member of an inline table
    int key_parts = 1;
    int value_depth = 0;  // of the value being read
    while (i < n) {
        const char c = text[i];
        if (c == '#') {
            while (i < n && text[i] != '\n') ++i;
            continue;
        }
        if (c == '"' || c == '\'') {
            skip_string();
            continue;
        }
        if (want_key) {
            if (c == '[' && open.empty()) {  // a table header: [a.b.c] or [[a.b.c]]
                header = 1;
                for (++i; i < n && text[i] != ']' && text[i] != '\n';) {
                    if (text[i] == '"' || text[i] == '\'') {
                        skip_string();
                        continue;
                    }
                    if (text[i] == '.' && ++header > limit) return true;
                    ++i;
                }
                continue;
            }
            if (c == '.') {
                if (++key_parts + (open.empty() ? header : open.back().depth) > limit) return true;
            } else if (c == '=') {
                value_depth = key_parts + (open.empty() ? header : open.back().depth);
                want_key = false;
            } else if (c == '\n' && open.empty()) {
                key_parts = 1;
            } else if (c == '}' && !open.empty()) {  // an empty inline table
                open.pop_back();
                want_key = false;
            }
            ++i;
            continue;
        }
        switch (c) {
            case '[':
            case '{':
                if (value_depth + 1 > limit) return true;
                open.push_back({c, value_depth + 1});
                value_depth += 1;
                if (c == '{') {
                    want_key = true;
                    key_parts = 1;
                }
                break;
            case ']':
            case '}':
                if (!open.empty()) open.pop_back();
                if (!open.empty()) value_depth = open.back().depth;
                break;
            case ',':
                if (!open.empty() && open.back().bracket == '{') {
                    want_key = true;
                    key_parts = 1;
                }
                break;
            case '\n':
                if (open.empty()) {
                    want_key = true;
                    key_parts = 1;
                }
                break;
            default:
                break;
        }
        ++i;
    }
    return false;
}

}  // namespace brelin
