#pragma once
// The pool on which task commands run. Some tasks wait minutes (a browser sign-in, a folder dialog),
// so a fixed number of threads could starve the others: a task that finds no idle thread gets a new
// one, and threads that stay idle for a while end again.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace vorna {

class TaskPool {
public:
    explicit TaskPool(std::size_t keep_idle = 2, std::chrono::milliseconds idle_limit = std::chrono::seconds(30));
    ~TaskPool(); // waits for the running tasks; queued ones still run
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void submit(std::function<void()> task);

    std::size_t thread_count() const;

    struct Core; // shared with the workers

private:
    std::shared_ptr<Core> core_;
};

} // namespace vorna
