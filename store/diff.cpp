#include "store/diff.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <unordered_map>

namespace brelin {
namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.push_back(text.substr(start));  // a lone CR at the very end stays in the line
            break;
        }
        std::size_t end = lf;
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = lf + 1;
    }
    return lines;
}

}  // namespace

std::vector<Line> line_diff(std::string_view old_text, std::string_view new_text) {
    const auto a = split_lines(old_text);
    const auto b = split_lines(new_text);
    std::vector<Line> out;
    out.reserve(std::max(a.size(), b.size()));

    std::size_t prefix = 0;
    while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
    std::size_t suffix = 0;
    while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
           a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
        ++suffix;
    }

    std::uint64_t old_no = 0;
    std::uint64_t new_no = 0;
    auto same = [&](std::string_view text) {
        ++old_no;
        ++new_no;
        out.push_back(Line{' ', std::string(text), old_no, new_no});
    };
    auto removed = [&](std::string_view text) {
        ++old_no;
        out.push_back(Line{'-', std::string(text), old_no, std::nullopt});
    };
    auto added = [&](std::string_view text) {
        ++new_no;
        out.push_back(Line{'+', std::string(text), std::nullopt, new_no});
    };

    for (std::size_t i = 0; i < prefix; ++i) same(a[i]);

    const std::size_t m = a.size() - prefix - suffix;
    const std::size_t n = b.size() - prefix - suffix;
    if (m > kMaxDiffMiddle || n > kMaxDiffMiddle) {
        for (std::size_t i = 0; i < m; ++i) removed(a[prefix + i]);
        for (std::size_t j = 0; j < n; ++j) added(b[prefix + j]);
    } else if (m > 0 || n > 0) {
        // Lines become small numbers first, so the table compares integers instead of texts.
        std::unordered_map<std::string_view, std::uint32_t> ids;
        std::vector<std::uint32_t> x(m), y(n);
        for (std::size_t i = 0; i < m; ++i) x[i] = ids.emplace(a[prefix + i], ids.size()).first->second;
        for (std::size_t j = 0; j < n; ++j) y[j] = ids.emplace(b[prefix + j], ids.size()).first->second;

        const std::size_t width = n + 1;
        std::vector<std::uint32_t> t((m + 1) * width, 0);
        for (std::size_t i = m; i-- > 0;) {
            std::uint32_t* row = &t[i * width];
            const std::uint32_t* below = &t[(i + 1) * width];
            for (std::size_t j = n; j-- > 0;) {
                row[j] = x[i] == y[j] ? below[j + 1] + 1 : std::max(below[j], row[j + 1]);
            }
        }
        std::size_t i = 0;
        std::size_t j = 0;
        while (i < m || j < n) {
            if (i < m && j < n && x[i] == y[j]) {
                same(a[prefix + i]);
                ++i;
                ++j;
            } else if (j >= n) {
                removed(a[prefix + i++]);
            } else if (i >= m) {
                added(b[prefix + j++]);
            } else if (t[(i + 1) * width + j] >= t[i * width + j + 1]) {
                removed(a[prefix + i++]);
            } else {
                added(b[prefix + j++]);
            }
        }
    }

    for (std::size_t k = 0; k < suffix; ++k) same(a[a.size() - suffix + k]);
    return out;
}

std::vector<Line> version_diff_lines(std::string_view old_text, std::string_view new_text) {
    std::vector<Line> all = line_diff(old_text, new_text);
    std::vector<bool> kept(all.size(), false);
    bool changed = false;
    for (std::size_t k = 0; k < all.size(); ++k) {
        if (all[k].tag == ' ') continue;
        changed = true;
        std::size_t from = k >= 3 ? k - 3 : 0;
        std::size_t to = std::min(all.size() - 1, k + 3);
        for (std::size_t p = from; p <= to; ++p) kept[p] = true;
    }
    if (!changed) return {};

    std::vector<Line> out;
    std::size_t skipped = 0;
    auto flush = [&] {
        if (skipped == 0) return;
        out.push_back(Line{'~', fmt::format("{} unchanged line{}", skipped, skipped == 1 ? "" : "s"),
                           std::nullopt, std::nullopt});
        skipped = 0;
    };
    for (std::size_t k = 0; k < all.size(); ++k) {
        if (!kept[k]) {
            ++skipped;
            continue;
        }
        flush();
        out.push_back(std::move(all[k]));
    }
    flush();
    return out;
}

nlohmann::ordered_json line_to_json(const Line& line) {
    nlohmann::ordered_json j;
    j["tag"] = std::string(1, line.tag);
    j["text"] = line.text;
    j["old"] = line.old ? nlohmann::ordered_json(*line.old) : nlohmann::ordered_json(nullptr);
    j["new"] = line.new_ ? nlohmann::ordered_json(*line.new_) : nlohmann::ordered_json(nullptr);
    return j;
}

nlohmann::ordered_json version_diff_to_json(const VersionDiff& diff) {
    nlohmann::ordered_json j;
    j["version"] = diff.version;
    j["against"] = diff.against ? nlohmann::ordered_json(*diff.against) : nlohmann::ordered_json(nullptr);
    auto lines = nlohmann::ordered_json::array();
    for (const auto& line : diff.lines) lines.push_back(line_to_json(line));
    j["lines"] = std::move(lines);
    return j;
}

}  // namespace brelin
