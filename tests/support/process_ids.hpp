#pragma once
// Process ids for the tests of temporaries named after their writer: one that ended a moment ago,
// and a process that runs until the object goes away.
#include <sys/wait.h>
#include <unistd.h>

namespace vorna::test {

// An id that a process had a moment ago and that is free now.
inline int finished_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// A process that runs until it is dropped.
struct LiveProcess {
    int pid = -1;
    int hold = -1; // its end of the pipe closes when we drop ours
    LiveProcess() {
        int p[2];
        if (::pipe(p) != 0) return;
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(p[1]);
            char c;
            while (::read(p[0], &c, 1) < 0) {
            }
            ::_exit(0);
        }
        ::close(p[0]);
        pid = child;
        hold = p[1];
    }
    ~LiveProcess() {
        ::close(hold);
        int status = 0;
        if (pid > 0) ::waitpid(pid, &status, 0);
    }
    LiveProcess(const LiveProcess&) = delete;
    LiveProcess& operator=(const LiveProcess&) = delete;
};

} // namespace vorna::test
