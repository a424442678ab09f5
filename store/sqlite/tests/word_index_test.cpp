/*
 * Exercises the set of app ids, the stored form of its blocks and the splitting of text into
 * searched words. Ids go in through add and come back through ids(), before and after an
 * intersection. Single blocks go through encode_block and decode_block, with malformed bytes given
 * to the decoder alone.
 */
#include "store/sqlite/word_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace brelin {
namespace {

// Sets of ids across blocks, negative ids and the largest ones included.
TEST(AppSet, AddsIntersectsAndListsIds) {
    // Ascending and without repeats, because the comparison with ids() checks order and size() is
    // held to this list's length.
    const std::vector<std::int64_t> ids{-5000, -1, 0, 1, 63, 64, 4095, 4096, 1'000'000, INT64_MAX};
    AppSet set;
    for (std::int64_t id : ids) set.add(id);
    EXPECT_EQ(set.ids(), ids);
    EXPECT_EQ(set.size(), std::ssize(ids));
    for (std::int64_t id : ids) EXPECT_TRUE(set.contains(id)) << id;
    for (std::int64_t id : {-4999, 2, 4097, 999'999}) EXPECT_FALSE(set.contains(id)) << id;

    AppSet other;
    for (std::int64_t id : std::vector<std::int64_t>{-1, 64, 4096, 7, INT64_MAX}) other.add(id);
    set.keep_common(other);
    EXPECT_EQ(set.ids(), (std::vector<std::int64_t>{-1, 64, 4096, INT64_MAX}));
    set.keep_common(AppSet());
    EXPECT_EQ(set.size(), 0);
    // Blocks emptied by an intersection must be dropped, not kept as zeros.
    EXPECT_TRUE(set.blocks().empty());
}

// A block is stored as its offsets while fewer than 256, else as its bitmap, and read back the same.
TEST(AppSet, BlocksAreStoredAndReadBack) {
    std::mt19937 rng(7);
    for (int count : {0, 1, 2, 254, 255, 256, 257, 1000, 4096}) {
        std::vector<int> offsets(4096);
        for (int i = 0; i < 4096; ++i) offsets[static_cast<std::size_t>(i)] = i;
        std::shuffle(offsets.begin(), offsets.end(), rng);
        AppSet::Block bits{};
        for (int i = 0; i < count; ++i) {
            const int offset = offsets[static_cast<std::size_t>(i)];
            // Offset 200 sets bit 8 of word 3; the shuffled offsets are distinct, so exactly
            // `count` bits end up set.
            bits[static_cast<std::size_t>(offset / 64)] |= std::uint64_t{1} << (offset % 64);
        }
        const std::vector<std::uint8_t> stored = encode_block(bits);
        // 255 offsets take 510 bytes, so a length of 512 is left to the bitmap.
        EXPECT_EQ(stored.size(), count < 256 ? 2u * static_cast<std::size_t>(count) : 512u) << count;
        auto read = decode_block(stored);
        ASSERT_TRUE(read) << count;
        EXPECT_EQ(*read, bits) << count;
    }
}

TEST(AppSet, ADamagedBlockIsAnError) {
    // Offsets are read low byte first: 0x00, 0x10 is 4096, one past the last valid offset.
    const std::vector<std::vector<std::uint8_t>> damaged{
        {1},                                // odd length
        std::vector<std::uint8_t>(600, 0),  // longer than a bitmap
        {0x00, 0x10},                       // offset 4096
    };
    for (const auto& stored : damaged) {
        auto read = decode_block(stored);
        ASSERT_FALSE(read) << stored.size();
        EXPECT_EQ(read.error().text(), "the library's index of words is damaged");
    }
}

TEST(SearchedWords, AreTheLowerCasedTextSplitAtWhiteSpace) {
    EXPECT_EQ(searched_words("Garden  Planner",
                             "make\ta \u2192 \u039f\u0394\u039f\u03a3\u3000\u65e5\u8a18 odd\uffff"),
              (std::vector<std::string>{"garden", "planner", "make", "a", "\u2192",
                                        "\u03bf\u03b4\u03bf\u03c2", "\u65e5\u8a18", "odd\ufffd"}));
    // The explicit length keeps the NUL in the string, where it does not split a word.
    EXPECT_EQ(searched_words("", std::string("a\0b c", 5)),
              (std::vector<std::string>{std::string("a\0b", 3), "c"}));
}

}  // namespace
}  // namespace brelin
