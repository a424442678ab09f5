#pragma once
// Saved apps the person names with "/like-app", as the model reads them: the block the turn adds to the
// request, and the text read_reference_app answers. Both show a page the same way: long Base64 runs
// (embedded pictures, fonts, sounds) become a short note, the page is cut at a number of characters, and a
// note at the end tells the model how to read on. Characters are Unicode scalar values.
//
// Pure functions, any thread; read_reference_app reads the library.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/grants/tool_answer.hpp"
#include "core/json.hpp"
#include "store/error.hpp"
#include "store/records.hpp"

namespace brelin::grants {

// A saved app named with "/like-app".
struct ReferenceApp {
    std::int64_t id = 0;
    std::string title;
    std::string request;
    std::string html;
};

// What one read_reference_app call gives at most.
inline constexpr std::size_t kReferenceReadChars = 60000;
// The pages of all reference apps in one request together, and of one app at most.
inline constexpr std::size_t kReferenceBlockChars = 120000;
inline constexpr std::size_t kReferenceAppChars = 60000;
// Base64 runs this long or longer are left out.
inline constexpr std::size_t kLongBase64Run = 1000;

// Every maximal run of A-Z, a-z, 0-9, "+", "/" and "=" of kLongBase64Run characters or more becomes
// "[base64, <n> characters left out]".
std::string abbreviate_base64(std::string_view page);

struct PageSlice {
    std::string text;
    bool more = false;  // characters remain after it
};
// Up to `count` characters after the first `offset`; empty (and no more) when the text is not longer than
// `offset`.
PageSlice page_slice(std::string_view text, std::size_t offset, std::size_t count);

// read_reference_app's answer for the app's page from `offset`: a piece with the note on how to read on,
// or "The page has no more than <n> characters." past the end.
std::string reference_page_text(std::int64_t id, std::string_view page, std::size_t offset);

// The block the turn appends to the request: its introduction and one <reference_app> element per app,
// each page cut to its share of the room; empty without apps.
std::string reference_block(std::span<const ReferenceApp> apps);

// The connectors the apps' pages call with `brelin.connector(` and a quoted name (in double quotes, single
// quotes or backquotes, at most 63 characters) as its first argument: each name once, in the order first
// found.
std::vector<std::string> connectors_called_by(std::span<const ReferenceApp> apps);

// Reads a saved app from the library (the Store's `get`).
using ReadApp = std::function<StoreResult<CachedApp>(std::int64_t app_id)>;

// Answers one read_reference_app call: more of the page of an app the conversation named with "/like-app"
// (`named`), from the character the input's "offset" gives.
ToolAnswer read_reference_app(const ReadApp& read_app, std::span<const std::int64_t> named, const Json& input);

}  // namespace brelin::grants
