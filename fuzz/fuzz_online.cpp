// Feeds arbitrary bytes to what reads the online service's answers: the answer reader with its
// memory budget, the relay list (with a signature check that says yes and one that says no, so both
// the canonical text and the entries are reached), and the event-stream reader. Besides crashes,
// sanitizer reports and stack overflows it checks the readers' promises: an error names its
// position, an accepted answer stays within its budget and writes out again.
#include "vorna/netcheck/game_net.hpp"
#include "vorna/online/answers.hpp"
#include "vorna/online/event_stream.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto tree = vorna::parse_answer_json(text)) {
        const auto cost = vorna::json_tree_cost(text);
        if (!cost || *cost > vorna::answer_memory_budget(text.size())) std::abort();
        (void)tree->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        (void)vorna::canonical_json(*tree);
    } else if (tree.error().find(" at line ") == std::string::npos) {
        std::abort();
    }

    (void)vorna::accept_relay_list(text, [](std::string_view, std::string_view) { return true; });
    (void)vorna::accept_relay_list(text, [](std::string_view, std::string_view) { return false; });

    // The stream as it arrives: in two pieces, at a place the input chooses.
    vorna::EventStreamReader reader;
    const auto gate = [] { return true; };
    const auto sink = [](vorna::StreamEvent event) { (void)vorna::stream_event_json(event).dump(); };
    const std::size_t cut = size ? data[0] % (size + 1) : 0;
    if (reader.feed(text.substr(0, cut), gate, sink) == vorna::EventStreamReader::Outcome::Continue &&
        reader.feed(text.substr(cut), gate, sink) == vorna::EventStreamReader::Outcome::Continue)
        (void)reader.finish(gate, sink);
    return 0;
}
