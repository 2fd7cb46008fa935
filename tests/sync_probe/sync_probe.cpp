// Test-only program for the tests that kill a sync or an add-on switch part-way: runs one against a
// loopback mirror in a game folder and reports on standard output, one line per progress report.
//   vorna-sync-probe sync GAME MIRROR VERSION
//       the mod's sync to VERSION, holding the game folder as the launcher's jobs do
//   vorna-sync-probe hold GAME
//       holds the game folder ("held", or "refused {text}"), then waits until killed
//   vorna-sync-probe addon GAME MIRROR ID VERSION on|off [LIBRARY]
//       an update of the add-on ID (at VERSION, injecting LIBRARY) switched on or off; the mod must
//       be installed
// Each report: "progress {phase} {file}"; at the end "done ok" or "done error {text}" (exit 0 or 1),
// after "changes {n}" when asked for (below).
//
// `--die-at N` before the mode: the probe kills itself (SIGKILL) just before the N-th change of a name
// in the file system (a name made, moved, linked or removed: every step after which a killed launcher
// leaves something different behind), so that a test can cut a sync short at each of its steps in
// turn. The calls are wrapped at link time (see tests/CMakeLists.txt); "changes {n}" tells how many
// a whole run made (`--die-at 0`: counted only).
#include "addon_job.hpp"
#include "test_builtins.hpp"
#include "test_keys.hpp"
#include "vorna/game_hold.hpp"
#include "vorna/sync/sync.hpp"
#include "vorna/update_worker.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace vorna;

namespace {

std::atomic<long> changes{0};
long die_at = 0;
bool counting = false; // `--die-at` given (0: count only)

void change() {
    if (++changes == die_at) ::raise(SIGKILL);
}

} // namespace

extern "C" {
int __real_unlinkat(int dir, const char* name, int flags);
int __real_renameat(int from_dir, const char* from, int to_dir, const char* to);
int __real_mkdirat(int dir, const char* name, mode_t mode);
int __real_linkat(int from_dir, const char* from, int to_dir, const char* to, int flags);

int __wrap_unlinkat(int dir, const char* name, int flags) {
    change();
    return __real_unlinkat(dir, name, flags);
}
int __wrap_renameat(int from_dir, const char* from, int to_dir, const char* to) {
    change();
    return __real_renameat(from_dir, from, to_dir, to);
}
int __wrap_mkdirat(int dir, const char* name, mode_t mode) {
    change();
    return __real_mkdirat(dir, name, mode);
}
int __wrap_linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    change();
    return __real_linkat(from_dir, from, to_dir, to, flags);
}
}

namespace {

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void report(const SyncProgress& p) {
    say("progress " + p.phase + " " + p.file);
}

int finish(const CoreResult<SyncSummary>& result) {
    if (counting) say("changes " + std::to_string(changes.load()));
    say(result ? "done ok" : "done error " + fmt_core_error(result.error()));
    return result ? 0 : 1;
}

LanPeerSource no_peers() {
    return [] { return std::vector<Ipv4Endpoint>{}; };
}

int run_sync(const fs::path& game, const std::string& mirror, const std::string& version) {
    auto hold = GameHold::take(game);
    if (!hold) return finish(std::unexpected(CoreError::other(hold.error())));
    Downloader d = build_downloader({mirror});
    auto manifest = fetch_component_manifest(game, d, version);
    if (!manifest) return finish(std::unexpected(manifest.error()));
    SyncOptions options;
    options.channel = "stable";
    options.cache_limit = DEFAULT_CACHE_LIMIT;
    options.lan_peers = no_peers();
    return finish(sync_component(main_state_location(game), d, *manifest, options, report));
}

int hold_until_killed(const fs::path& game) {
    auto hold = GameHold::take(game);
    if (!hold) {
        say("refused " + hold.error());
        return 1;
    }
    say("held");
    for (;;)
        ::pause();
}

int run_addon(const fs::path& game, const std::string& mirror, const std::string& id,
              const std::string& version, bool on, const std::string& library) {
    UpdateJob job = test::addon_update_job(game, mirror, id, version, on, library);
    return finish(run_update(job, report));
}

} // namespace

int main(int argc, char** argv) {
    BuiltIns builtins = loopback_builtins();
    builtins.catalogue_public_key = test::test_public_key_b64();
    install_builtins(builtins);
    if (argc > 3 && std::strcmp(argv[1], "--die-at") == 0) {
        die_at = std::strtol(argv[2], nullptr, 10);
        counting = true;
        argc -= 2;
        argv += 2;
    }
    if (argc == 5 && std::strcmp(argv[1], "sync") == 0) return run_sync(argv[2], argv[3], argv[4]);
    if (argc == 3 && std::strcmp(argv[1], "hold") == 0) return hold_until_killed(argv[2]);
    if ((argc == 7 || argc == 8) && std::strcmp(argv[1], "addon") == 0)
        return run_addon(argv[2], argv[3], argv[4], argv[5], std::strcmp(argv[6], "on") == 0,
                         argc == 8 ? argv[7] : "");
    std::fputs(
        "usage: vorna-sync-probe sync GAME MIRROR VERSION | hold GAME | addon GAME MIRROR ID VERSION on|off "
        "[LIBRARY]\n",
        stderr);
    return 2;
}
