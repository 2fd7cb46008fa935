#pragma once
// What every program start of the platform layer shares: the argument vector, and a child that
// starts with no blocked signals and every handler reset.
#include <csignal>
#include <spawn.h>
#include <string>
#include <vector>

namespace vorna {

// `program` and `args` as an argument vector ending with a null pointer; the pointers refer into
// the given strings.
inline std::vector<char*> spawn_argv(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Resets the child's signal mask and handlers, with the caller's `flags` besides. Answers 0 or the
// error number.
inline int spawn_reset_signals(posix_spawnattr_t& attr, short flags) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    int rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (rc == 0)
        rc = posix_spawnattr_setflags(
            &attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    return rc;
}

} // namespace vorna
