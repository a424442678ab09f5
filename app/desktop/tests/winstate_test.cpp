/*
 * Checks the remembered window placement in three layers: the JSON text, the geometry rules, and
 * WindowState driving a fake window. The fake changes its own rectangle and flags as calls arrive
 * and logs the placement calls, so a test can compare both the end state and the order. The
 * fixture gives each test its own folder, which does not exist until something writes to it.
 */
#include "app/desktop/winstate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/ids.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;

// A window on a fake desktop with a frame of 10 pixels left/right and 30 on top, as a window manager adds.
class FakeWindow : public WindowOps {
  public:
    // The outer size is the inner size plus these, so the default 800x600 window has an inner size
    // of 780x560.
    static constexpr std::uint32_t kFrameW = 20, kFrameH = 40;
    Rect outer{100, 100, 800, 600};
    bool maximized = false, fullscreen = false, minimized = false, shown = false, focused = false;
    // The work area is 40 pixels shorter than the monitor, as if a panel sat at the bottom; this
    // lets tests tell the two rectangles apart.
    std::vector<Monitor> screens{{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}}};
    // Index into screens; an empty value stands for a desktop that names no primary monitor.
    std::optional<std::size_t> primary = 0;
    // Holds moves, resizes and maximizing only. Showing, restoring and focusing just set flags, so
    // an empty log means the window was not placed again.
    std::vector<std::string> log;

    std::optional<bool> is_maximized() override { return maximized; }
    std::optional<bool> is_fullscreen() override { return fullscreen; }
    std::optional<bool> is_minimized() override { return minimized; }
    std::optional<std::pair<std::int32_t, std::int32_t>> outer_position() override {
        return std::pair{outer.x, outer.y};
    }
    std::optional<std::pair<std::uint32_t, std::uint32_t>> outer_size() override {
        return std::pair{outer.w, outer.h};
    }
    std::optional<std::pair<std::uint32_t, std::uint32_t>> inner_size() override {
        // The subtraction is unsigned, so a test must keep outer at least as large as the frame or
        // the result wraps around.
        return std::pair{outer.w - kFrameW, outer.h - kFrameH};
    }
    void move(std::int32_t x, std::int32_t y) override {
        outer.x = x, outer.y = y;
        log.push_back("move " + std::to_string(x) + "," + std::to_string(y));
    }
    void set_inner_size(std::uint32_t w, std::uint32_t h) override {
        outer.w = w + kFrameW, outer.h = h + kFrameH;
        log.push_back("inner " + std::to_string(w) + "x" + std::to_string(h));
    }
    // Leaves outer as it was, so tests can still see the normal rectangle beneath the maximized
    // state.
    void maximize() override {
        maximized = true;
        log.push_back("maximize");
    }
    void leave_fullscreen() override { fullscreen = false; }
    void show() override { shown = true; }
    void unminimize() override { minimized = false; }
    void focus() override { focused = true; }
    std::optional<std::vector<Monitor>> monitors() override { return screens; }
    std::optional<Monitor> primary_monitor() override {
        if (!primary) return std::nullopt;
        return screens.at(*primary);
    }
};

class WindowStateTest : public ::testing::Test {
  protected:
    // The random part keeps tests that run at the same time out of each other's files.
    fs::path dir = fs::temp_directory_path() / ("brelin-winstate-" + random_hex(8));
    fs::path file = window_state_path(dir);
    // remove_all accepts a missing folder, so tests that never write need no special case.
    void TearDown() override { fs::remove_all(dir); }
    void write(std::string_view text) {
        fs::create_directories(dir);
        std::ofstream(file, std::ios::binary) << text;
    }
    std::string read() {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// The exact text is compared, including key order and indentation. Reading is looser: keys may
// come in any order and an unknown one such as "z" is ignored. The limits of the signed position
// and the unsigned size must survive.
TEST(WindowStateFile, FormatAndReadBack) {
    SavedWindow saved{{-8, 0, 1280, 800}, false};
    std::string text = format_window_state(saved);
    EXPECT_EQ(text, "{\n  \"x\": -8,\n  \"y\": 0,\n  \"w\": 1280,\n  \"h\": 800,\n  \"maximized\": false\n}");
    EXPECT_EQ(parse_window_state(text), saved);
    EXPECT_EQ(parse_window_state(R"({"maximized":true,"h":2,"w":1,"y":-2147483648,"x":2147483647,"z":null})"),
              (SavedWindow{{2147483647, -2147483648, 1, 2}, true}));
    EXPECT_EQ(parse_window_state(R"({"x":0,"y":0,"w":4294967295,"h":1,"maximized":false})")->rect.w,
              4294967295u);
}

// Each text breaks one rule, among them: a missing key, a repeated key, a negative size, a size of
// 2^32, a position of 2^31, a fraction, a number in place of a boolean, trailing content, and an
// array instead of an object. One bad field refuses the whole file.
TEST(WindowStateFile, RefusesBadFiles) {
    for (std::string_view text : {
             R"({"x":0,"y":0,"w":1,"h":1})",
             R"({"x":0,"y":0,"w":1,"h":1,"maximized":false,"x":1})",
             R"({"x":0,"y":0,"w":-1,"h":1,"maximized":false})",
             R"({"x":0,"y":0,"w":4294967296,"h":1,"maximized":false})",
             R"({"x":2147483648,"y":0,"w":1,"h":1,"maximized":false})",
             R"({"x":0.5,"y":0,"w":1,"h":1,"maximized":false})",
             R"({"x":0,"y":0,"w":1,"h":1,"maximized":0})",
             R"({"x":0,"y":0,"w":1,"h":1,"maximized":false} {})",
             R"([0,0,1,1,false])",
             "",
         })
        EXPECT_FALSE(parse_window_state(text).has_value()) << text;
}

TEST(WindowStateRules, Visibility) {
    const Monitor one[] = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}}};
    EXPECT_TRUE(placement_visible({0, 0, 800, 600}, one));
    EXPECT_FALSE(placement_visible({0, -1, 800, 600}, one));   // top strip leaves the monitor
    EXPECT_TRUE(placement_visible({-680, 0, 800, 600}, one));  // exactly 120 pixels left on screen
    EXPECT_FALSE(placement_visible({-681, 0, 800, 600}, one));
    // From x 1800 exactly 120 columns remain before 1920, and rows 1040 to 1080 are exactly the 40
    // of the title strip; one row lower is too few.
    EXPECT_TRUE(placement_visible({1800, 1040, 800, 600}, one));  // strip at the bottom edge
    EXPECT_FALSE(placement_visible({1800, 1041, 800, 600}, one));
    EXPECT_FALSE(placement_visible({2147483600, 0, 4000000000u, 600}, one));  // sums saturate, no overflow
    EXPECT_FALSE(placement_visible({0, 0, 800, 600}, {}));
}

TEST(WindowStateRules, BestMonitorAndFit) {
    const Monitor two[] = {{{0, 0, 1000, 1000}, {0, 0, 1000, 960}},
                           {{1000, 0, 1000, 1000}, {1000, 0, 1000, 960}}};
    // The rectangle spans 700 to 1100, so 300 columns lie on the first monitor and 100 on the
    // second.
    EXPECT_EQ(best_monitor(two, {700, 0, 400, 400}), 0u);
    EXPECT_EQ(best_monitor(two, {900, 0, 400, 400}), 1u);
    EXPECT_EQ(best_monitor(two, {800, 0, 400, 400}), 1u);  // a tie goes to the later monitor
    // It touches neither monitor, so both areas are 0 and the tie rule picks the last one.
    EXPECT_EQ(best_monitor(two, {5000, 5000, 10, 10}), 1u);
    // The width is cut from 3000 to 1000, which leaves 0 as the only possible x. The height fits,
    // so y is only pulled up to 960 - 200 = 760.
    EXPECT_EQ(fit_into({-50, 900, 3000, 200}, {0, 0, 1000, 960}), (Rect{0, 760, 1000, 200}));
    EXPECT_EQ(fit_into({100, 100, 500, 500}, {0, 0, 1000, 960}), (Rect{100, 100, 500, 500}));
}

// The frame is the difference between outer and inner size, here 20x40, so an outer 1000x700 needs
// an inner 980x660. The second call finds the size already right and must not resize.
TEST(WindowStateRules, SetOuterSizeMeasuresTheFrame) {
    FakeWindow window;
    set_outer_size(window, 1000, 700);
    EXPECT_EQ(window.outer.w, 1000u);
    EXPECT_EQ(window.outer.h, 700u);
    EXPECT_EQ(window.log, std::vector<std::string>{"inner 980x660"});
    window.log.clear();
    set_outer_size(window, 1000, 700);
    EXPECT_TRUE(window.log.empty());
}

// The primary monitor is the second in the list and lies left of the origin, which shows that the
// window goes to that monitor and not to the first or to 0,0. The move has to come before
// maximizing.
TEST_F(WindowStateTest, NoFileOpensMaximizedOnPrimary) {
    FakeWindow window;
    window.screens.push_back({{-1920, 0, 1920, 1080}, {-1920, 0, 1920, 1080}});
    window.primary = 1;
    WindowState state(file);
    state.restore_main_window(&window);
    EXPECT_EQ(window.log, (std::vector<std::string>{"move -1920,0", "maximize"}));
    EXPECT_TRUE(window.shown && window.focused);
}

// In order: one pixel too narrow, one pixel too low in height, off every monitor, a title strip
// with only 39 of its 40 rows on screen, and text that does not parse. All end like a first start.
TEST_F(WindowStateTest, UnusableSavedStatesFallBack) {
    for (std::string_view text : {
             R"({"x":10,"y":10,"w":199,"h":600,"maximized":false})",
             R"({"x":10,"y":10,"w":800,"h":149,"maximized":false})",
             R"({"x":5000,"y":10,"w":800,"h":600,"maximized":false})",
             R"({"x":10,"y":-1,"w":800,"h":600,"maximized":false})",
             "not json",
         }) {
        write(text);
        FakeWindow window;
        WindowState state(file);
        state.restore_main_window(&window);
        EXPECT_EQ(window.log, (std::vector<std::string>{"move 0,0", "maximize"})) << text;
    }
}

// The saved rectangle shows 420 of its 800 columns, enough to count as visible, so it is moved
// inside the work area and not thrown away.
TEST_F(WindowStateTest, SavedStateIsAppliedOnceAndFitted) {
    write(R"({"x":1500,"y":500,"w":800,"h":700,"maximized":false})");
    FakeWindow window;
    WindowState state(file);
    state.restore_main_window(&window);
    // Fitted into the work area of 1920x1040: x clamped to 1120, y to 340.
    EXPECT_EQ(window.outer, (Rect{1120, 340, 800, 700}));
    EXPECT_FALSE(window.maximized);
    EXPECT_EQ(state.last_placement(), (Rect{1120, 340, 800, 700}));

    // A second call only shows, restores and focuses.
    window.log.clear();
    window.minimized = true;
    // A position that no placement would produce; it must still be there after the second call.
    window.outer.x = 7;
    state.restore_main_window(&window);
    EXPECT_TRUE(window.log.empty());
    EXPECT_FALSE(window.minimized);
    EXPECT_EQ(window.outer.x, 7);
}

TEST_F(WindowStateTest, MaximizedIsPlacedThenMaximized) {
    write(R"({"x":10,"y":20,"w":800,"h":600,"maximized":true})");
    FakeWindow window;
    WindowState state(file);
    state.restore_main_window(&window);
    // The saved size equals the fake's starting size, so no resize is logged: just the two moves
    // around it and then maximize.
    ASSERT_GE(window.log.size(), 3u);
    EXPECT_EQ(window.log.front(), "move 10,20");
    EXPECT_EQ(window.log.back(), "maximize");
    // Saving while maximized keeps the normal placement underneath.
    state.save_window_state(window);
    EXPECT_EQ(parse_window_state(read()), (SavedWindow{{10, 20, 800, 600}, true}));
}

// Minimized, maximized and fullscreen windows do not update the remembered rectangle. The file
// must therefore hold the rectangle from before fullscreen, not 1920x1080.
TEST_F(WindowStateTest, SaveKeepsLastNormalPlacement) {
    FakeWindow window;
    WindowState state(file);
    window.minimized = true;
    state.save_window_state(window);
    EXPECT_FALSE(fs::exists(file));  // nothing known yet: no file

    window.minimized = false;
    window.outer = {-8, 0, 1280, 800};
    state.remember_window_placement(window);
    window.fullscreen = true;
    window.outer = {0, 0, 1920, 1080};
    state.save_window_state(window);
    EXPECT_EQ(read(),
              "{\n  \"x\": -8,\n  \"y\": 0,\n  \"w\": 1280,\n  \"h\": 800,\n  \"maximized\": false\n}");
}

// The fixture's write is not used here, so the folder is made by save_window_state and its mode is
// the one under test.
TEST_F(WindowStateTest, TheFileAndTheFolderItMakesArePrivate) {
    FakeWindow window;
    window.outer = {5, 6, 1280, 800};
    WindowState state(file);
    state.remember_window_placement(window);
    state.save_window_state(window);
    struct stat info {};
    // The mask keeps the permission bits and drops the file type that st_mode also carries.
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "the data folder it made";
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Opening a FIFO for reading normally blocks until a writer comes, which would hang the start. It
// must count as having no saved state instead.
TEST_F(WindowStateTest, AFifoInPlaceOfTheFileIsNotWaitedOn) {
    fs::create_directories(dir);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    FakeWindow window;
    WindowState state(file);
    state.restore_main_window(&window);
    EXPECT_EQ(window.log, (std::vector<std::string>{"move 0,0", "maximize"}));
    EXPECT_TRUE(window.shown && window.focused);
}

// A call without a window must not use up the one-time placement, or the real window that follows
// would never get its saved rectangle.
TEST_F(WindowStateTest, NoWindowLeavesTheFlagUnset) {
    write(R"({"x":10,"y":20,"w":800,"h":600,"maximized":false})");
    WindowState state(file);
    state.restore_main_window(nullptr);
    FakeWindow window;
    state.restore_main_window(&window);
    EXPECT_EQ(window.outer, (Rect{10, 20, 800, 600}));
}

}  // namespace
}  // namespace brelin
