#pragma once
// Starting a program the launcher does not wait for (the game's starter). The request is a program
// and an argument vector: nothing in it is ever read by a shell.
#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vorna {

struct SpawnRequest {
    std::string program;           // path of the program to run
    std::vector<std::string> args; // its arguments, each passed as one unchanged element
    std::string workdir;           // the child's working folder; empty keeps the launcher's
    // Variables set for the child on top of the launcher's own environment (a later entry wins
    // over an earlier one of the same name); every other variable passes unchanged.
    std::vector<std::pair<std::string, std::string>> env;
    bool null_std_streams = false; // standard input, output and error on /dev/null
    // A descriptor the child gets as its descriptor 3 (the same open file, so a lock on it stays held
    // for as long as the child keeps it); -1 for none.
    int pass_fd = -1;
    bool operator==(const SpawnRequest&) const = default;
};

struct SpawnFailure {
    // Windows answers ERROR_ELEVATION_REQUIRED (740) when the program's manifest asks for
    // administrator rights; only then is the start retried through the command interpreter.
    bool elevation_required = false;
    std::string text; // the system's description of the failure
};

using SpawnResult = std::expected<void, SpawnFailure>;
using Spawner = std::function<SpawnResult(const SpawnRequest&)>;

// Starts the program with posix_spawn: in `workdir`, in a new session, with the launcher's signal
// mask and handlers reset, `env` laid over the environment, and no descriptor but 0, 1 and 2
// inherited (those on /dev/null when asked), and 3 when `pass_fd` names one. The child is reaped in the
// background and never waited for by the caller.
SpawnResult spawn_detached(const SpawnRequest& request);

// The retry through the command interpreter ("cmd /C start "" /D <workdir> <program> <args...>").
SpawnRequest interpreter_fallback_request(const SpawnRequest& request);

// The interpreter's command line for a request: every argument after the fixed switches is quoted
// for the C runtime and each of the interpreter's special characters is escaped with '^', so no
// '&', '|', '<', '>', '^', '%', '!', '(', ')' or '"' from a folder name or a catalogue argument is
// ever interpreted.
std::string interpreter_command_line(const SpawnRequest& fallback);

struct StartFailure {
    bool as_administrator = false; // the retry through the interpreter failed too
    std::string text;
};

// Starts the program; when the system answers that elevation is required, starts it again through
// the command interpreter. `spawner` is the system's start (tests inject failures).
std::expected<void, StartFailure> start_program(const SpawnRequest& request,
                                                const Spawner& spawner = spawn_detached);

} // namespace vorna
