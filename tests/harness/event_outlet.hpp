#pragma once
// One reader of the harness's events (a client of GET /events, or standard output): the threads that
// emit only put the event into a bounded queue (app/src/event_queue.hpp) and go on; a writer thread of
// the outlet hands the reader whatever has gathered. A reader that stops reading therefore holds up only
// its own writer, never the event stream or the service behind it, and what waits for it stays within
// the queue's limits (community events past them become one "c_gap").
//
// Lines that are not events (the answers of the JSON-lines mode) go through the same queue, so that the
// reader sees answers and events in the order they happened; their writer waits until they are written.
#include "event_queue.hpp"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vorna::harness {

class EventOutlet : public std::enable_shared_from_this<EventOutlet> {
  public:
    // Writes bytes to the reader, blocking as long as the reader makes it; false once the reader is gone.
    using Write = std::function<bool(std::string_view bytes)>;
    // The bytes of one event for this reader.
    using Frame = std::function<std::string(const std::string& name, const std::string& payload)>;

    // Starts the writer thread, which writes `head` first; it ends when the reader is gone.
    static std::shared_ptr<EventOutlet> start(Write write, Frame frame, EventQueueLimits limits = {},
                                              std::string head = {});

    void push_event(std::string name, std::string payload);
    // Queues a line (with its "\n"), in order with the events, and returns once it is written (or the
    // reader is gone).
    void write_line(std::string line);
    bool gone() const;

  private:
    EventOutlet(Write write, Frame frame, EventQueueLimits limits);
    void run();

    Write write_;
    Frame frame_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    EventQueue queue_;
    std::uint64_t lines_queued_ = 0;
    std::uint64_t lines_written_ = 0;
    bool gone_ = false;
};

} // namespace vorna::harness
