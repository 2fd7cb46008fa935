// The bounded queue of events waiting for the page: what it keeps, replaces and merges while the page
// is behind, and that no community event ever disappears without a "c_gap" counting it.
#include "event_queue.hpp"

#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <random>

using json = nlohmann::json;

namespace vorna {
namespace {

std::vector<std::string> names_of(const std::vector<QueuedEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
        out.push_back(e.name + (e.payload.empty() ? "" : "=" + e.payload));
    return out;
}

TEST(EventQueue, KindsByName) {
    const std::vector<std::pair<std::string, EventKind>> table = {
        {"c_ev", EventKind::Community},
        {"net", EventKind::Log},
        {"progress", EventKind::Latest},
        {"net_rank", EventKind::Latest},
        {"news", EventKind::Latest},
        {"game_running", EventKind::Latest},
        {"launcher_progress", EventKind::Latest},
        {"c_stream", EventKind::Latest},
        {"update_done", EventKind::Kept},
        {"something_new", EventKind::Kept},
    };
    for (const auto& [name, kind] : table)
        EXPECT_EQ(event_kind(name), kind) << name;
}

// Each case pushes events (a name "take" takes the queue and compares it with the expected events).
struct QueueCase {
    const char* what;
    EventQueueLimits limits;
    std::vector<std::pair<std::string, std::string>> steps;
    std::vector<std::vector<std::string>> takes;
};

TEST(EventQueue, KeepsReplacesAndMergesAsItsKindsSay) {
    const std::string big(2000, 'k');
    const std::vector<QueueCase> cases = {
        {"within the limits everything arrives in order; a state event keeps its newest",
         {},
         {{"c_ev", "1"},
          {"progress", "10"},
          {"net", "s"},
          {"c_ev", "2"},
          {"progress", "20"},
          {"update_done", "{}"},
          {"progress", "30"},
          {"take", ""},
          {"progress", "40"},
          {"take", ""}},
         {{"c_ev=1", "net=s", "c_ev=2", "update_done={}", "progress=30"}, {"progress=40"}}},
        {"past the limit community events become one gap counting them; later ones merge into it",
         {.max_events = 4, .max_bytes = 1000},
         {{"c_stream", "up"},
          {"c_ev", "1"},
          {"c_ev", "2"},
          {"update_done", "{}"},
          {"c_ev", "3"},
          {"c_ev", "4"},
          {"c_ev", "5"},
          {"take", ""},
          {"c_ev", "6"},
          {"take", ""}},
         {{"c_stream=up", "update_done={}", "c_gap={\"dropped\":5}"}, {"c_ev=6"}}},
        {"the byte limit counts payloads; one huge community event becomes a gap",
         {.max_events = 100, .max_bytes = 64},
         {{"c_ev", std::string(40, 'x')},
          {"c_ev", std::string(30, 'y')},
          {"take", ""},
          {"c_ev", big},
          {"take", ""}},
         {{"c_gap={\"dropped\":2}"}, {"c_gap={\"dropped\":1}"}}},
        {"log lines give way oldest first; kept events stay whatever their size",
         {.max_events = 3, .max_bytes = 1000},
         {{"net", "1"}, {"net", "2"}, {"net", "3"}, {"net", "4"}, {"update_done", big}, {"take", ""}},
         {{"update_done=" + big}}},
    };
    for (const auto& c : cases) {
        EventQueue q(c.limits);
        std::vector<std::vector<std::string>> takes;
        for (const auto& [name, payload] : c.steps) {
            if (name == "take") {
                takes.push_back(names_of(q.take()));
                EXPECT_TRUE(q.empty() && q.bytes() == 0) << c.what;
            } else {
                q.push(name, payload);
            }
        }
        EXPECT_EQ(takes, c.takes) << c.what;
    }
}

// Answers join the events in order and are never dropped, merged or moved ahead of an event pushed before
// them; a take for the page ends with the first answer, so that nothing later is handled before it.
TEST(EventQueue, AnswersKeepTheirPlaceAndEndATake) {
    EventQueue q({.max_events = 6, .max_bytes = 1000});
    q.push("net", "fail");
    q.push("progress", "1");
    q.push_answer("A");
    q.push("net", "late");
    q.push("progress", "2"); // replaces the one before the answer: only the newer, after it, is left
    q.push_answer("B");
    q.push("c_ev", "1");
    for (int i = 0; i < 6; ++i)
        q.push("c_ev", "x"); // past the limit: the community events become a gap; the answers stay
    EXPECT_TRUE(q.has_answer());
    auto first = q.take(true);
    EXPECT_EQ(names_of(first), (std::vector<std::string>{"net=fail", "=A"}));
    EXPECT_TRUE(q.has_answer()); // B
    EXPECT_TRUE(first.back().is_answer());
    EXPECT_FALSE(first.front().is_answer());
    EXPECT_EQ(names_of(q.take(true)), (std::vector<std::string>{"net=late", "progress=2", "=B"}));
    EXPECT_FALSE(q.has_answer());
    EXPECT_EQ(names_of(q.take(true)), (std::vector<std::string>{"c_gap={\"dropped\":7}"}));
    EXPECT_TRUE(q.empty() && q.bytes() == 0);
    // Without answers a take for the page takes everything; taking all takes past answers too.
    q.push("net", "1");
    q.push("net", "2");
    EXPECT_EQ(q.take(true).size(), 2u);
    q.push_answer("C");
    q.push("net", "3");
    EXPECT_EQ(names_of(q.take()), (std::vector<std::string>{"=C", "net=3"}));
}

// A slow, obviously right account of what each take must show, compared with the queue over random
// sequences under small limits.
TEST(EventQueue, RandomSequencesKeepEveryPromise) {
    std::mt19937 rng(40);
    const std::vector<std::string> names = {"c_ev",     "c_ev",     "c_ev",       "net",
                                            "progress", "c_stream", "update_done"};
    for (int run = 0; run < 300; ++run) {
        const EventQueueLimits limits{.max_events = 1 + rng() % 12, .max_bytes = 8 + rng() % 80};
        EventQueue q(limits);
        int serial = 0;
        std::vector<std::string> pushed; // since the last take
        std::uint64_t community_pushed = 0, community_seen = 0, gap_counted = 0;
        auto check_take = [&] {
            const auto got = q.take();
            // Kept events all arrive, in order; community events that arrive keep their order; only the
            // newest of a state event's name may arrive, once.
            std::vector<std::string> kept_in, kept_out, community_in, community_out;
            std::map<std::string, std::string> newest;
            for (const auto& p : pushed) {
                const auto name = p.substr(0, p.find(':'));
                if (name == "update_done") kept_in.push_back(p);
                if (name == "c_ev") community_in.push_back(p);
                if (event_kind(name) == EventKind::Latest) newest[name] = p;
            }
            std::map<std::string, int> latest_seen;
            for (const auto& e : got) {
                if (e.name == "c_gap") {
                    gap_counted += json::parse(e.payload).at("dropped").get<std::uint64_t>();
                    continue;
                }
                if (e.name == "update_done") kept_out.push_back(e.payload);
                if (e.name == "c_ev") {
                    community_out.push_back(e.payload);
                    ++community_seen;
                }
                if (event_kind(e.name) == EventKind::Latest) {
                    EXPECT_EQ(e.payload, newest[e.name]);
                    EXPECT_EQ(++latest_seen[e.name], 1);
                }
            }
            EXPECT_EQ(kept_out, kept_in);
            EXPECT_TRUE(std::ranges::includes(community_in, community_out)); // serials ascend
            pushed.clear();
        };
        for (int step = 0; step < 200; ++step) {
            if (rng() % 17 == 0) {
                check_take();
                continue;
            }
            const std::string name = names[rng() % names.size()];
            // The payload is "name:serial" padded; serials are zero-padded so that text order is push order.
            char buf[32];
            std::snprintf(buf, sizeof buf, "%s:%06d", name.c_str(), ++serial);
            std::string payload = buf + std::string(rng() % 6, '.');
            if (name == "c_ev") ++community_pushed;
            pushed.push_back(payload);
            q.push(name, payload);
            // Within the limits unless what may never go (kept events, a gap, one event per state
            // name) exceeds them.
            std::size_t kept_bytes = 0, kept_count = 0;
            for (const auto& p : pushed)
                if (p.starts_with("update_done")) kept_bytes += p.size(), ++kept_count;
            if (kept_count + 3 <= limits.max_events && kept_bytes + 2 * 30 <= limits.max_bytes) {
                EXPECT_LE(q.size(), limits.max_events);
                EXPECT_LE(q.bytes(), limits.max_bytes);
            }
        }
        check_take();
        EXPECT_EQ(community_seen + gap_counted, community_pushed) << "run " << run;
        EXPECT_EQ(gap_counted, q.dropped_total());
    }
}

} // namespace
} // namespace vorna
