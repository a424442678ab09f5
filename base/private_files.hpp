#pragma once
// Private places for the person's data and for downloads while they are written: a new folder that only this
// user can enter, removed with its content when its owner goes, and a new file of mode 0600 that is never one
// that existed nor reached through a link. Thread-safe: nothing here keeps state between calls.

#include <expected>
#include <filesystem>
#include <string_view>

#include "base/file.hpp"

namespace brelin {

// A new folder with mode 0700 ("<parent>/<prefix>XXXXXX", made by mkdtemp) that is removed with everything in
// it when its owner goes. For files of the person's data or of a download that
// nobody else may read or swap while they are written.
class PrivateFolder {
  public:
    static std::expected<PrivateFolder, FileError> make(const std::filesystem::path& parent,
                                                        std::string_view prefix);
    PrivateFolder(PrivateFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    PrivateFolder& operator=(PrivateFolder&&) = delete;
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    ~PrivateFolder();

    const std::filesystem::path& path() const { return path_; }

  private:
    explicit PrivateFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// Creates a new file at `path` with mode 0600 for writing: never one that exists, never through a link.
std::expected<UniqueFd, FileError> create_private_file(const std::filesystem::path& path);

}  // namespace brelin
