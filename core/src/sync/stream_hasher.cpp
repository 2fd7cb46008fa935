/*
 * Hashes a file's blocks with SHA-256 in the order they are submitted and, once a descriptor is
 * set, writes the same blocks to it. The caller fills the block from buffer() and hands it over
 * with submit(), which queues it for a hashing thread and a writing thread, or does the work
 * itself where a helper is not running. A ring of buffers limits how far the caller can run ahead.
 * One mutex guards the queues, hold counts and write fault; finish() waits for both helpers before
 * it gives the digest.
 */
#include "vorna/sync/stream_hasher.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sys/mman.h>
#include <system_error>
#include <unistd.h>

namespace vorna {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

constexpr std::size_t HUGE_PAGE = 2 * 1024 * 1024;

} // namespace

// For 3 MiB, rounded is 4 MiB and 6 MiB are mapped. If the mapping starts 0.5 MiB past a huge page
// boundary, head is 1.5 MiB, and the last 0.5 MiB is given back as well. The tail is never empty,
// since head is always less than one huge page.
StreamHasher::Region::Region(std::size_t size) {
    if (size >= HUGE_PAGE) {
        // Mapped with a huge page's worth to spare, so that the part kept starts on a huge page.
        const std::size_t rounded = (size + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
        void* p =
            ::mmap(nullptr, rounded + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) {
            auto* base = static_cast<char*>(p);
            const std::size_t head =
                (HUGE_PAGE - reinterpret_cast<std::uintptr_t>(base) % HUGE_PAGE) % HUGE_PAGE;
            if (head > 0) ::munmap(base, head);
            ::munmap(base + head + rounded, HUGE_PAGE - head);
            data_ = base + head;
            mapped_ = rounded;
            (void)::madvise(data_, mapped_, MADV_HUGEPAGE); // a hint: without it, 4 KiB pages
            return;
        }
    }
    // Reached for small sizes and when mmap fails; mapped_ is then still 0, which tells the
    // destructor to use delete[].
    data_ = new char[size];
}

StreamHasher::Region::~Region() {
    if (mapped_ > 0) {
        ::munmap(data_, mapped_);
    } else {
        delete[] data_;
    }
}

// A ring of 0 counts as 1. The buffers are slices of one region, and the thread starts last, when
// they are all in place.
StreamHasher::StreamHasher(std::size_t buffer_size, bool helper, std::size_t ring)
    : buffer_size_(buffer_size), region_(buffer_size * std::max<std::size_t>(ring, 1)),
      held_(std::max<std::size_t>(ring, 1), 0) {
    for (std::size_t i = 0; i < held_.size(); ++i)
        buffers_.push_back(region_.data() + i * buffer_size);
    hash_helper_ = helper && start_hashing_helper();
}

bool StreamHasher::start_hashing_helper() {
    if (thread_.joinable()) return true;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No helper: the writer's thread hashes.
    }
    return thread_.joinable();
}

StreamHasher::~StreamHasher() {
    stop();
}

// Sets fd_ and written_ without the lock, so no earlier block may still be queued or being
// written. The callback runs on whichever thread does the write.
void StreamHasher::write_to(int fd, std::function<void(std::uint64_t end)> written) {
    fd_ = fd;
    written_ = std::move(written);
    // Writing on a helper only when hashing has one: the writer's thread would otherwise write each
    // block before the hashing helper could take the next.
    if (!hash_helper_) return;
    if (!writer_.joinable()) {
        try {
            writer_ = std::thread([this] { run_writes(); });
        } catch (const std::system_error&) {
            // No helper: blocks are written as they are handed over.
        }
    }
    write_helper_ = writer_.joinable();
}

StreamHasher::WriteFault StreamHasher::write_fault() {
    std::lock_guard g(lock_);
    return fault_;
}

StreamHasher::WriteFault StreamHasher::drain() {
    std::unique_lock g(lock_);
    if (write_helper_) {
        const auto t0 = Clock::now();
        // Helpers notify only when writer_to_wake() holds, so without this flag the wait could
        // sleep on after the last write.
        waiting_idle_ = true;
        freed_.wait(g, [&] { return writes_.empty() && !writing_now_; });
        waiting_idle_ = false;
        waited_ += seconds_since(t0);
    }
    return fault_;
}

// Drains first: blocks queued behind the failed one are skipped only while the fault is set, and
// would be written if it were cleared earlier.
void StreamHasher::clear_write_fault() {
    (void)drain();
    std::lock_guard g(lock_);
    fault_ = {};
}

char* StreamHasher::buffer() {
    std::unique_lock g(lock_);
    if (held_[next_] > 0) {
        // A writer that outruns the helpers waits until all buffers but the newest are free (the
        // helpers free them in the order they were handed over), so that it is woken once per few
        // blocks and not after every one: waking a thread costs more than the wait saves.
        const std::size_t ring = held_.size();
        // With a ring of 4 and next_ at 1, buffer 0 is the newest and last is 3, so the wait ends
        // once 1, 2 and 3 are free. With one or two buffers, last is next_ itself.
        const std::size_t last = (next_ + (ring > 2 ? ring - 2 : 0)) % ring;
        const auto t0 = Clock::now();
        wake_on_ = static_cast<int>(last);
        freed_.wait(g, [&] { return writer_to_wake(); });
        wake_on_ = -1;
        waited_ += seconds_since(t0);
    }
    return buffers_[next_];
}

void StreamHasher::submit(std::uint64_t offset, std::size_t size) {
    const Job job{static_cast<int>(next_), offset, size};
    if (fd_ >= 0 && !write_helper_) write(job);
    // Without a hashing helper next_ stays put: the block is finished on return, so the same
    // buffer can be filled again.
    if (!hash_helper_) return hash(job);
    const bool to_writer = write_helper_ && fd_ >= 0;
    {
        std::lock_guard g(lock_);
        // One hold for each helper that will read the buffer; it may be refilled only when both
        // have let go.
        held_[next_] = to_writer ? 2 : 1;
        jobs_.push_back(job);
        if (to_writer) writes_.push_back(job);
        next_ = (next_ + 1) % held_.size();
    }
    queued_.notify_one();
    if (to_writer) write_queued_.notify_one();
}

// Remembers the digest state at offset so that the range after it can be sent again. The mark
// travels through the job queue, as a job without a buffer, so it takes effect after the blocks
// submitted before it.
void StreamHasher::mark(std::uint64_t offset) {
    const Job job{-1, offset, 0};
    if (!hash_helper_) return hash(job);
    {
        std::lock_guard g(lock_);
        jobs_.push_back(job);
    }
    queued_.notify_one();
}

// The caller must hold the lock. The "now" flags matter as much as the empty queues, because a job
// leaves its queue before it is worked on.
void StreamHasher::wait_idle(std::unique_lock<std::mutex>& g) {
    waiting_idle_ = true;
    freed_.wait(g, [&] { return jobs_.empty() && !working_ && writes_.empty() && !writing_now_; });
    waiting_idle_ = false;
}

bool StreamHasher::writer_to_wake() const {
    return waiting_idle_ ||
           (wake_on_ >= 0 && held_[next_] == 0 && held_[static_cast<std::size_t>(wake_on_)] == 0);
}

// Gives nothing if a block came out of order or the hashed bytes do not add up to length. A write
// fault does not show here; write_fault() or drain() reports it.
std::optional<FileHash> StreamHasher::finish(std::uint64_t length) {
    if (hash_helper_) {
        std::unique_lock g(lock_);
        const auto t0 = Clock::now();
        wait_idle(g);
        waited_ += seconds_since(t0);
    }
    if (broken_ || pos_ != length) return std::nullopt;
    return FileHash{sha_.finish(), pos_};
}

void StreamHasher::abandon() {
    {
        std::unique_lock g(lock_);
        jobs_.clear();
        writes_.clear();
        wait_idle(g);
        // Dropped jobs never release their buffers, so the counts are cleared by hand, after the
        // jobs in progress have made their own decrements.
        std::fill(held_.begin(), held_.end(), 0);
    }
    fd_ = -1;
    written_ = {};
}

void StreamHasher::restart(bool helpers) {
    // Must come first: the fields reset below are used by the helpers without the lock, and are
    // free to change only when both are idle.
    abandon();
    sha_.reset();
    at_mark_.reset();
    pos_ = 0;
    mark_.reset();
    broken_ = false;
    {
        std::lock_guard g(lock_);
        fault_ = {};
    }
    hashing_ = writing_ = waited_ = 0;
    hash_helper_ = helpers && start_hashing_helper();
    // Writing stays off the helper until write_to() is called again, even if the writer thread is
    // still alive.
    write_helper_ = false;
}

void StreamHasher::run() {
    for (;;) {
        Job job{};
        {
            std::unique_lock g(lock_);
            queued_.wait(g, [&] { return quit_ || !jobs_.empty(); });
            // Left with work still queued (the writer gave up): nobody wants the digest.
            if (quit_) return;
            job = jobs_.front();
            jobs_.pop_front();
            // Set under the same lock as the pop, so that no waiter can see an empty queue and an
            // idle helper while this job is pending.
            working_ = true;
        }
        hash(job);
        bool wake = false;
        {
            std::lock_guard g(lock_);
            if (job.buffer >= 0) --held_[static_cast<std::size_t>(job.buffer)];
            working_ = false;
            wake = writer_to_wake();
        }
        if (wake) freed_.notify_all();
    }
}

void StreamHasher::run_writes() {
    for (;;) {
        Job job{};
        {
            std::unique_lock g(lock_);
            write_queued_.wait(g, [&] { return quit_ || !writes_.empty(); });
            if (quit_) return;
            job = writes_.front();
            writes_.pop_front();
            writing_now_ = true;
        }
        write(job);
        bool wake = false;
        {
            std::lock_guard g(lock_);
            // Released even when the write failed or was skipped; otherwise the caller would wait
            // for this buffer forever.
            --held_[static_cast<std::size_t>(job.buffer)];
            writing_now_ = false;
            wake = writer_to_wake();
        }
        if (wake) freed_.notify_all();
    }
}

void StreamHasher::write(const Job& job) {
    {
        std::lock_guard g(lock_);
        // After a fault later blocks are skipped, so the first fault is the one kept.
        if (fault_.error != 0) return;
    }
    const auto t0 = Clock::now();
    const char* data = buffers_[static_cast<std::size_t>(job.buffer)];
    std::size_t left = job.size;
    std::uint64_t at = job.offset;
    int err = 0;
    while (left > 0) {
        const ssize_t n = ::pwrite(fd_, data, left, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that takes nothing sets no errno, so it is recorded as EIO rather than
            // retried without end.
            err = n < 0 ? errno : EIO;
            break;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
        at += static_cast<std::uint64_t>(n);
    }
    writing_ += seconds_since(t0);
    if (err != 0) {
        std::lock_guard g(lock_);
        // The offset is the start of the failed block, though part of it may have reached the
        // file.
        fault_ = {err, job.offset};
        return;
    }
    if (written_) written_(job.offset + job.size);
}

void StreamHasher::hash(const Job& job) {
    if (broken_) return;
    if (job.buffer < 0) {
        if (job.offset != pos_) {
            broken_ = true;
            return;
        }
        at_mark_.copy_from(sha_);
        mark_ = pos_;
        return;
    }
    // With a mark at 100 and a block of 50 hashed, pos_ is 150. Another block at 100 restores the
    // marked state and goes on from there; one at 120 breaks the digest until restart(). The mark
    // is kept, so the range can be tried repeatedly.
    if (job.offset != pos_) {
        if (!mark_ || job.offset != *mark_) {
            broken_ = true;
            return;
        }
        sha_.copy_from(at_mark_); // another attempt at the marked range
        pos_ = *mark_;
    }
    const auto t0 = Clock::now();
    sha_.update(buffers_[static_cast<std::size_t>(job.buffer)], job.size);
    hashing_ += seconds_since(t0);
    pos_ += job.size;
}

void StreamHasher::stop() {
    // The writer is started only when the hashing helper runs, so without that thread there is no
    // writer to join either.
    if (!thread_.joinable()) return;
    {
        std::lock_guard g(lock_);
        quit_ = true;
    }
    queued_.notify_one();
    write_queued_.notify_one();
    thread_.join();
    if (writer_.joinable()) writer_.join();
}

} // namespace vorna
