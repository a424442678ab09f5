#pragma once
// The debug log: what the program exchanges with the model and its own errors, as small records that the
// debug window replays and then follows live, and that the main window's chatter box peeks at.
//
// A record is {"seq", "ts", "kind", "data"}. The backlog keeps the newest 5000 records in at most 4 MiB,
// oldest first, each as its JSON text so that the budget counts the memory really held; it lives in memory
// only and is read in pages. Request records carry whole bodies, so past the budget the oldest large records
// keep only the head of their large members (as text) and gain "cut": how many bytes their data had; only
// when that is not enough are the oldest records dropped. Until the set-up step activates the log with the
// window layer, the log is inert: records are dropped, the backlog reads as empty and request ids are 0.
//
// Thread-safe. The backlog lock is held only to trim and append, or to copy or clear; never while a record
// is sent to a window.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace brelin {

// How the debug log reaches the windows; the web-view layer implements it. Thread-safe: called from any
// thread, so an implementation posts the work to the main loop.
class DebugWindows {
  public:
    virtual ~DebugWindows() = default;
    // Whether a window of that label exists now. Called for every record: keep it cheap (no main-loop trip).
    virtual bool has_window(std::string_view label) = 0;
    // Sends an event to the host page of that window alone; a missing window receives nothing. Failures are
    // ignored.
    virtual void emit(std::string_view label, std::string_view event, const OrderedJson& payload) = 0;
};

struct DebugRecord;

inline constexpr std::size_t kDebugBacklogRecords = 5000;
// A model's stream brings hundreds of small events a request, so 5000 records span the last few requests and
// fit in this budget with their bodies whole. A larger one only kept older bodies whole (two of 80-500 KB a
// request): the backlog filled 16 MiB over a session's first hundred requests, most of what the program grew.
inline constexpr std::size_t kDebugBacklogBytes = 4u * 1024 * 1024;
// One page of the backlog as the debug window reads it.
inline constexpr std::size_t kDebugPageRecords = 500;
inline constexpr std::size_t kDebugPageBytes = 2u * 1024 * 1024;

class DebugLog {
  public:
    struct Limits {
        std::size_t records = kDebugBacklogRecords;
        std::size_t bytes = kDebugBacklogBytes;
    };

    DebugLog();
    explicit DebugLog(Limits limits);
    ~DebugLog();
    DebugLog(const DebugLog&) = delete;
    DebugLog& operator=(const DebugLog&) = delete;

    // Makes the log active for the rest of its life; the first call wins.
    void activate(std::shared_ptr<DebugWindows> windows);
    bool active() const { return windows_.load(std::memory_order_acquire) != nullptr; }

    // Builds, keeps and sends a record (nothing while inert).
    void emit(std::string_view kind, Json data);
    // The same with the data already written as compact JSON text (valid, as to_json_text writes it), for
    // records too frequent to build as a tree first.
    void emit_text(std::string_view kind, std::string_view data_text);

    // A streamed event of model request `request_id`: the record of kind "sse" with the data {"id", "event",
    // "data"}. Kept as it came and written out as JSON only when read: a stream brings thousands of events a
    // second, writing one out costs more than keeping it, and most are never read.
    void emit_sse(std::uint64_t request_id, std::string_view event, std::string_view data);

    // The next request id (the first is 1); 0 while inert.
    std::uint64_t next_request_id();

    // The backlog under its lock, for as long as the guard lives.
    class Guard {
      public:
        std::size_t size() const;
        // What the records count against the byte budget.
        std::size_t bytes() const;
        // Every record, oldest first.
        OrderedJson records() const;
        void clear();

      private:
        friend class DebugLog;
        explicit Guard(DebugLog& log) : log_(&log), lock_(log.mutex_) {}
        DebugLog* log_;
        std::unique_lock<std::mutex> lock_;
    };
    Guard lock() { return Guard(*this); }

    // Every record, oldest first; [] while inert.
    OrderedJson backlog();
    // The records numbered after `after` (from the oldest without it), oldest first: at most `max_records`,
    // and no more than `max_bytes` of their text unless a single record is larger. [] while inert.
    OrderedJson backlog_page(std::optional<std::uint64_t> after, std::size_t max_records,
                             std::size_t max_bytes);
    // Drops every record; the numbering goes on.
    void clear();
    // Sets the peek flag. With `on`: the records of kind "user" and "sse" from the newest "user" record on
    // (from the oldest record when there is none); else, or while inert, [].
    OrderedJson peek(bool on);
    bool peeking() const { return peek_.load(std::memory_order_relaxed); }

  private:
    Limits limits_;
    // Set once; kept alive by `owner_`.
    std::atomic<DebugWindows*> windows_{nullptr};
    std::shared_ptr<DebugWindows> owner_;
    std::once_flag activated_;
    std::atomic<std::uint64_t> seq_{0};
    std::atomic<std::uint64_t> request_ids_{0};
    std::atomic<bool> peek_{false};

    // Keeps the record and sends it to the windows that show it.
    void keep(DebugRecord&& record);

    std::mutex mutex_;
    struct Backlog;
    std::unique_ptr<Backlog> backlog_;  // guarded by mutex_
};

// The process's debug log.
DebugLog& debug_log();

// Locks the process's backlog.
DebugLog::Guard lock_debug_log();

}  // namespace brelin
