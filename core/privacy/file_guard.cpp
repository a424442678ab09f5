#include "core/privacy/file_guard.hpp"

#include <fmt/format.h>
#include <fnmatch.h>
#include <glob.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <system_error>

#include "base/unicode.hpp"
#include "core/user_paths.hpp"

namespace brelin {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kProtectedFile =
    "This database file is protected by the SQLite connector's privacy setting. Read it with sqlite_query "
    "instead.";
constexpr std::string_view kProtectedWrite =
    "This database file is protected by the SQLite connector's privacy setting. Change its rows with "
    "sqlite_execute instead.";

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

// SQLite keeps recent rows in the write-ahead log and pages in its journal, in the clear: each is the
// database as much as the file itself.
constexpr std::array<std::string_view, 4> kDatabaseFiles = {"", "-wal", "-shm", "-journal"};

// Every file that holds a guarded database's data and exists now.
std::vector<Identity> guarded_identities(const std::vector<fs::path>& files) {
    std::vector<Identity> identities;
    for (const fs::path& file : files)
        for (std::string_view suffix : kDatabaseFiles)
            if (std::optional<Identity> found = identity_of(file.string() + std::string(suffix)))
                identities.push_back(std::move(*found));
    return identities;
}

// Whether `path` is one of the guarded files: by its canonical path, or by device and inode, so a hard link
// and a bind mount count as the file (a copy does not).
bool is_guarded(const std::vector<Identity>& guarded, const fs::path& path) {
    const std::optional<Identity> read = identity_of(path);
    if (!read) return false;
    for (const Identity& file : guarded)
        if (file.canonical == read->canonical || (file.device == read->device && file.inode == read->inode))
            return true;
    return false;
}

// Whether a path leads to a file of a guarded database: one that exists now (also by a hard link), or the
// file where the path lands by name, followed through links, also a side file SQLite has not made yet and
// through a folder on the way that does not exist ("sub/.." is then dropped, as a write that makes it would).
bool reaches_database(const std::vector<fs::path>& files, const fs::path& path) {
    const fs::path lands = write_destination(path);
    const std::vector<Identity> guarded = guarded_identities(files);
    if (is_guarded(guarded, path) || is_guarded(guarded, lands)) return true;
    std::error_code error;
    for (const fs::path& file : files) {
        const fs::path real = fs::weakly_canonical(file, error);
        if (error) continue;
        for (std::string_view suffix : kDatabaseFiles)
            if (lands == fs::path(real.string() + std::string(suffix)).lexically_normal()) return true;
    }
    return false;
}

// One word of a command as the shell would read it: its text with quotes and escapes taken away, and the
// same as a glob pattern in which only the unquoted "*", "?" and "[" are special.
struct ShellWord {
    std::string text;
    std::string pattern;
    bool glob = false;
};

std::vector<ShellWord> shell_words(std::string_view command) {
    std::vector<ShellWord> words;
    ShellWord word;
    bool in_word = false;
    auto literal = [&](char c) {
        word.text.push_back(c);
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') word.pattern.push_back('\\');
        word.pattern.push_back(c);
        in_word = true;
    };
    auto end_word = [&] {
        if (in_word) words.push_back(std::move(word));
        word = ShellWord();
        in_word = false;
    };
    const std::string_view breaks = " \t\r\n|;&<>()`";
    for (std::size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (c == '\'') {
            in_word = true;
            for (++i; i < command.size() && command[i] != '\''; ++i) literal(command[i]);
        } else if (c == '"') {
            in_word = true;
            for (++i; i < command.size() && command[i] != '"'; ++i) {
                if (command[i] == '\\' && i + 1 < command.size() &&
                    std::string_view("\"\\$`").find(command[i + 1]) != std::string_view::npos)
                    ++i;
                literal(command[i]);
            }
        } else if (c == '\\') {
            if (i + 1 < command.size()) literal(command[++i]);
        } else if (breaks.find(c) != std::string_view::npos) {
            end_word();
        } else {
            word.text.push_back(c);
            word.pattern.push_back(c);
            word.glob = word.glob || c == '*' || c == '?' || c == '[';
            in_word = true;
        }
    }
    end_word();
    return words;
}

// `text` with the glob characters escaped, so that a glob pattern reads it as it is.
std::string glob_escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// The paths (or glob patterns) a word may name: itself, and what follows its first "=" (as in --file=… or
// if=…), with a leading "~" or $HOME read as the home folder and a relative path taken from the command's
// folder.
std::vector<std::string> named_paths(std::string_view word, const fs::path& folder, bool pattern) {
    auto as_is = [pattern](std::string_view text) {
        return pattern ? glob_escaped(text) : std::string(text);
    };
    std::vector<std::string_view> texts{word};
    if (std::size_t equals = word.find('='); equals != std::string_view::npos)
        texts.push_back(word.substr(equals + 1));
    const char* home = std::getenv("HOME");
    std::vector<std::string> paths;
    for (std::string_view text : texts) {
        if (text.empty()) continue;
        std::string path(text);
        for (std::string_view prefix : {"~", "$HOME", "${HOME}"})
            if (home != nullptr && (text == prefix || text.starts_with(std::string(prefix) + "/")))
                path = as_is(home) + std::string(text.substr(prefix.size()));
        if (path.front() != '/') path = as_is(folder.string()) + "/" + path;
        paths.push_back(std::move(path));
    }
    return paths;
}

// Whether a word of the command names a guarded file, directly, through a link or through a glob that the
// shell would expand to it.
bool word_reaches(const ShellWord& word, const fs::path& folder, const std::vector<Identity>& guarded) {
    if (!word.glob) {
        for (const std::string& path : named_paths(word.text, folder, false))
            if (is_guarded(guarded, path)) return true;
        return false;
    }
    for (const std::string& pattern : named_paths(word.pattern, folder, true)) {
        glob_t found{};
        const int outcome = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found);
        bool reached = false;
        for (std::size_t i = 0; outcome == 0 && i < found.gl_pathc && !reached; ++i)
            reached = is_guarded(guarded, found.gl_pathv[i]);
        ::globfree(&found);
        if (reached) return true;
    }
    return false;
}

bool on(const GuardedDatabases& databases, std::string_view connector) {
    return databases.privacy_on && databases.privacy_on(connector);
}

}  // namespace

std::optional<std::string> guard_database_files(const std::optional<fs::path>& read_path,
                                                const std::optional<std::string>& command,
                                                const GuardedDatabases& databases,
                                                const std::optional<fs::path>& command_folder) {
    if (read_path) {
        if (!on(databases, "sqlite") || !reaches_database(databases.sqlite_files, *read_path))
            return std::nullopt;
        return std::string(kProtectedFile);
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
        // The file's name, also when quotes or escapes split it; then the files the words reach.
        const std::vector<ShellWord> shell = shell_words(*command);
        for (const fs::path& file : databases.sqlite_files) {
            const std::string name =
                unicode_lower(file.filename().string()).value_or(file.filename().string());
            if (name.empty()) continue;
            if (lowered.find(name) != std::string::npos) return refusal(databases, clients.connector);
            for (const ShellWord& word : shell)
                if (unicode_lower(word.text).value_or(word.text).find(name) != std::string::npos)
                    return refusal(databases, clients.connector);
        }
        const std::vector<Identity> guarded = guarded_identities(databases.sqlite_files);
        if (guarded.empty()) continue;
        std::error_code error;
        const fs::path folder = command_folder ? *command_folder : fs::current_path(error);
        for (const ShellWord& word : shell)
            if (word_reaches(word, folder, guarded)) return refusal(databases, clients.connector);
    }
    return std::nullopt;
}

std::optional<std::string> guard_database_write(const fs::path& path, const GuardedDatabases& databases) {
    if (!on(databases, "sqlite") || !reaches_database(databases.sqlite_files, path)) return std::nullopt;
    return std::string(kProtectedWrite);
}

std::optional<std::string> database_command_note(const std::string& command,
                                                 const GuardedDatabases& databases,
                                                 const std::optional<fs::path>& command_folder) {
    if (!on(databases, "sqlite") || databases.sqlite_files.empty()) return std::nullopt;
    std::error_code error;
    const fs::path folder = command_folder ? *command_folder : fs::current_path(error);
    for (const fs::path& file : databases.sqlite_files) {
        const fs::path real = fs::weakly_canonical(file, error);
        if (error) continue;
        for (const ShellWord& word : shell_words(command)) {
            for (const std::string& named :
                 named_paths(word.glob ? word.pattern : word.text, folder, word.glob)) {
                // A file of the database, now or once SQLite makes it, that a pattern may match.
                if (word.glob) {
                    for (std::string_view suffix : kDatabaseFiles)
                        if (::fnmatch(named.c_str(), (real.string() + std::string(suffix)).c_str(),
                                      FNM_PATHNAME) == 0)
                            return fmt::format(
                                "Privacy: {} can match {}, a database file that the SQLite connector's "
                                "privacy setting protects. The command must not read it.",
                                word.text, real.string() + std::string(suffix));
                }
                // A folder the database is in, at any depth.
                for (fs::path up = real.parent_path(); !up.empty(); up = up.parent_path()) {
                    const bool names = word.glob ? ::fnmatch(named.c_str(), up.c_str(), FNM_PATHNAME) == 0
                                                 : fs::weakly_canonical(named, error) == up && !error;
                    if (names)
                        return fmt::format(
                            "Privacy: {} holds {}, a database that the SQLite connector's privacy setting "
                            "protects. What the command reads there reaches the model unmasked.",
                            up.string(), real.filename().string());
                    if (up == up.root_path()) break;
                }
            }
        }
    }
    return std::nullopt;
}

}  // namespace brelin
