#pragma once
// Hashing a file while it is written, so that checking it needs no second reading. The writer fills
// one of a small ring of buffers and hands it over with the offset it goes to; a helper thread hashes
// the buffers in that order while the writer fills the next ones. Given a file (`write_to`), a second
// helper writes each buffer at its offset, in the same order, so that receiving, writing and hashing
// run side by side; a buffer is filled again only when both are done with it.
//
// Writing the same bytes again is allowed in one case: a byte range fetched from the mirrors is
// rewritten from its start when an attempt fails part-way. The writer marks where such a range
// starts; a block that starts there again makes the helper go back to the digest it had at the mark.
// Any other block that does not start where the previous one ended spoils the digest (`finish` then
// gives none, and the caller reads the file instead).
//
// One hasher serves many files in turn (`restart`): the ring and the helper threads stay, so a run of
// many small files starts no thread per file. A small file is best hashed and written on the writer's
// own thread (there is nothing to overlap), a large one on the helpers; `restart` says which.
#include "vorna/hash.hpp"

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vorna {

class StreamHasher {
  public:
    static constexpr std::size_t RING = 4;

    // `ring` buffers of `buffer_size` bytes. Without `helper` (or when no thread can be started)
    // blocks are hashed on the writer's thread as they are handed over.
    explicit StreamHasher(std::size_t buffer_size, bool helper = true, std::size_t ring = RING);
    ~StreamHasher();
    StreamHasher(const StreamHasher&) = delete;
    StreamHasher& operator=(const StreamHasher&) = delete;

    // From now on every buffer handed over is also written to `fd` at its offset (by a helper of its
    // own, or at once without helpers); `written` is called after each block with the end of the
    // bytes written so far. After the first failed write nothing more is written.
    void write_to(int fd, std::function<void(std::uint64_t end)> written = {});
    // The first failed write: its error number (0: none) and the offset of its block.
    struct WriteFault {
        int error = 0;
        std::uint64_t offset = 0;
    };
    // The first failed write so far; does not wait.
    WriteFault write_fault();
    // Waits until every buffer handed over is written, and answers the first failed write.
    WriteFault drain();
    // Writes again from the next buffer handed over on (a range that failed to be written is tried
    // again).
    void clear_write_fault();

    // The buffer to fill next; waits while the helpers still read it (and then until they have freed
    // all buffers but the newest). The same buffer comes back until it is handed over.
    char* buffer();
    std::size_t buffer_size() const { return buffer_size_; }

    // Hands over the buffer that `buffer()` gave, holding `size` bytes that were written at `offset`.
    void submit(std::uint64_t offset, std::size_t size);

    // A range that may be written again starts at `offset` (where the blocks so far end).
    void mark(std::uint64_t offset);

    // Waits for the helpers: the digest of the blocks, when they cover the file's first `length`
    // bytes in order (rewritten ranges counted once); none otherwise. Call once, at the end.
    std::optional<FileHash> finish(std::uint64_t length);

    // Drops the blocks still queued and waits until neither helper is inside one, so that the file
    // they were written to can be closed. Nothing more is written until `write_to` names a file.
    void abandon();
    // Ready for the next file, after `finish` or `abandon`: no file, digest, position, mark, write
    // fault or timings of the last one are kept. With `helpers` the file's blocks go to the helper
    // threads (started at the first such file, when they can be), without on the writer's thread.
    void restart(bool helpers);

    // Seconds the helpers spent hashing and writing, and seconds the writer waited for them. Read
    // after `finish`.
    double hashing() const { return hashing_; }
    double writing() const { return writing_; }
    double waited() const { return waited_; }

  private:
    struct Job {
        int buffer; // -1: a mark
        std::uint64_t offset;
        std::size_t size;
    };

    void run();
    void run_writes();
    void hash(const Job& job);
    void write(const Job& job);
    void stop();
    bool start_hashing_helper();
    void wait_idle(std::unique_lock<std::mutex>& g);
    // Whether what the writer's thread waits for has come (under the lock).
    bool writer_to_wake() const;

    // The buffers, in one block of memory. Left uninitialised: it costs memory only as far as it is
    // filled. A large one is mapped on huge pages where the system allows them: filled for the first
    // time, 4 KiB pages take a page fault each, and on a virtual machine a MiB of them took five
    // times as long as hashing it (3.3 against 0.6 ms), 2 MiB pages a twelfth of that.
    class Region {
      public:
        explicit Region(std::size_t size);
        ~Region();
        Region(const Region&) = delete;
        Region& operator=(const Region&) = delete;
        char* data() const { return data_; }

      private:
        char* data_ = nullptr;
        std::size_t mapped_ = 0; // 0: from the heap
    };

    std::size_t buffer_size_;
    Region region_;
    std::vector<char*> buffers_;
    std::thread thread_, writer_;
    // Whether the current file's blocks go to the helpers; only the writer's thread reads these.
    bool hash_helper_ = false, write_helper_ = false;
    std::mutex lock_;
    std::condition_variable queued_, write_queued_, freed_;
    std::deque<Job> jobs_, writes_;
    std::vector<int> held_; // helpers still to read each buffer
    std::size_t next_ = 0;  // the buffer that `buffer()` hands out
    bool working_ = false, writing_now_ = false;
    bool quit_ = false;
    // What the writer's thread waits for, if it waits: a buffer to be freed (-1: none), or both
    // helpers to be idle.
    int wake_on_ = -1;
    bool waiting_idle_ = false;
    double waited_ = 0;
    // The writing side; the file and callback are set before the first block and then only read.
    int fd_ = -1;
    std::function<void(std::uint64_t)> written_;
    WriteFault fault_;   // under the lock
    double writing_ = 0; // the writing helper's own
    // The helper's own (the writer's without a helper); read after `finish`.
    Sha256 sha_, at_mark_;
    std::uint64_t pos_ = 0;
    std::optional<std::uint64_t> mark_;
    bool broken_ = false;
    double hashing_ = 0;
};

} // namespace vorna
