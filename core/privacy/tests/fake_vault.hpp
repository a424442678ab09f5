#pragma once
// A vault for privacy tests: one key, and a switch that locks it.

#include <sqlite3.h>

#include <expected>
#include <filesystem>
#include <string>

#include "base/sealed.hpp"
#include "core/privacy/vault_sealing.hpp"

namespace brelin::testing {

inline constexpr std::string_view kLockedText = "The vault is locked.";

class FakeVault final : public VaultSealing {
  public:
    std::expected<std::string, std::string> seal_value(std::string_view purpose,
                                                       std::string_view plain) override {
        if (locked) return std::unexpected(std::string(kLockedText));
        return seal_with_key(key, purpose, plain);
    }
    std::expected<std::string, std::string> open_sealed_value(std::string_view purpose,
                                                              std::string_view sealed) override {
        if (locked) return std::unexpected(std::string(kLockedText));
        return unseal_with_key(key, purpose, sealed);
    }

    SecretKey key = SecretKey::random();
    bool locked = false;
};

// A second connection to a privacy file, for looking at and changing its rows behind the store's back.
class RawDb {
  public:
    explicit RawDb(const std::filesystem::path& path) { sqlite3_open(path.c_str(), &db_); }
    ~RawDb() { sqlite3_close(db_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    // Runs statements; the error text, or empty.
    std::string exec(const std::string& sql) {
        char* error = nullptr;
        sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
        std::string text = error ? error : "";
        sqlite3_free(error);
        return text;
    }
    // The first column of the first row as text; "(none)" without a row.
    std::string text(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
        std::string out = "(none)";
        if (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
            const unsigned char* value = sqlite3_column_text(stmt, 0);
            out = value ? reinterpret_cast<const char*>(value) : "(null)";
        }
        sqlite3_finalize(stmt);
        return out;
    }
    // A text as an SQL literal.
    static std::string quote(std::string_view text) {
        std::string out = "'";
        for (char c : text) {
            if (c == '\'') out += '\'';
            out += c;
        }
        return out + "'";
    }

  private:
    sqlite3* db_ = nullptr;
};

}  // namespace brelin::testing
