#include "online/netcheck.hpp"

#include "online/service.hpp"
#include "endpoints.hpp"

#include "game_access.hpp"
#include "reach.hpp"
#include "vorna/builtins.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/game_door.hpp"
#include "vorna/steam.hpp"
#include "vorna/text.hpp"

#include <atomic>
#include <mutex>
#include <thread>

namespace vorna {

namespace {

std::atomic<bool> NET_CHECK_RUNNING{false};

// Clears the running flag on every way out of the check, an exception included.
class RunningFlag {
  public:
    explicit RunningFlag(std::atomic<bool>& flag) : flag_(flag) {}
    ~RunningFlag() { flag_.store(false); }
    RunningFlag(const RunningFlag&) = delete;
    RunningFlag& operator=(const RunningFlag&) = delete;

  private:
    std::atomic<bool>& flag_;
};

struct TestHooks {
    std::mutex lock;
    NetTimings timings;
    std::function<void(GameNetEnv&)> game_net;
    std::function<void(RelicEnv&)> relic;
};
TestHooks& hooks() {
    static auto* const h = new TestHooks;
    return *h;
}

NetTimings timings_now() {
    std::lock_guard g(hooks().lock);
    return hooks().timings;
}

// The relay list's answers are a few kilobytes; anything near this is not one.
constexpr std::uint64_t RELAY_LIST_MAX_BODY = 1ull << 20;

std::string read_addon_ini(App& app, std::string_view name) {
    auto game = app_game_dir(app);
    if (!game) return "";
    // A link, a FIFO or a device in the file's place, or a file far too long, reads as missing.
    GameDoor door(*game);
    auto bytes =
        read_game_file(door, "Vorna_DLLs/" + std::string(name), NameMatch::ascii_case, GAME_TEXT_FILE_MAX);
    if (!bytes || !utf8_valid(*bytes)) return "";
    return std::move(*bytes);
}

nlohmann::json failure_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return exception_text(x);
    } catch (...) {
        return "unknown failure";
    }
}

} // namespace

bool game_net_check_running() { return NET_CHECK_RUNNING.load(); }

std::string read_zelgo_ini(App& app) { return read_addon_ini(app, "Zelgo.ini"); }
std::string read_kimbraxo_ini(App& app) { return read_addon_ini(app, "Kimbraxo.ini"); }

std::optional<std::string> fetch_relay_list() {
    ServiceCall call;
    call.path = builtins().relay_list_path;
    call.limit = timings_now().relay_list;
    call.max_body = RELAY_LIST_MAX_BODY;
    auto answer = call_online_service(call, "no server of the online service is configured");
    if (!answer) return std::nullopt;
    // A body that could not be read counts as empty text, which no list is.
    return answer->body_error.empty() ? std::move(answer->body) : std::string();
}

void set_net_timings_for_tests(const NetTimings& timings) {
    std::lock_guard g(hooks().lock);
    hooks().timings = timings;
}

void set_game_net_env_hook_for_tests(std::function<void(GameNetEnv&)> hook) {
    std::lock_guard g(hooks().lock);
    hooks().game_net = std::move(hook);
}

void set_relic_env_hook_for_tests(std::function<void(RelicEnv&)> hook) {
    std::lock_guard g(hooks().lock);
    hooks().relic = std::move(hook);
}

Result<nlohmann::json> cmd_relic_probe(AppHandle& h, const CommandArgs&) {
    if (h.app.game_running.load() || h.app.game_check()) return relic_skip_answer();
    try {
        const bool old_bridge = zelgo_mode_is_bridge(read_zelgo_ini(h.app));
        RelicEnv env = relic_env_from_builtins(timings_now());
        std::function<void(RelicEnv&)> hook;
        {
            std::lock_guard g(hooks().lock);
            hook = hooks().relic;
        }
        if (hook) hook(env);
        return run_relic_probe(old_bridge, env);
    } catch (...) {
        // A failed job is answered, never refused: the page takes it as a check without a problem.
        return nlohmann::json{{"problem", false}, {"why", failure_text(std::current_exception())}};
    }
}

Result<nlohmann::json> cmd_game_net_check(AppHandle& h, const CommandArgs&) {
    if (h.app.game_running.load() || h.app.game_check()) return nlohmann::json{{"skipped", "game"}};
    if (NET_CHECK_RUNNING.exchange(true)) return nlohmann::json{{"skipped", "busy"}};
    RunningFlag running(NET_CHECK_RUNNING);
    try {
        const std::string zelgo = read_zelgo_ini(h.app);
        const std::string kimbraxo = read_kimbraxo_ini(h.app);
        GameNetEnv env = game_net_env_from_builtins(timings_now());
        env.fetch_relay_list = fetch_relay_list;
        env.game_running = h.app.game_check;
        std::function<void(GameNetEnv&)> hook;
        {
            std::lock_guard g(hooks().lock);
            hook = hooks().game_net;
        }
        if (hook) hook(env);
        return check_game_net(zelgo, kimbraxo, env);
    } catch (...) {
        return fail(failure_text(std::current_exception()).get<std::string>());
    }
}

Result<nlohmann::json> cmd_net_check(AppHandle&, const CommandArgs&) {
    // The mirror ranking reports through its own event; a thread that cannot start leaves the
    // previous ranking, and the servers are still ranked here.
    try {
        std::thread(rank_mirrors_thread).detach();
    } catch (...) {
    }
    try {
        probe_all_hosts(HostKind::Api, get_hosts(HostKind::Api));
    } catch (...) {
        // net_check answers the status in every case.
    }
    return net_status_json();
}

} // namespace vorna
