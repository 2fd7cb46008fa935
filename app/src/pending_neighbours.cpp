/*
 * Holds placeholders that refuse whatever they are given, plus one working reader for JSON lists.
 * The settings and catalogue readers answer a failure, and the signature check accepts nothing.
 */
#include "pending_neighbours.hpp"

#include <cstdlib>

#include "vorna/fsutil.hpp"

namespace vorna {

Result<Settings> pending_read_settings(std::string_view) { return fail("the settings reader is not available yet"); }

Result<LauncherConfig> pending_read_launcher_config(std::string_view) {
    return fail("the catalogue reader is not available yet");
}

bool pending_verify_signature(std::string_view, std::string_view, std::string_view) { return false; }

Result<std::vector<nlohmann::json>> pending_read_json_list(std::string_view bytes) {
    int depth = 0;
    bool too_deep = false;
    auto limit = [&](int d, nlohmann::json::parse_event_t ev, nlohmann::json&) {
        // The parser counts the outermost array as depth 0, so 128 nested levels reach depth 127
        // and the 129th sets the flag. The callback keeps every value and parsing runs on.
        if (ev == nlohmann::json::parse_event_t::object_start || ev == nlohmann::json::parse_event_t::array_start)
            if (d >= 128) too_deep = true;
        depth = d;
        return true;
    };
    nlohmann::json doc = nlohmann::json::parse(bytes.begin(), bytes.end(), limit, false);
    // Tested before the syntax result, so a text both too deep and broken is reported as too deep.
    if (too_deep) return fail("recursion limit exceeded");
    if (doc.is_discarded()) return fail("not JSON");
    if (!doc.is_array()) return fail("not a JSON array");
    return doc.get<std::vector<nlohmann::json>>();
}

} // namespace vorna
