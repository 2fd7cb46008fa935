#include "platform/spawn_setup.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/platform.hpp"
#include "vorna/platform_spawn.hpp"
#include "vorna/unique_fd.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vorna {

namespace {

// Waits for the child so that it never lingers as a zombie; the caller does not keep it.
void reap_in_background(pid_t pid) {
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread: the child stays a zombie until the launcher ends, which is harmless.
    }
}

// The launcher's environment with the request's variables laid over it, in the launcher's order;
// the request's new names follow at the end.
std::vector<std::string>
child_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::string> out;
    auto override_of = [&](std::string_view entry) -> const std::pair<std::string, std::string>* {
        const std::string_view name = entry.substr(0, entry.find('='));
        const std::pair<std::string, std::string>* found = nullptr;
        for (const auto& o : overrides)
            if (o.first == name) found = &o;
        return found;
    };
    std::vector<bool> used(overrides.size(), false);
    for (char** e = environ; e && *e; ++e) {
        if (const auto* o = override_of(*e)) {
            used[static_cast<size_t>(o - overrides.data())] = true;
            out.push_back(o->first + "=" + o->second);
        } else {
            out.emplace_back(*e);
        }
    }
    for (size_t i = 0; i < overrides.size(); ++i) {
        if (used[i]) continue;
        const auto* last = override_of(overrides[i].first);
        if (last != &overrides[i]) continue; // a later entry of the same name is the one that counts
        used[i] = true;
        out.push_back(last->first + "=" + last->second);
    }
    return out;
}

} // namespace

namespace {

// The system takes each of these texts up to its first NUL: a program, folder or argument holding
// one would start something other than what was asked.
bool holds_nul(const SpawnRequest& request) {
    auto nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
    if (nul(request.program) || nul(request.workdir)) return true;
    for (const auto& a : request.args)
        if (nul(a)) return true;
    for (const auto& [name, value] : request.env)
        if (nul(name) || nul(value)) return true;
    return false;
}

} // namespace

SpawnResult spawn_detached(const SpawnRequest& request) {
    if (request.program.empty()) return std::unexpected(SpawnFailure{false, system_error_text(ENOENT)});
    if (holds_nul(request)) return std::unexpected(SpawnFailure{false, system_error_text(EINVAL)});
    std::vector<char*> argv = spawn_argv(request.program, request.args);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    int rc = 0;
    if (!request.workdir.empty())
        rc = posix_spawn_file_actions_addchdir_np(&actions, request.workdir.c_str());
    // A high copy of the descriptor to pass, so that its move to 3 never meets itself or 0 to 2.
    UniqueFd passed;
    if (request.pass_fd >= 0) {
        passed = UniqueFd(::fcntl(request.pass_fd, F_DUPFD_CLOEXEC, 10));
        if (!passed) rc = errno;
        if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, passed.get(), 3);
    }
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, request.pass_fd >= 0 ? 4 : 3);
    if (request.null_std_streams) {
        if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    if (rc == 0) rc = spawn_reset_signals(attr, POSIX_SPAWN_SETSID);
    std::vector<std::string> env_entries;
    std::vector<char*> envp;
    if (!request.env.empty()) {
        env_entries = child_environment(request.env);
        envp.reserve(env_entries.size() + 1);
        for (auto& e : env_entries)
            envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    pid_t pid = -1;
    // The player's program, with the player's umask.
    if (rc == 0)
        with_players_umask([&] {
            rc = posix_spawn(&pid, request.program.c_str(), &actions, &attr, argv.data(),
                             request.env.empty() ? environ : envp.data());
        });
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(SpawnFailure{false, system_error_text(rc)});
    reap_in_background(pid);
    return {};
}

SpawnRequest interpreter_fallback_request(const SpawnRequest& request) {
    SpawnRequest fallback;
    fallback.program = "cmd";
    fallback.args = {"/C", "start", "", "/D", request.workdir, request.program};
    fallback.args.insert(fallback.args.end(), request.args.begin(), request.args.end());
    return fallback; // no working folder of its own: "/D" names it
}

namespace {

// Quoting that the C runtime's argument parser undoes: backslashes are doubled only before a quote.
std::string quote_for_runtime(const std::string& arg) {
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"')
            out.append(backslashes * 2 + 1, '\\');
        else
            out.append(backslashes, '\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

std::string escape_for_interpreter(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::strchr("()%!^\"<>&|", c) && c != '\0') out.push_back('^');
        out.push_back(c);
    }
    return out;
}

} // namespace

std::string interpreter_command_line(const SpawnRequest& fallback) {
    std::string line = fallback.program;
    for (size_t i = 0; i < fallback.args.size(); ++i) {
        const std::string& a = fallback.args[i];
        line.push_back(' ');
        // The fixed switches ("/C", "start", "/D") stay bare: the interpreter and "start" read them.
        bool fixed = (i == 0 && a == "/C") || (i == 1 && a == "start") || (i == 3 && a == "/D");
        line += fixed ? a : escape_for_interpreter(quote_for_runtime(a));
    }
    return line;
}

std::expected<void, StartFailure> start_program(const SpawnRequest& request, const Spawner& spawner) {
    auto started = spawner(request);
    if (started) return {};
    if (!started.error().elevation_required)
        return std::unexpected(StartFailure{false, started.error().text});
    auto retried = spawner(interpreter_fallback_request(request));
    if (retried) return {};
    return std::unexpected(StartFailure{true, retried.error().text});
}

} // namespace vorna
