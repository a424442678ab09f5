#pragma once
// What the logic without windows asks of privacy: whether privacy applies to a model end point, and the
// scrubbing of a text before it goes there. The program's implementation is made by the set-up step and
// handed to whoever needs it; where none is given, privacy applies nowhere and texts go out unchanged.
//
// Thread-safe.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/privacy/connection_privacy.hpp"

namespace brelin {

// What a system operation does that privacy may forbid: the file it reads or writes (a path of the computer,
// or a shared folder's file by its full path) or the command it runs.
struct FileUse {
    std::optional<std::filesystem::path> read_path;
    std::optional<std::string> command;
    // The folder the command runs in (relative paths in it are read from there).
    std::optional<std::filesystem::path> command_folder;
    // A path the operation writes, makes or deletes.
    std::optional<std::filesystem::path> write_path;
};

class PrivacyService {
  public:
    virtual ~PrivacyService() = default;
    // True when the end point is not local and privacy is on for at least one database connection.
    virtual bool model_privacy_applies(std::string_view endpoint_url) = 0;
    // The text with personal data replaced by placeholders, or why it could not be scrubbed.
    virtual std::expected<std::string, std::string> scrub_text(std::string_view text) = 0;
    // Opens the placeholder store of the data folder when it is not open yet, or says why it cannot.
    virtual std::expected<void, std::string> open_placeholders() { return {}; }
    // The text with the real values put back in place of the placeholders it knows.
    virtual std::string reveal_in_text(std::string_view text) { return std::string(text); }
    // One piece of a streamed answer: what can be shown now, revealed; `held` (one per answer, empty at
    // first) keeps a tail that may begin a placeholder. Placeholders that cannot be opened: the piece as it
    // came, `held` untouched. The default builds on the three operations above.
    virtual std::string reveal_stream_piece(std::string& held, std::string_view piece);
    // The held tail at the end of the stream, revealed; empty when there is none or when placeholders cannot
    // be opened (then `held` stays).
    virtual std::string reveal_stream_end(std::string& held);
    // Writes the placeholders made since the last save.
    virtual std::expected<void, std::string> save_placeholders() { return {}; }
    // A database tool's result as the model may see it, by the privacy settings of the call's connection
    // ("origins" always removed); an error text when it cannot be masked (then the model sees none of it).
    // `schema` is the connector's schema result, fetched first when `needs_schema` said so.
    virtual std::expected<Json, std::string> mask_query_result(std::string_view connector,
                                                               std::string_view tool, const Json& arguments,
                                                               const PrivacySettings& settings,
                                                               const std::optional<Json>& schema,
                                                               Json result);
    // Whether masking this call needs the connection's schema: privacy is on for it, the tool is no schema
    // tool, and the connection's classified schema is not known yet.
    virtual bool needs_schema(std::string_view, std::string_view, const Json&, const PrivacySettings&) {
        return false;
    }
    // The refusal text when the use reads a database file that a database connector's privacy setting
    // protects, or runs that database's client; none when it may go on.
    virtual std::optional<std::string> guard_private_database_files(const FileUse&) { return std::nullopt; }
    // Puts the real values in place of the placeholders the store knows in a task event's payload (values
    // under the key "id" excepted). A payload without placeholders is not looked at further; a store that
    // cannot open leaves the payload as it came.
    virtual void restore_in_event(OrderedJson&) {}
    // The script element that gives an app page the real values of the known placeholders it shows; none
    // when it shows none.
    virtual std::optional<std::string> reveal_values_script(std::string_view) { return std::nullopt; }
    // One row of the privacy log: what was sent to a model (`model`: provider "/" model name), masked.
    virtual void log_model_call(std::uint64_t, std::string_view, std::string_view, std::string_view,
                                std::string_view) {}
};

// Whether privacy applies to the end point; false without a service.
bool privacy_applies(PrivacyService* privacy, std::string_view endpoint_url);

}  // namespace brelin
