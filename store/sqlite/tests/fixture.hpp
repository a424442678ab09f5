#pragma once
// Test helpers: a temporary folder, and stores opened on ":memory:" and on a file in that folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "store/sqlite/sqlite_store.hpp"

namespace brelin::testing {

class TempDir {
  public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("brelin-store-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

inline KnownFolders test_folders() {
    return KnownFolders{"/home/p/Pictures", "/home/p/Documents"};
}

// Runs each test on a library in memory and on a library file.
class StoreTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        path_ = GetParam() ? dir_.file("library.sqlite") : std::string(":memory:");
        auto opened = open_sqlite_store(path_, test_folders());
        ASSERT_TRUE(opened) << opened.error().text();
        store_ = *opened;
    }
    Db& db() { return *conn(); }
    // Locks the store for its owner for the length of one expression's use.
    LockedDb conn() { return store_->lock_store_for_owner(); }

    TempDir dir_;
    std::string path_;
    std::shared_ptr<SqliteStore> store_;
};

inline std::string param_name(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "File" : "Memory";
}

#define BRELIN_STORE_TEST_SUITE(Suite) \
    INSTANTIATE_TEST_SUITE_P(Both, Suite, ::testing::Bool(), ::brelin::testing::param_name)

}  // namespace brelin::testing
