#include "app/diagnostics/debug_log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "base/allocator.hpp"
#include "core/json_string.hpp"

namespace brelin {
namespace {

std::int64_t now_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

bool peeked_kind(std::string_view kind) {
    return kind == "user" || kind == "sse";
}

}  // namespace

// A record is kept as its JSON text: a parsed tree of a request body takes several times the memory of its
// text, and the byte budget then counts what is really held. A streamed event is kept as it came (`sse` set,
// `text` its event name then its data, in one buffer) until it is read or cut: most are never read, and a
// stream brings tens of thousands a second, each one allocation at most.
struct DebugRecord {
    struct Sse {
        std::int64_t ts = 0;
        std::uint64_t id = 0;
        std::size_t event_size = 0;  // the event name's bytes at the front of `text`
    };

    std::uint64_t seq = 0;
    std::string kind;
    // {"seq","ts","kind","data"}, compact; a streamed event's name and data while `sse` is set.
    std::string text;
    std::optional<Sse> sse;
    std::size_t bytes = 0;  // what the record holds in memory

    void count() { bytes = sizeof(DebugRecord) + kind.capacity() + text.capacity(); }
    // The whole record as compact JSON text.
    std::string whole_text() const {
        if (!sse) return text;
        const std::string_view event = std::string_view(text).substr(0, sse->event_size);
        const std::string_view data = std::string_view(text).substr(sse->event_size);
        std::string out;
        out.reserve(text.size() + text.size() / 8 + 48);
        out += R"({"data":)";
        append_json_string(data, out);
        out += R"(,"event":)";
        append_json_string(event, out);
        out += R"(,"id":)";
        out += fmt::format_int(sse->id).c_str();
        out += '}';
        return written(seq, sse->ts, kind, out);
    }
    OrderedJson to_json() const { return parse_json_ordered(whole_text()).value_or(OrderedJson()); }

    // {"seq","ts","kind","data"} with the data already written as compact JSON text, to its exact size.
    static std::string written(std::uint64_t seq, std::int64_t ts, std::string_view kind,
                               std::string_view data_text) {
        fmt::memory_buffer head;
        fmt::format_to(std::back_inserter(head), R"({{"seq":{},"ts":{},"kind":)", seq, ts);
        std::string kind_text;
        append_json_string(kind, kind_text);
        constexpr std::string_view kData = R"(,"data":)";
        std::string text;
        text.reserve(head.size() + kind_text.size() + kData.size() + data_text.size() + 1);
        text.append(head.data(), head.size());
        text += kind_text;
        text += kData;
        text += data_text;
        text += '}';
        return text;
    }
};

namespace {

// Past the byte budget the oldest large records lose most of their data rather than whole records being
// dropped: the log keeps its full count of records, and the newest keep their bodies whole.
constexpr std::size_t kCutFrom = 2048;  // a record's text above this may be cut
constexpr std::size_t kCutKeep = 1024;  // what its large members keep, together
constexpr std::size_t kSmallMember = 256;

// The first `limit` bytes of `text`, not splitting a UTF-8 sequence, and a mark that more followed.
std::string head_of(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
    std::string head(text.substr(0, limit));
    head += "\u2026";
    return head;
}

// Cuts a record's data to a few of its bytes: each large member of an object keeps the head of its JSON
// text, as a string; other data, or an object of many members, keeps the head of its whole text. The record
// says so in "cut": how many bytes its data had. A streamed event kept as it came is written out first when
// its text is large enough to cut; `bytes` follows every change.
void cut_record(DebugRecord& record) {
    if (record.sse) {
        std::string whole = record.whole_text();
        if (whole.size() <= kCutFrom) return;
        record.text = std::move(whole);
        record.sse.reset();
        record.count();
    } else if (record.text.size() <= kCutFrom) {
        return;
    }
    auto parsed = parse_json_ordered(record.text);
    if (!parsed || !parsed->is_object() || parsed->contains("cut")) return;
    OrderedJson& data = (*parsed)["data"];
    const std::string data_text = to_json_text(data);
    if (data.is_object()) {
        std::vector<std::pair<std::string, std::string>> large;
        for (const auto& [key, value] : data.items()) {
            std::string text = to_json_text(value);
            if (text.size() > kSmallMember) large.emplace_back(key, std::move(text));
        }
        const std::size_t keep = large.empty() ? 0 : std::max<std::size_t>(64, kCutKeep / large.size());
        for (const auto& [key, text] : large) data[key] = head_of(text, keep);
        if (to_json_text(data).size() > kCutFrom) data = head_of(data_text, kCutKeep);
    } else {
        data = head_of(data_text, kCutKeep);
    }
    (*parsed)["cut"] = data_text.size();
    record.text = to_json_text(*parsed);
    record.text.shrink_to_fit();
    record.count();
}

}  // namespace

namespace {

// The text buffer of the last streamed event dropped on this thread, for the thread's next one: a stream
// drops one record for each it keeps once the backlog is full. Small buffers only.
constexpr std::size_t kSpareTextBytes = 4096;
std::optional<std::string>& spare_text() {
    thread_local std::optional<std::string> spare;
    return spare;
}

}  // namespace

struct DebugLog::Backlog {
    std::deque<DebugRecord> records;
    std::size_t bytes = 0;
    // Records before this one are cut already or too small to cut.
    std::size_t cut_upto = 0;
};

DebugLog::DebugLog() : backlog_(std::make_unique<Backlog>()) {}
DebugLog::DebugLog(Limits limits) : limits_(limits), backlog_(std::make_unique<Backlog>()) {}
DebugLog::~DebugLog() = default;

void DebugLog::activate(std::shared_ptr<DebugWindows> windows) {
    if (!windows) return;
    std::call_once(activated_, [&] {
        owner_ = std::move(windows);
        windows_.store(owner_.get(), std::memory_order_release);
    });
}

void DebugLog::emit(std::string_view kind, Json data) {
    if (!active()) return;
    std::string text = to_json_text(data);
    data = Json();  // the tree goes now: only the text is kept
    emit_text(kind, text);
}

void DebugLog::emit_text(std::string_view kind, std::string_view data_text) {
    if (!active()) return;
    DebugRecord record;
    record.seq = seq_.fetch_add(1, std::memory_order_relaxed);
    record.kind = std::string(kind);
    record.text = DebugRecord::written(record.seq, now_millis(), kind, data_text);
    record.count();
    keep(std::move(record));
}

void DebugLog::emit_sse(std::uint64_t request_id, std::string_view event, std::string_view data) {
    if (!active()) return;
    DebugRecord record;
    record.seq = seq_.fetch_add(1, std::memory_order_relaxed);
    record.kind = "sse";
    // Not one much larger than this event: the budget counts what a record holds.
    const std::size_t size = event.size() + data.size();
    if (auto& spare = spare_text()) {
        if (spare->capacity() >= size && spare->capacity() <= 2 * size + 64) record.text = std::move(*spare);
        spare.reset();
    }
    record.text.reserve(size);
    record.text.assign(event);
    record.text.append(data);
    record.sse = DebugRecord::Sse{now_millis(), request_id, event.size()};
    record.count();
    keep(std::move(record));
}

void DebugLog::keep(DebugRecord&& record) {
    DebugWindows* windows = windows_.load(std::memory_order_acquire);
    if (windows == nullptr) return;

    // Written out only for a window that will show it: streamed events are the most frequent records.
    const bool to_debug = windows->has_window("debug");
    const bool to_main = peek_.load(std::memory_order_relaxed) && peeked_kind(record.kind);
    std::optional<OrderedJson> payload;
    if (to_debug || to_main) payload = record.to_json();

    {
        std::lock_guard lock(mutex_);
        auto& records = backlog_->records;
        auto& cut_upto = backlog_->cut_upto;
        while (backlog_->bytes + record.bytes > limits_.bytes && cut_upto < records.size()) {
            DebugRecord& old = records[cut_upto++];
            const std::size_t before = old.bytes;
            cut_record(old);
            backlog_->bytes = backlog_->bytes - before + old.bytes;
        }
        while (!records.empty() &&
               (records.size() >= limits_.records || backlog_->bytes + record.bytes > limits_.bytes)) {
            backlog_->bytes -= records.front().bytes;
            // The text of a streamed event that goes is the next one's: one allocation fewer an event.
            if (auto& spare = spare_text();
                !spare && records.front().sse && records.front().text.capacity() <= kSpareTextBytes)
                spare = std::move(records.front().text);
            records.pop_front();
            if (cut_upto > 0) --cut_upto;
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
    log_->backlog_->cut_upto = 0;
}

OrderedJson DebugLog::backlog() {
    if (!active()) return OrderedJson::array();
    return lock().records();
}

OrderedJson DebugLog::backlog_page(std::optional<std::uint64_t> after, std::size_t max_records,
                                   std::size_t max_bytes) {
    OrderedJson answer = OrderedJson::array();
    if (!active()) return answer;
    std::vector<std::string> texts;
    {
        std::lock_guard lock(mutex_);
        // Threads that emit at once may append their records slightly out of number order: compare each.
        std::size_t taken_bytes = 0;
        for (const DebugRecord& record : backlog_->records) {
            if (after && record.seq <= *after) continue;
            if (texts.size() == max_records) break;
            std::string text = record.whole_text();
            if (!texts.empty() && taken_bytes + text.size() > max_bytes) break;
            taken_bytes += text.size();
            texts.push_back(std::move(text));
        }
    }
    // Parsed outside the lock: emitting goes on meanwhile.
    for (const std::string& text : texts) answer.push_back(parse_json_ordered(text).value_or(OrderedJson()));
    return answer;
}

void DebugLog::clear() {
    if (!active()) return;
    lock().clear();
    give_back_memory();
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

DebugLog::Guard lock_debug_log() {
    return debug_log().lock();
}

}  // namespace brelin
