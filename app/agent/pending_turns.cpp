/*
 * Keeps unsent turn rows in one JSON array and sends them later, person by person. Both entry
 * points take the same lock, read the whole array, change it in memory and write it back as a
 * whole, so the rows keep their order. A failed write is logged and the caller is not told.
 */
#include "app/agent/pending_turns.hpp"

#include <mutex>

#include "base/file.hpp"
#include "base/log.hpp"
#include "core/api/looks_calls.hpp"
#include "core/paths.hpp"
#include "store/turn_record.hpp"

namespace brelin {
namespace {

// 16 times 1,048,576, which is 16,777,216 bytes.
constexpr std::size_t kMaxFileBytes = 16u << 20;

std::mutex& file_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::filesystem::path pending_file() {
    return app_home_dir() / "pending-turns.json";
}

// The kept rows, each {"user", "turn"}; an unreadable file reads as none (and is replaced at the next write).
Json read_kept() {
    auto text = read_regular_file(pending_file(), kMaxFileBytes);
    if (!text) return Json::array();
    auto kept = parse_json(*text);
    if (!kept || !kept->is_array()) return Json::array();
    return std::move(*kept);
}

void write_kept(const Json& kept) {
    std::error_code ignored;
    // No rows means no file; read_kept takes a missing file as an empty array.
    if (kept.empty()) {
        std::filesystem::remove(pending_file(), ignored);
        return;
    }
    if (auto made = create_private_folders(app_home_dir()); !made) {
        log_background("could not keep a turn's statistics for later: " + made.error().text());
        return;
    }
    if (auto written = write_file_atomic(pending_file(), kept.dump()); !written)
        log_background("could not keep a turn's statistics for later: " + written.error().text());
}

}  // namespace

void keep_pending_turn(std::string_view user_id, const TurnRecord& row) {
    // Held from the read to the write: otherwise two calls could start from the same array and one
    // row would be lost.
    std::lock_guard lock(file_mutex());
    Json kept = read_kept();
    Json entry = Json::object();
    entry["user"] = user_id;
    entry["turn"] = Json(turn_record_json(row));
    kept.push_back(std::move(entry));
    write_kept(kept);
}

std::size_t send_pending_turns(api::ApiClient& client, std::string_view user_id) {
    std::lock_guard lock(file_mutex());
    Json kept = read_kept();
    Json left = Json::array();
    std::size_t sent = 0;
    bool refused = false;
    for (Json& entry : kept) {
        // An entry of another shape was not written here: dropped.
        if (!entry.is_object() || !entry.contains("turn") || !entry.contains("user") ||
            !entry["user"].is_string())
            continue;
        // After one failed call the rest is kept unsent. For person A with rows A1, B1, A2, A3 and
        // a failure at A2, only A1 goes out; B1, A2 and A3 stay in that order and the count is 1.
        if (refused || entry["user"].get<std::string>() != user_id) {
            left.push_back(std::move(entry));
            continue;
        }
        if (auto written = api::rpc_call(client, "insert_turn", Json::array({entry["turn"]})); !written) {
            log_background("could not record turn statistics: " + written.error());
            refused = true;
            left.push_back(std::move(entry));
            continue;
        }
        ++sent;
    }
    // Equal sizes mean that no row was sent or dropped, so the file already holds the right rows.
    if (left.size() != kept.size()) write_kept(left);
    return sent;
}

}  // namespace brelin
