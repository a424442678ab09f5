/*
 * Keeps delayed messages in a binary heap and sends them from one thread. `queue` reserves a place
 * in the shared count, pushes the message and wakes the thread when the front changed; `run`
 * sleeps until the front is due, takes it off and sends it outside the queue's mutex. Whatever
 * removes messages from the heap must lower `pending_` by the same number, or the limit shrinks
 * for good.
 */
#include "app/midi/scheduler.hpp"

#include <algorithm>

namespace brelin {
namespace {

// The heap's order: the later message sinks, so the front is the earliest due, then the lowest sequence.
bool leaves_later(const QueuedMessage& a, const QueuedMessage& b) {
    if (a.due != b.due) return a.due > b.due;
    return a.sequence > b.sequence;
}

bool output_closed(const QueuedMessage& message) {
    std::shared_ptr<OutputConnection> output = message.output.lock();
    return !output || !output->open.load();
}

}  // namespace

OutputScheduler::~OutputScheduler() {
    stop();
}

void OutputScheduler::stop() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so the thread cannot miss it between its check and its wait.
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::expected<void, std::string> OutputScheduler::queue(QueuedMessage message) {
    // The place is reserved before the lock: an old value of 4095 gets the last one, 4096 is
    // handed back.
    if (pending_.fetch_add(1) >= kMaxWaitingMessages) {
        pending_.fetch_sub(1);
        return std::unexpected(std::string("Too many MIDI messages are waiting to be sent."));
    }
    std::unique_lock lock(mutex_);
    if (stopping_) {
        pending_.fetch_sub(1);
        return std::unexpected(std::string("The MIDI timer stopped."));
    }
    if (!started_) {
        started_ = true;
        thread_ = std::thread([this] { run(); });
    }
    // With a front due in 500 ms, a message due in 200 ms must wake the thread, while one due in
    // 800 ms can leave it asleep.
    const bool earliest = heap_.empty() || leaves_later(heap_.front(), message);
    heap_.push_back(std::move(message));
    std::push_heap(heap_.begin(), heap_.end(), leaves_later);
    lock.unlock();
    if (earliest) wake_.notify_all();
    return {};
}

void OutputScheduler::drop_closed() {
    std::lock_guard lock(mutex_);
    const std::size_t dropped = std::erase_if(heap_, output_closed);
    if (dropped == 0) return;
    // Erasing breaks the heap order that `run` relies on.
    std::make_heap(heap_.begin(), heap_.end(), leaves_later);
    pending_.fetch_sub(dropped);
}

std::optional<std::chrono::steady_clock::time_point> OutputScheduler::earliest_due() {
    std::lock_guard lock(mutex_);
    if (heap_.empty()) return std::nullopt;
    return heap_.front().due;
}

void OutputScheduler::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_) {
            pending_.fetch_sub(heap_.size());
            heap_.clear();
            return;
        }
        if (heap_.empty()) {
            wake_.wait(lock);
            continue;
        }
        const auto due = heap_.front().due;
        if (due > std::chrono::steady_clock::now()) {
            wake_.wait_until(lock, due);
            continue;
        }
        std::pop_heap(heap_.begin(), heap_.end(), leaves_later);
        QueuedMessage message = std::move(heap_.back());
        heap_.pop_back();
        pending_.fetch_sub(1);
        lock.unlock();
        // The output may have closed after the message left the heap, where `drop_closed` no
        // longer finds it; the strong reference keeps the connection alive through the send.
        if (std::shared_ptr<OutputConnection> output = message.output.lock(); output && output->open.load()) {
            std::lock_guard sending(output->mutex);
            // A failure has nobody to tell: the message is gone.
            if (output->device) (void)send_midi_message(*output->device, message.bytes);
        }
        lock.lock();
    }
}

}  // namespace brelin
