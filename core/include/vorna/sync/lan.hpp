#pragma once
// LAN sharing: launchers on one local network find each other with a UDP query and fetch content
// from each other over HTTP/1.1 by its SHA-256, before they ask the mirrors.
//
// Discovery: the 10-byte datagram "VORNA-LAN?" answered by "VORNA-LAN!". Transfer: "GET /blob/"
// followed by 64 hexadecimal digits; the answer is the whole content (200) or a fixed 64-byte 404.
// Only peers with a private, link-local or loopback IPv4 address are answered, and only while
// LAN_SHARE_ENABLED is on.
#include "vorna/hash.hpp"
#include "vorna/socket.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorna {

inline constexpr std::string_view LAN_QUERY = "VORNA-LAN?";
inline constexpr std::string_view LAN_ANSWER = "VORNA-LAN!";
inline constexpr std::string_view LAN_NOT_FOUND =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
static_assert(LAN_NOT_FOUND.size() == 64);

inline constexpr std::uint64_t LAN_MIN_SIZE = 262'144;  // smallest file a sync asks peers for
inline constexpr std::chrono::seconds LAN_PEER_TTL{60}; // a younger peer list is reused
inline constexpr std::chrono::milliseconds LAN_DISCOVERY_WINDOW{700};
inline constexpr std::size_t LAN_DATAGRAM_BUFFER = 64;
inline constexpr std::chrono::milliseconds LAN_CONNECT_TIMEOUT{800};
inline constexpr std::chrono::seconds LAN_CLIENT_READ_TIMEOUT{15};
inline constexpr std::size_t LAN_BODY_BLOCK = 1 << 20; // client read size of a body
// Server limits: a valid request line is 85 bytes, sent at once after the connect; a peer gets 5 s
// for the whole line. The connections served at once are bounded in all and per peer address, so
// that one host on the network cannot take every slot.
inline constexpr std::size_t LAN_MAX_REQUEST_LINE = 1024;
inline constexpr std::chrono::seconds LAN_REQUEST_DEADLINE{5};
inline constexpr std::size_t LAN_MAX_CONNECTIONS = 32;
inline constexpr std::size_t LAN_MAX_CONNECTIONS_PER_PEER = 4;
// A peer that takes no byte of the answer for this long is dropped (the time since its last
// progress, however the answer is cut into sends).
inline constexpr std::chrono::seconds LAN_SERVER_SEND_TIMEOUT{15};
// Client limits on the answer head of a peer.
inline constexpr std::size_t LAN_MAX_HEAD_LINE = 8192;
inline constexpr std::size_t LAN_MAX_HEAD_LINES = 100;
// The per-read time-out alone lets a peer that sends a byte now and then hold a file for days. So a
// peer's whole head must come within LAN_HEAD_DEADLINE of the request, and its body must bring
// LAN_BODY_FLOOR bytes a second over every LAN_BODY_WINDOW (a peer slower than that is no better
// than a modest internet link); a peer past either is dropped and the file comes from the mirrors.
// Every wait on a peer (connect, head, body) looks at the cancel flag every LAN_CANCEL_TICK.
inline constexpr std::chrono::seconds LAN_HEAD_DEADLINE{5};
inline constexpr std::uint64_t LAN_BODY_FLOOR = 256 * 1024;
inline constexpr std::chrono::seconds LAN_BODY_WINDOW{10};
inline constexpr std::chrono::milliseconds LAN_CANCEL_TICK{200};
// What the LAN may cost: a discovery keeps the first LAN_MAX_PEERS peers that answer, a file is asked
// of at most LAN_PEERS_PER_FILE peers, and once the LAN attempts that brought nothing have taken
// LAN_SYNC_BUDGET in one update, its files come from the mirrors only.
inline constexpr std::size_t LAN_MAX_PEERS = 16;
inline constexpr std::size_t LAN_PEERS_PER_FILE = 4;
inline constexpr std::chrono::seconds LAN_SYNC_BUDGET{30};

// Process-wide: sharing on. On until start-up sets it from the settings; read without a lock by
// the responder, the file server and the sync.
extern std::atomic<bool> LAN_SHARE_ENABLED;

// True for IPv4 10/8, 172.16/12, 192.168/16, 169.254/16 and 127/8 (host byte order).
bool is_lan_ipv4(std::uint32_t addr);

// A file that the server may send: its path and the length to announce.
struct LanFile {
    std::filesystem::path path;
    std::uint64_t length = 0;
    bool operator==(const LanFile&) const = default;
};

// (digest text, 64 hexadecimal digits in the letter case the request used) -> the file holding
// that content, or none. Called from several connection threads at once.
using LanLookup = std::function<std::optional<LanFile>(std::string_view digest)>;

// The serve decision for one request line (as read, with its line end): the file to send, or none
// for the 404 answer. `peer` is the IPv4 address of the peer, none for any other kind of address.
// The lookup is only asked when everything else allows serving.
std::optional<LanFile> decide_lan_request(std::string_view line, std::optional<std::uint32_t> peer,
                                          bool sharing_on, const LanLookup& lookup);

// ---- the digest lookup ----------------------------------------------------------------------------

// One file of the mod's installed state, as the lookup needs it.
struct LanInstalledFile {
    std::string path; // relative to the game folder, '/' between parts
    std::uint64_t size = 0;
    std::string sha; // lowercase hexadecimal SHA-256 as recorded
};

// Loads the mod's installed files (missing or unreadable state: empty). Only called when the
// content cache does not hold the digest.
using LanInstalledLoader = std::function<std::vector<LanInstalledFile>()>;

// Finds the content with this digest in a game folder: first the content cache ".vorna_cache"
// (file named by the lower-cased digest), then the first installed file recorded with that digest
// (letter case ignored), answered only when its current size equals the recorded one. Accepts only
// exactly 64 hexadecimal digits, and answers only regular files that lie inside the game folder
// (links resolved). Reads no content.
std::optional<LanFile> lan_lookup_in_game_folder(const std::filesystem::path& game_dir,
                                                 std::string_view digest,
                                                 const LanInstalledLoader& load_installed);

// ---- the serving side -----------------------------------------------------------------------------

// Where the two services listen. Defaults: builtins() bind address and LAN port for both.
struct LanServiceAddresses {
    Ipv4Endpoint udp;
    Ipv4Endpoint tcp;
};
std::optional<LanServiceAddresses> default_lan_service_addresses();

// The file server's limits; the defaults are the launcher's, tests shorten the deadlines.
struct LanServerLimits {
    std::chrono::milliseconds request_deadline = LAN_REQUEST_DEADLINE;
    std::chrono::milliseconds send_stall = LAN_SERVER_SEND_TIMEOUT;
    std::size_t max_connections = LAN_MAX_CONNECTIONS;
    std::size_t max_per_peer = LAN_MAX_CONNECTIONS_PER_PEER;
};

// The running responder and file server. Dropping it stops both and waits for open connections to
// end (each ends within the request deadline, or at once while sending); the launcher keeps it for the
// whole run.
class LanSharing {
  public:
    LanSharing() = default;
    ~LanSharing();
    LanSharing(LanSharing&&) = delete;
    LanSharing& operator=(LanSharing&&) = delete;

    // Bound addresses (the actual ports when port 0 was asked); none when that bind failed.
    std::optional<Ipv4Endpoint> udp_endpoint() const { return udp_at_; }
    std::optional<Ipv4Endpoint> tcp_endpoint() const { return tcp_at_; }

    // Connections being served right now.
    std::size_t active_connections() const;

    void stop();

  private:
    friend std::unique_ptr<LanSharing> start_lan_sharing(const LanServiceAddresses&, LanLookup,
                                                         LanServerLimits);
    std::shared_ptr<struct LanServerState> shared_;
    std::thread responder_;
    std::thread acceptor_;
    std::optional<Ipv4Endpoint> udp_at_;
    std::optional<Ipv4Endpoint> tcp_at_;
};

// Binds UDP and TCP and starts the responder and the file server on threads of their own. A bind
// that fails leaves that service out (its endpoint is none); nothing is reported. A connection beyond
// the limits gets the 404 answer at once, before anything is read from it.
std::unique_ptr<LanSharing> start_lan_sharing(const LanServiceAddresses& at, LanLookup lookup,
                                              LanServerLimits limits = {});

// The loops themselves, for a socket that is already bound; each returns once `stop` is raised.
// The responder survives malformed and oversized datagrams and transient socket errors.
void lan_discovery_responder(int udp_fd, const std::atomic<bool>& stop);

// Sends one 10-byte datagram; false on failure.
bool send_lan_datagram(int udp_fd, std::string_view message, const Ipv4Endpoint& to);

// ---- the asking side ------------------------------------------------------------------------------

struct LanDiscoveryOptions {
    Ipv4Endpoint bind;           // where the asking socket binds (port 0)
    Ipv4Endpoint query_to;       // where the query goes (the limited broadcast address)
    std::uint16_t peer_port = 0; // the TCP port recorded for every peer that answers
    std::chrono::milliseconds window = LAN_DISCOVERY_WINDOW;
    std::size_t max_peers = LAN_MAX_PEERS; // answers beyond these are not kept
};
// From builtins(): bind address, broadcast address, LAN port.
std::optional<LanDiscoveryOptions> default_discovery_options();

// The last discovery and the peers it found (each address once, in the order they answered).
struct LanPeerCache {
    std::mutex lock;
    std::optional<std::chrono::steady_clock::time_point> at;
    std::vector<Ipv4Endpoint> peers;
};
LanPeerCache& lan_peer_cache(); // the process-wide one

// Answers the cached list while it is younger than LAN_PEER_TTL; otherwise asks the network once
// (holding the cache's lock for the whole discovery) and stores the result, an empty one included.
std::vector<Ipv4Endpoint> discover_lan_peers(LanPeerCache& cache, const LanDiscoveryOptions& options);
std::vector<Ipv4Endpoint> discover_lan_peers(); // process-wide cache, default options

// Takes a peer that failed out of the cached list, so that it is not asked again while the list
// lives; the next discovery finds it again.
void forget_lan_peer(LanPeerCache& cache, const Ipv4Endpoint& peer);

// Receives one body block; false on a write error.
using LanBodySink = std::function<bool(const char* data, std::size_t size)>;

// The bounds of one peer fetch; the defaults are the launcher's, tests shorten them.
struct LanFetchTimeouts {
    std::chrono::milliseconds connect = LAN_CONNECT_TIMEOUT;
    std::chrono::milliseconds read = LAN_CLIENT_READ_TIMEOUT; // longest silence within the answer
    std::chrono::milliseconds head = LAN_HEAD_DEADLINE;       // the whole head, from the request on
    std::uint64_t body_floor = LAN_BODY_FLOOR;                // bytes a second, over each window
    std::chrono::milliseconds body_window = LAN_BODY_WINDOW;
    std::chrono::milliseconds tick = LAN_CANCEL_TICK; // longest wait before the cancel flag is read
};

// How asking the peers for one blob ended. `body_from` is the peer whose answer reached the body (it
// decided, delivered or not). `failed` lists the peers dropped before the body: unreachable, silent,
// too slow, or a wrong head (a 404 is an answer, not a failure).
struct LanFetchOutcome {
    bool delivered = false;
    bool body_failed = false; // the body broke off, ran late or was too long (not a write error)
    std::optional<Ipv4Endpoint> body_from;
    std::vector<Ipv4Endpoint> failed;
};

// Asks the peers in order for the blob (64 lowercase hex digits), at most `max_asked` of them, and
// none once `give_up` has passed (a head or connect under way ends there too). A peer that cannot be
// reached or does not answer 200 with exactly `expected_size` as its length is skipped; the first peer
// that reaches the body decides. The cancel flag is seen in every wait.
LanFetchOutcome ask_peers_for_blob(const std::vector<Ipv4Endpoint>& peers, std::string_view blob,
                                   std::uint64_t expected_size, const LanBodySink& sink,
                                   const std::atomic<bool>& cancel, const LanFetchTimeouts& timeouts,
                                   std::size_t max_asked, std::chrono::steady_clock::time_point give_up);

// The same over every peer without a time limit of its own: true when exactly `expected_size` bytes
// went to the sink.
bool fetch_from_peers(const std::vector<Ipv4Endpoint>& peers, std::string_view blob,
                      std::uint64_t expected_size, const LanBodySink& sink, const std::atomic<bool>& cancel,
                      const LanFetchTimeouts& timeouts = {});

// The same over the discovered peers, writing to an open file descriptor.
bool fetch_from_lan(std::string_view blob, std::uint64_t expected_size, int out_fd,
                    const std::atomic<bool>& cancel);

// How the LAN step for one file ended: delivered (true), or not; `write_error` is the error number of
// a write to the temporary file that failed, a disk fault that ends the sync (the caller names the
// file) rather than a reason to ask the next peer or the mirrors.
struct LanStep {
    bool delivered = false;
    int write_error = 0;
    explicit operator bool() const { return delivered; }
};

// The LAN step of a sync's downloading pass for one file: for files of LAN_MIN_SIZE and more and
// only while sharing is on, creates `temp_path` afresh (one left over, or a link at its name, is
// removed first; it is never written through a link), fetches the blob from the peers and
// checks the received bytes against `digest` and `size`. Delivered when `temp_path` now holds exactly
// that content; otherwise the temporary file has been deleted and the caller goes on to the mirrors
// (unless a write failed).
using LanPeerSource = std::function<std::vector<Ipv4Endpoint>()>;
LanStep lan_download_step(const std::filesystem::path& temp_path, const Digest& digest, std::uint64_t size,
                          const std::atomic<bool>& cancel, const LanPeerSource& peers = {},
                          const LanFetchTimeouts& timeouts = {});

// The limits of an update's use of the LAN; the defaults are the launcher's, tests shorten them.
struct LanLimits {
    LanFetchTimeouts fetch;
    std::size_t peers_per_file = LAN_PEERS_PER_FILE;
    std::chrono::milliseconds budget = LAN_SYNC_BUDGET;
};

// One update's use of the LAN, shared by its syncs: where the peers come from, the peers that failed
// (unreachable, silent, too slow, a wrong answer or wrong bytes), which are not asked again while it
// lasts, and the time lost on LAN attempts that brought nothing. Once that time reaches the budget,
// the LAN is skipped.
struct LanSession {
    LanPeerSource peers; // empty: discovery, with the process-wide peer list
    // Told of every peer that failed; empty with discovery: the peer leaves the process-wide list.
    std::function<void(const Ipv4Endpoint&)> on_failed;
    LanLimits limits;
    std::vector<Ipv4Endpoint> failed;
    std::chrono::steady_clock::duration lost{};
};

// Whether the LAN step would ask peers for a file of `size` bytes in this session now (large enough,
// sharing on, the session's time not spent).
bool lan_step_may_run(const LanSession& session, std::uint64_t size);

// Told the bytes of the file received so far, as they arrive.
using LanProgress = std::function<void(std::uint64_t received)>;

// The same step within an update's LAN use (the one above has a session of its own, for this file
// only): skipped once the session's budget is spent or the cancel flag is raised; the peers that
// failed go into the session.
LanStep lan_download_step(const std::filesystem::path& temp_path, const Digest& digest, std::uint64_t size,
                          const std::atomic<bool>& cancel, LanSession& session,
                          const LanProgress& progress = {});
// The same with the temporary named in the folder handle `dir`.
LanStep lan_download_step_at(int dir, const std::string& temp_name, const Digest& digest, std::uint64_t size,
                             const std::atomic<bool>& cancel, LanSession& session,
                             const LanProgress& progress = {});

} // namespace vorna
