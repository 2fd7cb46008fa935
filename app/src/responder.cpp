/*
 * Copies share one mutex-guarded state: the first answer sets its flag and moves the sink out, and
 * the state's destructor sends a refusal if none came.
 */
#include <atomic>
#include <memory>
#include <mutex>

#include "shell.hpp"

namespace vorna {

struct Responder::State {
    std::mutex lock;
    Sink sink;
    bool done = false;
    ~State() {
        if (!done && sink) sink(fail("the command ended without an answer"));
    }
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Responder::answer(Result<nlohmann::json> result) const {
    if (!state_) return;
    Sink sink;
    {
        std::lock_guard g(state_->lock);
        if (state_->done) return;
        state_->done = true;
        sink = std::move(state_->sink);
    }
    // Runs after the lock is released, so a sink that calls answered() on this channel does not
    // deadlock.
    if (sink) sink(std::move(result));
}

bool Responder::answered() const {
    // A default-constructed responder has no state and counts as answered.
    if (!state_) return true;
    std::lock_guard g(state_->lock);
    return state_->done;
}

} // namespace vorna
