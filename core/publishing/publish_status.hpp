#pragma once
// What the publish dialog learns from an app's page before it is published: the stored files its code names
// by number, the stored pictures it names by file name, whether it reads stored files at all, and the page
// name suggested from the app's title. Pure: texts in, values out; each scan is one pass over the page.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brelin::publish {

// Whether the page reads stored files: it calls one of files.read(, files.url(, files.list( or files.info(.
bool reads_stored_files(std::string_view page);

// The stored-file ids the page's code names, in order of first appearance: the number right after
// files.read(, files.url(, files.info( or files.open( (white space allowed before it), and every number that
// stands alone and is assigned to a picture-like name (photoId: 12, heroPic=3, 'imgSrc': 7).
std::vector<std::int64_t> named_file_ids(std::string_view page);

// For each file name, whether the page names it as a whole quoted text or path end: right after a ", ', /
// or ` and right before a ", ' or `. Names of two characters or less, without "." or starting with "." never
// count. One pass over the page for all names (an automaton over them), case-sensitive.
std::vector<bool> names_in_page(std::string_view page, const std::vector<std::string>& names);

// The page name suggested for a title: ASCII letters (lower-cased) and digits kept, every other run of
// characters one "-", no "-" at either end, at most 60 characters; "my-app" when nothing is left.
std::string suggested_slug(std::string_view title);

}  // namespace brelin::publish
