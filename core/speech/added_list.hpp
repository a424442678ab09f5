#pragma once
// The lists of what the person added ("added.json" in the speech, voices and soundfonts folders), all kept by
// one rule. Each change (read, change, write) runs under one process-wide lock of its folder, so two commands
// never lose each other's entry; the file is replaced in one step; a list that exists but does not read is
// kept as "added.json.bad" before the next write, never silently replaced.
//
// Thread-safe.

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace brelin::speech {

// What a folder's "added.json" holds: nothing (no file), a list, or a file that does not read.
enum class AddedState { missing, read, unreadable };

// Proof that a folder's lock is held: made by taking it.
class AddedListLock {
  public:
    explicit AddedListLock(const std::filesystem::path& folder);

  private:
    std::unique_lock<std::mutex> lock_;
};

// The text of the folder's "added.json" (missing, or unreadable when it cannot be read or is too large).
struct AddedText {
    AddedState state = AddedState::missing;
    std::string text;
};
AddedText read_added_text(const std::filesystem::path& folder);

// Creates the folder (new folders private) and replaces "added.json" with the text, first keeping the old
// file as "added.json.bad" when `keep_old` (it did not read). `what` names the list in the log line.
// "Could not save: …" on failure.
std::expected<void, std::string> replace_added_text(const AddedListLock&, const std::filesystem::path& folder,
                                                    std::string_view text, bool keep_old,
                                                    std::string_view what);

// A JSON array read into entries by `read` (a Json to expected entry); the first entry that does not read, or
// a text that is not an array, fails the whole text.
template <typename Read>
auto parse_added_array(std::string_view json_text, Read read)
    -> std::expected<std::vector<typename std::invoke_result_t<Read, const Json&>::value_type>, std::string> {
    using E = typename std::invoke_result_t<Read, const Json&>::value_type;
    auto value = parse_json(json_text);
    if (!value) return std::unexpected(value.error());
    if (!value->is_array()) return std::unexpected(invalid_type(*value, "a sequence"));
    std::vector<E> entries;
    for (const Json& item : *value) {
        auto entry = read(item);
        if (!entry) return std::unexpected(entry.error());
        entries.push_back(std::move(*entry));
    }
    return entries;
}

// One folder's list of entries of type E: how its text reads and is written, and which entries are kept.
template <typename E>
class AddedList {
  public:
    using Entries = std::vector<E>;
    using Parse = std::function<std::expected<Entries, std::string>(std::string_view)>;
    using Text = std::function<std::string(const Entries&)>;
    using Keep = std::function<bool(const E&)>;
    using Change = std::function<std::expected<void, std::string>(Entries&)>;

    AddedList(std::filesystem::path folder, Parse parse, Text text, Keep keep, std::string what)
        : folder_(std::move(folder)),
          parse_(std::move(parse)),
          text_(std::move(text)),
          keep_(std::move(keep)),
          what_(std::move(what)) {}

    // The kept entries in file order; empty when the file is missing or does not read.
    Entries read() const { return load().entries; }

    // Replaces the list.
    std::expected<void, std::string> write(const Entries& entries) const {
        const AddedListLock lock(folder_);
        return write_locked(lock, entries);
    }

    // Reads the list, lets `change` edit it and writes it back, all under the folder's lock. `change`
    // answering an error writes nothing and answers that error.
    std::expected<void, std::string> change(const Change& change) const {
        const AddedListLock lock(folder_);
        Entries entries = read();
        if (auto changed = change(entries); !changed) return changed;
        return write_locked(lock, entries);
    }

    // Removes every entry the predicate picks, under the folder's lock; writes only when one went.
    std::expected<void, std::string> remove_if(const Keep& picked) const {
        const AddedListLock lock(folder_);
        Entries entries = read();
        if (std::erase_if(entries, picked) == 0) return {};
        return write_locked(lock, entries);
    }

  private:
    struct Loaded {
        AddedState state = AddedState::missing;
        Entries entries;
    };
    Loaded load() const {
        AddedText file = read_added_text(folder_);
        if (file.state != AddedState::read) return {file.state, {}};
        auto entries = parse_(file.text);
        if (!entries) return {AddedState::unreadable, {}};
        std::erase_if(*entries, [&](const E& entry) { return !keep_(entry); });
        return {AddedState::read, std::move(*entries)};
    }
    std::expected<void, std::string> write_locked(const AddedListLock& lock, const Entries& entries) const {
        const bool keep_old = load().state == AddedState::unreadable;
        return replace_added_text(lock, folder_, text_(entries), keep_old, what_);
    }

    std::filesystem::path folder_;
    Parse parse_;
    Text text_;
    Keep keep_;
    std::string what_;
};

}  // namespace brelin::speech
