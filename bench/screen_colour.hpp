#pragma once
// Reading an app on the screen, for the benchmarks that time a page of the program from outside: apps of
// colours of their own, and the colour of a patch in the middle of where they show, read through the X
// server.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

// Last: Xlib defines macros (None, Bool, Status) that clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "bench/desktop_input.hpp"

namespace brelin::bench {

// The colour of app `n`: one no other part of the screen uses, far from app n - 1's.
inline unsigned long colour_of(int n) {
    return 0x13a800ul + static_cast<unsigned long>(n * 53 % 256);
}

// An app of that colour whose text stays in a column on the left, clear of the patch the screen is read at:
// glyphs in the patch held the reading back until a layout happened to move them out of it.
inline std::string app_page(int n) {
    char colour[8];
    std::snprintf(colour, sizeof colour, "#%06lx", colour_of(n));
    std::string html = std::string("<!doctype html><html><head><meta charset=\"utf-8\"><title>Turn ") +
                       std::to_string(n) +
                       "</title></head><body style=\"margin:0;height:100vh;background:" + colour +
                       "\"><main style=\"width:25%;padding:40px;color:#fff;font:600 22px sans-serif\">";
    // A page of the size the model writes (about 20 KB).
    for (int row = 0; html.size() < 20'000; ++row)
        html += "<p>Row " + std::to_string(row) + " of turn " + std::to_string(n) + "</p>";
    return html + "</main></body></html>";
}

// Whether two colours differ by at most 24 in each channel: the app seen through the last of a fading veil
// counts as on screen, the veil itself does not.
inline bool near(unsigned long a, unsigned long b) {
    for (int shift : {0, 8, 16}) {
        const int d = static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff);
        if (d > 24 || d < -24) return false;
    }
    return true;
}

// The pixels of a small patch in the middle of the stage.
inline std::vector<unsigned long> middle_patch(::Display* display, const Place& where) {
    constexpr int kSide = 24;
    std::vector<unsigned long> pixels;
    XImage* image = XGetImage(display, DefaultRootWindow(display), where.x + where.w / 2 - kSide / 2,
                              where.y + where.h * 2 / 5, kSide, kSide, AllPlanes, ZPixmap);
    if (!image) return pixels;
    pixels.reserve(kSide * kSide);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) pixels.push_back(XGetPixel(image, x, y));
    XDestroyImage(image);
    return pixels;
}

// Whether most of the patch shows `colour`.
inline bool shows(const std::vector<unsigned long>& patch, unsigned long colour) {
    const auto hits =
        std::count_if(patch.begin(), patch.end(), [&](unsigned long p) { return near(p, colour); });
    return !patch.empty() && hits > static_cast<std::ptrdiff_t>(patch.size() * 3 / 4);
}

// The patch's colour: each channel's median, so that a thin line of the thinking animation crossing the patch
// does not move it.
inline unsigned long median_colour(const std::vector<unsigned long>& patch) {
    if (patch.empty()) return 0;
    unsigned long colour = 0;
    std::vector<int> channel(patch.size());
    for (int shift : {0, 8, 16}) {
        for (std::size_t i = 0; i < patch.size(); ++i)
            channel[i] = static_cast<int>((patch[i] >> shift) & 0xff);
        std::nth_element(channel.begin(), channel.begin() + channel.size() / 2, channel.end());
        colour |= static_cast<unsigned long>(channel[channel.size() / 2]) << shift;
    }
    return colour;
}

// How far colour `now` has gone from `from` toward `to`, 0 to 1 (1 when the two were already alike).
inline double progress(unsigned long from, unsigned long now, unsigned long to) {
    double whole = 0, left = 0;
    for (int shift : {0, 8, 16}) {
        const auto at = [shift](unsigned long c) { return static_cast<double>((c >> shift) & 0xff); };
        whole += (at(to) - at(from)) * (at(to) - at(from));
        left += (at(to) - at(now)) * (at(to) - at(now));
    }
    return whole < 1 ? 1.0 : 1.0 - std::sqrt(left / whole);
}

// The middle's colour at a moment.
struct Look {
    std::chrono::steady_clock::time_point at;
    unsigned long colour;
};

// The first moment after `last_byte` at which the app of `colour` is visibly drawn: the middle has gone a
// third of the way from what it showed at the last byte toward the app's colour. A fading app shows from
// there on; it is drawn whole once `shows` it.
inline std::optional<std::chrono::steady_clock::time_point> first_visible(
    const std::vector<Look>& looks, std::chrono::steady_clock::time_point last_byte, unsigned long colour) {
    const auto after =
        std::find_if(looks.begin(), looks.end(), [&](const Look& l) { return l.at > last_byte; });
    if (after == looks.begin() || after == looks.end()) return std::nullopt;
    const unsigned long before = std::prev(after)->colour;
    for (auto l = after; l != looks.end(); ++l)
        if (progress(before, l->colour, colour) >= 1.0 / 3) return l->at;
    return std::nullopt;
}

}  // namespace brelin::bench
