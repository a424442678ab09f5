/*
 * Carries store calls to an API server over HTTP and reads the answers back into typed records.
 * Plain calls send their arguments as a positional JSON array, or as null when there are none,
 * through typed() or unit_call() to store_rpc(), which posts them and opens the answer envelope; a
 * reader then turns the value inside into the result type. Upload, download, export and merge
 * build their own requests because they move raw bytes. Methods returning StoreResult hand a
 * failure to the caller, while those returning a plain value or nothing log it and carry on with
 * an empty default. The calls share one client, held in client_.
 */
#include "core/api/api_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/sealed.hpp"
#include "core/api/record_reader.hpp"
#include "core/api/server_records.hpp"
#include "core/api/store_records.hpp"
#include "core/api/window_records.hpp"
#include "store/turn_record.hpp"

namespace brelin::api {
namespace {

using Args = OrderedJson;

constexpr std::string_view kReplaceText =
    "replacing the whole library is not available with an API server; use /import-local-db to add a local "
    "library instead";

// ---- converters of "ok" values: each gives the result or the reader's description of the mismatch ----

std::expected<std::monostate, std::string> read_unit(const Json& value) {
    // Only JSON null counts as "nothing to return"; false, 0 or an empty array is reported as a
    // mismatch.
    if (!value.is_null()) return std::unexpected(invalid_type(value, "unit"));
    return std::monostate{};
}

// Wraps a reader so that JSON null becomes an empty optional and anything else must satisfy the
// reader. Wrapping read_text, for example, turns null into nullopt and "a" into a filled optional,
// while 5 is still left to read_text to refuse. The reader is captured by value, so the returned
// closure can outlive this call.
template <typename Reader>
auto optional_of(Reader read) {
    return [read](const Json& value)
               -> std::expected<std::optional<typename decltype(read(value))::value_type>, std::string> {
        if (value.is_null()) return std::nullopt;
        auto got = read(value);
        if (!got) return std::unexpected(std::move(got.error()));
        return std::optional(std::move(*got));
    };
}

// Lifts a reader of one element to a reader of a whole list, in the shape typed() expects. It
// nests with the other wrappers, since each of them takes and returns a callable on a JSON value.
template <typename Reader>
auto list_of(Reader read) {
    return [read](const Json& value) { return read_list(value, read); };
}

// Narrows an unsigned count to the signed type the store interface returns. 9223372036854775807
// still passes; 9223372036854775808 gives an error, because the cast would otherwise turn it into
// a negative number.
std::expected<std::int64_t, std::string> read_count_i64(const Json& value) {
    auto n = read_count(value);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n > static_cast<std::uint64_t>(INT64_MAX))
        return std::unexpected(fmt::format("invalid value: {}, expected usize", describe_value(value)));
    return static_cast<std::int64_t>(*n);
}

// [integer, text] as an app id with a revision stamp or a picture.
template <typename T>
std::expected<T, std::string> read_id_text(const Json& value) {
    // The shape check has to come before any indexing: a const nlohmann value does not check an
    // index past the end of its array. The same order holds in the other tuple readers below.
    if (auto bad = check_tuple(value, 2)) return std::unexpected(std::move(*bad));
    auto id = read_i64(value[0]);
    if (!id) return std::unexpected(std::move(id.error()));
    auto text = read_text(value[1]);
    if (!text) return std::unexpected(std::move(text.error()));
    // T must be constructible from {integer, string} in that order, as AppRev and AppThumb are
    // used here. [7, "abc"] gives T{7, "abc"}.
    return T{*id, std::move(*text)};
}

// Reads [key, value, secret flag], the same order in which set_connector_values() writes its rows.
// Change one and the other has to follow.
std::expected<ConnectorValue, std::string> read_connector_value(const Json& value) {
    if (auto bad = check_tuple(value, 3)) return std::unexpected(std::move(*bad));
    ConnectorValue out;
    auto key = read_text(value[0]);
    if (!key) return std::unexpected(std::move(key.error()));
    auto text = read_text(value[1]);
    if (!text) return std::unexpected(std::move(text.error()));
    auto secret = read_bool(value[2]);
    if (!secret) return std::unexpected(std::move(secret.error()));
    return ConnectorValue{std::move(*key), std::move(*text), *secret};
}

std::expected<SecretRow, std::string> read_secret_row(const Json& value) {
    if (auto bad = check_tuple(value, 3)) return std::unexpected(std::move(*bad));
    // The three texts are collected first and the row is built only after all of them have been
    // read, so a bad element never yields a half-filled row. Their order in the array is the
    // member order of SecretRow.
    std::string parts[3];
    for (std::size_t i = 0; i < 3; ++i) {
        auto text = read_text(value[i]);
        if (!text) return std::unexpected(std::move(text.error()));
        parts[i] = std::move(*text);
    }
    return SecretRow{std::move(parts[0]), std::move(parts[1]), std::move(parts[2])};
}

std::expected<AppContent, std::string> read_app_content(const Json& value) {
    if (auto bad = check_tuple(value, 4)) return std::unexpected(std::move(*bad));
    AppContent out;
    // Reads [title, prompt, html, version]: the first three elements are texts handled by one
    // loop, and the fourth is an integer read after it.
    for (std::size_t i = 0; i < 3; ++i) {
        auto text = read_text(value[i]);
        if (!text) return std::unexpected(std::move(text.error()));
        (i == 0 ? out.title : i == 1 ? out.prompt : out.html) = std::move(*text);
    }
    auto version = read_i64(value[3]);
    if (!version) return std::unexpected(std::move(version.error()));
    out.version = *version;
    return out;
}

std::expected<AppMeta, std::string> read_app_meta(const Json& value) {
    if (auto bad = check_tuple(value, 2)) return std::unexpected(std::move(*bad));
    auto title = read_text(value[0]);
    if (!title) return std::unexpected(std::move(title.error()));
    auto prompt = read_text(value[1]);
    if (!prompt) return std::unexpected(std::move(prompt.error()));
    return AppMeta{std::move(*title), std::move(*prompt)};
}

// Reads a pair [record, flag], as answered by calls that may either create a record or find an
// existing one. T is named by the caller and has to match what the reader gives, for example
// read_with_flag<VFile>(vfile_from_json).
template <typename T, typename Reader>
auto read_with_flag(Reader read) {
    return [read](const Json& value) -> std::expected<MaybeCreated<T>, std::string> {
        if (auto bad = check_tuple(value, 2)) return std::unexpected(std::move(*bad));
        auto record = read(value[0]);
        if (!record) return std::unexpected(std::move(record.error()));
        auto flag = read_bool(value[1]);
        if (!flag) return std::unexpected(std::move(flag.error()));
        return MaybeCreated<T>{std::move(*record), *flag};
    };
}

// ---- writers of the two query records only this client sends ----

Args new_vfile_json(const NewVFile& file) {
    // Unset optional fields are written as explicit nulls and not left out, so the object has the
    // same keys for every file. The result travels in a request header; see vfile_add().
    Args out = Args::object();
    out["name"] = file.name;
    out["folder_id"] = file.folder_id ? Args(*file.folder_id) : Args(nullptr);
    out["mime"] = file.mime;
    out["description"] = file.description;
    out["tags"] = file.tags;
    out["source"] = file.source;
    out["source_path"] = file.source_path ? Args(*file.source_path) : Args(nullptr);
    out["original_modified_at"] =
        file.original_modified_at ? Args(*file.original_modified_at) : Args(nullptr);
    return out;
}

// Builds the single argument of "vfile_page". An unset folder or limit is sent as null, which
// stays distinct from folder 0 or limit 0.
Args vfile_query_json(const VFileQuery& query) {
    Args out = Args::object();
    out["folder"] = query.folder ? Args(*query.folder) : Args(nullptr);
    out["q"] = query.q;
    out["sort"] = query.sort;
    out["desc"] = query.desc;
    out["limit"] = query.limit ? Args(*query.limit) : Args(nullptr);
    out["offset"] = query.offset;
    return out;
}

// Keeps a positional argument in its place when it has no value: a missing id must be sent as
// null, because dropping it would shift the arguments after it.
template <typename T>
Args opt(const std::optional<T>& value) {
    return value ? Args(*value) : Args(nullptr);
}

// ---- the calls ----

// One typed RPC: the "ok" value read by `read`; a mismatch is "unexpected answer to <op>: …".
template <typename Reader>
auto typed(ApiClient& client, std::string_view op, const Args& args, Reader read)
    -> StoreResult<typename decltype(read(std::declval<const Json&>()))::value_type> {
    // Failures from store_rpc() pass through unchanged, so a "no rows" error can still be told
    // from a plain message by the caller. Only a value of the wrong shape gets the text built
    // below.
    auto value = store_rpc(client, op, to_json_text(args));
    if (!value) return std::unexpected(std::move(value.error()));
    auto got = read(*value);
    if (!got)
        return std::unexpected(StoreError::msg(fmt::format("unexpected answer to {}: {}", op, got.error())));
    return std::move(*got);
}

// For operations whose success carries no data. The server must still answer with null; read_unit
// turns any other value into an error, even though the operation itself was reported as done.
StoreResult<void> unit_call(ApiClient& client, std::string_view op, const Args& args) {
    auto done = typed(client, op, args, read_unit);
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

// A logged operation's failure: one line, then the caller gives its default.
void log_failed(std::string_view op, const StoreError& error) {
    log_background(fmt::format("{} failed: {}", op, error.text()));
}

// Replaces a failed result by the fallback after logging it. An empty optional or list that the
// server really sent is a success and is not logged, so the caller cannot tell it from a failure;
// use a method returning StoreResult where that matters.
template <typename T>
T logged(std::string_view op, StoreResult<T> result, T fallback) {
    if (result) return std::move(*result);
    log_failed(op, result.error());
    return fallback;
}

void logged_unit(ApiClient& client, std::string_view op, const Args& args) {
    if (auto done = unit_call(client, op, args); !done) log_failed(op, done.error());
}

// Sent by calls without arguments: the request body is JSON null, not an empty array.
const Args kNoArgs = Args(nullptr);

// An answer read as an envelope outside the RPC path (file upload, merge): the reader's text alone.
std::expected<RpcAnswer, std::string> envelope_of(const http::Answer& answer) {
    // Checked before parsing, since a body cut at the size limit would otherwise show up as a JSON
    // syntax error and hide the real cause.
    if (answer.cut) return std::unexpected(std::string(kAnswerTooLargeText));
    auto value = parse_json(answer.body);
    if (!value) return std::unexpected("Failed to read JSON: " + value.error());
    auto envelope = rpc_answer_from_json(*value);
    if (!envelope) return std::unexpected("Failed to read JSON: " + envelope.error());
    return std::move(*envelope);
}

// Only the kind "no_rows" is mapped to its own error, and its message is dropped. Any other kind
// becomes a plain message, and the kind itself is lost.
StoreError from_wire(const WireError& error) {
    return error.kind == "no_rows" ? StoreError::no_rows() : StoreError::msg(error.message);
}

}  // namespace

// Posts one operation and returns the "ok" value of its envelope. args_text must already be JSON
// text, and op is put into the path as it is, so "meta_get" goes to /v1/rpc/meta_get. The checks
// run from the outside in: transport, size, JSON syntax, envelope shape, then an error reported by
// the server.
StoreResult<Json> store_rpc(ApiClient& client, std::string_view op, const std::string& args_text) {
    Call call;
    call.method = "POST";
    call.path = "/v1/rpc/" + std::string(op);
    call.json_body = args_text;
    call.bearer = true;
    call.max_body = kMaxRpcAnswerBytes;
    auto answer = client.send(call);
    // A failed exchange goes through mark_unauthorized(), which also supplies the text for the
    // error, so every path that sends a request should report its failures this way.
    if (!answer) return std::unexpected(StoreError::msg(client.mark_unauthorized(answer.error())));
    if (answer->cut) return std::unexpected(StoreError::msg(std::string(kAnswerTooLargeText)));
    auto value = parse_json(answer->body);
    if (!value)
        return std::unexpected(
            StoreError::msg("unreadable answer from the API server: Failed to read JSON: " + value.error()));
    auto envelope = rpc_answer_from_json(*value);
    if (!envelope)
        return std::unexpected(StoreError::msg(
            "unreadable answer from the API server: Failed to read JSON: " + envelope.error()));
    // The error alternative is ruled out here, which is what lets the std::get below take the
    // value without throwing.
    if (auto* error = std::get_if<WireError>(&*envelope)) return std::unexpected(from_wire(*error));
    return std::move(std::get<Json>(*envelope));
}

// ---- settings ----

std::optional<std::string> ApiStore::meta_get(const std::string& key) {
    // A missing key and a failed call both come back as nullopt; the failure is visible only in
    // the log. meta_get_checked() keeps the two apart.
    return logged("meta_get", meta_get_checked(key), std::optional<std::string>());
}

StoreResult<std::optional<std::string>> ApiStore::meta_get_checked(const std::string& key) {
    return typed(*client_, "meta_get", Args::array({key}), optional_of(read_text));
}

// Sends the same operation as meta_set_checked(), but a failure is only logged, so the caller
// cannot know whether the value was stored.
void ApiStore::meta_set(const std::string& key, const std::string& value) {
    logged_unit(*client_, "meta_set", Args::array({key, value}));
}

StoreResult<void> ApiStore::meta_set_checked(const std::string& key, const std::string& value) {
    return unit_call(*client_, "meta_set", Args::array({key, value}));
}

void ApiStore::meta_delete(const std::string& key) {
    logged_unit(*client_, "meta_delete", Args::array({key}));
}

// An unreachable server gives an empty list here, the same as a library without folders.
std::vector<Folder> ApiStore::folders() {
    return logged("folders", typed(*client_, "folders", kNoArgs, list_of(folder_from_json)),
                  std::vector<Folder>());
}

StoreResult<void> ApiStore::add_folder(const std::string& name, const std::string& path) {
    return unit_call(*client_, "add_folder", Args::array({name, path}));
}

StoreResult<void> ApiStore::remove_folder(const std::string& name) {
    return unit_call(*client_, "remove_folder", Args::array({name}));
}

// On failure the list is empty, so a caller that consults it finds no host allowed rather than a
// stale answer.
std::vector<std::string> ApiStore::allowed_hosts() {
    return logged("allowed_hosts", typed(*client_, "allowed_hosts", kNoArgs, list_of(read_text)),
                  std::vector<std::string>());
}

void ApiStore::allow_host(const std::string& host) {
    logged_unit(*client_, "allow_host", Args::array({host}));
}

void ApiStore::remove_host(const std::string& host) {
    logged_unit(*client_, "remove_host", Args::array({host}));
}

// ---- stored files ----

StoreResult<MaybeCreated<VFile>> ApiStore::vfile_add(const NewVFile& file, const std::string& bytes) {
    // The request body is taken up by the file's bytes, so the description travels beside it in a
    // header. The JSON text is kept in a named local because the span passed to base64_encode()
    // below points into it.
    const std::string meta = to_json_text(new_vfile_json(file));
    Call call;
    call.method = "POST";
    call.path = "/v1/files";
    call.raw_body = bytes;
    call.content_type = "application/octet-stream";
    call.bearer = true;
    // Base64 keeps the JSON within characters a header may carry; names and descriptions can hold
    // line breaks or non-ASCII text.
    call.headers.push_back(
        {"X-MoxAlt-File",
         base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(meta.data()), meta.size()))});
    auto answer = client_->send(call);
    if (!answer) return std::unexpected(StoreError::msg(client_->mark_unauthorized(answer.error())));
    auto envelope = envelope_of(*answer);
    if (!envelope) return std::unexpected(StoreError::msg(std::move(envelope.error())));
    if (auto* error = std::get_if<WireError>(&*envelope)) return std::unexpected(from_wire(*error));
    // The "ok" value is [file, flag]. A mismatch is reported with the reader's text alone, without
    // the "unexpected answer to" prefix that typed() adds.
    auto pair = read_with_flag<VFile>(vfile_from_json)(std::get<Json>(*envelope));
    if (!pair) return std::unexpected(StoreError::msg(std::move(pair.error())));
    return std::move(*pair);
}

std::optional<VFile> ApiStore::vfile_get(std::int64_t file_id) {
    return logged("vfile_get",
                  typed(*client_, "vfile_get", Args::array({file_id}), optional_of(vfile_from_json)),
                  std::optional<VFile>());
}

// Fetches the bytes with a plain GET rather than an RPC, so the body is the content itself and has
// no envelope. nullopt stands for both a missing file and a failure, and an empty file gives an
// empty string.
std::optional<std::string> ApiStore::vfile_data(std::int64_t file_id) {
    auto answer = client_->send(bearer_get(fmt::format("/v1/files/{}/data", file_id), kMaxRpcAnswerBytes));
    if (!answer) {
        // A 404 is the ordinary "no such file" answer: it is returned before the logging and does
        // not reach mark_unauthorized().
        if (answer.error().status == 404) return std::nullopt;
        log_background("vfile_data failed: " + client_->mark_unauthorized(answer.error()));
        return std::nullopt;
    }
    // A cut body is only the first part of the file. It is dropped whole, since the caller could
    // not see that the rest is missing.
    if (answer->cut) {
        log_background("vfile_data failed: " + std::string(kAnswerTooLargeText));
        return std::nullopt;
    }
    return std::move(answer->body);
}

StoreResult<std::vector<VFile>> ApiStore::vfile_list(const std::string& search,
                                                     const std::string& mime_prefix, const std::string& tag,
                                                     std::int64_t limit) {
    return typed(*client_, "vfile_list", Args::array({search, mime_prefix, tag, limit}),
                 list_of(vfile_from_json));
}

// The query object is wrapped in an array because arguments are positional: the body is [{...}],
// one argument, not the bare object.
StoreResult<VFilePage> ApiStore::vfile_page(const VFileQuery& query) {
    return typed(*client_, "vfile_page", Args::array({vfile_query_json(query)}), vfile_page_from_json);
}

// An empty folder_id is sent as [null], a call with one null argument, which differs from sending
// no arguments.
StoreResult<std::vector<VFile>> ApiStore::vfile_folder(std::optional<std::int64_t> folder_id) {
    return typed(*client_, "vfile_folder", Args::array({opt(folder_id)}), list_of(vfile_from_json));
}

StoreResult<bool> ApiStore::vfile_update(std::int64_t file_id, const std::string& name,
                                         const std::string& description,
                                         const std::vector<std::string>& tags) {
    // Wrapping the tags makes them one nested array, so the call always has four arguments: tags
    // "a" and "b" give [5, name, description, ["a","b"]] for file 5.
    return typed(*client_, "vfile_update", Args::array({file_id, name, description, Args(tags)}), read_bool);
}

void ApiStore::vfile_opened(std::int64_t file_id) {
    logged_unit(*client_, "vfile_opened", Args::array({file_id}));
}

StoreResult<bool> ApiStore::vfile_move(std::int64_t file_id, std::optional<std::int64_t> folder_id) {
    return typed(*client_, "vfile_move", Args::array({file_id, opt(folder_id)}), read_bool);
}

StoreResult<bool> ApiStore::vfile_delete(std::int64_t file_id) {
    return typed(*client_, "vfile_delete", Args::array({file_id}), read_bool);
}

StoreResult<std::vector<VFolder>> ApiStore::vfolders() {
    return typed(*client_, "vfolders", kNoArgs, list_of(vfolder_from_json));
}

StoreResult<MaybeCreated<VFolder>> ApiStore::vfolder_create(std::optional<std::int64_t> parent_id,
                                                            const std::string& name) {
    // parent_id is null when there is no parent. The flag in the answer is kept beside the folder
    // in the result, so the caller sees which of the two outcomes occurred.
    return typed(*client_, "vfolder_create", Args::array({opt(parent_id), name}),
                 read_with_flag<VFolder>(vfolder_from_json));
}

StoreResult<bool> ApiStore::vfolder_rename(std::int64_t folder_id, const std::string& name) {
    return typed(*client_, "vfolder_rename", Args::array({folder_id, name}), read_bool);
}

StoreResult<bool> ApiStore::vfolder_move(std::int64_t folder_id, std::optional<std::int64_t> parent_id) {
    return typed(*client_, "vfolder_move", Args::array({folder_id, opt(parent_id)}), read_bool);
}

StoreResult<bool> ApiStore::vfolder_delete(std::int64_t folder_id) {
    return typed(*client_, "vfolder_delete", Args::array({folder_id}), read_bool);
}

// ---- connectors ----

StoreResult<std::vector<ConnectorState>> ApiStore::connector_states() {
    return typed(*client_, "connector_states", kNoArgs, list_of(connector_state_from_json));
}

// A failed call looks like a connector without stored values; the reason is only in the log.
std::vector<ConnectorValue> ApiStore::connector_values(const std::string& connector) {
    return logged(
        "connector_values",
        typed(*client_, "connector_values", Args::array({connector}), list_of(read_connector_value)),
        std::vector<ConnectorValue>());
}

StoreResult<void> ApiStore::set_connector_values(const std::string& connector,
                                                 const std::vector<ConnectorValue>& values) {
    // All values go in one request, as [connector, [[key, value, secret], ...]]. An empty vector
    // is still sent, with an empty inner array.
    Args rows = Args::array();
    for (const ConnectorValue& v : values) rows.push_back(Args::array({v.key, v.value, v.secret}));
    return unit_call(*client_, "set_connector_values", Args::array({connector, rows}));
}

// nullopt covers two cases: the server answered null, or the call failed and was logged. Callers
// must not read it as false without deciding what either case means to them.
std::optional<bool> ApiStore::connector_enabled(const std::string& connector) {
    return logged("connector_enabled",
                  typed(*client_, "connector_enabled", Args::array({connector}), optional_of(read_bool)),
                  std::optional<bool>());
}

void ApiStore::set_connector_enabled(const std::string& connector, bool enabled) {
    logged_unit(*client_, "set_connector_enabled", Args::array({connector, enabled}));
}

void ApiStore::delete_connector(const std::string& connector) {
    logged_unit(*client_, "delete_connector", Args::array({connector}));
}

void ApiStore::delete_all_connectors() {
    logged_unit(*client_, "delete_all_connectors", kNoArgs);
}

// As with connector_enabled(), a failed call ends as nullopt, the same as no recorded approval.
std::optional<std::string> ApiStore::plugin_approval(const std::string& plugin) {
    return logged("plugin_approval",
                  typed(*client_, "plugin_approval", Args::array({plugin}), optional_of(read_text)),
                  std::optional<std::string>());
}

void ApiStore::set_plugin_approval(const std::string& plugin, const std::string& hash) {
    logged_unit(*client_, "set_plugin_approval", Args::array({plugin, hash}));
}

StoreResult<std::vector<SecretRow>> ApiStore::secret_rows() {
    return typed(*client_, "secret_rows", kNoArgs, list_of(read_secret_row));
}

// Sends the resealed rows and the settings in a single request, as [[[connector, key, old, new],
// ...], [[key, value], ...]]. The old value goes along with the new one, so the receiver can see
// which stored value each replacement was made from.
StoreResult<void> ApiStore::apply_reseal(const std::vector<ResealRow>& rows,
                                         const std::vector<SettingEntry>& settings) {
    Args sent = Args::array();
    for (const ResealRow& r : rows)
        sent.push_back(Args::array({r.connector, r.key, r.old_value, r.new_value}));
    Args pairs = Args::array();
    for (const auto& [key, value] : settings) pairs.push_back(Args::array({key, value}));
    return unit_call(*client_, "apply_reseal", Args::array({sent, pairs}));
}

// Reads the secret rows, passes each through fn on this side and sends all results back at once. A
// failure of fn at any row returns before apply_reseal(), so no row is replaced by then. With no
// rows, fn is never called, but the settings are still sent.
std::expected<void, std::string> ApiStore::reseal(const ResealFn& fn,
                                                  const std::vector<SettingEntry>& settings) {
    auto rows = secret_rows();
    if (!rows) return std::unexpected(rows.error().text());
    std::vector<ResealRow> resealed;
    resealed.reserve(rows->size());
    for (SecretRow& row : *rows) {
        // fn gets the name "connector/key" along with the current value, for example "mail/token".
        // This must run before the moves below, which empty the row.
        auto sealed = fn(row.connector + "/" + row.key, row.value);
        if (!sealed) return std::unexpected(std::move(sealed.error()));
        resealed.push_back(
            {std::move(row.connector), std::move(row.key), std::move(row.value), std::move(*sealed)});
    }
    if (auto applied = apply_reseal(resealed, settings); !applied)
        return std::unexpected(applied.error().text());
    return {};
}

// ---- transfer ----

StoreResult<void> ApiStore::export_to(const std::string& path) {
    const std::filesystem::path target(path);
    // The answer is written to a temporary file and the target is touched only by the final move,
    // so a broken download does not leave a partial file under the target's name. Placing it
    // beside the target lets the move stay within one directory.
    const std::filesystem::path temp = temp_path_beside(target);
    UniqueFd file;
    // Keeps the text of a local file error, so that after send_to() fails it can be told whether
    // the disk or the exchange was the cause.
    std::string write_error;
    // The file is made at the first piece, so a refused request leaves nothing behind.
    const http::BodySink sink = [&](std::string_view piece) -> std::expected<void, std::string> {
        if (!file) {
            // O_EXCL makes the open fail if the name is already taken, so an existing file is
            // never overwritten; O_NOFOLLOW refuses a symbolic link in its place. Mode 0600 keeps
            // the exported library readable by its owner only.
            file.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
            if (!file) {
                write_error = errno_text(errno);
                return std::unexpected(write_error);
            }
        }
        // Zero means that the whole piece was written; any other result is an errno value.
        // Returning an error from the sink is how the transfer is told to stop.
        if (int error = write_all_fd(file.get(), piece); error != 0) {
            write_error = errno_text(error);
            return std::unexpected(write_error);
        }
        return {};
    };
    Call call = bearer_get("/v1/export", kMaxErrorTextBytes);
    auto answer = client_->send_to(call, &sink);
    // Removes the temporary file only if this call opened it. When the open failed because the
    // name was taken, the descriptor is empty and the other file is left alone.
    auto drop_temp = [&] {
        if (file) {
            file.reset();
            std::error_code ignored;
            std::filesystem::remove(temp, ignored);
        }
    };
    if (!answer) {
        drop_temp();
        // A local write error comes first: the exchange failed because the sink refused a piece,
        // so the server must not be blamed and mark_unauthorized() is not involved.
        if (!write_error.empty()) return std::unexpected(StoreError::msg(write_error));
        return std::unexpected(StoreError::msg(client_->mark_unauthorized(answer.error())));
    }
    if (!file) {  // an empty body still makes an empty file
        file.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!file) return std::unexpected(StoreError::msg(errno_text(errno)));
    }
    // fsync has to come before close, while the descriptor is still open, and both before the
    // move, so that the target's name is not given to data that failed to reach the disk.
    int error = ::fsync(file.get()) != 0 ? errno : 0;
    // The close runs even when fsync failed, and its own error counts only if there was none
    // before; the first cause is the one reported.
    if (const int closed = file.close(); error == 0) error = closed;
    if (error != 0) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        return std::unexpected(StoreError::msg(errno_text(error)));
    }
    if (auto moved = move_into_place(temp, target, Durability::file_and_name); !moved) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        return std::unexpected(StoreError::msg(moved.error().text()));
    }
    return {};
}

// Always refuses, without contacting the server or looking at the path. The text sends the user to
// the command that adds a library instead.
StoreResult<void> ApiStore::replace(const std::string& path) {
    (void)path;
    return std::unexpected(StoreError::msg(std::string(kReplaceText)));
}

StoreResult<MergeSummary> ApiStore::merge(const std::string& path) {
    // The file goes out as it is read from its descriptor: a library of gigabytes never sits in memory.
    auto file = open_regular_file(path);
    struct stat info {};
    // Folds a failed fstat into the same expected as a failed open, so both are reported by the
    // one check below. The size is needed because the body source is given its length up front.
    if (file && ::fstat(file->get(), &info) != 0) file = std::unexpected(FileError::from_errno(errno));
    if (!file) return std::unexpected(StoreError::msg("could not read the file: " + file.error().text()));
    Call call;
    call.method = "POST";
    call.path = "/v1/merge";
    // The descriptor moves into the body source here, so file must not be used after this line.
    http::BodySource body = http::file_body(std::move(*file), static_cast<std::uint64_t>(info.st_size));
    // A file that fails while it is sent fails the merge with the system's text, not as an unreachable
    // server. Written on the client's loop, read here once the exchange has ended.
    auto read_error = std::make_shared<std::string>();
    // Wraps the original reader without changing its result and notes the error text on the way.
    // The string is shared, so it stays valid for the wrapper wherever the call keeps it.
    body.read = [read = std::move(body.read), read_error](std::uint64_t offset, std::span<char> into) {
        auto got = read(offset, into);
        if (!got) *read_error = got.error();
        return got;
    };
    call.body_source = std::move(body);
    call.content_type = "application/octet-stream";
    call.bearer = true;
    call.max_body = kMaxRpcAnswerBytes;
    auto answer = client_->send(call);
    // Has to be tested before the general failure below: a failed read also ends the exchange with
    // an error, and that one would hide the text of the file error.
    if (!answer && !read_error->empty()) return std::unexpected(StoreError::msg(*read_error));
    if (!answer) return std::unexpected(StoreError::msg(client_->mark_unauthorized(answer.error())));
    auto envelope = envelope_of(*answer);
    if (!envelope) return std::unexpected(StoreError::msg(std::move(envelope.error())));
    // Only the message is used here; unlike from_wire(), the kind is not looked at.
    if (auto* error = std::get_if<WireError>(&*envelope))
        return std::unexpected(StoreError::msg(error->message));
    auto summary = merge_summary_from_json(std::get<Json>(*envelope));
    if (!summary) return std::unexpected(StoreError::msg(std::move(summary.error())));
    return std::move(*summary);
}

// ---- apps ----

StoreResult<std::int64_t> ApiStore::insert_app(const std::string& prompt, const std::string& title,
                                               const std::string& html, const std::string& provider,
                                               const std::string& model, const std::string& language) {
    return typed(*client_, "insert_app", Args::array({prompt, title, html, provider, model, language}),
                 read_i64);
}

StoreResult<void> ApiStore::update_app(std::int64_t app_id, const std::string& request,
                                       const std::string& html, const std::string& provider,
                                       const std::string& model) {
    return unit_call(*client_, "update_app", Args::array({app_id, request, html, provider, model}));
}

// Three results are possible besides an error: the server's null arrives as nullopt, apart from
// true and false. An absent title is sent as null, while an empty title is sent as "".
StoreResult<std::optional<bool>> ApiStore::edit_app(std::int64_t app_id, const std::string& request,
                                                    const std::string& html,
                                                    const std::optional<std::string>& title) {
    return typed(*client_, "edit_app", Args::array({app_id, request, html, opt(title)}),
                 optional_of(read_bool));
}

StoreResult<void> ApiStore::set_prompt(std::int64_t app_id, const std::string& prompt,
                                       const std::string& title) {
    return unit_call(*client_, "set_prompt", Args::array({app_id, prompt, title}));
}

StoreResult<bool> ApiStore::set_app_title(std::int64_t app_id, const std::string& title) {
    return typed(*client_, "set_app_title", Args::array({app_id, title}), read_bool);
}

StoreResult<void> ApiStore::touch(std::int64_t app_id) {
    return unit_call(*client_, "touch", Args::array({app_id}));
}

StoreResult<std::optional<std::int64_t>> ApiStore::find_by_html(const std::string& html) {
    return typed(*client_, "find_by_html", Args::array({html}), optional_of(read_i64));
}

StoreResult<void> ApiStore::set_windows(std::int64_t app_id, const Windows& windows) {
    return unit_call(*client_, "set_windows", Args::array({app_id, windows_to_json(windows)}));
}

// ---- versions ----

// A null answer where the local library reports a missing row.
template <typename T>
StoreResult<T> required_row(StoreResult<std::optional<T>> got) {
    // Turns "call worked, but no row" into the no_rows error, so callers handle one kind of
    // failure as they would with a local library. A failed call keeps its own error, and the inner
    // value is moved out only after both checks.
    if (!got) return std::unexpected(std::move(got.error()));
    if (!*got) return std::unexpected(StoreError::no_rows());
    return std::move(**got);
}

StoreResult<VersionList> ApiStore::versions(std::int64_t app_id) {
    return required_row(
        typed(*client_, "versions", Args::array({app_id}), optional_of(version_list_from_json)));
}

// An unknown version and a failed call both give nullopt. The other version calls return
// StoreResult and keep the two apart.
std::optional<std::int64_t> ApiStore::version_row(std::int64_t app_id, std::int64_t version) {
    return logged("version_row",
                  typed(*client_, "version_row", Args::array({app_id, version}), optional_of(read_i64)),
                  std::optional<std::int64_t>());
}

StoreResult<std::optional<VersionDiff>> ApiStore::version_diff(std::int64_t app_id,
                                                               std::int64_t version_row_id) {
    return typed(*client_, "version_diff", Args::array({app_id, version_row_id}),
                 optional_of(version_diff_from_json));
}

StoreResult<std::optional<std::int64_t>> ApiStore::restore_version(std::int64_t app_id,
                                                                   std::int64_t version_row_id) {
    return typed(*client_, "restore_version", Args::array({app_id, version_row_id}), optional_of(read_i64));
}

StoreResult<std::optional<std::int64_t>> ApiStore::step_version(std::int64_t app_id, std::int64_t step) {
    return typed(*client_, "step_version", Args::array({app_id, step}), optional_of(read_i64));
}

// ---- reading and listing ----

StoreResult<AppContent> ApiStore::app(std::int64_t app_id, std::optional<std::int64_t> version) {
    // The operation is named "app_source" on the wire, unlike the method. Without a version the
    // second argument is null.
    return required_row(
        typed(*client_, "app_source", Args::array({app_id, opt(version)}), optional_of(read_app_content)));
}

StoreResult<CachedApp> ApiStore::get(std::int64_t app_id) {
    return required_row(typed(*client_, "get", Args::array({app_id}), optional_of(cached_app_from_json)));
}

StoreResult<AppMeta> ApiStore::meta(std::int64_t app_id) {
    return required_row(typed(*client_, "meta", Args::array({app_id}), optional_of(read_app_meta)));
}

StoreResult<AppsPage> ApiStore::apps_page(const AppsQuery& query) {
    // The query becomes the only element of the argument array, the same [{...}] shape that
    // vfile_page() sends.
    Args args = Args::array();
    args.push_back(apps_query_to_json(query));
    return typed(*client_, "apps_page", args, apps_page_from_json);
}

StoreResult<std::vector<AppSummary>> ApiStore::list_apps() {
    return typed(*client_, "list_apps", kNoArgs, list_of(app_summary_from_json));
}

StoreResult<std::vector<AppSummary>> ApiStore::app_briefs(std::int64_t limit) {
    return typed(*client_, "app_briefs", Args::array({limit}), list_of(app_summary_from_json));
}

StoreResult<std::vector<AppInfo>> ApiStore::app_infos(const std::string& search, std::int64_t limit) {
    return typed(*client_, "app_infos", Args::array({search, limit}), list_of(app_info_from_json));
}

StoreResult<std::vector<AppSummary>> ApiStore::apps_by_ids(const std::vector<std::int64_t>& ids) {
    Args args = Args::array();
    // The ids are one argument, not one argument each: ids 3 and 5 must go out as [[3,5]], and
    // [3,5] would read as two arguments. An empty list gives [[]].
    args.push_back(Args(ids));
    return typed(*client_, "apps_by_ids", args, list_of(app_summary_from_json));
}

StoreResult<std::int64_t> ApiStore::count_apps() {
    return typed(*client_, "count_apps", kNoArgs, read_i64);
}

StoreResult<std::vector<std::string>> ApiStore::categories() {
    return typed(*client_, "categories", kNoArgs, list_of(read_text));
}

StoreResult<std::vector<AppRev>> ApiStore::app_revs() {
    // Each element is a pair of app id and text; app_thumb_revs() reads the same shape and type
    // from another operation.
    return typed(*client_, "app_revs", kNoArgs, list_of(read_id_text<AppRev>));
}

// ---- attributes ----

StoreResult<bool> ApiStore::set_app_public(std::int64_t app_id, bool value) {
    return typed(*client_, "set_app_public", Args::array({app_id, value}), read_bool);
}
StoreResult<bool> ApiStore::app_public(std::int64_t app_id) {
    return typed(*client_, "app_public", Args::array({app_id}), read_bool);
}
StoreResult<bool> ApiStore::set_app_anon_readable(std::int64_t app_id, bool value) {
    return typed(*client_, "set_app_anon_readable", Args::array({app_id, value}), read_bool);
}
StoreResult<bool> ApiStore::app_anon_readable(std::int64_t app_id) {
    return typed(*client_, "app_anon_readable", Args::array({app_id}), read_bool);
}
StoreResult<bool> ApiStore::set_app_prompts_public(std::int64_t app_id, bool value) {
    return typed(*client_, "set_app_prompts_public", Args::array({app_id, value}), read_bool);
}
StoreResult<bool> ApiStore::app_prompts_public(std::int64_t app_id) {
    return typed(*client_, "app_prompts_public", Args::array({app_id}), read_bool);
}
StoreResult<bool> ApiStore::set_app_completed(std::int64_t app_id, bool value) {
    return typed(*client_, "set_app_completed", Args::array({app_id, value}), read_bool);
}
StoreResult<bool> ApiStore::app_completed(std::int64_t app_id) {
    return typed(*client_, "app_completed", Args::array({app_id}), read_bool);
}
StoreResult<bool> ApiStore::set_app_category(std::int64_t app_id, const std::string& category) {
    return typed(*client_, "set_app_category", Args::array({app_id, category}), read_bool);
}
StoreResult<bool> ApiStore::set_app_design_system(std::int64_t app_id,
                                                  const std::optional<std::string>& design_system) {
    // An absent design system is sent as null and an empty one as "", so the two remain distinct
    // on the wire.
    return typed(*client_, "set_app_design_system", Args::array({app_id, opt(design_system)}), read_bool);
}
StoreResult<bool> ApiStore::set_app_citations(std::int64_t app_id, const std::string& citations) {
    return typed(*client_, "set_app_citations", Args::array({app_id, citations}), read_bool);
}
// nullopt is the server's null and differs from an empty text; failures come separately through
// StoreResult.
StoreResult<std::optional<std::string>> ApiStore::app_citations(std::int64_t app_id) {
    return typed(*client_, "app_citations", Args::array({app_id}), optional_of(read_text));
}
StoreResult<bool> ApiStore::set_app_description(std::int64_t app_id, const std::string& description) {
    return typed(*client_, "set_app_description", Args::array({app_id, description}), read_bool);
}
StoreResult<std::optional<std::string>> ApiStore::app_description(std::int64_t app_id) {
    return typed(*client_, "app_description", Args::array({app_id}), optional_of(read_text));
}
// As with the design system, passing no picture still sends a call, with null as its second
// argument; it does not skip the update.
StoreResult<bool> ApiStore::set_app_thumb(std::int64_t app_id, const std::optional<std::string>& data) {
    return typed(*client_, "set_app_thumb", Args::array({app_id, opt(data)}), read_bool);
}
StoreResult<std::optional<std::string>> ApiStore::app_thumb(std::int64_t app_id) {
    return typed(*client_, "app_thumb", Args::array({app_id}), optional_of(read_text));
}
StoreResult<std::vector<AppThumb>> ApiStore::app_thumbs() {
    return typed(*client_, "app_thumbs", kNoArgs, list_of(read_id_text<AppThumb>));
}
StoreResult<std::vector<AppRev>> ApiStore::app_thumb_revs() {
    return typed(*client_, "app_thumb_revs", kNoArgs, list_of(read_id_text<AppRev>));
}

// ---- deleting and restoring ----

StoreResult<std::optional<DeleteOutcome>> ApiStore::delete_current(std::int64_t app_id) {
    return typed(*client_, "delete_current", Args::array({app_id}), optional_of(delete_outcome_from_json));
}

StoreResult<std::vector<DeletedItem>> ApiStore::deleted_items() {
    return typed(*client_, "deleted_items", kNoArgs, list_of(deleted_item_from_json));
}

// An absent version_row_id is sent as null in second place, so the call has two arguments either
// way; purge() does the same.
StoreResult<std::optional<std::string>> ApiStore::restore_deleted(
    std::int64_t app_id, std::optional<std::int64_t> version_row_id) {
    return typed(*client_, "restore_deleted", Args::array({app_id, opt(version_row_id)}),
                 optional_of(read_text));
}

StoreResult<bool> ApiStore::purge(std::int64_t app_id, std::optional<std::int64_t> version_row_id) {
    return typed(*client_, "purge", Args::array({app_id, opt(version_row_id)}), read_bool);
}

StoreResult<std::int64_t> ApiStore::purge_all() {
    // Read as an unsigned count and then narrowed, so an answer too large for the signed result is
    // an error rather than a negative number. delete_prompt() reads its count the same way.
    return typed(*client_, "purge_all", kNoArgs, read_count_i64);
}

StoreResult<bool> ApiStore::delete_app(std::int64_t app_id) {
    return typed(*client_, "delete_app", Args::array({app_id}), read_bool);
}

StoreResult<void> ApiStore::clear_apps() {
    return unit_call(*client_, "clear_apps", kNoArgs);
}

// ---- requests and turns ----

StoreResult<std::int64_t> ApiStore::log_prompt(const std::string& text) {
    return typed(*client_, "log_prompt", Args::array({text}), read_i64);
}

StoreResult<void> ApiStore::link_prompt(std::int64_t prompt_id, std::int64_t app_id, bool from_cache) {
    return unit_call(*client_, "link_prompt", Args::array({prompt_id, app_id, from_cache}));
}

StoreResult<void> ApiStore::set_prompt_root(std::int64_t prompt_id, std::optional<std::int64_t> root_id) {
    return unit_call(*client_, "set_prompt_root", Args::array({prompt_id, opt(root_id)}));
}

StoreResult<std::int64_t> ApiStore::delete_prompt(const std::string& text, bool with_follow_ups) {
    return typed(*client_, "delete_prompt", Args::array({text, with_follow_ups}), read_count_i64);
}

// The whole turn is serialized by turn_record_json() and sent as one positional argument, so a
// change to the record's fields does not change the argument list.
StoreResult<void> ApiStore::insert_turn(const TurnRecord& turn) {
    Args args = Args::array();
    args.push_back(turn_record_json(turn));
    return unit_call(*client_, "insert_turn", args);
}

StoreResult<nlohmann::json> ApiStore::stats() {
    return typed(*client_, "stats", kNoArgs, read_any);
}

// ---- looking back ----

StoreResult<std::vector<Ranked>> ApiStore::rank(const std::string& request, float threshold,
                                                std::size_t limit) {
    // JSON has no notation for infinity or NaN, so a threshold that is not finite is sent as null.
    // A finite one is widened from float to double, so 0.8f is held as about 0.800000011920929,
    // the float's exact value and not a rounded 0.8.
    const Args lowest = std::isfinite(threshold) ? Args(threshold) : Args(nullptr);
    return typed(*client_, "rank", Args::array({Args(request), lowest, Args(limit)}),
                 list_of(ranked_from_json));
}

StoreResult<std::vector<PromptThread>> ApiStore::prompt_threads(std::size_t limit) {
    return typed(*client_, "prompt_threads", Args::array({limit}), list_of(prompt_thread_from_json));
}

StoreResult<std::vector<std::string>> ApiStore::recent_prompts(std::size_t limit) {
    return typed(*client_, "recent_prompts", Args::array({limit}), list_of(read_text));
}

}  // namespace brelin::api
