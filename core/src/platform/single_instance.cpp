/*
 * Lets one process per application id and folder hold a file lock, and passes a later start's
 * arguments and working folder to the holder over a Unix socket. claim_single_instance tries the
 * lock first: the holder replaces the socket file and leaves serve_hand_overs on a detached
 * thread, while a start that finds the lock taken goes through hand_over. A message is one JSON
 * object, ended by the sender shutting down its writing side and answered with ACK. Reads and
 * writes on a connection run against a deadline, so a silent peer blocks neither side for good.
 */
#include "vorna/single_instance.hpp"

#include "vorna/fsutil.hpp"
#include "vorna/platform.hpp"
#include "vorna/socket.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace vorna {

namespace {

using Clock = std::chrono::steady_clock;

// hand_over compares the whole answer with this text, so both sides must agree on it to the byte.
constexpr std::string_view ACK = "ok\n";
// A peer that connects but sends nothing is dropped after this long.
constexpr std::chrono::milliseconds LISTENER_READ_LIMIT{2000};

// The path must fit sun_path with its closing NUL: where the array has 108 bytes, a path of 107 is
// taken and one of 108 gives nullopt instead of a shortened name.
std::optional<sockaddr_un> socket_address(const fs::path& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string s = path.string();
    if (s.size() >= sizeof(a.sun_path)) return std::nullopt;
    std::memcpy(a.sun_path, s.c_str(), s.size() + 1);
    return a;
}

// Never negative, because poll takes a negative time as "wait forever". Less than a whole
// millisecond counts as 0.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `fd` until the deadline; false on time-out or error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        // The time left is worked out anew on each turn, so interrupted waits do not add up past
        // the deadline. A hang-up or socket error also gives r > 0; the caller's next send or recv
        // then reports it.
        int r = ::poll(&p, 1, remaining_ms(deadline));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

bool send_all(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        // Accepted connections are blocking sockets, so MSG_DONTWAIT is what keeps the deadline in
        // force. MSG_NOSIGNAL turns a peer that has gone into an error here instead of a SIGPIPE.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLOUT, deadline)) continue;
        return false;
    }
    return true;
}

// Reads until the peer's end of data, at most `cap` bytes, within the deadline.
std::optional<std::string> read_to_end(int fd, std::size_t cap, Clock::time_point deadline) {
    std::string out;
    char buf[4096];
    for (;;) {
        if (!wait_for(fd, POLLIN, deadline)) return std::nullopt;
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return out;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return std::nullopt;
        }
        out.append(buf, static_cast<std::size_t>(n));
        // Exactly `cap` bytes still pass. The check follows the append, so `out` may briefly
        // exceed the cap by up to one buffer.
        if (out.size() > cap) return std::nullopt;
    }
}

// Serves one connection at a time, on its own thread, and on_second runs on that thread too: while
// the callback works, further starts wait in the listen queue.
void serve_hand_overs(int listen_fd, InstanceCallback on_second) {
    for (;;) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
                errno == ENOBUFS || errno == ENOMEM) {
                // When descriptors or memory run out, the waiting connection stays queued and
                // accept4 would fail again at once; the pause keeps this from becoming a busy
                // loop.
                if (errno != EINTR && errno != ECONNABORTED)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            return; // the listener is unusable
        }
        UniqueFd conn(fd);
        // Only this user's own processes may hand over (the folder is private too).
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) continue;
        auto text = read_to_end(fd, INSTANCE_MESSAGE_MAX, Clock::now() + LISTENER_READ_LIMIT);
        // Dropping the connection without ACK makes the sender's hand_over return false.
        if (!text) continue;
        auto message = decode_hand_over(*text);
        if (!message) continue;
        (void)send_all(fd, ACK, Clock::now() + LISTENER_READ_LIMIT);
        // Closed before the callback, since the sender reads until end of data. ACK therefore
        // means that the message was understood, not that on_second has finished.
        conn.reset();
        if (on_second) on_second(std::move(*message));
    }
}

// The second start's side: connect (the first one may still be setting up its listener), send,
// wait for the answer; everything within the limit.
bool hand_over(const sockaddr_un& address, const InstanceHandOver& own, Clock::time_point deadline) {
    const std::string message = encode_hand_over(own);
    for (;;) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd) return false;
        int r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (r != 0 && errno == EINPROGRESS) {
            int err = 0;
            socklen_t len = sizeof err;
            // POLLOUT tells only that the connection attempt has ended; SO_ERROR tells whether it
            // succeeded.
            r = wait_for(fd.get(), POLLOUT, deadline) &&
                        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0
                    ? 0
                    : -1;
        }
        if (r == 0) {
            // Once connected, a failure is final: trying again could deliver the same message
            // twice.
            if (!send_all(fd.get(), message, deadline)) return false;
            ::shutdown(fd.get(), SHUT_WR);
            // The listener's read_to_end returns only at end of data, so without the shutdown
            // before this line it would wait out its limit and send no answer.
            auto answer = read_to_end(fd.get(), 64, deadline);
            return answer && *answer == ACK;
        }
        if (remaining_ms(deadline) == 0) return false;
        // Each attempt uses a new socket. The pause is 20 ms, or what is left if less: with 7 ms
        // to go it sleeps at most 7.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(20, remaining_ms(deadline))));
    }
}

} // namespace

// The runtime folder counts only if runtime_dir finds it owned by this user and closed to others.
// With neither folder the result is nullopt.
std::optional<fs::path> single_instance_dir() {
    if (auto runtime = runtime_dir()) return runtime;
    // Not a shared folder such as the temporary one: another user could make the name there first.
    if (auto data = data_dir()) return *data;
    return std::nullopt;
}

// Second means that another process holds the lock, even if the hand-over to it failed. First is
// also the answer when the lock or the socket cannot be set up, so such trouble does not stop the
// launcher from starting; it may then run without a listener.
InstanceRole claim_single_instance(std::string_view app_id, const InstanceHandOver& own,
                                   InstanceCallback on_second, const fs::path& folder,
                                   std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    const fs::path lock_path = folder / (std::string(app_id) + ".lock");
    const fs::path sock_path = folder / (std::string(app_id) + ".sock");

    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return InstanceRole::First;
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(lock_fd);
        if (err != EWOULDBLOCK) return InstanceRole::First;
        if (auto address = socket_address(sock_path)) (void)hand_over(*address, own, deadline);
        return InstanceRole::Second;
    }
    // The lock stays held (its descriptor open) until the process ends.
    auto address = socket_address(sock_path);
    // Only the lock's holder gets this far, so the unlink that follows cannot remove the socket of
    // a running holder.
    if (!address) return InstanceRole::First;
    ::unlink(sock_path.c_str()); // a socket file left by a launcher that died
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return InstanceRole::First;
    // bind creates the socket file with the rights the umask leaves; 077 takes away those of group
    // and others.
    const mode_t old_mask = ::umask(077);
    const int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    ::umask(old_mask);
    if (bound != 0 || ::listen(listener.get(), 16) != 0) return InstanceRole::First;
    std::thread(serve_hand_overs, listener.release(), std::move(on_second)).detach();
    return InstanceRole::First;
}

InstanceHandOver current_process_hand_over() {
    InstanceHandOver h;
    // A longer command line could not be handed over in one message anyway.
    if (auto cmdline = read_file("/proc/self/cmdline", INSTANCE_MESSAGE_MAX)) {
        std::string_view rest = *cmdline;
        while (!rest.empty()) {
            auto end = rest.find('\0');
            h.args.emplace_back(rest.substr(0, end));
            if (end == std::string_view::npos) break;
            // Arguments end in NUL, so "a", NUL, NUL, "b", NUL gives "a", "" and "b": an empty
            // argument is kept, and the last NUL adds none.
            rest.remove_prefix(end + 1);
        }
    }
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (!ec) h.cwd = cwd.string();
    return h;
}

std::string encode_hand_over(const InstanceHandOver& h) {
    nlohmann::json j = {{"args", h.args}, {"cwd", h.cwd}};
    // Arguments and paths may hold bytes that are not UTF-8, on which dump would throw by default;
    // they become U+FFFD instead.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Malformed JSON, a missing member or a wrong type gives nullopt without an exception, which on
// the listener's thread would end the process. Other members are ignored.
std::optional<InstanceHandOver> decode_hand_over(std::string_view text) {
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto args = j.find("args");
    auto cwd = j.find("cwd");
    if (args == j.end() || !args->is_array() || cwd == j.end() || !cwd->is_string()) return std::nullopt;
    InstanceHandOver h;
    for (const auto& a : *args) {
        if (!a.is_string()) return std::nullopt;
        h.args.push_back(a.get<std::string>());
    }
    h.cwd = cwd->get<std::string>();
    return h;
}

} // namespace vorna
