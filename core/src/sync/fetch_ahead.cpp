#include "vorna/sync/fetch_ahead.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <optional>

namespace vorna {

struct FetchAhead::Job {
    std::string blob, what;
    std::uint64_t start = 0, end = 0;
    bool urgent = false;
    enum class State { queued, running, done } state = State::queued;
    bool forgotten = false; // dropped while its request was under way: released when it ends
    RangeFetch fetch;
    std::string bytes;
    std::atomic<std::uint64_t> arrived{0}; // the position in the file its bytes reached
    std::atomic<bool> stop{false};
    std::uint64_t size() const { return end - start; }
};

FetchAhead::FetchAhead(Downloader& d) : d_(d) {}

FetchAhead::~FetchAhead() {
    {
        std::lock_guard g(lock_);
        stopping_ = true;
        queue_.clear();
        for (auto& [key, job] : jobs_)
            job->stop = true;
    }
    work_.notify_all();
    for (std::thread& t : workers_)
        t.join();
}

void FetchAhead::release(const Job& job) {
    reserved_ -= job.size();
    if (!job.urgent) {
        reserved_ahead_ -= job.size();
        --ahead_count_;
    }
}

FetchAhead::Asked FetchAhead::ask(const std::string& blob, const std::string& what, std::uint64_t start,
                                  std::uint64_t end, bool urgent) {
    if (end <= start) return Asked::known; // nothing to ask for
    const std::uint64_t size = end - start;
    if (size > AHEAD_RANGE_MAX) return Asked::too_large;
    {
        std::lock_guard g(lock_);
        if (stopping_) return Asked::full;
        if (auto it = jobs_.find(Key{blob, start, end}); it != jobs_.end()) {
            Job& job = *it->second;
            if (urgent && !job.urgent) {
                // Its file's turn has come: it goes before the files after it.
                release(job);
                job.urgent = true;
                reserved_ += size;
                if (job.state == Job::State::queued) {
                    auto at = std::find(queue_.begin(), queue_.end(), it->second);
                    auto self = *at;
                    queue_.erase(at);
                    auto first_ahead = std::find_if(queue_.begin(), queue_.end(),
                                                    [](const std::shared_ptr<Job>& j) { return !j->urgent; });
                    queue_.insert(first_ahead, std::move(self));
                }
            }
            return Asked::known;
        }
        if (jobs_.size() >= AHEAD_RANGES || reserved_ + size > AHEAD_BYTES) return Asked::full;
        if (!urgent && (ahead_count_ >= AHEAD_RANGES / 2 || reserved_ahead_ + size > AHEAD_BYTES / 2))
            return Asked::full;
        auto job = std::make_shared<Job>();
        job->blob = blob;
        job->what = what;
        job->start = start;
        job->end = end;
        job->urgent = urgent;
        reserved_ += size;
        if (!urgent) {
            reserved_ahead_ += size;
            ++ahead_count_;
        }
        jobs_.emplace(Key{blob, start, end}, job);
        if (urgent) {
            auto first_ahead = std::find_if(queue_.begin(), queue_.end(),
                                            [](const std::shared_ptr<Job>& j) { return !j->urgent; });
            queue_.insert(first_ahead, std::move(job));
        } else {
            queue_.push_back(std::move(job));
        }
        // Helpers are started as the work comes, when none is free for it, at most one per request in
        // flight: on a fast line one helper keeps up with the work, and each helper holds a connection.
        // Without one (no thread to be had) the caller fetches each range itself in its turn.
        if (workers_.size() < REQUESTS_IN_FLIGHT && queue_.size() > idle_) {
            try {
                workers_.emplace_back([this] { work(); });
            } catch (...) {
            }
        }
    }
    // One helper is enough for one range (waking them all costs each a wake-up for nothing).
    work_.notify_one();
    return Asked::queued;
}

void FetchAhead::work() {
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock g(lock_);
            ++idle_;
            work_.wait(g, [&] {
                return stopping_ ||
                       (!queue_.empty() && in_flight_ < REQUESTS_IN_FLIGHT && turns_waiting_ == 0);
            });
            --idle_;
            if (stopping_) return;
            job = queue_.front();
            queue_.pop_front();
            job->state = Job::State::running;
            ++in_flight_;
        }
        RangeFetch fetched;
        try {
            job->bytes.resize(static_cast<std::size_t>(job->size()));
            fetched = fetch_range_to_memory(
                d_, job->bytes, job->blob, job->what, job->start, job->end,
                [&job](std::uint64_t at) { job->arrived.store(at); }, &job->stop);
        } catch (const std::bad_alloc&) {
            fetched = {RangeFetch::Outcome::Failed, "out of memory for " + job->what, {}};
        }
        {
            std::lock_guard g(lock_);
            job->fetch = std::move(fetched);
            job->state = Job::State::done;
            --in_flight_;
            if (job->forgotten) release(*job);
        }
        done_.notify_all();
    }
}

std::optional<FetchAhead::Taken> FetchAhead::take(const std::string& blob, std::uint64_t start,
                                                  std::uint64_t end, const RangeHook& arriving) {
    std::unique_lock g(lock_);
    auto it = jobs_.find(Key{blob, start, end});
    if (it == jobs_.end()) return std::nullopt;
    std::shared_ptr<Job> job = it->second;
    if (job->state == Job::State::queued) {
        // Not started: the caller asks for it itself, streamed straight to the file.
        queue_.erase(std::find(queue_.begin(), queue_.end(), job));
        jobs_.erase(it);
        release(*job);
        return std::nullopt;
    }
    std::uint64_t told = start;
    auto told_at = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> left_at;
    while (job->state != Job::State::done) {
        if (d_.cancelled()) {
            // The request ends by itself at its next progress call, with the bytes that arrived: they
            // are waited for a moment, so that the file keeps them as it keeps a streamed range's. One
            // that has not ended by then is left to end alone.
            const auto now = std::chrono::steady_clock::now();
            if (!left_at) left_at = now + CANCEL_GRACE;
            if (now >= *left_at) {
                job->forgotten = true;
                job->stop = true;
                jobs_.erase(Key{blob, start, end});
                return Taken{RangeFetch{RangeFetch::Outcome::Cancelled, {}}, {}};
            }
        }
        done_.wait_for(g, std::chrono::milliseconds(20));
        const std::uint64_t at = job->arrived.load();
        const auto now = std::chrono::steady_clock::now();
        // The range's end is told by the caller once its bytes are in place, never twice.
        if (arriving && at > told && at < end && now - told_at >= RANGE_PROGRESS_INTERVAL) {
            told = at;
            told_at = now;
            g.unlock();
            arriving(at);
            g.lock();
        }
    }
    Taken taken{std::move(job->fetch), std::move(job->bytes)};
    jobs_.erase(Key{blob, start, end});
    release(*job);
    return taken;
}

void FetchAhead::forget(const std::string& blob) {
    {
        std::lock_guard g(lock_);
        for (auto it = jobs_.lower_bound(Key{blob, 0, 0});
             it != jobs_.end() && std::get<0>(it->first) == blob;) {
            Job& job = *it->second;
            if (job.state == Job::State::queued) {
                queue_.erase(std::find(queue_.begin(), queue_.end(), it->second));
                release(job);
            } else if (job.state == Job::State::running) {
                job.stop = true;
                job.forgotten = true;
            } else {
                release(job);
            }
            it = jobs_.erase(it);
        }
    }
}

FetchAhead::Turn FetchAhead::turn() {
    std::unique_lock g(lock_);
    ++turns_waiting_;
    while (in_flight_ >= REQUESTS_IN_FLIGHT && !d_.cancelled())
        done_.wait_for(g, std::chrono::milliseconds(20));
    --turns_waiting_;
    ++in_flight_;
    return Turn(this);
}

FetchAhead::Turn::~Turn() {
    if (!pool_) return;
    bool waiting = false;
    {
        std::lock_guard g(pool_->lock_);
        --pool_->in_flight_;
        waiting = !pool_->queue_.empty();
    }
    if (waiting) pool_->work_.notify_one();
}

} // namespace vorna
