/*
 * Hashes a stream of blocks while the caller goes on writing, using a ring of buffers and, if one
 * can be started, a helper thread. The caller takes buffer(), fills it, passes it to submit() and
 * ends with finish(); mark() notes a point from which a range may be sent again. The queue and the
 * held flags are guarded by lock_, while the digest and its position are touched by hash() alone
 * until finish() has seen the helper idle.
 */
#include "vorna/stream_hasher.hpp"

#include <chrono>
#include <system_error>

namespace vorna {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

} // namespace

StreamHasher::StreamHasher(std::size_t buffer_size, bool helper) : buffer_size_(buffer_size) {
    for (auto& b : buffers_)
        b.reset(new char[buffer_size]);
    if (!helper) return;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No helper: the writer's thread hashes.
    }
}

StreamHasher::~StreamHasher() {
    stop();
}

// Blocks while the helper still holds the next buffer of the ring, which limits how far the writer
// can run ahead. Without a helper nothing is ever held.
char* StreamHasher::buffer() {
    std::unique_lock g(lock_);
    if (held_[next_]) {
        const auto t0 = Clock::now();
        freed_.wait(g, [&] { return !held_[next_]; });
        waited_ += seconds_since(t0);
    }
    return buffers_[next_].get();
}

void StreamHasher::submit(std::uint64_t offset, std::size_t size) {
    const Job job{static_cast<int>(next_), offset, size};
    // Hashed before returning, so the same buffer can be filled again and next_ stays put.
    if (!thread_.joinable()) return hash(job);
    {
        std::lock_guard g(lock_);
        held_[next_] = true;
        jobs_.push_back(job);
        next_ = (next_ + 1) % RING;
    }
    queued_.notify_one();
}

void StreamHasher::mark(std::uint64_t offset) {
    // Buffer -1 tags a mark. It passes through the queue like data, so the snapshot is taken after
    // every block submitted before it.
    const Job job{-1, offset, 0};
    if (!thread_.joinable()) return hash(job);
    {
        std::lock_guard g(lock_);
        jobs_.push_back(job);
    }
    queued_.notify_one();
}

std::optional<FileHash> StreamHasher::finish(std::uint64_t length) {
    if (thread_.joinable()) {
        std::unique_lock g(lock_);
        const auto t0 = Clock::now();
        // An empty queue is not enough: the last job leaves it before it is hashed, and working_
        // covers that gap.
        freed_.wait(g, [&] { return jobs_.empty() && !working_; });
        waited_ += seconds_since(t0);
    }
    if (broken_ || pos_ != length) return std::nullopt;
    return FileHash{sha_.finish(), pos_};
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
            working_ = true;
        }
        // Runs without the lock so the writer can fill other buffers meanwhile; this one stays
        // held until hashing is done.
        hash(job);
        {
            std::lock_guard g(lock_);
            if (job.buffer >= 0) held_[static_cast<std::size_t>(job.buffer)] = false;
            working_ = false;
        }
        freed_.notify_all();
    }
}

// Blocks must arrive in order, except for a return to the mark. With a mark at 1000 and data
// hashed up to 1500, a block at 1000 restores the snapshot and goes on from there; one at 1200
// sets broken_, which is permanent and makes finish() return nullopt.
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
    if (job.offset != pos_) {
        if (!mark_ || job.offset != *mark_) {
            broken_ = true;
            return;
        }
        sha_.copy_from(at_mark_); // another attempt at the marked range
        pos_ = *mark_;
    }
    const auto t0 = Clock::now();
    sha_.update(buffers_[static_cast<std::size_t>(job.buffer)].get(), job.size);
    hashing_ += seconds_since(t0);
    pos_ += job.size;
}

// Joins the helper before the members it uses are destroyed; destroying a joinable std::thread
// would also terminate the process.
void StreamHasher::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard g(lock_);
        quit_ = true;
    }
    queued_.notify_one();
    thread_.join();
}

} // namespace vorna
