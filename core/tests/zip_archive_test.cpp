// Writing archives with write_zip_file and reading them back, from memory and from an open file.
#include "core/zip_archive.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/tests/fixtures/file_fixtures.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin {
namespace {

using testing::read_all;
using testing::TempDir;

// The casts keep bytes above 0x7F from turning negative before they are combined. Both at and at +
// 1 must lie inside the string; the caller checks the length first.
std::uint16_t le16(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// The descriptor passes to UniqueFd at once, so it is closed on failure too. A failed open is
// reported here and gives a null pointer, which callers have to check before use.
std::unique_ptr<ZipArchive> open_path(const std::filesystem::path& path) {
    auto archive = ZipArchive::open_file(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
    EXPECT_TRUE(archive) << (archive ? "" : archive.error());
    return archive ? std::move(*archive) : nullptr;
}

TEST(WriteZipFile, EntriesInOrderDeflatedAndDatedAt1980) {
    TempDir dir;
    const auto path = dir.path() / "apps.zip";
    const std::string page(5000, 'a');
    ASSERT_TRUE(
        write_zip_file(path, {{"Quiz.html", page}, {"Été (2).html", "<p>é</p>"}, {"empty.html", ""}}));

    const std::string bytes = read_all(path);
    // The fixed part of a ZIP local file header is 30 bytes long, so the reads at offsets 8, 10
    // and 12 stay inside the string.
    ASSERT_GE(bytes.size(), 30u);
    EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));
    EXPECT_EQ(le16(bytes, 8), 8u);               // Deflate
    EXPECT_EQ(le16(bytes, 10), 0u);              // 00:00
    // The date packs the years since 1980 above bit 8, the month from bit 5 and the day in the low
    // five bits: 0, 1 and 1 give 33.
    EXPECT_EQ(le16(bytes, 12), (1u << 5) | 1u);  // 1980-01-01
    EXPECT_LT(bytes.size(), page.size());        // compressed

    auto archive = open_path(path);
    ASSERT_TRUE(archive);
    ASSERT_EQ(archive->count(), 3u);
    const std::vector<std::string> names = {"Quiz.html", "Été (2).html", "empty.html"};
    const std::vector<std::string> contents = {page, "<p>é</p>", ""};
    for (std::uint64_t i = 0; i < 3; ++i) {
        auto entry = archive->entry(i);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->raw_name, names[i]);
        // 3652 days of 86400 seconds lie between 1970 and 1980, counting the leap days of 1972 and
        // 1976.
        EXPECT_EQ(entry->modified_at, 315532800);  // 1980-01-01 00:00 UTC, whatever the time zone
        EXPECT_EQ(archive->read(i, 1 << 20).value(), contents[i]);
    }
}

TEST(WriteZipFile, SameEntriesGiveTheSameBytesAndReplaceTheFileWhole) {
    TempDir dir;
    const auto path = dir.path() / "a.zip";
    std::ofstream(path) << "an older file";
    ::chmod(path.c_str(), 0640);
    ASSERT_TRUE(write_zip_file(path, {{"a.html", "one"}}));
    const std::string first = read_all(path);
    ASSERT_TRUE(write_zip_file(path, {{"a.html", "one"}}));
    // Equal bytes are possible because the entries carry a fixed date instead of the current time.
    EXPECT_EQ(read_all(path), first);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // a replaced file keeps its permissions
    // One directory entry means that no temporary file stays behind after the replacement.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(WriteZipFile, AFailureLeavesNoFile) {
    TempDir dir;
    auto written = write_zip_file(dir.path() / "missing" / "a.zip", {{"a.html", "one"}});
    ASSERT_FALSE(written);
    EXPECT_FALSE(written.error().empty());
    // The parent folder is not created on the way, and the failed write leaves nothing beside it
    // either.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(WriteZipFile, AnEntryFromAFileIsStreamedAndTheArchiveTakesTheModeAsked) {
    TempDir dir;
    const auto source = dir.path() / "library.sqlite";
    const std::string big(3'000'000, 'L');
    std::ofstream(source, std::ios::binary) << big;
    const auto path = dir.path() / "data.zip";
    std::ofstream(path) << "an older archive";
    ::chmod(path.c_str(), 0644);
    // An entry brings its content either as text in the second field or as a file path in the
    // third. The mode given here overrides the 0644 of the file being replaced, unlike a call
    // without a mode, which keeps the old permissions.
    ASSERT_TRUE(write_zip_file(path, {{"account.json", "{}", {}}, {"library.sqlite", {}, source}}, 0600));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto archive = open_path(path);
    ASSERT_TRUE(archive);
    ASSERT_EQ(archive->count(), 2u);
    EXPECT_EQ(archive->entry(0)->raw_name, "account.json");
    // The bound equals the size of the entry, so it is read whole.
    EXPECT_EQ(archive->read(1, big.size()).value(), big);
    // Only the archive and its source are left: the private folder it was made in is gone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);

    // A source that cannot be read keeps the archive that was there.
    const std::string before = read_all(path);
    auto failed = write_zip_file(path, {{"library.sqlite", {}, dir.path() / "gone.sqlite"}}, 0600);
    ASSERT_FALSE(failed);
    // The old archive must survive byte for byte, so the new one may take its place only after
    // every source has been read.
    EXPECT_EQ(read_all(path), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(ZipArchiveFile, ReadsEntriesBoundedAndRefusesWhatIsNoArchive) {
    TempDir dir;
    const auto path = dir.path() / "big.zip";
    ASSERT_TRUE(write_zip_file(path, {{"big.html", std::string(100'001, 'x')}}));
    auto archive = open_path(path);
    ASSERT_TRUE(archive);
    // A result longer than the bound tells the caller that the entry is too large. In the next
    // line the size equals the bound, which means that the entry fits.
    EXPECT_EQ(archive->read(0, 100'000).value().size(), 100'001u);  // the bound plus one byte, no more
    EXPECT_EQ(archive->read(0, 100'001).value().size(), 100'001u);

    std::ofstream(dir.path() / "text.zip") << "just some text, not an archive";
    // The file exists and opens, so the refusal comes from its content and not from a bad
    // descriptor.
    auto refused = ZipArchive::open_file(UniqueFd(::open((dir.path() / "text.zip").c_str(), O_RDONLY)));
    EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace brelin
