// Build step: draws Brelin's mark (ui/brand/brelin-mark.svg) as a PNG picture for the tray, so the running
// program never loads an SVG renderer just for its tray icon.
//
//   mark_png <mark.svg> <out.png> <size in pixels>
//
// The mark is a set of stroked polylines, and only that is read: the root's viewBox, round caps and joins,
// no fill, and <path> elements whose d holds M and L commands with a stroke colour (#rrggbb) and width. Any
// other element, attribute value or path command stops the build, so a redrawn mark cannot come out wrong
// without notice.

#include <cairo.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& why) {
    std::cerr << "mark_png: " << why << "\n";
    std::exit(1);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return std::move(s).str();
}

std::string attribute(const std::string& element, const std::string& name) {
    const std::regex pattern("\\s" + name + "=\"([^\"]*)\"");
    std::smatch m;
    if (!std::regex_search(element, m, pattern)) fail("no " + name + " in " + element);
    return m[1];
}

struct Point {
    double x, y;
};

struct Stroke {
    std::vector<Point> points;
    double red, green, blue, width;
};

Stroke read_path(const std::string& element) {
    Stroke stroke{};
    const std::string d = attribute(element, "d");
    const char* at = d.c_str();
    for (;;) {
        while (*at == ' ' || *at == ',') ++at;
        if (*at == '\0') break;
        const char command = *at++;
        if (command != (stroke.points.empty() ? 'M' : 'L'))
            fail(std::string("unexpected path command ") + command + " in " + element);
        Point p{};
        char* end = nullptr;
        p.x = std::strtod(at, &end);
        if (end == at) fail("a path point is not two numbers: " + element);
        at = end;
        while (*at == ' ' || *at == ',') ++at;
        p.y = std::strtod(at, &end);
        if (end == at) fail("a path point is not two numbers: " + element);
        at = end;
        stroke.points.push_back(p);
    }
    if (stroke.points.size() < 2) fail("a path of fewer than two points: " + element);
    const std::string colour = attribute(element, "stroke");
    if (!std::regex_match(colour, std::regex("#[0-9a-fA-F]{6}"))) fail("stroke is not #rrggbb: " + colour);
    const long rgb = std::strtol(colour.c_str() + 1, nullptr, 16);
    stroke.red = ((rgb >> 16) & 0xff) / 255.0;
    stroke.green = ((rgb >> 8) & 0xff) / 255.0;
    stroke.blue = (rgb & 0xff) / 255.0;
    stroke.width = std::stod(attribute(element, "stroke-width"));
    return stroke;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) fail("usage: mark_png <mark.svg> <out.png> <size>");
    const std::string svg = read_file(argv[1]);
    const int size = std::atoi(argv[3]);
    if (size <= 0) fail("the size must be a positive number");

    std::smatch root;
    if (!std::regex_search(svg, root, std::regex("<svg\\b[^>]*>"))) fail("no <svg> element");
    const std::string root_element = root[0];
    double x0 = 0, y0 = 0, width = 0, height = 0;
    if (std::sscanf(attribute(root_element, "viewBox").c_str(), "%lf %lf %lf %lf", &x0, &y0, &width,
                    &height) != 4 ||
        width <= 0 || height <= 0)
        fail("the viewBox is not four numbers");
    if (attribute(root_element, "fill") != "none" || attribute(root_element, "stroke-linecap") != "round" ||
        attribute(root_element, "stroke-linejoin") != "round")
        fail("the root must give fill none and round caps and joins");

    std::vector<Stroke> strokes;
    const std::regex element("<(/?)([a-zA-Z]+)\\b[^>]*>");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), element); it != std::sregex_iterator();
         ++it) {
        const std::string name = (*it)[2];
        if (name == "svg" || name == "title") continue;
        if (name != "path") fail("an element the tray picture cannot draw: <" + name + ">");
        if ((*it)[1].length() == 0) strokes.push_back(read_path((*it)[0]));
    }
    if (strokes.empty()) fail("the mark has no paths");

    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, size / width, size / height);
    cairo_translate(cr, -x0, -y0);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    for (const Stroke& s : strokes) {
        cairo_move_to(cr, s.points.front().x, s.points.front().y);
        for (std::size_t i = 1; i < s.points.size(); ++i) cairo_line_to(cr, s.points[i].x, s.points[i].y);
        cairo_set_source_rgb(cr, s.red, s.green, s.blue);
        cairo_set_line_width(cr, s.width);
        cairo_stroke(cr);
    }
    cairo_destroy(cr);
    const cairo_status_t written = cairo_surface_write_to_png(surface, argv[2]);
    cairo_surface_destroy(surface);
    if (written != CAIRO_STATUS_SUCCESS)
        fail(std::string("cannot write ") + argv[2] + ": " + cairo_status_to_string(written));
    return 0;
}
