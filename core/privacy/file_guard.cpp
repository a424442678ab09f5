#include "core/privacy/file_guard.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <system_error>

#include "base/unicode.hpp"

namespace brelin {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kProtectedFile =
    "This database file is protected by the SQLite connector's privacy setting. Read it with sqlite_query "
    "instead.";

struct Clients {
    std::string_view connector;
    std::array<std::string_view, 5> names;
};

constexpr std::array<Clients, 3> kClients = {{
    {"sqlite", {"sqlite3", "litecli", "sqlite_utils", "datasette", ""}},
    {"postgres", {"psql", "pg_dump", "pg_dumpall", "pgcli", "pg_restore"}},
    {"sqlserver", {"sqlcmd", "bcp", "sqlpackage", "invoke_sqlcmd", "mssql_cli"}},
}};

std::string refusal(const GuardedDatabases& databases, std::string_view connector) {
    std::string name = databases.display ? databases.display(connector) : std::string();
    if (name.empty()) name = connector;
    return fmt::format(
        "This command would reach the {} database around its privacy setting. Use the connector's tools "
        "instead "
        "(they keep personal data out of what you see).",
        name);
}

bool word_char(char32_t c) {
    if (c < 128)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-';
    return is_alphanumeric(c);
}

// The command's runs of word characters, "-" read as "_".
std::vector<std::string> command_words(std::string_view lowered) {
    std::vector<std::string> words;
    std::string word;
    for (char32_t c : utf8_decode(lowered)) {
        if (word_char(c)) {
            utf8_append(word, c == '-' ? U'_' : c);
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            word.clear();
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

struct Identity {
    fs::path canonical;
    dev_t device = 0;
    ino_t inode = 0;
};

std::optional<Identity> identity_of(const fs::path& path) {
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    if (error) return std::nullopt;
    struct stat info {};
    if (::stat(canonical.c_str(), &info) != 0) return std::nullopt;
    return Identity{std::move(canonical), info.st_dev, info.st_ino};
}

bool on(const GuardedDatabases& databases, std::string_view connector) {
    return databases.privacy_on && databases.privacy_on(connector);
}

}  // namespace

std::optional<std::string> guard_database_files(const std::optional<fs::path>& read_path,
                                                const std::optional<std::string>& command,
                                                const GuardedDatabases& databases) {
    if (read_path) {
        if (!on(databases, "sqlite")) return std::nullopt;
        const std::optional<Identity> read = identity_of(*read_path);
        if (!read) return std::nullopt;
        for (const fs::path& file : databases.sqlite_files) {
            const std::optional<Identity> guarded = identity_of(file);
            if (!guarded) continue;
            if (guarded->canonical == read->canonical ||
                (guarded->device == read->device && guarded->inode == read->inode))
                return std::string(kProtectedFile);
        }
        return std::nullopt;
    }
    if (!command) return std::nullopt;
    const std::string lowered = unicode_lower(*command).value_or(*command);
    std::vector<std::string> words;
    for (const Clients& clients : kClients) {
        if (!on(databases, clients.connector)) continue;
        if (words.empty()) words = command_words(lowered);
        for (const std::string& word : words)
            for (std::string_view name : clients.names)
                if (!name.empty() && word == name) return refusal(databases, clients.connector);
        if (clients.connector != "sqlite") continue;
        for (const fs::path& file : databases.sqlite_files) {
            const std::string name =
                unicode_lower(file.filename().string()).value_or(file.filename().string());
            if (!name.empty() && lowered.find(name) != std::string::npos)
                return refusal(databases, clients.connector);
        }
    }
    return std::nullopt;
}

}  // namespace brelin
