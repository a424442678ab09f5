#pragma once
// ZIP archives over libzip. Reading an archive held in memory or in an open file: its entries in stored
// order and the bounded reading of one entry. An entry is read to at most the bound given plus one byte,
// whatever its header claims, so a caller tells "too large" apart without ever holding more. Not thread-safe
// per archive; archives are independent. Writing: `write_zip_file`, the archives the program hands out.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.hpp"

namespace brelin {

class ZipArchive {
  public:
    struct Entry {
        std::string raw_name;                     // the name's bytes as stored
        std::uint64_t size = 0;                   // the uncompressed size the archive claims
        std::optional<std::int64_t> modified_at;  // the DOS date and time read as UTC, seconds since 1970
    };

    // Opens the bytes (which must outlive the archive); the error is libzip's text.
    static std::expected<std::unique_ptr<ZipArchive>, std::string> open(std::string_view bytes);
    // Opens the archive in an open file, read as it is needed (the archive owns the descriptor from here).
    static std::expected<std::unique_ptr<ZipArchive>, std::string> open_file(UniqueFd file);
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    std::uint64_t count() const;
    std::expected<Entry, std::string> entry(std::uint64_t index) const;
    // The index of the entry named exactly `name`, or none.
    std::optional<std::uint64_t> find(std::string_view name) const;
    // Nothing when the entry can be opened for reading (not encrypted, a known compression method); else
    // libzip's text.
    std::expected<void, std::string> check_readable(std::uint64_t index) const;
    // Up to `max_bytes` + 1 bytes of the entry's uncompressed content. Errors are libzip's text.
    std::expected<std::string, std::string> read(std::uint64_t index, std::uint64_t max_bytes) const;
    // Whether the entry is marked as a symbolic link (a Unix mode in its external attributes).
    bool is_symlink(std::uint64_t index) const;

    // The uncompressed content of one entry, read piece by piece. Lives no longer than its archive.
    class EntryReader {
      public:
        ~EntryReader();
        EntryReader(const EntryReader&) = delete;
        EntryReader& operator=(const EntryReader&) = delete;
        // Up to `size` bytes into `buffer`; 0 at the end. Errors are libzip's text.
        std::expected<std::size_t, std::string> read(char* buffer, std::size_t size);

      private:
        friend class ZipArchive;
        explicit EntryReader(void* file) : file_(file) {}
        void* file_;  // a zip_file_t
    };
    std::expected<std::unique_ptr<EntryReader>, std::string> open_entry(std::uint64_t index) const;

  private:
    struct Impl;
    explicit ZipArchive(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// One file of an archive to write: its name inside the archive (UTF-8) and its bytes, or the file they are
// read from in pieces while the archive is written (for contents too large to hold whole).
struct ZipFileEntry {
    std::string name;
    std::string bytes;
    std::filesystem::path from_file;  // when not empty, the entry's content instead of `bytes`
};

// Creates the archive at `path`, or replaces the file there: the entries in order, each compressed with
// Deflate, dated 1980-01-01 00:00 (the same bytes on every computer and in every time zone) and marked as a
// Unix file of mode 0644, no folder entries. The archive is made whole before it takes the file's place, so a
// failure leaves no partial file and keeps the one that was there. A new file gets `mode`; a file replaced
// keeps its own unless an entry comes from a file (the person's data): then the archive is written in a
// private folder beside `path` and takes exactly `mode`. The error is libzip's or the system's text.
std::expected<void, std::string> write_zip_file(const std::filesystem::path& path,
                                                const std::vector<ZipFileEntry>& entries,
                                                unsigned mode = 0644);

}  // namespace brelin
