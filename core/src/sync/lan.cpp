#include "vorna/sync/lan.hpp"

#include "vorna/builtins.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/game_door.hpp"
#include "vorna/text.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorna {

std::atomic<bool> LAN_SHARE_ENABLED{true};

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view BLOB_PREFIX = "GET /blob/";
constexpr auto POLL_TICK = milliseconds(200);    // how often the loops look at their stop flag
constexpr auto LINGER_TIME = milliseconds(2000); // draining a peer's leftover bytes before the close
constexpr std::size_t LINGER_BYTES = 64 * 1024;
constexpr std::uint64_t SENDFILE_STEP = 16ull << 20;

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_hex64(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), is_hex_digit);
}

int poll_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits until the socket is readable; false on timeout or error.
bool wait_readable(int fd, int timeout_ms) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

bool write_all_fd(int fd, const char* data, std::size_t size) {
    while (size) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Closes a served connection gently: our answer is complete, so stop sending and read what the
// peer still sends (bounded), so that the close does not reset the connection under the answer.
void linger_close(UniqueFd conn) {
    ::shutdown(conn.get(), SHUT_WR);
    auto deadline = Clock::now() + LINGER_TIME;
    char buf[4096];
    std::size_t drained = 0;
    while (drained < LINGER_BYTES && wait_readable(conn.get(), poll_ms(deadline))) {
        ssize_t n = ::recv(conn.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
    }
}

void send_not_found_now(int fd) {
    ::send(fd, LAN_NOT_FOUND.data(), LAN_NOT_FOUND.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The deadline of a served connection's sending: `stall` after the peer last took a byte.
class SendDeadline {
  public:
    explicit SendDeadline(milliseconds stall) : stall_(stall), at_(Clock::now() + stall) {}
    void progressed() { at_ = Clock::now() + stall_; }
    // Waits until the (non-blocking) socket takes bytes again; false once the deadline passed or
    // the server stops.
    bool wait_writable(int fd, const std::atomic<bool>& stop) const {
        for (;;) {
            if (stop.load(std::memory_order_relaxed)) return false;
            const int left = poll_ms(at_);
            if (left <= 0) return false;
            pollfd p{fd, POLLOUT, 0};
            const int r = ::poll(&p, 1, std::min(left, static_cast<int>(POLL_TICK.count())));
            if (r < 0 && errno != EINTR) return false;
            if (r > 0) return true; // an error shows in the next send
        }
    }

  private:
    milliseconds stall_;
    Clock::time_point at_;
};

bool send_all_within(int fd, std::string_view data, SendDeadline& deadline, const std::atomic<bool>& stop) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            deadline.progressed();
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!deadline.wait_writable(fd, stop)) return false;
        } else {
            return false;
        }
    }
    return true;
}

// The fixed 404 answer, then the gentle close.
void answer_not_found(UniqueFd conn, milliseconds stall, const std::atomic<bool>& stop) {
    SendDeadline deadline(stall);
    if (send_all_within(conn.get(), LAN_NOT_FOUND, deadline, stop)) linger_close(std::move(conn));
}

// ---- the file server --------------------------------------------------------------------------------

enum class LineRead { Line, TooLong, Failed };

// Reads the request line (up to and including the first '\n', or what came before the end of the
// stream) within the deadline; never more than LAN_MAX_REQUEST_LINE bytes.
LineRead read_request_line(int fd, std::string& line, milliseconds within) {
    auto deadline = Clock::now() + within;
    char buf[LAN_MAX_REQUEST_LINE];
    std::size_t have = 0;
    for (;;) {
        if (const void* nl = std::memchr(buf, '\n', have)) {
            line.assign(buf, static_cast<const char*>(nl) - buf + 1);
            return LineRead::Line;
        }
        if (have == sizeof buf) return LineRead::TooLong;
        if (!wait_readable(fd, poll_ms(deadline))) return LineRead::Failed;
        ssize_t n = ::recv(fd, buf + have, sizeof buf - have, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return LineRead::Failed;
        }
        if (n == 0) {
            line.assign(buf, have);
            return LineRead::Line;
        }
        have += static_cast<std::size_t>(n);
    }
}

// Sends the 200 head and the first `length` bytes of the file.
void send_file_answer(UniqueFd conn, const LanFile& file, const LanServerLimits& limits,
                      const std::atomic<bool>& stop) {
    // Never waits on a FIFO or a device swapped in since the lookup.
    auto opened = open_regular_file(AT_FDCWD, file.path.c_str(), file.path.native(), false);
    if (!opened) return; // closed without an answer
    UniqueFd in = std::move(*opened);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) < file.length) {
        // A file that changed since the lookup would give a short body under a 200 head.
        answer_not_found(std::move(conn), limits.send_stall, stop);
        return;
    }
    SendDeadline deadline(limits.send_stall);
    // Corked (as nginx's tcp_nopush): the head leaves with the body's first bytes, and the body only in
    // full segments. Uncorked, the short segment that ends each sendfile call waits (Nagle) for the peer to
    // acknowledge what is in flight, and a fetch on an idle machine ran 20-30 % slower.
    const int on = 1;
    ::setsockopt(conn.get(), IPPROTO_TCP, TCP_CORK, &on, sizeof on); // a failure only costs speed
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(file.length) + "\r\nConnection: close\r\n\r\n";
    if (!send_all_within(conn.get(), head, deadline, stop)) return;
    off_t offset = 0;
    std::uint64_t left = file.length;
    while (left > 0) {
        if (stop.load(std::memory_order_relaxed)) return;
        ssize_t n = ::sendfile(conn.get(), in.get(), &offset,
                               static_cast<std::size_t>(std::min(left, SENDFILE_STEP)));
        if (n < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && deadline.wait_writable(conn.get(), stop))
                continue;
            return; // a peer that stopped taking bytes, or a broken connection
        }
        if (n == 0) return; // the file shrank under us
        left -= static_cast<std::uint64_t>(n);
        deadline.progressed();
    }
    const int off = 0;
    ::setsockopt(conn.get(), IPPROTO_TCP, TCP_CORK, &off, sizeof off); // the last partial segment leaves now
    linger_close(std::move(conn));
}

// `conn` is non-blocking: every wait below has its own deadline.
void serve_blob_connection(UniqueFd conn, std::uint32_t peer, const LanLookup& lookup,
                           const LanServerLimits& limits, const std::atomic<bool>& stop) {
    std::string line;
    switch (read_request_line(conn.get(), line, limits.request_deadline)) {
    case LineRead::Failed:
        return;
    case LineRead::TooLong:
        line.clear();
        break; // a malformed request: the 404 answer
    case LineRead::Line:
        if (!utf8_valid(line)) return;
        break;
    }
    std::optional<LanFile> file;
    try {
        file = decide_lan_request(line, peer, LAN_SHARE_ENABLED.load(std::memory_order_relaxed), lookup);
    } catch (...) {
        file.reset();
    }
    if (!file) {
        answer_not_found(std::move(conn), limits.send_stall, stop);
        return;
    }
    send_file_answer(std::move(conn), *file, limits, stop);
}

} // namespace

bool is_lan_ipv4(std::uint32_t a) {
    return (a >> 24) == 10 || (a >> 20) == 0xac1 /* 172.16/12 */ || (a >> 16) == 0xc0a8 /* 192.168/16 */ ||
           (a >> 16) == 0xa9fe /* 169.254/16 */ || (a >> 24) == 127;
}

std::optional<LanFile> decide_lan_request(std::string_view line, std::optional<std::uint32_t> peer,
                                          bool sharing_on, const LanLookup& lookup) {
    if (line.size() < BLOB_PREFIX.size() || !line.starts_with(BLOB_PREFIX)) return std::nullopt;
    std::string_view digest = first_unicode_word(line.substr(BLOB_PREFIX.size()));
    if (!is_hex64(digest)) return std::nullopt;
    if (!sharing_on) return std::nullopt;
    if (!peer || !is_lan_ipv4(*peer)) return std::nullopt;
    if (!lookup) return std::nullopt;
    return lookup(digest);
}

// ---- the digest lookup ------------------------------------------------------------------------------

std::optional<LanFile> lan_lookup_in_game_folder(const fs::path& game_dir, std::string_view digest,
                                                 const LanInstalledLoader& load_installed) {
    if (!is_hex64(digest)) return std::nullopt;
    std::error_code ec;
    const fs::path root = fs::canonical(game_dir, ec);
    if (ec) return std::nullopt;
    // The resolved path of a regular file inside the game folder, or none.
    auto inside = [&](const fs::path& p) -> std::optional<fs::path> {
        std::error_code e;
        fs::path real = fs::canonical(p, e);
        if (e || !fs::is_regular_file(real, e)) return std::nullopt;
        auto [r, q] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
        if (r != root.end() || q == real.end()) return std::nullopt;
        return real;
    };

    // The cache names its files by the lowercase digest; Linux file names are case-sensitive.
    if (auto cached = inside(root / ".vorna_cache" / ascii_lower(digest))) {
        std::error_code e;
        auto size = fs::file_size(*cached, e);
        if (!e) return LanFile{*cached, size};
    }

    if (!load_installed) return std::nullopt;
    for (const LanInstalledFile& f : load_installed()) {
        if (f.sha.size() != digest.size() || !iequals_ascii(f.sha, digest)) continue;
        // The first entry with the digest decides.
        if (!is_safe_relative_path(f.path)) return std::nullopt;
        auto real = inside(join_relative(root, f.path));
        if (!real) return std::nullopt;
        std::error_code e;
        auto size = fs::file_size(*real, e);
        if (e || size != f.size) return std::nullopt;
        return LanFile{*real, f.size};
    }
    return std::nullopt;
}

// ---- the serving side -------------------------------------------------------------------------------

struct LanServerState {
    std::atomic<bool> stop{false};
    LanLookup lookup;
    LanServerLimits limits;
    std::mutex lock;
    std::condition_variable idle;
    std::size_t active = 0;
    std::map<std::uint32_t, std::size_t> per_peer; // peer address -> its connections being served
};

namespace {

// Takes a serving slot for a connection from `peer`; false when the server or that peer has all it may.
bool take_slot(LanServerState& shared, std::uint32_t peer) {
    std::lock_guard g(shared.lock);
    if (shared.active >= shared.limits.max_connections) return false;
    auto& mine = shared.per_peer[peer];
    if (mine >= shared.limits.max_per_peer) return false;
    ++mine;
    ++shared.active;
    return true;
}

void give_slot_back(LanServerState& shared, std::uint32_t peer) {
    std::lock_guard g(shared.lock);
    --shared.active;
    if (auto it = shared.per_peer.find(peer); it != shared.per_peer.end() && --it->second == 0)
        shared.per_peer.erase(it);
    shared.idle.notify_all();
}

void connection_thread(std::shared_ptr<LanServerState> shared, int fd, std::uint32_t peer) {
    // A peer that goes away mid-body must not raise SIGPIPE in the whole process; a signal raised
    // here stays pending on this thread and ends with it.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    try {
        serve_blob_connection(UniqueFd(fd), peer, shared->lookup, shared->limits, shared->stop);
    } catch (...) {
    }
    give_slot_back(*shared, peer);
}

} // namespace

namespace {
void lan_accept_loop(int listen_fd, const std::shared_ptr<LanServerState>& shared) {
    while (!shared->stop.load()) {
        if (!wait_readable(listen_fd, static_cast<int>(POLL_TICK.count()))) continue;
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        UniqueFd conn(
            ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!conn) {
            // Out of descriptors or memory: give the system a moment instead of spinning.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(milliseconds(50));
            continue;
        }
        std::optional<std::uint32_t> peer;
        if (from.ss_family == AF_INET)
            peer = ntohl(reinterpret_cast<const sockaddr_in*>(&from)->sin_addr.s_addr);
        if (!peer || !is_lan_ipv4(*peer)) {
            // Refused before anything is read from it.
            send_not_found_now(conn.get());
            continue;
        }
        if (!take_slot(*shared, *peer)) {
            send_not_found_now(conn.get());
            continue;
        }
        int fd = conn.release();
        try {
            std::thread(connection_thread, shared, fd, *peer).detach();
        } catch (...) {
            ::close(fd);
            give_slot_back(*shared, *peer);
        }
    }
}

} // namespace

bool send_lan_datagram(int udp_fd, std::string_view message, const Ipv4Endpoint& to) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(to.addr);
    sa.sin_port = htons(to.port);
    ssize_t n = ::sendto(udp_fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                         reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    return n == static_cast<ssize_t>(message.size());
}

namespace {
struct Datagram {
    std::size_t size = 0;
    bool truncated = false;
    std::optional<Ipv4Endpoint> from; // none for a sender that is not IPv4
    char data[LAN_DATAGRAM_BUFFER];
};

// One datagram; -1 with errno on failure.
int receive_datagram(int fd, Datagram& d) {
    sockaddr_storage from{};
    iovec iov{d.data, sizeof d.data};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) return -1;
    d.size = static_cast<std::size_t>(n);
    d.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    d.from.reset();
    if (from.ss_family == AF_INET) {
        auto* sa = reinterpret_cast<const sockaddr_in*>(&from);
        d.from = Ipv4Endpoint{ntohl(sa->sin_addr.s_addr), ntohs(sa->sin_port)};
    }
    return 0;
}

bool is_message(const Datagram& d, std::string_view message) {
    return !d.truncated && d.size == message.size() &&
           std::memcmp(d.data, message.data(), message.size()) == 0;
}
} // namespace

void lan_discovery_responder(int udp_fd, const std::atomic<bool>& stop) {
    while (!stop.load()) {
        pollfd p{udp_fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(POLL_TICK.count()));
        if (r < 0) {
            if (errno != EINTR) std::this_thread::sleep_for(milliseconds(50));
            continue;
        }
        if (r == 0) continue;
        if (p.revents & POLLNVAL) return; // the socket is gone
        Datagram d;
        if (receive_datagram(udp_fd, d) != 0) {
            // A socket that can never work again ends the responder; anything else is transient.
            if (errno == EBADF || errno == ENOTSOCK || errno == EINVAL || errno == EFAULT) return;
            if (errno != EINTR && errno != EAGAIN) std::this_thread::sleep_for(milliseconds(20));
            continue;
        }
        if (!LAN_SHARE_ENABLED.load(std::memory_order_relaxed)) continue;
        if (!is_message(d, LAN_QUERY) || !d.from || !is_lan_ipv4(d.from->addr)) continue;
        send_lan_datagram(udp_fd, LAN_ANSWER, *d.from); // a failed answer is not retried
    }
}

std::optional<LanServiceAddresses> default_lan_service_addresses() {
    auto at = parse_ipv4(builtins().lan_bind_address, builtins().lan_port);
    if (!at) return std::nullopt;
    return LanServiceAddresses{*at, *at};
}

std::unique_ptr<LanSharing> start_lan_sharing(const LanServiceAddresses& at, LanLookup lookup,
                                              LanServerLimits limits) {
    auto sharing = std::make_unique<LanSharing>();
    sharing->shared_ = std::make_shared<LanServerState>();
    sharing->shared_->lookup = std::move(lookup);
    sharing->shared_->limits = limits;
    if (auto udp = bind_udp(at.udp)) {
        sharing->udp_at_ = local_endpoint(udp->get()).value_or(at.udp);
        sharing->responder_ = std::thread([shared = sharing->shared_, fd = std::move(*udp)] {
            lan_discovery_responder(fd.get(), shared->stop);
        });
    }
    if (auto tcp = bind_tcp_listener(at.tcp)) {
        sharing->tcp_at_ = local_endpoint(tcp->get()).value_or(at.tcp);
        sharing->acceptor_ = std::thread(
            [shared = sharing->shared_, fd = std::move(*tcp)] { lan_accept_loop(fd.get(), shared); });
    }
    return sharing;
}

void LanSharing::stop() {
    if (!shared_) return;
    shared_->stop = true;
    if (responder_.joinable()) responder_.join();
    if (acceptor_.joinable()) acceptor_.join();
    std::unique_lock g(shared_->lock);
    shared_->idle.wait(g, [&] { return shared_->active == 0; });
}

LanSharing::~LanSharing() {
    stop();
}

std::size_t LanSharing::active_connections() const {
    if (!shared_) return 0;
    std::lock_guard g(shared_->lock);
    return shared_->active;
}

// ---- the asking side --------------------------------------------------------------------------------

std::optional<LanDiscoveryOptions> default_discovery_options() {
    const BuiltIns& b = builtins();
    auto bind = parse_ipv4(b.lan_bind_address, 0);
    auto to = parse_ipv4(b.lan_broadcast_address, b.lan_port);
    if (!bind || !to) return std::nullopt;
    return LanDiscoveryOptions{*bind, *to, b.lan_port, LAN_DISCOVERY_WINDOW};
}

LanPeerCache& lan_peer_cache() {
    static LanPeerCache cache;
    return cache;
}

std::vector<Ipv4Endpoint> discover_lan_peers(LanPeerCache& cache, const LanDiscoveryOptions& options) {
    std::lock_guard g(cache.lock);
    auto now = Clock::now();
    if (cache.at && now - *cache.at < LAN_PEER_TTL) return cache.peers;

    std::vector<Ipv4Endpoint> peers;
    if (auto sock = bind_udp(options.bind)) {
        int one = 1;
        ::setsockopt(sock->get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        send_lan_datagram(sock->get(), LAN_QUERY, options.query_to);
        auto deadline = Clock::now() + options.window;
        for (;;) {
            int left = poll_ms(deadline);
            if (left <= 0 || !wait_readable(sock->get(), left)) break;
            Datagram d;
            if (receive_datagram(sock->get(), d) != 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                break;
            }
            if (!is_message(d, LAN_ANSWER) || !d.from || !is_lan_ipv4(d.from->addr)) continue;
            Ipv4Endpoint peer{d.from->addr, options.peer_port};
            if (std::find(peers.begin(), peers.end(), peer) == peers.end()) peers.push_back(peer);
            // Enough: a network that answers with thousands of addresses costs no more than this.
            if (peers.size() >= options.max_peers) break;
        }
    }
    cache.at = Clock::now();
    cache.peers = peers;
    return peers;
}

std::vector<Ipv4Endpoint> discover_lan_peers() {
    auto options = default_discovery_options();
    if (!options) return {};
    return discover_lan_peers(lan_peer_cache(), *options);
}

void forget_lan_peer(LanPeerCache& cache, const Ipv4Endpoint& peer) {
    std::lock_guard g(cache.lock);
    std::erase(cache.peers, peer);
}

namespace {

// Milliseconds to wait for a poll: at least 1 for any time left, so that a short wait never spins.
int wait_ms(Clock::duration left) {
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

// A buffered reader over a peer's socket. Every wait ends at the cancel flag, at the read time-out
// (the longest silence) and at the deadline of the phase in hand, and looks at the flag every tick.
class PeerReader {
  public:
    enum class Stop { None, Late, Cancelled, Failed };

    PeerReader(int fd, const LanFetchTimeouts& limits, const std::atomic<bool>& cancel)
        : fd_(fd), limits_(limits), cancel_(cancel), buf_(8192), last_byte_(Clock::now()) {}

    // Why the last read gave nothing.
    Stop stopped() const { return stop_; }
    // Whether the peer has been silent for the read time-out.
    bool silent() const { return Clock::now() - last_byte_ >= limits_.read; }

    // One line with its '\n' (or what came before the end of the stream, empty at its end); none
    // on a read that stopped, on a line longer than `max` and on text that is not UTF-8.
    std::optional<std::string> read_line(std::size_t max, Clock::time_point deadline) {
        std::string line;
        for (;;) {
            if (pos_ == end_) {
                const ssize_t n = receive(buf_.data(), buf_.size(), deadline);
                if (n < 0) return std::nullopt;
                if (n == 0) break; // end of stream
                pos_ = 0;
                end_ = static_cast<std::size_t>(n);
            }
            const char* start = buf_.data() + pos_;
            const void* nl = std::memchr(start, '\n', end_ - pos_);
            std::size_t take = nl ? static_cast<const char*>(nl) - start + 1 : end_ - pos_;
            if (line.size() + take > max) return std::nullopt;
            line.append(start, take);
            pos_ += take;
            if (nl) break;
        }
        if (!utf8_valid(line)) return std::nullopt;
        return line;
    }

    // Up to `size` bytes, buffered ones first; 0 at the end of the stream, -1 when the read stopped.
    ssize_t read_some(char* out, std::size_t size, Clock::time_point deadline) {
        if (pos_ < end_) {
            std::size_t n = std::min(size, end_ - pos_);
            std::memcpy(out, buf_.data() + pos_, n);
            pos_ += n;
            return static_cast<ssize_t>(n);
        }
        return receive(out, size, deadline);
    }

  private:
    // Bytes waiting are taken at once (no poll before every read of a fast body); the waits come only
    // when there are none.
    ssize_t receive(char* out, std::size_t size, Clock::time_point deadline) {
        stop_ = Stop::None;
        for (;;) {
            if (cancel_.load(std::memory_order_relaxed)) {
                stop_ = Stop::Cancelled;
                return -1;
            }
            const ssize_t n = ::recv(fd_, out, size, MSG_DONTWAIT);
            if (n >= 0) {
                if (n > 0) last_byte_ = Clock::now();
                return n;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                stop_ = Stop::Failed;
                return -1;
            }
            const auto now = Clock::now();
            const auto until = std::min(deadline, last_byte_ + limits_.read);
            if (now >= until) {
                stop_ = Stop::Late;
                return -1;
            }
            pollfd p{fd_, POLLIN, 0};
            const int r = ::poll(&p, 1, wait_ms(std::min<Clock::duration>(until - now, limits_.tick)));
            if (r < 0 && errno != EINTR) {
                stop_ = Stop::Failed;
                return -1;
            }
        }
    }

    int fd_;
    const LanFetchTimeouts& limits_;
    const std::atomic<bool>& cancel_;
    std::vector<char> buf_;
    std::size_t pos_ = 0, end_ = 0;
    Clock::time_point last_byte_;
    Stop stop_ = Stop::None;
};

// Unsigned decimal with one optional leading '+'; none when empty, on any other character and on
// overflow.
std::optional<std::uint64_t> parse_length(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

enum class PeerOutcome {
    NotHeld,    // a well-formed answer other than 200: ask the next peer
    Failed,     // unreachable, silent, too slow or a wrong head: drop it, ask the next peer
    OutOfTime,  // the caller's time ran out before the body: ask no more peers
    Delivered,  // the whole body went to the sink
    BodyFailed, // the body broke off, ran late or was too long: final
    WriteFailed,
    Cancelled,
};

// A body that must bring `floor` bytes a second over each window of the given length.
class BodyPace {
  public:
    BodyPace(std::uint64_t floor, milliseconds window)
        : window_(std::max(window, milliseconds(1))),
          need_(floor * static_cast<std::uint64_t>(window_.count()) / 1000), end_(Clock::now() + window_) {}
    Clock::time_point window_end() const { return end_; }
    // Counts bytes; false once a window closed with fewer than it needs.
    bool keeps_up(std::uint64_t bytes) {
        got_ += bytes;
        const auto now = Clock::now();
        if (now < end_) return true;
        if (got_ < need_) return false;
        got_ = 0;
        end_ = now + window_;
        return true;
    }

  private:
    milliseconds window_;
    std::uint64_t need_;
    Clock::time_point end_;
    std::uint64_t got_ = 0;
};

PeerOutcome fetch_from_peer(const Ipv4Endpoint& peer, std::string_view blob, std::uint64_t expected,
                            const LanBodySink& sink, const std::atomic<bool>& cancel,
                            const LanFetchTimeouts& timeouts, Clock::time_point give_up,
                            std::vector<char>& block) {
    const auto connect_left = std::chrono::duration_cast<milliseconds>(give_up - Clock::now());
    if (connect_left.count() <= 0) return PeerOutcome::OutOfTime;
    auto conn = connect_tcp(peer, std::min(timeouts.connect, connect_left), &cancel, timeouts.tick);
    if (cancel.load()) return PeerOutcome::Cancelled;
    if (!conn) return Clock::now() >= give_up ? PeerOutcome::OutOfTime : PeerOutcome::Failed;
    set_recv_timeout(conn->get(), timeouts.read); // a failure is not fatal
    std::string request =
        "GET /blob/" + std::string(blob) + " HTTP/1.1\r\nHost: lan\r\nConnection: close\r\n\r\n";
    if (!send_all(conn->get(), request)) return PeerOutcome::Failed;

    // The head: all of it within its deadline (or by the caller's time, whichever comes first).
    const auto head_deadline = Clock::now() + timeouts.head;
    const auto head_until = std::min(head_deadline, give_up);
    PeerReader reader(conn->get(), timeouts, cancel);
    auto head_stopped = [&] {
        if (reader.stopped() == PeerReader::Stop::Cancelled) return PeerOutcome::Cancelled;
        const bool own_fault =
            reader.stopped() != PeerReader::Stop::Late || reader.silent() || Clock::now() >= head_deadline;
        return own_fault ? PeerOutcome::Failed : PeerOutcome::OutOfTime;
    };
    auto status = reader.read_line(LAN_MAX_HEAD_LINE, head_until);
    if (!status) return head_stopped();
    if (status->size() < 12 || !status->starts_with("HTTP/1.1 ")) return PeerOutcome::Failed;
    if (!status->starts_with("HTTP/1.1 200")) return PeerOutcome::NotHeld;

    std::optional<std::uint64_t> length;
    for (std::size_t lines = 0;; ++lines) {
        if (lines == LAN_MAX_HEAD_LINES) return PeerOutcome::Failed;
        auto line = reader.read_line(LAN_MAX_HEAD_LINE, head_until);
        if (!line) {
            // A read error or the end of the stream ends the head as the protocol has it; a head
            // that runs late or is cancelled does not.
            if (reader.stopped() == PeerReader::Stop::Late || reader.stopped() == PeerReader::Stop::Cancelled)
                return head_stopped();
            break;
        }
        std::string_view text = trim_unicode_ws_end(*line);
        if (text.empty()) break;
        constexpr std::string_view KEY = "Content-Length: ";
        if (text.starts_with(KEY)) length = parse_length(trim_unicode_ws(text.substr(KEY.size())));
    }
    if (!length || *length != expected) return PeerOutcome::Failed;

    // From here on this peer's answer is final; it must keep up the floor speed.
    BodyPace pace(timeouts.body_floor, timeouts.body_window);
    std::uint64_t count = 0;
    while (count < expected) {
        if (cancel.load(std::memory_order_relaxed)) return PeerOutcome::Cancelled;
        ssize_t n = reader.read_some(block.data(), block.size(), pace.window_end());
        if (n < 0) {
            if (reader.stopped() == PeerReader::Stop::Cancelled) return PeerOutcome::Cancelled;
            if (reader.stopped() == PeerReader::Stop::Late && !reader.silent() && pace.keeps_up(0)) continue;
            return PeerOutcome::BodyFailed;
        }
        if (n == 0) break;
        if (!sink(block.data(), static_cast<std::size_t>(n))) return PeerOutcome::WriteFailed;
        count += static_cast<std::uint64_t>(n);
        if (count < expected && !pace.keeps_up(static_cast<std::uint64_t>(n))) return PeerOutcome::BodyFailed;
    }
    return count == expected ? PeerOutcome::Delivered : PeerOutcome::BodyFailed;
}

} // namespace

LanFetchOutcome ask_peers_for_blob(const std::vector<Ipv4Endpoint>& peers, std::string_view blob,
                                   std::uint64_t expected_size, const LanBodySink& sink,
                                   const std::atomic<bool>& cancel, const LanFetchTimeouts& timeouts,
                                   std::size_t max_asked, Clock::time_point give_up) {
    LanFetchOutcome outcome;
    if (peers.empty()) return outcome;
    std::vector<char> block(LAN_BODY_BLOCK);
    std::size_t asked = 0;
    for (const Ipv4Endpoint& peer : peers) {
        if (asked == max_asked || cancel.load()) break;
        ++asked;
        switch (fetch_from_peer(peer, blob, expected_size, sink, cancel, timeouts, give_up, block)) {
        case PeerOutcome::NotHeld:
            continue;
        case PeerOutcome::Failed:
            outcome.failed.push_back(peer);
            continue;
        case PeerOutcome::OutOfTime:
        case PeerOutcome::Cancelled:
            return outcome;
        case PeerOutcome::Delivered:
            outcome.delivered = true;
            outcome.body_from = peer;
            return outcome;
        case PeerOutcome::BodyFailed:
            outcome.body_failed = true;
            outcome.body_from = peer;
            return outcome;
        case PeerOutcome::WriteFailed:
            outcome.body_from = peer;
            return outcome;
        }
    }
    return outcome;
}

bool fetch_from_peers(const std::vector<Ipv4Endpoint>& peers, std::string_view blob,
                      std::uint64_t expected_size, const LanBodySink& sink, const std::atomic<bool>& cancel,
                      const LanFetchTimeouts& timeouts) {
    return ask_peers_for_blob(peers, blob, expected_size, sink, cancel, timeouts, peers.size(),
                              Clock::time_point::max())
        .delivered;
}

bool fetch_from_lan(std::string_view blob, std::uint64_t expected_size, int out_fd,
                    const std::atomic<bool>& cancel) {
    auto peers = discover_lan_peers();
    return fetch_from_peers(
        peers, blob, expected_size,
        [&](const char* data, std::size_t size) { return write_all_fd(out_fd, data, size); }, cancel);
}

namespace {

// A peer that failed is not asked again during the session, nor while the peer list it came from
// lives.
void drop_peer(LanSession& session, const Ipv4Endpoint& peer) {
    if (std::find(session.failed.begin(), session.failed.end(), peer) == session.failed.end())
        session.failed.push_back(peer);
    if (session.on_failed)
        session.on_failed(peer);
    else if (!session.peers)
        forget_lan_peer(lan_peer_cache(), peer);
}

} // namespace

bool lan_step_may_run(const LanSession& session, std::uint64_t size) {
    return session.lost < session.limits.budget && size >= LAN_MIN_SIZE && LAN_SHARE_ENABLED.load();
}

LanStep lan_download_step_at(int dir, const std::string& temp_name, const Digest& digest, std::uint64_t size,
                             const std::atomic<bool>& cancel, LanSession& session,
                             const LanProgress& progress) {
    // The LAN's time for this update is spent, the file is too small or sharing is off, or the update
    // is cancelled.
    if (!lan_step_may_run(session, size) || cancel.load()) return {};
    auto created = create_temporary_at(dir, temp_name, temp_name);
    if (!created) return {};
    UniqueFd out = std::move(*created);
    Sha256 hash;
    const auto started = Clock::now();
    auto list = session.peers ? session.peers() : discover_lan_peers();
    std::erase_if(list, [&](const Ipv4Endpoint& p) {
        return std::find(session.failed.begin(), session.failed.end(), p) != session.failed.end();
    });
    std::uint64_t received = 0;
    int write_error = 0;
    const LanFetchOutcome got = ask_peers_for_blob(
        list, to_hex(digest), size,
        [&](const char* data, std::size_t n) {
            hash.update(data, n);
            if (!write_all_fd(out.get(), data, n)) {
                write_error = errno != 0 ? errno : EIO;
                return false;
            }
            received += n;
            if (progress) progress(std::min(received, size));
            return true;
        },
        cancel, session.limits.fetch, session.limits.peers_per_file,
        started + (session.limits.budget - session.lost));
    // Checked as received: the exact size (ask_peers_for_blob) and the digest.
    bool ok = got.delivered && hash.finish() == digest;
    for (const Ipv4Endpoint& peer : got.failed)
        drop_peer(session, peer);
    // A body that broke off or brought wrong bytes: that peer is not asked again either.
    if (got.body_from && (got.body_failed || (got.delivered && !ok))) drop_peer(session, *got.body_from);
    int fd = out.release();
    if (::close(fd) != 0 && ok) {
        write_error = errno;
        ok = false;
    }
    if (!ok) ::unlinkat(dir, temp_name.c_str(), 0);
    // A write that failed is the disk's fault: the time it took is not the LAN's.
    if (!ok && write_error == 0) session.lost += Clock::now() - started;
    return {ok, ok ? 0 : write_error};
}

LanStep lan_download_step(const fs::path& temp_path, const Digest& digest, std::uint64_t size,
                          const std::atomic<bool>& cancel, LanSession& session, const LanProgress& progress) {
    return lan_download_step_at(AT_FDCWD, temp_path.native(), digest, size, cancel, session, progress);
}

LanStep lan_download_step(const fs::path& temp_path, const Digest& digest, std::uint64_t size,
                          const std::atomic<bool>& cancel, const LanPeerSource& peers,
                          const LanFetchTimeouts& timeouts) {
    LanSession session;
    session.peers = peers;
    session.limits.fetch = timeouts;
    return lan_download_step(temp_path, digest, size, cancel, session);
}

} // namespace vorna
