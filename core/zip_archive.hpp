#pragma once
// Reading a ZIP archive held in memory, over libzip: its entries in stored order and the bounded reading of
// one entry. An entry is read to at most the bound given plus one byte, whatever its header claims, so a
// caller tells "too large" apart without ever holding more. Not thread-safe per archive; archives are
// independent.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    std::uint64_t count() const;
    std::expected<Entry, std::string> entry(std::uint64_t index) const;
    // The index of the entry named exactly `name`, or none.
    std::optional<std::uint64_t> find(std::string_view name) const;
    // Up to `max_bytes` + 1 bytes of the entry's uncompressed content. Errors are libzip's text.
    std::expected<std::string, std::string> read(std::uint64_t index, std::uint64_t max_bytes) const;

  private:
    struct Impl;
    explicit ZipArchive(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace brelin
