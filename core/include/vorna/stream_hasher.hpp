#pragma once
// Hashing a file while it is written, so that checking it needs no second reading. The writer fills
// one of a small ring of buffers, writes it to the file and hands it over with the offset it went
// to; a helper thread hashes the buffers in that order while the writer fills the next ones.
//
// Writing the same bytes again is allowed in one case: a byte range fetched from the mirrors is
// rewritten from its start when an attempt fails part-way. The writer marks where such a range
// starts; a block that starts there again makes the helper go back to the digest it had at the mark.
// Any other block that does not start where the previous one ended spoils the digest (`finish` then
// gives none, and the caller reads the file instead).
#include "vorna/cache.hpp"
#include "vorna/hash.hpp"

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace vorna {

class StreamHasher {
  public:
    static constexpr std::size_t RING = 4;

    // Buffers of `buffer_size` bytes. Without `helper` (or when no thread can be started) blocks are
    // hashed on the writer's thread as they are handed over.
    explicit StreamHasher(std::size_t buffer_size, bool helper = true);
    ~StreamHasher();
    StreamHasher(const StreamHasher&) = delete;
    StreamHasher& operator=(const StreamHasher&) = delete;

    // The buffer to fill next; waits while the helper still reads it. The same buffer comes back
    // until it is handed over.
    char* buffer();
    std::size_t buffer_size() const { return buffer_size_; }

    // Hands over the buffer that `buffer()` gave, holding `size` bytes that were written at `offset`.
    void submit(std::uint64_t offset, std::size_t size);

    // A range that may be written again starts at `offset` (where the blocks so far end).
    void mark(std::uint64_t offset);

    // Waits for the helper: the digest of the blocks, when they cover the file's first `length`
    // bytes in order (rewritten ranges counted once); none otherwise. Call once, at the end.
    std::optional<FileHash> finish(std::uint64_t length);

    // Seconds the helper spent hashing, and seconds the writer waited for it. Read after `finish`.
    double hashing() const { return hashing_; }
    double waited() const { return waited_; }

  private:
    struct Job {
        int buffer; // -1: a mark
        std::uint64_t offset;
        std::size_t size;
    };

    void run();
    void hash(const Job& job);
    void stop();

    std::size_t buffer_size_;
    // Left uninitialised: a buffer costs memory only as far as it is filled.
    std::array<std::unique_ptr<char[]>, RING> buffers_;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable queued_, freed_;
    std::deque<Job> jobs_;
    std::array<bool, RING> held_{};
    std::size_t next_ = 0; // the buffer that `buffer()` hands out
    bool working_ = false;
    bool quit_ = false;
    double waited_ = 0;
    // The helper's own (the writer's without a helper); read after `finish`.
    Sha256 sha_, at_mark_;
    std::uint64_t pos_ = 0;
    std::optional<std::uint64_t> mark_;
    bool broken_ = false;
    double hashing_ = 0;
};

} // namespace vorna
