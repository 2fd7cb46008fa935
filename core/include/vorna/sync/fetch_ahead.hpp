#pragma once
// Requests ahead of their turn. A player's line is not loopback: each request waits a round trip for
// the first byte of its answer, so a sync that asks for its ranges one after the other waits the number
// of requests times the round trip (80 ms and 2,000 small files: 160 s of nothing). The sync asks here,
// early, for the ranges it is going to fetch (the rest of the file it rebuilds, and the files after it
// whose content will surely come from the mirrors, and exactly how); up to REQUESTS_IN_FLIGHT requests
// are under way at once, each the very request it would be in its turn (`fetch_range`: its Range, a
// rotation of its own from the mirror that served last, the failure flags, the busy waits, its texts),
// its body held in memory until the rebuild comes to it. The rebuild still takes every range in the
// file's order, writes and hashes the file as before and places only a whole verified file: what comes
// early changes when the bytes arrive, never which bytes are placed.
//
// Bounds: at most REQUESTS_IN_FLIGHT (mirror.hpp) requests under way at once, the syncing thread's own
// among them (`turn`); a range is held only up to AHEAD_RANGE_MAX (a larger one is fetched in its turn,
// streamed to the file as before); everything asked and not yet taken adds up to AHEAD_BYTES and AHEAD_RANGES
// at most, the files after the current one to half of that, so the current file always finds room.
// Cancel ends every request at its next progress call and every wait for a turn at once; the range
// being taken is waited for at most CANCEL_GRACE, for the bytes of it that arrived. A range nobody takes
// any more (`forget`, the pool's end) is dropped and its request ended.
#include "vorna/sync/mirror.hpp"
#include "vorna/sync/range_fetch.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace vorna {

inline constexpr std::uint64_t AHEAD_RANGE_MAX = 4ull * 1024 * 1024;
inline constexpr std::uint64_t AHEAD_BYTES = 32ull * 1024 * 1024;
inline constexpr std::size_t AHEAD_RANGES = 256;
// After a cancel, how long the range being taken is waited for, so that the bytes of it that arrived
// are kept: a request sees cancel at its next progress call, which libcurl makes at least every second.
inline constexpr std::chrono::milliseconds CANCEL_GRACE{1'000};

class FetchAhead {
  public:
    explicit FetchAhead(Downloader& d);
    ~FetchAhead(); // every request still under way is ended and waited for; nothing is kept
    FetchAhead(const FetchAhead&) = delete;
    FetchAhead& operator=(const FetchAhead&) = delete;

    Downloader& downloader() const { return d_; }

    enum class Asked { queued, known, full, too_large };
    // Asks for the bytes [start, end) of `blob` (`what` names the file in failure texts). `urgent`: the
    // file being rebuilt, whose ranges go before those of the files after it. `full`: no room now (ask
    // again once something was taken); `too_large`: never held, fetch it in its turn.
    Asked ask(const std::string& blob, const std::string& what, std::uint64_t start, std::uint64_t end,
              bool urgent);

    struct Taken {
        RangeFetch fetch; // as `fetch_range` answers it
        std::string bytes;
    };
    // The answer of a range asked for: waits for a request under way (telling `arriving` of the bytes
    // as they come), or answers none when the range was never asked or its request has not started
    // (it is then the caller's to fetch, in its `turn`). A range that failed or was cancelled comes
    // with the bytes of it that arrived (`RangeFetch::arrived`).
    std::optional<Taken> take(const std::string& blob, std::uint64_t start, std::uint64_t end,
                              const RangeHook& arriving = {});

    // Drops every range of `blob` not taken (a file placed some other way than predicted, or failed).
    void forget(const std::string& blob);

    // One of the requests in flight, for the caller's own request; released when it goes. The caller
    // goes before the requests ahead waiting for a turn.
    class Turn {
      public:
        explicit Turn(FetchAhead* pool) : pool_(pool) {}
        Turn(Turn&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
        Turn& operator=(Turn&&) = delete;
        ~Turn();

      private:
        FetchAhead* pool_;
    };
    Turn turn();

  private:
    struct Job;
    using Key = std::tuple<std::string, std::uint64_t, std::uint64_t>;
    void work();
    void release(const Job& job); // under the lock

    Downloader& d_;
    std::mutex lock_;
    std::condition_variable work_;             // helpers: a range to fetch, or the end
    std::condition_variable done_;             // the caller: a request ended (its range came, a turn is free)
    std::deque<std::shared_ptr<Job>> queue_;   // not started, urgent ones first, each kind in order
    std::map<Key, std::shared_ptr<Job>> jobs_; // every range asked and not yet taken or forgotten
    std::uint64_t reserved_ = 0;               // bytes of the ranges asked and not yet released
    std::uint64_t reserved_ahead_ = 0;         // of those, the files' ahead
    std::size_t ahead_count_ = 0;
    std::size_t in_flight_ = 0;
    std::size_t turns_waiting_ = 0;
    std::size_t idle_ = 0; // helpers waiting for a range
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

} // namespace vorna
