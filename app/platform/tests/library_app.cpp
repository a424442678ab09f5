// A library file with one app, for the suites that start the real program. Kept apart from the suites
// themselves: the library's headers name a `Window` that Xlib's would clash with.
#include <filesystem>
#include <string>

#include "store/sqlite/sqlite_store.hpp"

namespace brelin::testing {

std::int64_t make_library_app(const std::filesystem::path& library, const std::string& title,
                              const std::string& html) {
    auto store = open_sqlite_store(library.string());
    if (!store) return 0;
    auto id = (*store)->insert_app("a " + title, title, html, "test", "model", "en");
    return id ? *id : 0;
}

}  // namespace brelin::testing
