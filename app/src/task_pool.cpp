#include "task_pool.hpp"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace vorna {

// Shared with the workers, so that a worker that ends after the pool may still touch the lock.
struct TaskPool::Core {
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable ended;
    std::deque<std::function<void()>> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;
    std::size_t keep_idle;
    std::chrono::milliseconds idle_limit;
};

namespace {

void worker(std::shared_ptr<TaskPool::Core> core) {
    std::unique_lock g(core->lock);
    for (;;) {
        if (!core->queue.empty()) {
            auto task = std::move(core->queue.front());
            core->queue.pop_front();
            g.unlock();
            task();
            task = nullptr; // captured state is released outside the lock
            g.lock();
            continue;
        }
        if (core->stopping) break;
        ++core->idle;
        bool woke = core->wake.wait_for(g, core->idle_limit, [&] { return !core->queue.empty() || core->stopping; });
        --core->idle;
        if (!woke && core->idle >= core->keep_idle) break; // idle too long, and enough others stay
    }
    if (--core->threads == 0) core->ended.notify_all();
}

} // namespace

TaskPool::TaskPool(std::size_t keep_idle, std::chrono::milliseconds idle_limit) : core_(std::make_shared<Core>()) {
    core_->keep_idle = keep_idle;
    core_->idle_limit = idle_limit;
}

TaskPool::~TaskPool() {
    std::unique_lock g(core_->lock);
    core_->stopping = true;
    core_->wake.notify_all();
    core_->ended.wait(g, [&] { return core_->threads == 0; });
}

void TaskPool::submit(std::function<void()> task) {
    std::lock_guard g(core_->lock);
    core_->queue.push_back(std::move(task));
    // Every queued task beyond the idle threads gets a thread of its own, so no task waits for another.
    if (core_->idle >= core_->queue.size()) {
        core_->wake.notify_one();
        return;
    }
    try {
        std::thread(worker, core_).detach();
    } catch (...) {
        // A thread that cannot be created is an unexpected internal failure.
        std::abort();
    }
    ++core_->threads;
}

std::size_t TaskPool::thread_count() const {
    std::lock_guard g(core_->lock);
    return core_->threads;
}

} // namespace vorna
