#pragma once
// What a published page carries of the files it shows: stored files, files of shared folders and files
// fetched from the web, named by their SHA-256 in one JSON element appended to the page ("digest form"), or,
// for a server that keeps no files, stored files with their bytes in Base64 ("inline form"). The limits of
// one page and their texts live here too. Pure: values in, values out.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelin::publish {

struct PageFile {  // a stored file of the library
    std::int64_t id = 0;
    std::string name;
    std::string mime;
    std::uint64_t size = 0;
    std::int64_t created_at = 0;
    std::string sha256;  // 64 lower-case hexadecimal digits
};

struct PageFolderFile {  // a file of one of the person's shared folders
    std::string folder;
    std::string path;
    std::string mime;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    std::string sha256;
};

struct PageFetched {  // a file an app fetched from the web
    std::string url;
    std::string mime;
    std::uint64_t size = 0;
    std::string sha256;
};

struct PageFiles {
    std::vector<PageFile> files;
    std::vector<PageFolderFile> folders;
    std::vector<PageFetched> fetched;
};

struct PageInlineFile {  // a stored file carried with its bytes
    std::int64_t id = 0;
    std::string name;
    std::string mime;
    std::int64_t created_at = 0;
    std::string bytes;  // the raw bytes; the element holds them in Base64 and `size` is their length
};

inline constexpr std::size_t kMaxPageContents = 200;
inline constexpr std::uint64_t kMaxPageContentBytes = 50ull << 20;
inline constexpr std::size_t kMaxInlineFiles = 40;
inline constexpr std::uint64_t kMaxInlineBytes = 5ull << 20;
inline constexpr std::uint64_t kMaxPageBytes = 8ull << 20;

// The page with the digest-form element appended, or the limit's text. A page with no files comes back as
// it was, without the element.
std::expected<std::string, std::string> embed_page_files(std::string_view page, const PageFiles& files);

// The page with the inline-form element appended, or the limit's text; an empty list leaves the page as is.
std::expected<std::string, std::string> check_page_pictures(std::string_view page,
                                                            const std::vector<PageInlineFile>& files);

// One (digest, size) pair per distinct digest, stored files first, then folder files, then fetched files;
// the first entry of a digest decides its place and size.
std::vector<std::pair<std::string, std::uint64_t>> merge_named_items(const PageFiles& files);

// A byte count in mebibytes with one decimal (ties to even), a trailing ".0" dropped: "57.2 MB", "50 MB".
std::string megabytes_text(std::uint64_t bytes);

// The stored-file ids a page mentions, found as (place in the page, id) pairs, in order of first mention:
// by place, then id, each id kept at its first place.
std::vector<std::int64_t> first_mentions(std::vector<std::pair<std::size_t, std::int64_t>> found);

}  // namespace brelin::publish
