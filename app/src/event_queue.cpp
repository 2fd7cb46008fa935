#include "event_queue.hpp"

#include <algorithm>
#include <array>

namespace vorna {

EventKind event_kind(std::string_view name) {
    static constexpr std::array<std::string_view, 6> LATEST = {
        "progress", "net_rank", "news", "game_running", "launcher_progress", "c_stream"};
    if (name == "c_ev") return EventKind::Community;
    if (name == "net") return EventKind::Log;
    if (std::ranges::find(LATEST, name) != LATEST.end()) return EventKind::Latest;
    return EventKind::Kept;
}

void EventQueue::erase_at(std::size_t i) {
    const Item& item = items_[i];
    bytes_ -= item.payload.size();
    if (item.kind == EventKind::Community && !item.gap) --community_;
    if (item.gap) gap_count_ = 0;
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
}

void EventQueue::push(std::string name, std::string payload, EventKind kind) {
    if (kind == EventKind::Latest) {
        // At most one of each such name is queued, so this scan meets few of them.
        for (std::size_t i = 0; i < items_.size(); ++i)
            if (items_[i].kind == EventKind::Latest && items_[i].name == name) {
                erase_at(i);
                break;
            }
    }
    bytes_ += payload.size();
    if (kind == EventKind::Community) ++community_;
    if (name.empty()) ++answers_;
    items_.push_back({std::move(name), std::move(payload), kind});
    fit();
}

// Every queued community event goes; one gap marker at the end counts them with those it already
// stood for. The page reads the history again when it meets the marker, so whatever follows the
// marker is newer than what it will have read, or read twice (which the page takes as a repeat).
void EventQueue::replace_community() {
    std::uint64_t count = gap_count_;
    std::deque<Item> kept;
    for (auto& item : items_) {
        if (item.gap) continue;
        if (item.kind == EventKind::Community) {
            ++count;
            continue;
        }
        kept.push_back(std::move(item));
    }
    dropped_total_ += count - gap_count_;
    items_ = std::move(kept);
    community_ = 0;
    bytes_ = 0;
    for (const auto& item : items_)
        bytes_ += item.payload.size();
    items_.push_back({std::string(GAP_EVENT), {}, EventKind::Kept, true});
    gap_count_ = count;
}

void EventQueue::fit() {
    while (items_.size() > limits_.max_events || bytes_ > limits_.max_bytes) {
        if (community_ > 0) {
            replace_community();
            continue;
        }
        auto log = std::ranges::find_if(items_, [](const Item& i) { return i.kind == EventKind::Log; });
        if (log == items_.end()) break; // what is left is kept whatever its size
        erase_at(static_cast<std::size_t>(log - items_.begin()));
    }
}

std::vector<QueuedEvent> EventQueue::take(bool through_answer) {
    auto end = items_.end();
    if (through_answer) {
        end = std::ranges::find_if(items_, [](const Item& i) { return i.name.empty(); });
        if (end != items_.end()) ++end;
    }
    std::vector<QueuedEvent> out;
    out.reserve(static_cast<std::size_t>(end - items_.begin()));
    for (auto it = items_.begin(); it != end; ++it) {
        bytes_ -= it->payload.size();
        if (it->kind == EventKind::Community && !it->gap) --community_;
        if (it->name.empty()) --answers_;
        if (it->gap) {
            out.push_back({std::move(it->name), "{\"dropped\":" + std::to_string(gap_count_) + "}"});
            gap_count_ = 0;
        } else {
            out.push_back({std::move(it->name), std::move(it->payload)});
        }
    }
    items_.erase(items_.begin(), end);
    return out;
}

} // namespace vorna
