#include "app/debug_log.hpp"

#include <chrono>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace brelin {
namespace {

// What every JSON value costs besides its texts: the value itself and its place in its container.
constexpr std::size_t kValueCost = 32;

std::int64_t now_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

bool peeked_kind(std::string_view kind) {
    return kind == "user" || kind == "sse";
}

}  // namespace

namespace {

struct DebugRecord {
    std::uint64_t seq = 0;
    std::int64_t ts = 0;  // milliseconds since 1970; 0 for a clock before 1970
    std::string kind;
    Json data;
    std::size_t bytes = 0;  // what the record counts against the byte budget

    OrderedJson to_json() const;
};

}  // namespace

struct DebugLog::Backlog {
    std::deque<DebugRecord> records;
    std::size_t bytes = 0;
};

DebugLog::DebugLog() : backlog_(std::make_unique<Backlog>()) {}
DebugLog::DebugLog(Limits limits) : limits_(limits), backlog_(std::make_unique<Backlog>()) {}
DebugLog::~DebugLog() = default;

OrderedJson DebugRecord::to_json() const {
    OrderedJson record = OrderedJson::object();
    record["seq"] = seq;
    record["ts"] = ts;
    record["kind"] = kind;
    record["data"] = OrderedJson(data);
    return record;
}

std::size_t approximate_json_bytes(const Json& value) {
    // Iterative, so a deeply nested value cannot exhaust the stack.
    std::size_t total = 0;
    std::vector<const Json*> pending{&value};
    while (!pending.empty()) {
        const Json* item = pending.back();
        pending.pop_back();
        total += kValueCost;
        if (item->is_string()) {
            total += item->get_ref<const std::string&>().size();
        } else if (item->is_object()) {
            for (auto it = item->begin(); it != item->end(); ++it) {
                total += it.key().size() + kValueCost;
                pending.push_back(&it.value());
            }
        } else if (item->is_array()) {
            for (const Json& element : *item) pending.push_back(&element);
        } else if (item->is_binary()) {
            total += item->get_binary().size();
        }
    }
    return total;
}

void DebugLog::activate(std::shared_ptr<DebugWindows> windows) {
    if (!windows) return;
    std::call_once(activated_, [&] {
        owner_ = std::move(windows);
        windows_.store(owner_.get(), std::memory_order_release);
    });
}

void DebugLog::emit(std::string_view kind, Json data) {
    DebugWindows* windows = windows_.load(std::memory_order_acquire);
    if (windows == nullptr) return;

    DebugRecord record;
    record.ts = now_millis();
    record.seq = seq_.fetch_add(1, std::memory_order_relaxed);
    record.kind = std::string(kind);
    record.data = std::move(data);
    record.bytes = sizeof(DebugRecord) + record.kind.size() + approximate_json_bytes(record.data);

    // Written out only for a window that will show it: streamed events are the most frequent records.
    const bool to_debug = windows->has_window("debug");
    const bool to_main = peek_.load(std::memory_order_relaxed) && peeked_kind(kind);
    std::optional<OrderedJson> payload;
    if (to_debug || to_main) payload = record.to_json();

    {
        std::lock_guard lock(mutex_);
        auto& records = backlog_->records;
        while (!records.empty() &&
               (records.size() >= limits_.records || backlog_->bytes + record.bytes > limits_.bytes)) {
            backlog_->bytes -= records.front().bytes;
            records.pop_front();
        }
        backlog_->bytes += record.bytes;
        records.push_back(std::move(record));
    }

    try {
        if (to_debug) windows->emit("debug", "debug://event", *payload);
        if (to_main) windows->emit("main", "debug://peek", *payload);
    } catch (...) {
        // A window that cannot take the event simply misses it.
    }
}

std::uint64_t DebugLog::next_request_id() {
    if (!active()) return 0;
    return request_ids_.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::size_t DebugLog::Guard::size() const {
    return log_->backlog_->records.size();
}

std::size_t DebugLog::Guard::bytes() const {
    return log_->backlog_->bytes;
}

OrderedJson DebugLog::Guard::records() const {
    OrderedJson answer = OrderedJson::array();
    for (const DebugRecord& record : log_->backlog_->records) answer.push_back(record.to_json());
    return answer;
}

void DebugLog::Guard::clear() {
    log_->backlog_->records.clear();
    log_->backlog_->bytes = 0;
}

OrderedJson DebugLog::backlog() {
    if (!active()) return OrderedJson::array();
    return lock().records();
}

void DebugLog::clear() {
    if (!active()) return;
    lock().clear();
}

OrderedJson DebugLog::peek(bool on) {
    peek_.store(on, std::memory_order_relaxed);
    OrderedJson answer = OrderedJson::array();
    if (!on || !active()) return answer;
    Guard guard = lock();
    const auto& records = backlog_->records;
    std::size_t start = 0;
    for (std::size_t i = records.size(); i > 0; --i) {
        if (records[i - 1].kind == "user") {
            start = i - 1;
            break;
        }
    }
    for (std::size_t i = start; i < records.size(); ++i)
        if (peeked_kind(records[i].kind)) answer.push_back(records[i].to_json());
    return answer;
}

DebugLog& debug_log() {
    static DebugLog log;
    return log;
}

void debug_emit(std::string_view kind, Json data) {
    debug_log().emit(kind, std::move(data));
}

DebugLog::Guard lock_debug_log() {
    return debug_log().lock();
}

}  // namespace brelin
