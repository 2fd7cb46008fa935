#pragma once
// An update run that switches one add-on on or off (the add-on phase alone, against the given
// mirrors), as the tests and the sync probe run it.
#include "vorna/update_worker.hpp"

#include <string>
#include <vector>

namespace vorna::test {

inline UpdateJob addon_update_job(const std::filesystem::path& game, const std::string& mirror,
                                  const std::string& id, const std::string& version, bool on,
                                  const std::string& library = {}) {
    Component component;
    component.id = id;
    component.version = version;
    component.inject = library;
    UpdateJob job;
    job.config.components = {component};
    job.settings.components[id] = on;
    job.state = main_state_location(game);
    job.downloader = build_downloader({mirror});
    job.game_dir = game;
    job.components_only = true;
    job.lan_peers = [] { return std::vector<Ipv4Endpoint>{}; };
    return job;
}

} // namespace vorna::test
