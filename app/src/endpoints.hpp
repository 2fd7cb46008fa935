#pragma once
// The two endpoint lists, in use order: file mirrors (built-in defaults after the catalogue's, the
// player's extra mirror always first and never probed) and servers of the online service (built-in
// defaults, then the catalogue's). Building a list also tells the reachability table what to probe.
#include "reach.hpp"
#include "vorna/catalogue.hpp"
#include "vorna/sync/mirror.hpp"
#include "vorna/settings.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

// Trims each text, removes every trailing '/', keeps those that then begin with "https://".
std::vector<std::string> https_urls(const std::vector<std::string>& texts);

// Drops every entry whose endpoint key (trailing '/' removed, ASCII lower-cased) an earlier entry has.
std::vector<std::string> dedup_endpoints(const std::vector<std::string>& list);

// Built-in lists as used: each entry trimmed, empty ones dropped.
std::vector<std::string> default_mirror_list();
std::vector<std::string> default_server_list();

// The mirror client over: the extra mirror (trimmed, when not empty), then the catalogue's mirrors,
// then the built-in ones, repeats dropped, ranked; sets the mirror hosts of the reachability table
// (without the extra mirror). `catalogue_mirrors` is empty when no catalogue is loaded.
Downloader mirror_list(std::string_view extra_mirror, const std::vector<std::string>& catalogue_mirrors);
// The same from the records: the settings' `extra_mirror` and the loaded catalogue (null when none).
Downloader mirror_list(const Settings& settings, const LauncherConfig* config);

// Built-in servers followed by the catalogue's extra servers, repeats dropped.
std::vector<std::string> server_list();
std::vector<std::string> ordered_servers();

// Replaces the catalogue's extra servers (secure URLs only) and sets the server hosts of the table.
void set_api_hosts(const std::vector<std::string>& api_hosts);

// After a run of the mirror client: reports the first mirror as failed unless the run succeeded on it.
void report_mirror_outcome(const Downloader& d, bool succeeded);

// {"checked": bool, "list": [{"base", "err", "ms"}...]} of one kind.
nlohmann::json reach_state_json(HostKind kind);
// {"api": ..., "data": ...}
nlohmann::json net_status_json();

} // namespace vorna
