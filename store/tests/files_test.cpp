#include "store/files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "store/order.hpp"

namespace brelin {
namespace {

TEST(FileKind, MediaTypeFirstThenExtension) {
    EXPECT_EQ(file_kind("application/pdf", "x.PDF"), "document");
    EXPECT_EQ(file_kind("text/csv", "a.xlsx"), "text");
    EXPECT_EQ(file_kind("application/octet-stream", "backup.tar.gz"), "archive");
    EXPECT_EQ(file_kind("application/octet-stream", "README"), "other");
    EXPECT_EQ(file_kind("image", "x"), "image");
    EXPECT_EQ(file_kind("application/x-yaml", "c.yaml"), "text");
}

TEST(CheckVName, RefusesOnlyTheListedNames) {
    for (const char* bad : {"", "   ", ".", "..", "a/b", "a\\b"})
        EXPECT_EQ(check_vname(bad), std::string(kBadVNameText)) << bad;
    for (const char* good : {" .", "...", ".hidden", "a..b", "CON", " x "})
        EXPECT_EQ(check_vname(good), std::nullopt) << good;
}

TEST(ExtensionLower, LastComponentOnly) {
    EXPECT_EQ(extension_lower("Report.PDF"), "pdf");
    EXPECT_EQ(extension_lower("archive.tar.GZ"), "gz");
    EXPECT_EQ(extension_lower(".profile"), "");
    EXPECT_EQ(extension_lower("README"), "");
    EXPECT_EQ(extension_lower("dir.d/file"), "");
    EXPECT_EQ(extension_lower("name."), "");
    EXPECT_EQ(extension_lower(".."), "");
}

TEST(SplitTags, DropsEmptyPiecesOnly) {
    EXPECT_EQ(split_tags("a,b,,c"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(split_tags("a, b"), (std::vector<std::string>{"a", " b"}));
    EXPECT_TRUE(split_tags("").empty());
}

VFile file(std::int64_t id, std::string name, std::int64_t size = 0) {
    VFile f;
    f.id = id;
    f.name = std::move(name);
    f.size = size;
    return f;
}

std::vector<std::int64_t> sorted_ids(std::vector<VFile> files, std::string_view key, bool desc) {
    std::stable_sort(files.begin(), files.end(),
                     [&](const VFile& a, const VFile& b) { return vfile_order(a, b, key, desc) < 0; });
    std::vector<std::int64_t> ids;
    for (const auto& f : files) ids.push_back(f.id);
    return ids;
}

TEST(VFileOrder, DescendingKeepsNameTiesAscending) {
    std::vector<VFile> files{file(1, "x", 10), file(2, "b", 30), file(3, "A", 30), file(4, "y", 20)};
    EXPECT_EQ(sorted_ids(files, "size", true), (std::vector<std::int64_t>{3, 2, 4, 1}));
}

TEST(VFileOrder, FolderAndModified) {
    auto a = file(1, "a"), b = file(2, "b"), c = file(3, "c");
    a.folder_id = 12;
    b.folder_id = 3;
    EXPECT_EQ(sorted_ids({a, b, c}, "folder", false), (std::vector<std::int64_t>{3, 2, 1}));
    VFile m1 = file(1, "z"), m2 = file(2, "a");
    m1.original_modified_at = 100;
    m1.updated_at = 900;
    m2.updated_at = 500;
    EXPECT_EQ(sorted_ids({m2, m1}, "modified", false), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(sorted_ids({file(1, "b"), file(2, "\u00c4"), file(3, "a")}, "name", false),
              (std::vector<std::int64_t>{3, 1, 2}));
}

AppSummary app(std::int64_t id, std::string title, bool downloaded = false) {
    AppSummary a;
    a.id = id;
    a.title = std::move(title);
    a.downloaded = downloaded;
    return a;
}

TEST(AppOrder, MadeAppsFirstThenKeyThenLargerId) {
    EXPECT_TRUE(app_order(app(1, "Z"), app(2, "A", true), "name") < 0);
    auto x = app(1, "x"), y = app(2, "y");
    x.use_count = y.use_count = 3;
    x.last_used_at = 50;
    y.last_used_at = 10;
    EXPECT_TRUE(app_order(x, y, "used") < 0);
    y.last_used_at = 50;
    EXPECT_TRUE(app_order(y, x, "used") < 0);  // everything equal: the larger id first
    x.last_used_at = 99;
    EXPECT_TRUE(app_order(x, y, "recent") < 0);
    EXPECT_TRUE(app_order(app(1, "apple"), app(2, "Banana"), "name") < 0);
}

TEST(VFileJson, NullsForAbsentValues) {
    VFile f = file(7, "n.txt", 3);
    f.mime = "text/plain";
    f.kind = "text";
    auto j = vfile_to_json(f);
    EXPECT_EQ(j.size(), 16u);
    for (const char* key : {"folder_id", "source_path", "original_modified_at", "last_opened_at"})
        EXPECT_TRUE(j[key].is_null()) << key;
    EXPECT_EQ(j.begin().key(), "created_at");  // keys in ascending order
    EXPECT_EQ(vfile_to_ordered_json(f).begin().key(), "id");
}

TEST(MimeForName, OwnTableFirstThenGeneralTable) {
    const std::pair<const char*, const char*> cases[] = {
        {"Report.DOCX", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"a.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"deck.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"song.flac", "audio/flac"},
        {"scan.tiff", "image/tiff"},
        {"scan.TIF", "image/tiff"},
        {"c.yaml", "application/yaml"},
        {"c.yml", "application/yaml"},
        {"old.doc", "application/msword"},
        {"old.xls", "application/vnd.ms-excel"},
        {"old.ppt", "application/vnd.ms-powerpoint"},
        {"letter.odt", "application/vnd.oasis.opendocument.text"},
        {"a.rtf", "application/rtf"},
        {"feed.xml", "application/xml"},
        {"dir/pack.zip", "application/zip"},
        {"v.ogg", "audio/ogg"},
        {"v.m4a", "audio/mp4"},
        {"clip.mov", "video/quicktime"},
        {"favicon.ico", "image/x-icon"},
        // Not in the library's table: the general one answers.
        {"notes.md", "text/plain"},
        {"sheet.ods", "application/octet-stream"},
        {"photo.JPEG", "image/jpeg"},
        {"page.htm", "text/html"},
        {"data.json", "application/json"},
        {"README", "application/octet-stream"},
        {".profile", "application/octet-stream"},
    };
    for (const auto& [name, mime] : cases) EXPECT_EQ(mime_for_name(name), mime) << name;
}

TEST(MimeForPath, WholeGeneralTable) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.jpg", "image/jpeg"},
        {"a.png", "image/png"},
        {"a.gif", "image/gif"},
        {"a.webp", "image/webp"},
        {"a.avif", "image/avif"},
        {"a.bmp", "image/bmp"},
        {"a.svg", "image/svg+xml"},
        {"a.pdf", "application/pdf"},
        {"a.txt", "text/plain"},
        {"a.log", "text/plain"},
        {"a.csv", "text/csv"},
        {"a.html", "text/html"},
        {"a.mp3", "audio/mpeg"},
        {"a.wav", "audio/wav"},
        {"a.mp4", "video/mp4"},
        {"a.webm", "video/webm"},
        {"a.docx", "application/octet-stream"},
        {"..", "application/octet-stream"},
    };
    for (const auto& [name, mime] : cases) EXPECT_EQ(mime_for_path(name), mime) << name;
}

TEST(CheckUploadKind, PicturesTextAndExcelOnly) {
    for (const char* ok :
         {"a.png", "b.JPG", "c.jpeg", "d.gif", "e.webp", "f.bmp", "g.svg", "h.tif", "i.tiff", "j.ico",
          "k.HEIC", "l.heif", "m.avif", "n.txt", "o.md", "p.csv", "q.xls", "r.xlsx", "s.xlsm"}) {
        EXPECT_EQ(check_upload_kind(ok), std::nullopt) << ok;
    }
    for (const char* bad : {"a.zip", "b.pptx", "README", "c.pdf", ".png", "d.png.exe"})
        EXPECT_EQ(check_upload_kind(bad), "Only images, text (txt, md, csv) and Excel files can be added.")
            << bad;
}

TEST(SizeLimitError, ExactTexts) {
    EXPECT_EQ(size_limit_error(26214400, 26214400), std::nullopt);
    EXPECT_EQ(size_limit_error(0, 0), std::nullopt);
    EXPECT_EQ(size_limit_error(26214401, 26214400), "File is too large (25 MB); the limit is 25 MB.");
    EXPECT_EQ(size_limit_error(27787264, 26214400), "File is too large (26.5 MB); the limit is 25 MB.");
    EXPECT_EQ(size_limit_error(1572864, 1000000), "File is too large (1.5 MB); the limit is 1 MB.");
    EXPECT_EQ(megabytes_text(0), "0 MB");
    EXPECT_EQ(megabytes_text(52428), "0 MB");  // 0.04999…
    EXPECT_EQ(megabytes_text(104858), "0.1 MB");
}

TEST(VFileToolJson, FolderPathInPlaceOfTheId) {
    VFile f = file(7, "n.txt", 3);
    f.folder_id = 4;
    const std::map<std::int64_t, std::string> paths{{4, "Work/Notes"}};
    auto j = vfile_tool_json(f, paths);
    EXPECT_FALSE(j.contains("folder_id"));
    EXPECT_EQ(j["folder"], "Work/Notes");
    EXPECT_EQ(j.size(), 16u);
    EXPECT_EQ(j["name"], "n.txt");

    f.folder_id = 5;  // a folder the map does not know
    EXPECT_EQ(vfile_tool_json(f, paths)["folder"], "");
    f.folder_id.reset();
    EXPECT_EQ(vfile_tool_json(f, paths)["folder"], "");
}

}  // namespace
}  // namespace brelin
