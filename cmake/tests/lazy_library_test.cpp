// The stubs that bind a library at its first call: the library is not loaded before it, every way of
// passing arguments reaches the real function, and a library that cannot be loaded stops the program with
// its name. ctest runs each test in a process of its own, so "not loaded yet" holds at each test's start.
#include <gtest/gtest.h>
#include <link.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/picture.hpp"

extern "C" {
int lazy_probe_sum(int count, ...);
double lazy_probe_weighted(int count, ...);
double lazy_probe_spread(int a, double b, int c, double d, int e, double f, int g, double h, int i, double j,
                         int k, double l, int m, double n, double o, double p, double q, double r);
int lazy_probe_format(char* out, int size, const char* format, ...);
int lazy_absent_answer(void);
}

namespace brelin {
namespace {

// Whether a library whose file name starts with `prefix` is in the process.
bool loaded(std::string_view prefix) {
    struct Search {
        std::string_view prefix;
        bool found = false;
    } search{prefix};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            std::string_view path = info->dlpi_name ? info->dlpi_name : "";
            std::string_view file = path.substr(path.rfind('/') + 1);
            if (file.starts_with(s->prefix)) s->found = true;
            return 0;
        },
        &search);
    return search.found;
}

TEST(LazyLibrary, LibvipsLoadsAtTheFirstPictureCallAndResizesThroughTheStub) {
    EXPECT_FALSE(loaded("libvips.so"));

    const std::vector<std::uint8_t> pixels = [] {
        std::vector<std::uint8_t> rgb;
        for (int i = 0; i < 6 * 4; ++i) rgb.insert(rgb.end(), {10, 200, 30});
        return rgb;
    }();
    auto picture = picture_from_rgb(6, 4, pixels.data());
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_TRUE(loaded("libvips.so"));

    // vips_resize takes the vertical scale as a variadic name, double pair: each side scaled apart.
    auto resized = resize_picture(*picture, 3, 1);
    ASSERT_TRUE(resized) << resized.error();
    EXPECT_EQ(resized->width(), 3);
    EXPECT_EQ(resized->height(), 1);
    EXPECT_EQ(picture_pixels(*resized), std::string("\x0a\xc8\x1e\x0a\xc8\x1e\x0a\xc8\x1e", 9));
}

TEST(LazyLibrary, EveryWayOfPassingArgumentsReachesTheFunction) {
    EXPECT_FALSE(loaded("liblazy_probe.so"));
    // The first call of the library goes through the binding path with all its registers and stack in use.
    EXPECT_DOUBLE_EQ(lazy_probe_spread(1, 2.5, 3, 4.5, 5, 6.5, 7, 8.5, 9, 10.5, 11, 12.5, 13, 14.5, 15.5,
                                       16.5, 17.5, 18.5),
                     1 + 2 * 2.5 + 3 * 3 + 4 * 4.5 + 5 * 5 + 6 * 6.5 + 7 * 7 + 8 * 8.5 + 9 * 9 + 10 * 10.5 +
                         11 * 11 + 12 * 12.5 + 13 * 13 + 14 * 14.5 + 15 * 15.5 + 16 * 16.5 + 17 * 17.5 +
                         18 * 18.5);
    EXPECT_TRUE(loaded("liblazy_probe.so"));
    // The other functions' first calls, each through the binding path once, then straight.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(lazy_probe_sum(8, 1, 2, 3, 4, 5, 6, 7, 8), 36);
        EXPECT_DOUBLE_EQ(lazy_probe_weighted(5, 1, 0.5, 2, 0.25, 3, 1.5, 4, 2.0, 5, -1.0), 8.5);
        std::array<char, 64> out{};
        EXPECT_EQ(lazy_probe_format(out.data(), int(out.size()), "%s %d %.2f %c %g", "mixed", -7, 3.14159,
                                    'x', 0.5),
                  19);
        EXPECT_STREQ(out.data(), "mixed -7 3.14 x 0.5");
    }
}

TEST(LazyLibrary, ThreadsRacingToTheFirstCallAllReachTheFunction) {
    if (loaded("liblazy_probe.so")) GTEST_SKIP() << "an earlier test of this process bound the library";
    std::vector<int> sums(8);
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back([&sums, t] { sums[t] = lazy_probe_sum(3, t, t, t); });
    threads.clear();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(sums[t], 3 * t);
}

TEST(LazyLibraryDeathTest, ALibraryThatCannotBeLoadedStopsTheProgramNamingIt) {
    EXPECT_DEATH(lazy_absent_answer(), "brelin: cannot use liblazy_absent\\.so: .*liblazy_absent\\.so");
}

}  // namespace
}  // namespace brelin
