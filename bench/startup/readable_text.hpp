#pragma once
// Whether a window's picture holds a line of readable text: the moment a person can start reading, which the
// start-up benchmark times. A background, a blurred glow, a card's outline or a single icon are not text; a
// row of glyph-sized marks of one height, close together on one baseline and drawn with enough contrast to
// read, is. Works on grey levels only, so the same test serves any theme and any program.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace brelin::bench {

struct GreyPicture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> level;  // row by row, 0 black … 255 white
    int at(int x, int y) const { return level[static_cast<std::size_t>(y) * width + x]; }
};

struct TextRules {
    int contrast = 40;  // grey levels across two pixels that count as a glyph's edge; faint text is unread
    int min_height = 6, max_height = 64;  // a glyph's height in pixels
    int min_marks = 4;                    // marks on the line
    double min_extent = 5.0;              // the line's length in glyph heights
};

namespace text_detail {

struct Mark {
    int left, top, right, bottom;  // inclusive
    int height() const { return bottom - top + 1; }
    int width() const { return right - left + 1; }
    double middle() const { return (top + bottom) / 2.0; }
};

// The sharp edges of the picture below `top`: where the grey level jumps across two pixels.
inline std::vector<std::uint8_t> edges(const GreyPicture& p, int top, int contrast) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(p.width) * p.height, 0);
    for (int y = std::max(top, 1); y + 1 < p.height; ++y)
        for (int x = 1; x + 1 < p.width; ++x) {
            const int across = std::abs(p.at(x + 1, y) - p.at(x - 1, y));
            const int down = std::abs(p.at(x, y + 1) - p.at(x, y - 1));
            if (std::max(across, down) >= contrast) out[static_cast<std::size_t>(y) * p.width + x] = 1;
        }
    return out;
}

// The connected groups of edge cells (eight neighbours), each as its bounding box.
inline std::vector<Mark> marks(std::vector<std::uint8_t> edge, int width, int height) {
    std::vector<Mark> out;
    std::vector<int> stack;
    for (int start = 0; start < width * height; ++start) {
        if (!edge[static_cast<std::size_t>(start)]) continue;
        Mark m{start % width, start / width, start % width, start / width};
        edge[static_cast<std::size_t>(start)] = 0;
        stack.push_back(start);
        while (!stack.empty()) {
            const int cell = stack.back();
            stack.pop_back();
            const int x = cell % width, y = cell / width;
            m.left = std::min(m.left, x);
            m.right = std::max(m.right, x);
            m.top = std::min(m.top, y);
            m.bottom = std::max(m.bottom, y);
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
                    const int next = ny * width + nx;
                    if (!edge[static_cast<std::size_t>(next)]) continue;
                    edge[static_cast<std::size_t>(next)] = 0;
                    stack.push_back(next);
                }
        }
        out.push_back(m);
    }
    return out;
}

}  // namespace text_detail

// Whether the picture, from row `top` down, holds a line of text (see TextRules).
inline bool has_text_line(const GreyPicture& picture, int top = 0, const TextRules& rules = {}) {
    using text_detail::Mark;
    if (picture.width < 3 || picture.height < 3) return false;
    std::vector<Mark> glyphs;
    for (const Mark& m : text_detail::marks(text_detail::edges(picture, top, rules.contrast), picture.width,
                                            picture.height)) {
        const int h = m.height(), w = m.width();
        // A word may join into one mark; a card's side or a long rule is not a glyph.
        if (h < rules.min_height || h > rules.max_height || w > 6 * h) continue;
        glyphs.push_back(m);
    }
    std::sort(glyphs.begin(), glyphs.end(), [](const Mark& a, const Mark& b) { return a.left < b.left; });
    for (const Mark& seed : glyphs) {
        // The marks of the seed's line: about its height, their middles near its middle, from left to right.
        const double h = seed.height();
        int count = 1, right = seed.right;
        for (const Mark& m : glyphs) {
            if (m.left <= seed.left || &m == &seed) continue;
            if (m.height() < 0.5 * h || m.height() > 2.0 * h) continue;
            if (std::abs(m.middle() - seed.middle()) > 0.4 * h) continue;
            if (m.left - right > 1.5 * h) break;
            ++count;
            right = std::max(right, m.right);
        }
        if (count >= rules.min_marks && right - seed.left + 1 >= rules.min_extent * h) return true;
    }
    return false;
}

}  // namespace brelin::bench
