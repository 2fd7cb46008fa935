#pragma once
// Reading the online service's event stream: one long HTTP answer of server-sent events. The service's
// own dialect is followed, not the full standard: data lines are joined with nothing between them,
// a data line loses all its leading white space, an event name is trimmed at both ends, and every other
// field ("id:", "retry:", comments) is ignored. An event whose data is not JSON is dropped.
//
// The reader keeps one line and one event's data at a time, each capped: a line or data past 16 MiB
// ends the connection as a read failure, as does a line that is not UTF-8, rather than letting a
// broken or hostile server make the launcher allocate without end.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vorna {

inline constexpr std::size_t STREAM_MAX_LINE = 16u << 20;
inline constexpr std::size_t STREAM_MAX_DATA = 16u << 20;

// Waits after failed attempts, indexed by the consecutive failures (capped at the last).
inline constexpr std::array<std::chrono::seconds, 5> STREAM_BACKOFF_SECS = {
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(10),
    std::chrono::seconds(30)};

// One event: its name ("" when none came) and its data.
struct StreamEvent {
    std::string name;
    nlohmann::json data;
};

// The "c_ev" payload: {"d": data, "e": name}.
nlohmann::json stream_event_json(const StreamEvent& event);

// The rooms the resume list may name, and the longest room name it takes. The service has a few
// rooms with short names; the bounds keep a hostile "msgs" answer or stream from growing the list
// (and with it every stream address and its log line) without end.
inline constexpr std::size_t RESUME_ROOMS_MAX = 32;
inline constexpr std::size_t RESUME_ROOM_NAME_MAX = 64; // bytes

// The resume list of the stream's address: "room:id" pairs in the map's order, joined by ",", each
// room name percent-encoded (every byte but the unreserved ones, ":" and "," of the name included).
std::string stream_resume_list(const std::map<std::string, std::uint64_t>& last_ids);

// The wait before the next attempt: `base` plus (the random number modulo 2000) milliseconds.
std::chrono::milliseconds stream_wait(std::chrono::milliseconds base, std::uint16_t random);

class EventStreamReader {
  public:
    enum class Outcome {
        Continue, // every line so far was handled
        Stopped,  // the gate said stop before a line was handled
        Failed,   // a line not UTF-8, or a line or data past its cap (`error()` says which)
    };
    // Asked after each line is read and before it is handled; false stops the reading.
    using Gate = std::function<bool()>;
    using Sink = std::function<void(StreamEvent)>;

    // Splits the bytes into lines (a line feed ends a line; one carriage return before it is dropped)
    // and handles each complete line; the rest waits for more bytes.
    Outcome feed(std::string_view bytes, const Gate& gate, const Sink& sink);
    // The body ended: a last line without a line feed still counts.
    Outcome finish(const Gate& gate, const Sink& sink);

    const std::string& error() const { return error_; }

  private:
    Outcome line(std::string_view text, const Gate& gate, const Sink& sink);
    Outcome failed(std::string text);

    std::string partial_;
    std::string name_;
    std::string data_;
    std::string error_;
    bool done_ = false;
};

} // namespace vorna
