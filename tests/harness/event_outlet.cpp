/*
 * Callers queue events and answer lines under one lock; a single detached thread takes them in
 * batches and writes each batch as one string with the lock released. An event's caller goes on at
 * once, while a line's caller blocks until its batch is written. The first failed write ends the
 * thread, and later pushes are dropped.
 */
#include "event_outlet.hpp"

#include <thread>
#include <vector>

namespace vorna::harness {

EventOutlet::EventOutlet(Write write, Frame frame, EventQueueLimits limits)
    : write_(std::move(write)), frame_(std::move(frame)), queue_(limits) {}

std::shared_ptr<EventOutlet> EventOutlet::start(Write write, Frame frame, EventQueueLimits limits,
                                                std::string head) {
    std::shared_ptr<EventOutlet> outlet(new EventOutlet(std::move(write), std::move(frame), limits));
    // Uncounted, a head would put lines_written_ one ahead: the first write_line (mine = 1) would
    // return before its own line went out.
    if (!head.empty()) {
        outlet->queue_.push_answer(std::move(head));
        ++outlet->lines_queued_; // counted as written lines are
    }
    // The thread's copy of the pointer keeps the outlet alive until a write fails.
    std::thread([outlet] { outlet->run(); }).detach();
    return outlet;
}

void EventOutlet::push_event(std::string name, std::string payload) {
    {
        std::lock_guard g(lock_);
        if (gone_) return;
        queue_.push(std::move(name), std::move(payload));
    }
    // Blocked write_line callers wait on changed_ too, so notify_one could miss the writing
    // thread.
    changed_.notify_all();
}

void EventOutlet::write_line(std::string line) {
    std::unique_lock g(lock_);
    if (gone_) return;
    queue_.push_answer(std::move(line));
    const std::uint64_t mine = ++lines_queued_;
    changed_.notify_all();
    // Also returns when the write failed; only gone() tells the two apart.
    changed_.wait(g, [&] { return gone_ || lines_written_ >= mine; });
}

bool EventOutlet::gone() const {
    std::lock_guard g(lock_);
    return gone_;
}

void EventOutlet::run() {
    std::unique_lock g(lock_);
    while (!gone_) {
        changed_.wait(g, [&] { return !queue_.empty(); });
        std::vector<QueuedEvent> batch = queue_.take();
        g.unlock();
        std::string bytes;
        std::uint64_t lines = 0;
        for (const auto& e : batch) {
            if (e.is_answer()) {
                bytes += e.payload;
                ++lines;
            } else {
                bytes += frame_(e.name, e.payload);
            }
        }
        const bool ok = write_(bytes);
        g.lock();
        lines_written_ += lines;
        gone_ = !ok;
        changed_.notify_all();
    }
}

} // namespace vorna::harness
