#pragma once
// The benchmarks' program state: a data folder of its own (MOXALT_HOME, no keychain) holding a library file,
// and an AppState over it; the folder is removed at the end.

#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "app/state/state.hpp"
#include "base/ids.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin::bench {

inline constexpr std::string_view kBenchToken = "6f1c2b9e-3d4a-4e5f-8a7b-0c1d2e3f4a5b";

struct AppHome {
    explicit AppHome(std::shared_ptr<ServerSession> server = nullptr)
        : home(std::filesystem::temp_directory_path() / new_moxalt_id()) {
        ::setenv("MOXALT_HOME", home.c_str(), 1);
        ::setenv("MOXALT_NO_KEYCHAIN", "1", 1);
        store = open_sqlite_store((home / "library.sqlite").string()).value();
        state = std::make_unique<AppState>(std::string(kBenchToken), Config{}, store, std::move(server));
    }
    ~AppHome() {
        state.reset();
        store.reset();
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
        ::unsetenv("MOXALT_NO_KEYCHAIN");
    }
    AppHome(const AppHome&) = delete;
    AppHome& operator=(const AppHome&) = delete;

    std::filesystem::path home;
    std::shared_ptr<SqliteStore> store;
    std::unique_ptr<AppState> state;
};

}  // namespace brelin::bench
