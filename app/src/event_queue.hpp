#pragma once
// The events waiting for the page, bounded. The stream reader, the update worker and the other
// producers hand their events to the shell from their own threads and never wait for the page; the
// shell hands the page what has gathered in one batch once it has taken the previous one. While the
// page is behind (busy, hidden, stuck) the queue keeps its size within `EventQueueLimits` this way:
//
// - events that only state something (the update's progress, a ranking, the stream's state...) are
//   replaced by the newer one of the same name;
// - mirror log lines ("net") are status lines: the oldest go first when the queue is full;
// - community events ("c_ev") are never dropped silently: once the queue is full they are all taken
//   out and one "c_gap" {"dropped": N} stands in their place (merged with a waiting one), telling the
//   page that N events are missing and that it must read the chat history and the live state again;
// - every other event ("update_done" and anything not named here) is kept, in order.
//
// Answers to the page's commands travel in the same queue (entries without a name), kept in order with the
// events and never dropped, so that the page never sees an answer before an event sent ahead of it. A take
// ends after the first answer: what the page does with that answer runs before it meets a later event.
//
// Not locked: its owner guards it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

enum class EventKind {
    Kept,      // every one reaches the page, in order
    Latest,    // only the newest of its name matters
    Log,       // a status line: the oldest may go
    Community, // replaced by one "c_gap" past the limits
};

// The kind of an event by its name.
EventKind event_kind(std::string_view name);

inline constexpr std::string_view GAP_EVENT = "c_gap";

struct EventQueueLimits {
    // About twenty seconds of a busy room (100 messages a second before the page must read again).
    std::size_t max_events = 2048;
    // The payloads' bytes; a single event larger than this is handled as past the limits.
    std::size_t max_bytes = std::size_t{8} << 20;
};

struct QueuedEvent {
    std::string name;    // empty for an answer
    std::string payload; // JSON text
    bool is_answer() const { return name.empty(); }
};

class EventQueue {
  public:
    explicit EventQueue(EventQueueLimits limits = {}) : limits_(limits) {}

    void push(std::string name, std::string payload) {
        const EventKind kind = event_kind(name);
        push(std::move(name), std::move(payload), kind);
    }
    void push(std::string name, std::string payload, EventKind kind);
    // An answer (or any text that must reach the reader in order and whole): kept like `Kept` events.
    void push_answer(std::string payload) { push({}, std::move(payload), EventKind::Kept); }

    // What is queued, in order (a "c_gap" with its count), up to and including the first answer; everything
    // when `through_answer` is false. What is taken leaves the queue.
    std::vector<QueuedEvent> take(bool through_answer = false);

    bool empty() const { return items_.empty(); }
    // Whether an answer waits among what is queued.
    bool has_answer() const { return answers_ > 0; }
    std::size_t size() const { return items_.size(); }
    std::size_t bytes() const { return bytes_; }
    // Community events replaced by "c_gap" since the start.
    std::uint64_t dropped_total() const { return dropped_total_; }

  private:
    struct Item {
        std::string name;
        std::string payload;
        EventKind kind;
        bool gap = false;
    };
    void erase_at(std::size_t i);
    void fit();
    void replace_community();

    EventQueueLimits limits_;
    std::deque<Item> items_;
    std::size_t bytes_ = 0;
    std::size_t community_ = 0;   // community events queued
    std::size_t answers_ = 0;     // answers queued
    std::uint64_t gap_count_ = 0; // what the queued "c_gap" stands for (0: none queued)
    std::uint64_t dropped_total_ = 0;
};

} // namespace vorna
