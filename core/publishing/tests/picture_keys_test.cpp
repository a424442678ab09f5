/*
 * Pins down the text that names a picture to publish: a prefix for its kind, then a stored file's
 * number, a JSON array of folder and path, or a web address. Sources go out through picture_key
 * and texts come back through read_picture_key, so a change to one side has to be matched by the
 * other. Further tests settle which stored files may be published and when ids give way to an
 * explicit choice of keys.
 */
#include "core/publishing/picture_keys.hpp"

#include <gtest/gtest.h>

namespace brelin::publish {
namespace {

PictureSource folder_source(std::string folder, std::string path) {
    PictureSource source;
    source.kind = PictureKind::Folder;
    source.folder = std::move(folder);
    source.path = std::move(path);
    return source;
}

// The id is fixed at 7, so the key of such a file is "file:7" whatever its name and type.
VFile file(std::string name, std::string mime) {
    VFile f;
    f.id = 7;
    f.name = std::move(name);
    f.mime = std::move(mime);
    return f;
}

TEST(PictureKeys, KeysOfEachKindReadBack) {
    VFile stored = file("a.png", "image/png");
    stored.size = 120;
    stored.sha256 = "ab";
    stored.created_at = 1700;
    const PictureSource from_file = stored_picture_source(stored);
    EXPECT_EQ(picture_key(from_file), "file:7");
    EXPECT_EQ(from_file.size, 120);
    EXPECT_EQ(from_file.created_at, 1700);

    const PictureSource photos = folder_source("Photos", "2024/beach.jpg");
    // Folder and path are separate JSON strings, so the slash inside the path cannot be taken for
    // the border between the two.
    EXPECT_EQ(picture_key(photos), R"(folder:["Photos","2024/beach.jpg"])");
    // A quotation mark, a backslash and a non-ASCII letter in the path stay valid JSON and come back whole.
    const PictureSource odd = folder_source("Bilder", "say \"cheese\"\\Ä.png");
    const std::string odd_key = picture_key(odd);
    auto read = read_picture_key(odd_key);
    ASSERT_TRUE(read) << odd_key;
    EXPECT_EQ(read->kind, PictureKind::Folder);
    EXPECT_EQ(read->folder, "Bilder");
    EXPECT_EQ(read->path, "say \"cheese\"\\Ä.png");

    PictureSource web;
    web.kind = PictureKind::Web;
    web.url = "https://x.org/p.png?a=1";
    EXPECT_EQ(picture_key(web), "web:https://x.org/p.png?a=1");
    EXPECT_EQ(read_picture_key("web:https://x.org/p.png?a=1")->url, "https://x.org/p.png?a=1");
}

TEST(PictureKeys, WhatReadsBackAndWhatDoesNot) {
    // A kind of nullopt marks a key that must be refused. The defaults count as well: a web key
    // has to read back with id 0 and an empty folder and path.
    struct Case {
        std::string key;
        std::optional<PictureKind> kind;
        std::int64_t id = 0;
        std::string folder, path;
    };
    // A number may carry one sign, must use up the rest of the key and must fit 64 bits, so
    // 9223372036854775807 is read and one more is refused. A folder key needs an array that starts
    // with two strings; a third element is ignored. Prefixes and web schemes count in lower case
    // only.
    const std::vector<Case> cases = {
        {"file:7", PictureKind::File, 7},
        {"file:+7", PictureKind::File, 7},
        {"file:-7", PictureKind::File, -7},
        {"file:9223372036854775807", PictureKind::File, INT64_MAX},
        {"folder:[\"A\",\"b/c.png\",\"extra\"]", PictureKind::Folder, 0, "A", "b/c.png"},
        {"folder:[\"A\",\"b.png\"]", PictureKind::Folder, 0, "A", "b.png"},
        {"web:http://x.org/a.png", PictureKind::Web},
        {"file:", std::nullopt},
        {"file:7a", std::nullopt},
        {"file:+-7", std::nullopt},
        {"file: 7", std::nullopt},
        {"file:9223372036854775808", std::nullopt},
        {"FILE:7", std::nullopt},
        {"folder:[\"A\"]", std::nullopt},
        {"folder:{\"A\":\"b\"}", std::nullopt},
        {"folder:[\"A\",2]", std::nullopt},
        {"folder:[\"A\",\"b\"", std::nullopt},
        {"folder:", std::nullopt},
        {"web:ftp://x.org/a.png", std::nullopt},
        {"web:HTTP://x.org/a.png", std::nullopt},
        {"web:", std::nullopt},
        {"7", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        auto read = read_picture_key(c.key);
        ASSERT_EQ(read.has_value(), c.kind.has_value()) << c.key;
        if (!read) continue;
        EXPECT_EQ(read->kind, *c.kind) << c.key;
        EXPECT_EQ(read->id, c.id) << c.key;
        EXPECT_EQ(read->folder, c.folder) << c.key;
        EXPECT_EQ(read->path, c.path) << c.key;
    }
}

TEST(PictureKeys, PublishableStoredFiles) {
    // Either the type image/heif or a .HEIC name is enough for that format. For PNG the name does
    // not help: a.png with the type IMAGE/PNG is refused, because the type is compared as written.
    const std::vector<std::pair<VFile, bool>> cases = {
        {file("a.png", "image/png"), true},
        {file("a.gif", "image/gif"), true},
        {file("a.jpg", "image/jpeg"), true},
        {file("a.webp", "image/webp"), true},
        {file("photo.HEIC", "application/octet-stream"), true},
        {file("photo", "image/heif"), true},
        {file("a.png", "IMAGE/PNG"), false},
        {file("a.pdf", "application/pdf"), false},
        {file("a.bmp", "image/bmp"), false},
        {file("a.svg", "image/svg+xml"), false},
    };
    for (const auto& [f, publishable] : cases)
        EXPECT_EQ(is_publishable_picture_file(f), publishable) << f.name << " " << f.mime;
}

// nullopt means that nobody has chosen, so the ids become file keys in their order. An empty list
// is a choice of nothing and stays empty even though id 3 is on offer.
TEST(PictureKeys, ChosenKeys) {
    EXPECT_EQ(chosen_picture_keys(std::nullopt, {3, 4}), (std::vector<std::string>{"file:3", "file:4"}));
    EXPECT_EQ(chosen_picture_keys(std::vector<std::string>{"web:https://x.org/a.png"}, {3, 4}),
              (std::vector<std::string>{"web:https://x.org/a.png"}));
    EXPECT_TRUE(chosen_picture_keys(std::vector<std::string>{}, {3}).empty());
    EXPECT_TRUE(chosen_picture_keys(std::nullopt, {}).empty());
}

}  // namespace
}  // namespace brelin::publish
