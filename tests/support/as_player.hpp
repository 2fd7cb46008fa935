#pragma once
// A step of a test run as an ordinary player runs the launcher: in a child process, as the unprivileged
// user 65534 when the tests run as root (whom no permission bit stops), as the tests' own user
// otherwise. The folders the player owns are handed to that user first (`hand_to_player`), so a file
// of "another owner" is one the test leaves to root or makes unreadable with its mode. The step's
// answer comes back as text; the child ends with _exit, so nothing of the test program runs twice.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vorna::test {

inline constexpr uid_t PLAYER_ID = 65534;

// Makes the tree at `root` (the root itself included) the player's, not following links.
inline void hand_to_player(const std::filesystem::path& root) {
    if (::geteuid() != 0) return;
    (void)::lchown(root.c_str(), PLAYER_ID, PLAYER_ID);
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        (void)::lchown(it->path().c_str(), PLAYER_ID, PLAYER_ID);
}

// An account a step runs as: its user, its group and the other groups it is in, and the umask its
// session has (none: the test program's own).
struct Account {
    uid_t uid = PLAYER_ID;
    gid_t gid = PLAYER_ID;
    std::vector<gid_t> groups;
    std::optional<mode_t> umask;
};

// Runs `step` as the player (or another account, when the tests run as root) and answers what it
// answered, or a text beginning "as_player:" when the child could not become that account or did not
// end normally.
inline std::string as_player(const std::function<std::string()>& step, const Account& who = {}) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "as_player: no pipe";
    const pid_t pid = ::fork();
    if (pid < 0) return "as_player: no fork";
    if (pid == 0) {
        ::close(pipe_fds[0]);
        std::string answer;
        if (who.umask) ::umask(*who.umask);
        if (::geteuid() == 0 && (::setgroups(who.groups.size(), who.groups.data()) != 0 ||
                                 ::setgid(who.gid) != 0 || ::setuid(who.uid) != 0)) {
            answer = std::string("as_player: ") + std::strerror(errno);
        } else {
            try {
                answer = step();
            } catch (const std::exception& e) {
                answer = std::string("as_player: ") + e.what();
            }
        }
        for (std::size_t done = 0; done < answer.size();) {
            const ssize_t n = ::write(pipe_fds[1], answer.data() + done, answer.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string answer;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "as_player: the step did not end normally";
    return answer;
}

} // namespace vorna::test
