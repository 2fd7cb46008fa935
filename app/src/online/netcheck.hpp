#pragma once
// The network check commands: relic_probe (the Relic check the page runs after start-up),
// game_net_check (relay nodes, automatch servers and Relic, one check at a time) and net_check (a new
// ranking of the mirrors and of the online service's servers). Their blocking work runs on the task's
// own pool thread; the probes, the check and their rules are core (`vorna/netcheck/`).
#include "commands.hpp"
#include "vorna/netcheck/game_net.hpp"
#include "vorna/netcheck/relic.hpp"

#include <functional>
#include <optional>
#include <string>

namespace vorna {

Result<nlohmann::json> cmd_relic_probe(AppHandle& h, const CommandArgs& a);
Result<nlohmann::json> cmd_game_net_check(AppHandle& h, const CommandArgs& a);
Result<nlohmann::json> cmd_net_check(AppHandle& h, const CommandArgs& a);

// Set while a game network check runs: a second one answers {"skipped": "busy"}.
bool game_net_check_running();

// Zelgo.ini and Kimbraxo.ini in the game folder's Vorna_DLLs folder (names compared ignoring ASCII
// case): the empty text without a game folder, for a missing file and for one that is not UTF-8.
std::string read_zelgo_ini(App& app);
std::string read_kimbraxo_ini(App& app);

// The relay list from the online service's servers in reach order: the body of the first 2xx answer
// (empty when it could not be read); none when no server answered so. Transport failures
// and 502, 503 and 504 are reported to reachability.
std::optional<std::string> fetch_relay_list();

// For tests: the limits of every check, and a last change to each check's surroundings (fake probes,
// a fake game test, a log of their own) before it runs.
void set_net_timings_for_tests(const NetTimings& timings);
void set_game_net_env_hook_for_tests(std::function<void(GameNetEnv&)> hook);
void set_relic_env_hook_for_tests(std::function<void(RelicEnv&)> hook);

} // namespace vorna
