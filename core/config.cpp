/*
 * Reads and writes the settings as TOML and works out which storage mode is in force. A missing,
 * unreadable or malformed file loads as the defaults, and the reason of a failed read is
 * remembered for its path. Saving looks up that reason and first keeps the old file aside, so the
 * copy depends on a load of the same path earlier in the process. The text is put together by one
 * writer and taken apart by one reader per kind of value; command-line arguments can override the
 * stored storage mode.
 */
#include "core/config.hpp"

#include <toml++/toml.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/paths.hpp"
#include "core/toml_depth.hpp"

#ifndef BRELIN_DEFAULT_SERVER_URL
// Applies when the build does not define the address itself.
#define BRELIN_DEFAULT_SERVER_URL ""
#endif

namespace brelin {

// constinit makes the compiler refuse an initializer that would have to run at start-up, so
// start-up code in other files can read this at any time.
constinit const std::string_view DEFAULT_SERVER_URL = BRELIN_DEFAULT_SERVER_URL;

std::string default_effort() {
    return "high";
}

// These are the words that read_storage accepts. The two must change together, or a saved file
// would fail to load.
std::string_view storage_mode_text(StorageMode mode) {
    return mode == StorageMode::local ? "local" : "api";
}

namespace {

// A settings file larger than this is not a settings file; reading it as one would only waste memory.
constexpr std::size_t kMaxConfigBytes = 16 * 1024 * 1024;
constexpr std::uint64_t kMaxTomlInteger = 9223372036854775807ULL;
// Far deeper than any settings file nests; the TOML reader recurses per level and would run out of stack on a
// file nested tens of thousands deep.
constexpr int kMaxTomlNesting = 100;
// The kernel's bound on the arguments and environment of a program, with room to spare.
constexpr std::size_t kMaxCommandLineBytes = 16 * 1024 * 1024;

// ---------------------------------------------------------------------------------------------------------
// Writing

// A TOML basic string. Bytes that are not UTF-8 become U+FFFD: a file that does not decode would be read back
// as the defaults, losing every setting.
void append_toml_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out.push_back('"');
    for (const char32_t cp : utf8_decode(text)) {
        switch (cp) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'\b':
                out += "\\b";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\f':
                out += "\\f";
                break;
            case U'\r':
                out += "\\r";
                break;
            default:
                if (cp < 0x20 || cp == 0x7F) {
                    out += "\\u00";
                    out.push_back(kHex[cp >> 4]);
                    out.push_back(kHex[cp & 0xF]);
                } else {
                    utf8_append(out, cp);
                }
        }
    }
    out.push_back('"');
}

// A key that fails this test has to be quoted. A model named "a.b" is the case to think of:
// written bare, its dot would split it into two nested keys. An empty key cannot be written bare
// either.
bool is_bare_key(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

void append_key(std::string& out, std::string_view key) {
    if (is_bare_key(key)) {
        out += key;
    } else {
        append_toml_string(out, key);
    }
}

// Collects TOML text from top to bottom. A value belongs to the header written last, so a table's
// own values must be written before the next header. take() moves the text out and is meant to be
// called once, at the end.
class TomlWriter {
  public:
    void string(std::string_view key, std::string_view value) {
        begin(key);
        append_toml_string(out_, value);
        out_.push_back('\n');
    }
    void boolean(std::string_view key, bool value) {
        begin(key);
        out_ += value ? "true\n" : "false\n";
    }
    // Fails for values above the largest signed 64-bit integer, which TOML cannot hold.
    bool integer(std::string_view key, std::uint64_t value, std::string_view where) {
        // Checked before the key is appended, so a refused number leaves no half-written line.
        if (value > kMaxTomlInteger) {
            error_ = "the number " + std::to_string(value) + " in `" + std::string(where) +
                     "` is larger than TOML can hold (at most 9223372036854775807)";
            return false;
        }
        begin(key);
        out_ += std::to_string(value);
        out_.push_back('\n');
        return true;
    }
    // A header line, with an empty line before it. `path` holds the key parts.
    void header(std::initializer_list<std::string_view> path) {
        out_ += "\n[";
        bool first = true;
        for (std::string_view part : path) {
            if (!first) out_.push_back('.');
            first = false;
            // Each part is quoted by itself, which keeps the dots between parts as separators: the
            // parts "providers" and "a.b" give [providers."a.b"].
            append_key(out_, part);
        }
        out_ += "]\n";
    }
    std::string take() { return std::move(out_); }
    const std::string& error() const { return error_; }

  private:
    void begin(std::string_view key) {
        append_key(out_, key);
        out_ += " = ";
    }
    std::string out_;
    std::string error_;
};

// ---------------------------------------------------------------------------------------------------------
// Reading

// Each reader fills one value from a node or names the key that failed.
using ReadResult = std::expected<void, std::string>;

// Returns the bare error, which converts to the result type of the reader that passes it on.
std::unexpected<std::string> wrong(std::string_view where, std::string_view expected) {
    return std::unexpected("`" + std::string(where) + "` must be " + std::string(expected));
}

// Builds the dotted path for messages; an empty prefix gives the key without a leading dot.
std::string join(std::string_view prefix, std::string_view key) {
    return prefix.empty() ? std::string(key) : std::string(prefix) + "." + std::string(key);
}

// This and the other readers of single values write to `out` only after the type check, so a
// failed read leaves it as it was.
ReadResult read_bool(const toml::node& node, std::string_view where, bool& out) {
    const auto* value = node.as_boolean();
    if (value == nullptr) return wrong(where, "true or false");
    out = value->get();
    return {};
}

ReadResult read_string(const toml::node& node, std::string_view where, std::string& out) {
    const auto* value = node.as_string();
    if (value == nullptr) return wrong(where, "a string");
    out = value->get();
    return {};
}

// Reads into a plain string first, so the optional becomes set only when the read worked.
ReadResult read_string(const toml::node& node, std::string_view where, std::optional<std::string>& out) {
    std::string text;
    if (auto ok = read_string(node, where, text); !ok) return ok;
    out = std::move(text);
    return {};
}

template <typename Unsigned>
ReadResult read_unsigned(const toml::node& node, std::string_view where, Unsigned& out) {
    const auto* value = node.as_integer();
    constexpr auto max = std::numeric_limits<Unsigned>::max();
    // The negative test has to come before the cast, which would turn -1 into the largest 64-bit
    // number. For a 16-bit field the limit is 65535, so 70000 is refused rather than cut down to
    // 4464. For a 64-bit field the last test cannot be true, as no TOML integer goes that far.
    if (value == nullptr || value->get() < 0 || static_cast<std::uint64_t>(value->get()) > max) {
        return wrong(where, "a whole number from 0 to " + std::to_string(max));
    }
    out = static_cast<Unsigned>(value->get());
    return {};
}

template <typename Unsigned>
ReadResult read_unsigned(const toml::node& node, std::string_view where, std::optional<Unsigned>& out) {
    Unsigned number = 0;
    if (auto ok = read_unsigned(node, where, number); !ok) return ok;
    out = number;
    return {};
}

// Goes through the keys that are present, so a missing key keeps the value `out` came with. It
// stops at the first wrong value and may leave `out` partly filled; the caller then throws the
// whole provider away.
ReadResult read_provider(const toml::node& node, std::string_view where, ProviderSettings& out) {
    const auto* table = node.as_table();
    if (table == nullptr) return wrong(where, "a table");
    for (const auto& [key_node, value] : *table) {
        const std::string_view key = key_node.str();
        const std::string path = join(where, key);
        // Starts out as success, so a key that matches no branch is passed over without an error.
        ReadResult ok;
        if (key == "name") {
            ok = read_string(value, path, out.name);
        } else if (key == "base_url") {
            ok = read_string(value, path, out.base_url);
        } else if (key == "model") {
            ok = read_string(value, path, out.model);
        } else if (key == "max_steps") {
            ok = read_unsigned(value, path, out.max_steps);
        } else if (key == "context_windows") {
            const auto* windows = value.as_table();
            if (windows == nullptr) return wrong(path, "a table");
            for (const auto& [model, tokens] : *windows) {
                // A fixed 64-bit number is read first and stored only when valid, so a refused
                // entry does not leave a zero behind in the map.
                std::uint64_t number = 0;
                if (auto read = read_unsigned(tokens, join(path, model.str()), number); !read) return read;
                out.context_windows[std::string(model.str())] = number;
            }
        }
        if (!ok) return ok;
    }
    return {};
}

// All three keys are required, so they are gathered in optionals and `out` is set in one go at the
// end. An empty string counts as present, since the test is only whether the key was there.
ReadResult read_clarifier(const toml::node& node, ClarifierSettings& out) {
    const auto* table = node.as_table();
    if (table == nullptr) return wrong("clarifier", "a table");
    std::optional<std::string> name, endpoint, model;
    for (const auto& [key_node, value] : *table) {
        const std::string_view key = key_node.str();
        ReadResult ok;
        if (key == "name") {
            ok = read_string(value, "clarifier.name", name);
        } else if (key == "endpoint") {
            ok = read_string(value, "clarifier.endpoint", endpoint);
        } else if (key == "model") {
            ok = read_string(value, "clarifier.model", model);
        }
        if (!ok) return ok;
    }
    if (!name || !endpoint || !model) {
        return std::unexpected(std::string("[clarifier] must hold `name`, `endpoint` and `model`"));
    }
    out = ClarifierSettings{std::move(*name), std::move(*endpoint), std::move(*model)};
    return {};
}

// A missing mode keeps what `out` came with. An unknown mode is an error, unlike an unknown key,
// because it would otherwise silently pick a place to store data.
ReadResult read_storage(const toml::node& node, Storage& out) {
    const auto* table = node.as_table();
    if (table == nullptr) return wrong("storage", "a table");
    for (const auto& [key_node, value] : *table) {
        const std::string_view key = key_node.str();
        if (key == "mode") {
            std::string mode;
            if (auto ok = read_string(value, "storage.mode", mode); !ok) return ok;
            if (mode == "local") {
                out.mode = StorageMode::local;
            } else if (mode == "api") {
                out.mode = StorageMode::api;
            } else {
                return wrong("storage.mode", "\"local\" or \"api\"");
            }
        } else if (key == "api_url") {
            if (auto ok = read_string(value, "storage.api_url", out.api_url); !ok) return ok;
        }
    }
    return {};
}

// One wrong value fails the whole table and not just that setting, and load_config_from then uses
// the defaults for everything. Unknown keys are passed over. A new setting needs a branch here and
// a line in config_to_toml, or it will not survive a save and a load.
std::expected<Config, std::string> config_from_table(const toml::table& root) {
    Config config;
    for (const auto& [key_node, value] : root) {
        const std::string_view key = key_node.str();
        ReadResult ok;
        if (key == "provider") {
            // The type of the field picks the reader: an optional one stays unset when the key is
            // missing, a plain one keeps its default.
            ok = read_string(value, key, config.provider);
        } else if (key == "own_login") {
            ok = read_bool(value, key, config.own_login);
        } else if (key == "own_login_any_role") {
            ok = read_bool(value, key, config.own_login_any_role);
        } else if (key == "effort") {
            ok = read_string(value, key, config.effort);
        } else if (key == "multitask") {
            ok = read_bool(value, key, config.multitask);
        } else if (key == "auto_fix") {
            ok = read_bool(value, key, config.auto_fix);
        } else if (key == "coach") {
            ok = read_bool(value, key, config.coach);
        } else if (key == "coach_ask") {
            ok = read_bool(value, key, config.coach_ask);
        } else if (key == "coach_clarifier") {
            ok = read_bool(value, key, config.coach_clarifier);
        } else if (key == "stub_app_images") {
            ok = read_bool(value, key, config.stub_app_images);
        } else if (key == "error_reports") {
            ok = read_bool(value, key, config.error_reports);
        } else if (key == "window_columns") {
            ok = read_unsigned(value, key, config.window_columns);
        } else if (key == "inbox_check_minutes") {
            ok = read_unsigned(value, key, config.inbox_check_minutes);
        } else if (key == "web_image_kb") {
            ok = read_unsigned(value, key, config.web_image_kb);
        } else if (key == "language") {
            ok = read_string(value, key, config.language);
        } else if (key == "soundfont") {
            ok = read_string(value, key, config.soundfont);
        } else if (key == "speech_model") {
            ok = read_string(value, key, config.speech_model);
        } else if (key == "voice_model") {
            ok = read_string(value, key, config.voice_model);
        } else if (key == "providers") {
            const auto* table = value.as_table();
            if (table == nullptr) return wrong("providers", "a table");
            for (const auto& [id, settings] : *table) {
                // Filled apart from the config and moved in when complete, so the map holds no
                // half-read provider.
                ProviderSettings provider;
                if (auto read = read_provider(settings, join("providers", id.str()), provider); !read) {
                    return std::unexpected(read.error());
                }
                config.providers[std::string(id.str())] = std::move(provider);
            }
        } else if (key == "clarifier") {
            ClarifierSettings clarifier;
            ok = read_clarifier(value, clarifier);
            if (ok) config.clarifier = std::move(clarifier);
        } else if (key == "storage") {
            Storage storage;
            ok = read_storage(value, storage);
            if (ok) config.storage = std::move(storage);
        }
        if (!ok) return std::unexpected(ok.error());
    }
    return config;
}

// ---------------------------------------------------------------------------------------------------------
// Files

// Settings files that failed to read in this process, with the reason, so the next save can keep them aside
// before it replaces them.
class FailedReads {
  public:
    // True when the reason is new for the path (so it is worth a line in the log).
    bool set(const std::filesystem::path& path, std::string reason) {
        std::lock_guard lock(mutex_);
        // lexically_normal() gives "a/./b" and "a/b" the same entry; it works on the text alone
        // and does not follow links. `reason` is copied here, because it is still needed for the
        // comparison below.
        auto [at, added] = failed_.try_emplace(path.lexically_normal(), reason);
        if (added) return true;
        if (at->second == reason) return false;
        at->second = std::move(reason);
        return true;
    }
    void clear(const std::filesystem::path& path) {
        std::lock_guard lock(mutex_);
        failed_.erase(path.lexically_normal());
    }
    // Returns a copy, so the caller can use the reason after the lock is released and while
    // another thread changes the entry.
    std::optional<std::string> get(const std::filesystem::path& path) {
        std::lock_guard lock(mutex_);
        auto found = failed_.find(path.lexically_normal());
        if (found == failed_.end()) return std::nullopt;
        return found->second;
    }

  private:
    std::mutex mutex_;
    std::map<std::filesystem::path, std::string> failed_;
};

// Built at the first call, once even when several threads arrive together, so loading settings
// during start-up does not depend on the order in which globals are set up.
FailedReads& failed_reads() {
    static FailedReads reads;
    return reads;
}

// Records a failed read; the first time a file fails for a reason, says so once (the settings are read
// afresh now and then, and each read would fail the same way).
void note_failed_read(const std::filesystem::path& path, std::string reason) {
    // Put together before the call below moves the reason away.
    const std::string line =
        path.filename().string() + " could not be read (" + reason + "); the default settings are used";
    if (failed_reads().set(path, std::move(reason))) log_background(line);
}

std::string save_error(std::string_view reason) {
    return "Could not save settings: " + std::string(reason);
}

// Writes `text` in place of the settings file, through a symbolic link to the file it leads to. A file that
// failed to read (`keep_reason`) is first kept beside itself as "<name>.bad" (".bad.1", ... when earlier
// copies are there), so a save never loses what the person wrote.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view text,
                                              const std::optional<std::string>& keep_reason) {
    std::optional<KeptAside> kept;
    if (keep_reason) {
        // The link is followed first, so the copy lands beside the real file and not beside the
        // link that leads to it.
        auto target = resolve_symlinks(path);
        if (!target) return std::unexpected(save_error(target.error().text()));
        auto aside = keep_aside(*target, ".bad");
        if (aside) {
            kept = std::move(*aside);
        } else if (aside.error().kind != FileError::Kind::missing) {
            // A file that is gone by now leaves nothing to keep, and the save goes on. Other
            // failures stop it here, before the old content is replaced.
            return std::unexpected(save_error(aside.error().text()));
        }
    }
    // A new file is private; one the person made keeps the permissions they gave it.
    const AtomicWrite how{
        .mode = 0600, .keep_mode = true, .through_symlink = true, .durability = Durability::file};
    if (auto written = write_file_atomic(path, text, how); !written) {
        // Takes back the extra name, so repeated failing saves do not pile up copies. A copy that
        // is not marked as linked is left where it is.
        if (kept && kept->linked) ::unlink(kept->path.c_str());  // the old file is still in place
        return std::unexpected(save_error(written.error().text()));
    }
    // `kept` is set only inside the branch for `keep_reason`, so reading the reason here is valid.
    if (kept) {
        log_background(path.filename().string() + " could not be read (" + *keep_reason +
                       "); the defaults were used and the old file is kept as " +
                       kept->path.filename().string());
    }
    return {};
}

}  // namespace

// The kernel hands over the arguments as one block with a zero byte after each.
// "app\0--host-api\0" is cut into "app" and "--host-api", and the first is dropped. An empty
// argument, seen as two zero bytes in a row, is kept. A block that cannot be read counts as no
// arguments.
std::vector<std::string> process_arguments() {
    const std::string all = read_regular_file("/proc/self/cmdline", kMaxCommandLineBytes).value_or("");
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        // A last piece without its zero byte still counts as an argument.
        if (end == std::string::npos) end = all.size();
        args.emplace_back(all, start, end - start);
        start = end + 1;
    }
    if (!args.empty()) args.erase(args.begin());  // the program's own path
    return args;
}

std::expected<Config, std::string> config_from_toml(std::string_view text) {
    if (!valid_utf8(text)) return std::unexpected(std::string("the text is not valid UTF-8"));
    // Must come before the parser: a syntax error is thrown and caught below, but a stack that
    // runs out ends the process.
    if (toml_nests_deeper(text, kMaxTomlNesting))
        return std::unexpected("the settings are nested more than " + std::to_string(kMaxTomlNesting) +
                               " levels deep");
    try {
        toml::table root = toml::parse(text);
        return config_from_table(root);
    } catch (const toml::parse_error& error) {
        return std::unexpected("syntax error at line " + std::to_string(error.source().begin.line) + ": " +
                               std::string(error.description()));
    }
}

Config load_config_from(const std::filesystem::path& path) {
    auto text = read_regular_file(path, kMaxConfigBytes);
    if (!text) {
        // Having no file is normal, as on a first start, and is not logged. An older failure of
        // the path is forgotten as well, since there is nothing left to keep aside.
        if (text.error().kind == FileError::Kind::missing) {
            failed_reads().clear(path);
        } else {
            note_failed_read(path, text.error().text());
        }
        return Config{};
    }
    auto config = config_from_toml(*text);
    if (!config) {
        note_failed_read(path, config.error());
        return Config{};
    }
    // A good read cancels an earlier failure; otherwise the next save would put a readable file
    // aside as bad.
    failed_reads().clear(path);
    return std::move(*config);
}

Config load_config() {
    return load_config_from(config_path());
}

// Plain values come first and tables after them, because a plain key below a header would belong
// to that table. Unset optional settings are left out and so read back as unset. A number too
// large for TOML gives an error and no text, so a caller cannot write a partial file.
std::expected<std::string, std::string> config_to_toml(const Config& config) {
    TomlWriter out;
    if (config.provider) out.string("provider", *config.provider);
    // The two login switches appear in the file only when they are on.
    if (config.own_login) out.boolean("own_login", true);
    if (config.own_login_any_role) out.boolean("own_login_any_role", true);
    out.string("effort", config.effort);
    out.boolean("multitask", config.multitask);
    out.boolean("auto_fix", config.auto_fix);
    out.boolean("coach", config.coach);
    out.boolean("coach_ask", config.coach_ask);
    out.boolean("coach_clarifier", config.coach_clarifier);
    out.boolean("stub_app_images", config.stub_app_images);
    out.boolean("error_reports", config.error_reports);
    if (!out.integer("window_columns", config.window_columns, "window_columns")) {
        return std::unexpected(out.error());
    }
    out.integer("inbox_check_minutes", config.inbox_check_minutes, "inbox_check_minutes");
    out.integer("web_image_kb", config.web_image_kb, "web_image_kb");
    if (config.language) out.string("language", *config.language);
    if (config.soundfont) out.string("soundfont", *config.soundfont);
    if (config.speech_model) out.string("speech_model", *config.speech_model);
    if (config.voice_model) out.string("voice_model", *config.voice_model);

    // A table holding only other tables gets no header of its own; an empty one keeps it.
    if (config.providers.empty()) out.header({"providers"});
    for (const auto& [id, provider] : config.providers) {
        const bool has_values = provider.name || provider.base_url || provider.model || provider.max_steps;
        // A provider with nothing but context windows needs no header, since
        // [providers.x.context_windows] brings providers.x into being. One with no values at all
        // does need it, or its id would be lost at the next load.
        if (has_values || provider.context_windows.empty()) out.header({"providers", id});
        if (provider.name) out.string("name", *provider.name);
        if (provider.base_url) out.string("base_url", *provider.base_url);
        if (provider.model) out.string("model", *provider.model);
        if (provider.max_steps &&
            !out.integer("max_steps", *provider.max_steps, "providers." + id + ".max_steps")) {
            return std::unexpected(out.error());
        }
        if (!provider.context_windows.empty()) {
            // Follows the provider's own values, which would otherwise end up as model names in
            // this table.
            out.header({"providers", id, "context_windows"});
            for (const auto& [model, tokens] : provider.context_windows) {
                // The model name is the key here and is quoted when it holds a dot or a slash; the
                // path is used just for the error text.
                if (!out.integer(model, tokens, "providers." + id + ".context_windows." + model)) {
                    return std::unexpected(out.error());
                }
            }
        }
    }
    if (config.clarifier) {
        out.header({"clarifier"});
        out.string("name", config.clarifier->name);
        out.string("endpoint", config.clarifier->endpoint);
        out.string("model", config.clarifier->model);
    }
    if (config.storage) {
        out.header({"storage"});
        out.string("mode", storage_mode_text(config.storage->mode));
        if (config.storage->api_url) out.string("api_url", *config.storage->api_url);
    }
    return out.take();
}

// Each step that can fail comes before the old file is replaced: the folder, then the text, then
// the copy to keep aside. A failure leaves the settings file in use as it was.
std::expected<void, std::string> save_config_to(const Config& config, const std::filesystem::path& path) {
    // A bare file name has no parent folder to create.
    if (path.has_parent_path()) {
        if (auto made = create_private_folders(path.parent_path()); !made)
            return std::unexpected(save_error(made.error().text()));
    }
    auto text = config_to_toml(config);
    if (!text) return std::unexpected(save_error(text.error()));
    // Set when the last load of this path in the process failed and nothing has cleared it since.
    // Without a reason the file is replaced with no copy kept.
    const std::optional<std::string> keep_reason = failed_reads().get(path);
    if (auto written = replace_file(path, *text, keep_reason); !written) return written;
    // Cleared only after the write worked. After a failed save the reason stays, so the next
    // attempt again keeps the old file first.
    failed_reads().clear(path);
    return {};
}

std::expected<void, std::string> save_config(const Config& config) {
    return save_config_to(config, config_path());
}

// --host-local wins wherever it stands: for --host-api followed by --host-local the loop notes the
// first and returns at the second. Arguments are compared whole, so "--host-api=x" has no effect.
// With neither there is no override and the settings decide.
std::optional<StorageMode> storage_override_from(std::span<const std::string> args) {
    bool api = false;
    for (const std::string& arg : args) {
        if (arg == "--host-local") return StorageMode::local;
        if (arg == "--host-api") api = true;
    }
    return api ? std::optional(StorageMode::api) : std::nullopt;
}

// Worked out at the first call and kept until the process ends, so the arguments are read from the
// system once. Tests can use storage_override_from with a list of their own instead.
std::optional<StorageMode> storage_override() {
    static const std::optional<StorageMode> choice = [] {
        const std::vector<std::string> args = process_arguments();
        return storage_override_from(args);
    }();
    return choice;
}

// A storage section in the settings is taken whole, even when its api_url is unset. Otherwise the
// default address only decides the mode: it is not copied, and api_url stays unset in the result.
Storage storage_or_default(const Config& config, std::string_view default_server_url) {
    if (config.storage) return *config.storage;
    return Storage{default_server_url.empty() ? StorageMode::local : StorageMode::api, std::nullopt};
}

Storage storage_or_default(const Config& config) {
    return storage_or_default(config, DEFAULT_SERVER_URL);
}

// The command line comes first, then the settings, then the default of the build. Only the mode is
// overridden; for the address, callers still have to look at the storage settings.
StorageMode effective_storage_mode(const Config& config) {
    return storage_override().value_or(storage_or_default(config).mode);
}

}  // namespace brelin
