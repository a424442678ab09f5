// The start-up benchmark's judge of readable text, on pictures drawn here with the toolkit's own text
// renderer: a line of text counts from the contrast a person reads at, while backgrounds, glows, outlines,
// a lone word and text above the rows looked at do not.
#include "bench/startup/readable_text.hpp"

#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <functional>
#include <string>

namespace brelin::bench {
namespace {

constexpr int kWidth = 640, kHeight = 400;

// A picture drawn on a warm light background, as the host page's, then turned to grey levels.
GreyPicture draw(const std::function<void(cairo_t*)>& paint) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0.937, 0.914, 0.886);
    cairo_paint(cr);
    paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    GreyPicture out{kWidth, kHeight, std::vector<std::uint8_t>(kWidth * kHeight)};
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const auto* p = reinterpret_cast<const std::uint32_t*>(data + y * stride) + x;
            const unsigned r = (*p >> 16) & 0xff, g = (*p >> 8) & 0xff, b = *p & 0xff;
            out.level[static_cast<std::size_t>(y) * kWidth + x] =
                static_cast<std::uint8_t>((r * 54 + g * 183 + b * 19) >> 8);
        }
    cairo_surface_destroy(surface);
    return out;
}

std::function<void(cairo_t*)> text(std::string words, double grey, double alpha, int px, int y = 200,
                                   int x = 60) {
    return [=](cairo_t* cr) {
        PangoLayout* layout = pango_cairo_create_layout(cr);
        PangoFontDescription* font = pango_font_description_from_string("Sans");
        pango_font_description_set_absolute_size(font, px * PANGO_SCALE);
        pango_layout_set_font_description(layout, font);
        pango_layout_set_text(layout, words.c_str(), -1);
        cairo_set_source_rgba(cr, grey, grey, grey, alpha);
        cairo_move_to(cr, x, y);
        pango_cairo_show_layout(cr, layout);
        pango_font_description_free(font);
        g_object_unref(layout);
    };
}

// What the page shows without text: a card's outline, a soft glow in the corner, a round button.
void shapes(cairo_t* cr) {
    cairo_set_line_width(cr, 1);
    cairo_set_source_rgb(cr, 0.75, 0.75, 0.75);
    cairo_rectangle(cr, 120.5, 80.5, 400, 240);
    cairo_stroke(cr);
    cairo_pattern_t* glow = cairo_pattern_create_radial(590, 350, 2, 590, 350, 40);
    cairo_pattern_add_color_stop_rgba(glow, 0, 0.6, 0.65, 1, 1);
    cairo_pattern_add_color_stop_rgba(glow, 1, 0.6, 0.65, 1, 0);
    cairo_set_source(cr, glow);
    cairo_arc(cr, 590, 350, 40, 0, 2 * G_PI);
    cairo_fill(cr);
    cairo_pattern_destroy(glow);
    cairo_set_source_rgb(cr, 0.3, 0.4, 1);
    cairo_arc(cr, 300, 360, 16, 0, 2 * G_PI);
    cairo_fill(cr);
}

struct Case {
    const char* what;
    std::function<void(cairo_t*)> paint;
    int top;
    bool readable;
};

TEST(ReadableText, TellsALineOfTextFromWhatIsNot) {
    const Case cases[] = {
        {"an empty page", [](cairo_t*) {}, 0, false},
        {"outlines, a glow and a button", shapes, 0, false},
        {"a placeholder in grey", text("Make something new today…", 0.55, 1, 15), 0, true},
        {"a card's dark line", text("Choose the service that runs your model.", 0.1, 1, 14), 0, true},
        {"small text", text("to move · Enter to select · Esc to cancel", 0.3, 1, 11), 0, true},
        {"a line still fading in, too faint to read", text("Make something new today…", 0.1, 0.12, 15), 0,
         false},
        {"a line half faded in", text("Make something new today…", 0.1, 0.5, 15), 0, true},
        {"a lone word in large letters", text("Brelin", 0.1, 1, 56), 0, false},
        {"a line in the rows left out", text("File  Edit  App  Share  View  Help", 0.1, 1, 13, 8), 40, false},
        {"the same line looked at", text("File  Edit  App  Share  View  Help", 0.1, 1, 13, 8), 0, true},
        {"a line among the shapes",
         [](cairo_t* cr) {
             shapes(cr);
             text("Connect a model", 0.1, 1, 18, 150, 160)(cr);
         },
         0, true},
    };
    for (const Case& c : cases) EXPECT_EQ(has_text_line(draw(c.paint), c.top), c.readable) << c.what;
}

}  // namespace
}  // namespace brelin::bench
