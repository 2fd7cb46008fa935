// LAN sharing over loopback only: every socket here is bound to or sends to 127.0.0.1.
#include "loaded_machine.hpp"
#include "slow_peer.hpp"
#include "temp_dir.hpp"
#include "vorna/builtins.hpp"
#include "vorna/core_error.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/hash.hpp"
#include "vorna/sync/lan.hpp"
#include "vorna/text.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace vorna;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t LOOPBACK = 0x7f000001;
const Ipv4Endpoint LOOPBACK_ANY{LOOPBACK, 0};

std::uint32_t ip(const char* text) {
    return parse_ipv4(text, 0).value().addr;
}

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (auto& c : out)
        c = static_cast<char>(rng());
    return out;
}

// Sends `request` to the endpoint and reads the whole answer until the server closes.
std::string exchange(const Ipv4Endpoint& to, std::string_view request, bool half_close = true) {
    auto conn = connect_tcp(to, std::chrono::seconds(5)).value();
    set_recv_timeout(conn.get(), std::chrono::seconds(30));
    if (!request.empty()) {
        EXPECT_TRUE(send_all(conn.get(), request));
    }
    if (half_close) ::shutdown(conn.get(), SHUT_WR);
    std::string answer;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    return answer;
}

// A connection from a chosen loopback address (127.0.0.0/8 is all local), as another host's would be.
UniqueFd connect_from(const char* source, const Ipv4Endpoint& to, int receive_buffer = 0) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(fd);
    if (receive_buffer > 0)
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(parse_ipv4(source, 0).value().addr);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << source;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(to.addr);
    at.sin_port = htons(to.port);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << source;
    set_recv_timeout(fd.get(), std::chrono::seconds(60));
    return fd;
}

// Everything the server sends until it closes (after sending `request`, when there is one); a
// connection the server never closes fails the test.
std::string answer_on(const UniqueFd& conn, std::string_view request = {}, bool half_close = true) {
    if (!request.empty()) {
        EXPECT_TRUE(send_all(conn.get(), request));
    }
    if (half_close) ::shutdown(conn.get(), SHUT_WR);
    std::string answer;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(conn.get(), buf, sizeof buf, 0)) > 0)
        answer.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(n, 0) << "the server did not close the connection";
    return answer;
}

std::string request_for(std::string_view digest) {
    return "GET /blob/" + std::string(digest) + " HTTP/1.1\r\nHost: lan\r\nConnection: close\r\n\r\n";
}

// A game folder with a content cache and a server that looks in it.
struct ServedFolder {
    TempDir dir;
    std::vector<LanInstalledFile> installed;
    std::unique_ptr<LanSharing> sharing;

    explicit ServedFolder(LanServerLimits limits = {}) {
        fs::create_directories(dir.path() / ".vorna_cache");
        sharing = start_lan_sharing(
            {LOOPBACK_ANY, LOOPBACK_ANY},
            [this](std::string_view digest) {
                return lan_lookup_in_game_folder(dir.path(), digest, [this] { return installed; });
            },
            limits);
    }
    // Waits (bounded) until the server serves exactly `n` connections.
    bool settle(std::size_t n, std::chrono::seconds within = std::chrono::seconds(60)) const {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (sharing->active_connections() != n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return sharing->active_connections() == n;
    }
    // Puts a blob into the cache; answers its digest text.
    std::string cache(const std::string& content) {
        std::string hex = sha256_hex(content);
        write_file_atomic(dir.path() / ".vorna_cache" / hex, content).value();
        return hex;
    }
    Ipv4Endpoint tcp() const { return sharing->tcp_endpoint().value(); }
    Ipv4Endpoint udp() const { return sharing->udp_endpoint().value(); }
};

// A scripted peer: answers every connection with `answer` (after reading the request head), or
// with a body cut to `body_limit` bytes, and counts the connections.
struct FakePeer {
    UniqueFd listener;
    Ipv4Endpoint at;
    std::string answer;
    std::atomic<int> connections{0};
    std::atomic<bool> stop{false};
    std::thread thread;

    explicit FakePeer(std::string text) : answer(std::move(text)) {
        listener = bind_tcp_listener(LOOPBACK_ANY).value();
        at = local_endpoint(listener.get()).value();
        thread = std::thread([this] {
            while (!stop) {
                pollfd p{listener.get(), POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                UniqueFd conn(::accept(listener.get(), nullptr, nullptr));
                if (!conn) continue;
                ++connections;
                std::string head;
                char c;
                while (!head.ends_with("\r\n\r\n") && ::recv(conn.get(), &c, 1, 0) == 1)
                    head += c;
                (void)send_all(conn.get(), answer);
            }
        });
    }
    ~FakePeer() {
        stop = true;
        thread.join();
    }
};

// A bound but not listening TCP port: connecting to it is refused at once.
struct DeadPort {
    UniqueFd fd;
    Ipv4Endpoint at;
    DeadPort() {
        fd = UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(LOOPBACK);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        at = local_endpoint(fd.get()).value();
    }
};

std::optional<std::string> receive_datagram(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

// Waits (bounded) for one datagram: its text and its sender.
std::optional<std::pair<std::string, Ipv4Endpoint>> receive_from(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30'000) <= 0) return std::nullopt;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    char buf[64];
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    return std::pair{std::string(buf, static_cast<std::size_t>(n)),
                     Ipv4Endpoint{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)}};
}

const std::string HEX_A(64, 'a');

} // namespace

// ---- pure pieces ------------------------------------------------------------------------------------

TEST(CoreErrorText, Kinds) {
    EXPECT_EQ(fmt_core_error({CoreError::Kind::Cancelled, "ignored"}), "Cancelled");
    EXPECT_EQ(fmt_core_error({CoreError::Kind::Network, "timed out"}), "Network: timed out");
    EXPECT_EQ(fmt_core_error({CoreError::Kind::Disk, "No space left on device"}),
              "Disk: No space left on device");
    EXPECT_EQ(fmt_core_error({CoreError::Kind::Other, "a: checksum mismatch after download"}),
              "a: checksum mismatch after download");
}

TEST(LanText, WordsAndTrimming) {
    EXPECT_EQ(first_unicode_word("  ab cd"), "ab");
    EXPECT_EQ(first_unicode_word("ab\xc2\xa0"
                                 "cd"),
              "ab");
    EXPECT_EQ(first_unicode_word("ab\r\n"), "ab");
    EXPECT_EQ(first_unicode_word("\xe3\x80\x80"), "");
    EXPECT_EQ(trim_unicode_ws_end("  x \r\n"), "  x");
    EXPECT_EQ(trim_unicode_ws_end(" \r\n"), "");
}

TEST(LanPeerTest, Ranges) {
    struct Case {
        const char* addr;
        bool lan;
    } cases[] = {
        {"10.0.0.1", true},       {"10.255.255.255", true},  {"172.16.0.1", true},
        {"172.31.255.255", true}, {"172.15.255.255", false}, {"172.32.0.0", false},
        {"192.168.1.5", true},    {"192.169.0.1", false},    {"169.254.3.4", true},
        {"169.253.0.1", false},   {"127.0.0.1", true},       {"127.255.0.9", true},
        {"8.8.8.8", false},       {"0.0.0.0", false},        {"255.255.255.255", false},
        {"100.64.0.1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_lan_ipv4(ip(c.addr)), c.lan) << c.addr;
}

TEST(LanServeDecision, Table) {
    const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
    struct Case {
        std::string line;
        std::optional<std::uint32_t> peer;
        bool sharing;
        std::optional<std::string> asked; // the digest the lookup must see; none: not asked
        const char* why;
    } cases[] = {
        {request_for(HEX_A), ip("192.168.1.5"), true, HEX_A, "plain request from a private peer"},
        {"GET /blob/" + HEX_A + "\n", ip("10.1.2.3"), true, HEX_A, "no version"},
        {"GET /blob/" + HEX_A, ip("127.0.0.1"), true, HEX_A, "no line end"},
        {"GET /blob/" + upper + " HTTP/1.1\r\n", ip("127.0.0.1"), true, upper, "upper case kept"},
        {"GET /blob/" + HEX_A + "\xc2\xa0HTTP/1.1\r\n", ip("127.0.0.1"), true, HEX_A,
         "unicode space ends the word"},
        {"GET /blob/ " + HEX_A + " HTTP/1.1\r\n", ip("127.0.0.1"), true, HEX_A, "leading space skipped"},
        {request_for(HEX_A), ip("8.8.8.8"), true, std::nullopt, "public peer"},
        {request_for(HEX_A), std::nullopt, true, std::nullopt, "not IPv4"},
        {request_for(HEX_A), ip("192.168.1.5"), false, std::nullopt, "sharing off"},
        {request_for(std::string(63, 'a')), ip("127.0.0.1"), true, std::nullopt, "63 digits"},
        {request_for(std::string(65, 'a')), ip("127.0.0.1"), true, std::nullopt, "65 digits"},
        {request_for(std::string(63, 'a') + "g"), ip("127.0.0.1"), true, std::nullopt, "a 'g'"},
        {request_for(HEX_A.substr(0, 32) + "/../" + HEX_A.substr(36)), ip("127.0.0.1"), true, std::nullopt,
         "a path"},
        {"GET /blob/" + HEX_A + "/x HTTP/1.1\r\n", ip("127.0.0.1"), true, std::nullopt, "trailing path"},
        {"get /blob/" + HEX_A + "\r\n", ip("127.0.0.1"), true, std::nullopt, "lower-case method"},
        {"GET /blobs/" + HEX_A + "\r\n", ip("127.0.0.1"), true, std::nullopt, "other prefix"},
        {"GET /blob/", ip("127.0.0.1"), true, std::nullopt, "prefix only"},
        {"GET /blo", ip("127.0.0.1"), true, std::nullopt, "short"},
        {"", ip("127.0.0.1"), true, std::nullopt, "empty"},
    };
    for (const auto& c : cases) {
        std::optional<std::string> seen;
        auto lookup = [&](std::string_view d) -> std::optional<LanFile> {
            seen = std::string(d);
            return LanFile{"/x", 7};
        };
        auto got = decide_lan_request(c.line, c.peer, c.sharing, lookup);
        EXPECT_EQ(seen, c.asked) << c.why;
        EXPECT_EQ(got.has_value(), c.asked.has_value()) << c.why;
    }
    // The lookup's own "none" is the 404 answer.
    EXPECT_FALSE(decide_lan_request(request_for(HEX_A), ip("127.0.0.1"), true,
                                    [](std::string_view) { return std::optional<LanFile>(); }));
    EXPECT_FALSE(decide_lan_request(request_for(HEX_A), ip("127.0.0.1"), true, LanLookup{}));
}

// ---- the digest lookup ------------------------------------------------------------------------------

class LanLookupTest : public ::testing::Test {
  protected:
    TempDir game;
    TempDir outside;
    std::vector<LanInstalledFile> installed;
    int loads = 0;

    fs::path cache_dir() const { return game.path() / ".vorna_cache"; }
    std::optional<LanFile> lookup(std::string_view digest) {
        return lan_lookup_in_game_folder(game.path(), digest, [this] {
            ++loads;
            return installed;
        });
    }
    void put(const fs::path& p, const std::string& content) {
        fs::create_directories(p.parent_path());
        write_file_atomic(p, content).value();
    }
    fs::path real(const fs::path& p) const { return fs::canonical(p); }
};

TEST_F(LanLookupTest, CacheFileByLowerCaseName) {
    std::string hex = sha256_hex("cached");
    put(cache_dir() / hex, "cached");
    std::string upper = hex;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& d : {hex, upper}) {
        auto got = lookup(d);
        ASSERT_TRUE(got) << d;
        EXPECT_EQ(got->path, real(cache_dir() / hex));
        EXPECT_EQ(got->length, 6u);
    }
    EXPECT_EQ(loads, 0); // the installed state is not read for a cache hit
}

TEST_F(LanLookupTest, CacheWinsOverInstalled) {
    std::string hex = sha256_hex("both");
    put(cache_dir() / hex, "both");
    put(game.path() / "data" / "x.sga", "both");
    installed = {{"data/x.sga", 4, hex}};
    EXPECT_EQ(lookup(hex)->path, real(cache_dir() / hex));
}

TEST_F(LanLookupTest, InstalledFileIgnoringCase) {
    std::string hex = sha256_hex("installed");
    put(game.path() / "data" / "x.sga", "installed");
    std::string upper_sha = hex;
    for (auto& c : upper_sha)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    installed = {{"other.txt", 1, sha256_hex("other")}, {"data/x.sga", 9, upper_sha}};
    auto got = lookup(hex);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->path, real(game.path() / "data" / "x.sga"));
    EXPECT_EQ(got->length, 9u);
}

TEST_F(LanLookupTest, FirstMatchDecidesEvenWhenItsSizeChanged) {
    std::string hex = sha256_hex("12345");
    put(game.path() / "a.bin", "1234567"); // grew since it was recorded
    put(game.path() / "b.bin", "12345");
    installed = {{"a.bin", 5, hex}, {"b.bin", 5, hex}};
    EXPECT_FALSE(lookup(hex));
}

TEST_F(LanLookupTest, MissingFileOrFolderAnswersNone) {
    std::string hex = sha256_hex("gone");
    installed = {{"gone.bin", 4, hex}};
    EXPECT_FALSE(lookup(hex));
    fs::create_directories(cache_dir() / hex); // a folder is not a blob
    EXPECT_FALSE(lookup(hex));
    EXPECT_FALSE(lan_lookup_in_game_folder(game.path() / "nope", hex, {}));
}

TEST_F(LanLookupTest, OnlyExactlySixtyFourHexDigits) {
    std::string hex = sha256_hex("x");
    put(cache_dir() / hex, "x");
    for (std::string bad : {hex.substr(1), hex + "0", hex.substr(1) + "g", std::string("../") + hex.substr(3),
                            hex.substr(0, 60) + "/../", std::string("")}) {
        EXPECT_FALSE(lookup(bad)) << bad;
    }
    EXPECT_EQ(loads, 0);
}

TEST_F(LanLookupTest, NothingOutsideTheGameFolder) {
    std::string secret = "secret";
    std::string hex = sha256_hex(secret);
    put(outside.path() / "secret.txt", secret);
    // A recorded path that climbs out, an absolute one, and links that lead out.
    for (std::string path : {std::string("../") + outside.path().filename().string() + "/secret.txt",
                             (outside.path() / "secret.txt").string(), std::string("link.txt")}) {
        installed = {{path, secret.size(), hex}};
        std::error_code ec;
        fs::remove(game.path() / "link.txt", ec);
        fs::create_symlink(outside.path() / "secret.txt", game.path() / "link.txt");
        EXPECT_FALSE(lookup(hex)) << path;
    }
    fs::create_directories(cache_dir());
    fs::create_symlink(outside.path() / "secret.txt", cache_dir() / hex);
    installed.clear();
    EXPECT_FALSE(lookup(hex));
    // A link that stays inside is fine.
    put(game.path() / "real.txt", secret);
    fs::create_symlink(game.path() / "real.txt", game.path() / "inner-link.txt");
    installed = {{"inner-link.txt", secret.size(), hex}};
    auto got = lookup(hex);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->path, real(game.path() / "real.txt"));
}

// ---- the real server on 127.0.0.1 -------------------------------------------------------------------

TEST(LanServer, ServesAHeldBlob) {
    LAN_SHARE_ENABLED = true;
    ServedFolder f;
    std::string content = random_bytes(100'000, 1);
    std::string hex = f.cache(content);
    std::string answer = exchange(f.tcp(), request_for(hex));
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(answer.starts_with(head)) << answer.substr(0, 80);
    EXPECT_EQ(answer.substr(head.size()), content);
    // Upper-case digits find the same blob.
    std::string upper = hex;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(exchange(f.tcp(), request_for(upper)).substr(head.size()), content);
}

TEST(LanServer, NotFoundIsTheFixedAnswer) {
    LAN_SHARE_ENABLED = true;
    ServedFolder f;
    std::string answer = exchange(f.tcp(), request_for(sha256_hex("nobody has this")));
    EXPECT_EQ(answer, LAN_NOT_FOUND);
    EXPECT_EQ(answer.size(), 64u);
    EXPECT_EQ(exchange(f.tcp(), "GET /blob/123 HTTP/1.1\r\n\r\n"), LAN_NOT_FOUND);
    EXPECT_EQ(exchange(f.tcp(), ""), LAN_NOT_FOUND); // closed before a line
}

TEST(LanServer, SharingOffAnswersNotFoundEvenForHeldContent) {
    ServedFolder f;
    std::string hex = f.cache("held");
    LAN_SHARE_ENABLED = false;
    EXPECT_EQ(exchange(f.tcp(), request_for(hex)), LAN_NOT_FOUND);
    LAN_SHARE_ENABLED = true; // takes effect at once
    EXPECT_TRUE(exchange(f.tcp(), request_for(hex)).starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(LanServer, LongAndMalformedLines) {
    LAN_SHARE_ENABLED = true;
    ServedFolder f;
    std::string hex = f.cache("still served");
    // A line beyond the cap is answered 404 without reading it all.
    EXPECT_EQ(exchange(f.tcp(), std::string(LAN_MAX_REQUEST_LINE, 'G'), false), LAN_NOT_FOUND);
    EXPECT_EQ(exchange(f.tcp(), std::string(5000, 'x') + "\n"), LAN_NOT_FOUND);
    // Text that is not UTF-8 gets no answer at all.
    EXPECT_EQ(exchange(f.tcp(), "GET /blob/\xff\xfe\r\n"), "");
    // A line just under the cap is still read and judged.
    std::string padded = "GET /blob/" + hex + " " + std::string(LAN_MAX_REQUEST_LINE - 76, 'p') + "\n";
    ASSERT_EQ(padded.size(), LAN_MAX_REQUEST_LINE);
    EXPECT_TRUE(exchange(f.tcp(), padded).starts_with("HTTP/1.1 200 OK\r\n"));
}

// Idle connections stay for the whole test: the request deadline is far away.
LanServerLimits idle_forever() {
    LanServerLimits limits;
    limits.request_deadline = std::chrono::minutes(10);
    return limits;
}

TEST(LanServer, OneAddressFloodingLeavesTheOthersServed) {
    LAN_SHARE_ENABLED = true;
    ServedFolder f(idle_forever());
    const std::string hex = f.cache("wanted by everyone");
    std::vector<UniqueFd> flood;
    for (std::size_t i = 0; i < LAN_MAX_CONNECTIONS_PER_PEER; ++i)
        flood.push_back(connect_from("127.0.0.2", f.tcp()));
    ASSERT_TRUE(f.settle(LAN_MAX_CONNECTIONS_PER_PEER));
    // Beyond its share the flooding address gets the 404 answer at once, before it sends anything.
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(answer_on(connect_from("127.0.0.2", f.tcp()), {}, false), LAN_NOT_FOUND);
    // Other addresses are served all the while, several at once.
    for (const char* other : {"127.0.0.1", "127.0.0.3"}) {
        std::vector<UniqueFd> conns;
        for (std::size_t i = 0; i < LAN_MAX_CONNECTIONS_PER_PEER; ++i)
            conns.push_back(connect_from(other, f.tcp()));
        for (const auto& c : conns)
            EXPECT_TRUE(answer_on(c, request_for(hex)).starts_with("HTTP/1.1 200 OK\r\n")) << other;
    }
    EXPECT_TRUE(f.settle(LAN_MAX_CONNECTIONS_PER_PEER));
    // Once the flood's connections end, the address has its share again.
    for (const auto& c : flood)
        EXPECT_EQ(answer_on(c), LAN_NOT_FOUND); // the empty request of an idle peer
    flood.clear();
    ASSERT_TRUE(f.settle(0));
    EXPECT_TRUE(answer_on(connect_from("127.0.0.2", f.tcp()), request_for(hex)).starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(LanServer, AllSlotsTakenAnswersNotFoundAtOnce) {
    LAN_SHARE_ENABLED = true;
    LanServerLimits limits = idle_forever();
    limits.max_connections = 6;
    limits.max_per_peer = 2;
    ServedFolder f(limits);
    const std::string hex = f.cache("busy");
    std::vector<UniqueFd> idle;
    for (const char* peer : {"127.0.0.10", "127.0.0.11"})
        for (int i = 0; i < 2; ++i)
            idle.push_back(connect_from(peer, f.tcp()));
    idle.push_back(connect_from("127.0.0.12", f.tcp()));
    ASSERT_TRUE(f.settle(5));
    // One slot left: a real request is served while the others sit idle.
    EXPECT_TRUE(answer_on(connect_from("127.0.0.13", f.tcp()), request_for(hex)).starts_with("HTTP/1.1 200 OK\r\n"));
    ASSERT_TRUE(f.settle(5));
    idle.push_back(connect_from("127.0.0.12", f.tcp()));
    ASSERT_TRUE(f.settle(6));
    // All slots taken: a new address is answered 404 at once, before it sends anything.
    EXPECT_EQ(answer_on(connect_from("127.0.0.14", f.tcp()), {}, false), LAN_NOT_FOUND);
    // Idle peers that leave free their slots (each gets the 404 for its empty request).
    for (const auto& fd : idle)
        EXPECT_EQ(answer_on(fd), LAN_NOT_FOUND);
    idle.clear();
    ASSERT_TRUE(f.settle(0));
    EXPECT_TRUE(answer_on(connect_from("127.0.0.14", f.tcp()), request_for(hex)).starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(LanServer, DeadlinesDropSilentAndStalledPeers) {
    LAN_SHARE_ENABLED = true;
    LanServerLimits limits;
    limits.request_deadline = std::chrono::milliseconds(200);
    limits.send_stall = std::chrono::milliseconds(200);
    ServedFolder f(limits);
    // More than the socket buffers of both ends hold, so that sending stalls for a peer that never reads.
    std::string content;
    const std::string block = random_bytes(1u << 20, 7);
    for (int i = 0; i < 24; ++i) content += block;
    const std::string hex = f.cache(content);

    // A peer that never sends its request line is closed without an answer.
    auto silent = connect_from("127.0.0.1", f.tcp());
    EXPECT_EQ(answer_on(silent, {}, false), "");
    ASSERT_TRUE(f.settle(0));

    // A peer that asks and then never reads is dropped once it has taken nothing for the stall time:
    // the server closes while most of the answer is still unsent.
    auto stalled = connect_from("127.0.0.1", f.tcp(), 4096);
    ASSERT_TRUE(send_all(stalled.get(), request_for(hex)));
    pollfd first{stalled.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&first, 1, 60'000), 1); // the answer has begun
    ASSERT_TRUE(f.settle(0));
    EXPECT_LT(answer_on(stalled).size(), content.size());

    // A reading peer gets everything, however often the socket is full on the way (the launcher's
    // own stall time: a busy machine may hold the reading thread back for a while).
    ServedFolder g;
    ASSERT_EQ(g.cache(content), hex);
    auto reader = connect_from("127.0.0.1", g.tcp(), 4096);
    const std::string whole = answer_on(reader, request_for(hex));
    ASSERT_GT(whole.size(), content.size());
    EXPECT_TRUE(whole.ends_with(content));
}

TEST(LanServer, BindsFromBuiltIns) {
    BuiltIns b;
    b.lan_bind_address = "127.0.0.1";
    b.lan_port = 0;
    install_builtins(b);
    auto at = default_lan_service_addresses();
    ASSERT_TRUE(at);
    EXPECT_EQ(at->tcp, (Ipv4Endpoint{LOOPBACK, 0}));
    auto sharing = start_lan_sharing(*at, {});
    ASSERT_TRUE(sharing->tcp_endpoint());
    ASSERT_TRUE(sharing->udp_endpoint());
    EXPECT_NE(sharing->tcp_endpoint()->port, 0);
    // Without a lookup everything is 404.
    LAN_SHARE_ENABLED = true;
    EXPECT_EQ(exchange(*sharing->tcp_endpoint(), request_for(HEX_A)), LAN_NOT_FOUND);
    // A port that is taken leaves that service out.
    auto second = start_lan_sharing({*sharing->udp_endpoint(), *sharing->tcp_endpoint()}, {});
    EXPECT_FALSE(second->tcp_endpoint());
    EXPECT_FALSE(second->udp_endpoint());
}

// ---- discovery --------------------------------------------------------------------------------------

TEST(LanResponder, AnswersQueriesOnlyWhileSharing) {
    ServedFolder f;
    auto asker = bind_udp(LOOPBACK_ANY).value();
    LAN_SHARE_ENABLED = true;
    ASSERT_TRUE(send_lan_datagram(asker.get(), LAN_QUERY, f.udp()));
    EXPECT_EQ(receive_datagram(asker.get(), 30'000), std::string(LAN_ANSWER));
    LAN_SHARE_ENABLED = false;
    ASSERT_TRUE(send_lan_datagram(asker.get(), LAN_QUERY, f.udp()));
    EXPECT_EQ(receive_datagram(asker.get(), 500), std::nullopt);
}

TEST(LanResponder, SurvivesOversizedAndMalformedDatagrams) {
    LAN_SHARE_ENABLED = true;
    ServedFolder f;
    auto asker = bind_udp(LOOPBACK_ANY).value();
    for (std::string junk :
         {std::string(1000, 'V'), std::string(65, 'x'), std::string("VORNA-LAN?!"), std::string("VORNA-LAN"),
          std::string(""), std::string("VORNA-LAN!"), std::string("VORNA-LAN?") + std::string(60, '\0')}) {
        ASSERT_TRUE(send_lan_datagram(asker.get(), junk, f.udp()));
    }
    // A peer that vanished before its answer arrived.
    {
        auto gone = bind_udp(LOOPBACK_ANY).value();
        ASSERT_TRUE(send_lan_datagram(gone.get(), LAN_QUERY, f.udp()));
    }
    ASSERT_TRUE(send_lan_datagram(asker.get(), LAN_QUERY, f.udp()));
    // Only the last, well-formed query is answered.
    EXPECT_EQ(receive_datagram(asker.get(), 30'000), std::string(LAN_ANSWER));
    EXPECT_EQ(receive_datagram(asker.get(), 300), std::nullopt);
}

TEST(LanDiscovery, FindsThePeerThroughItsResponder) {
    LAN_SHARE_ENABLED = true;
    ServedFolder f;
    LanPeerCache cache;
    // A window long enough for a busy machine to schedule the responder (discovery waits it out).
    LanDiscoveryOptions options{LOOPBACK_ANY, f.udp(), f.tcp().port, std::chrono::seconds(5)};
    auto peers = discover_lan_peers(cache, options);
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0], (Ipv4Endpoint{LOOPBACK, f.tcp().port}));
}

TEST(LanDiscovery, CollectsAnswersOnceAndCachesTheList) {
    auto responder = bind_udp(LOOPBACK_ANY).value();
    auto responder_at = local_endpoint(responder.get()).value();
    LanPeerCache cache;
    // The answers below come from this test's thread: the window leaves a busy machine time for it.
    LanDiscoveryOptions options{LOOPBACK_ANY, responder_at, 47120, std::chrono::seconds(5)};
    auto run = std::async(std::launch::async, [&] { return discover_lan_peers(cache, options); });

    // Answer the query the way a responder would, with duplicates and a wrong answer.
    const auto query = receive_from(responder.get());
    ASSERT_TRUE(query);
    ASSERT_EQ(query->first, std::string(LAN_QUERY));
    const Ipv4Endpoint asker = query->second;
    send_lan_datagram(responder.get(), "VORNA-LAN!!", asker);
    send_lan_datagram(responder.get(), LAN_ANSWER, asker);
    send_lan_datagram(responder.get(), LAN_ANSWER, asker);

    auto peers = run.get();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0], (Ipv4Endpoint{LOOPBACK, 47120})); // the LAN port, whatever the source port

    // Within the peer list's lifetime no query goes out.
    EXPECT_EQ(discover_lan_peers(cache, options), peers);
    EXPECT_EQ(receive_datagram(responder.get(), 0), std::nullopt);

    // Once it is old, the network is asked again; no answer gives an empty list, which is kept too.
    cache.at = std::chrono::steady_clock::now() - LAN_PEER_TTL;
    options.window = std::chrono::milliseconds(50);
    EXPECT_TRUE(discover_lan_peers(cache, options).empty());
    EXPECT_EQ(receive_datagram(responder.get(), 0), std::string(LAN_QUERY));
    EXPECT_TRUE(discover_lan_peers(cache, options).empty());
    EXPECT_EQ(receive_datagram(responder.get(), 0), std::nullopt);
}

// ---- fetching from peers ----------------------------------------------------------------------------

namespace {
struct Temp {
    TempDir dir;
    fs::path path() const { return dir.path() / "x.sga.vornaupd"; }
};
} // namespace

TEST(LanFetch, HeldBlobServedAndVerified) {
    LAN_SHARE_ENABLED = true;
    ServedFolder f;
    std::string content = random_bytes(LAN_MIN_SIZE + 12'345, 2);
    f.cache(content);
    Temp t;
    std::atomic<bool> cancel{false};
    int asked = 0;
    ASSERT_TRUE(lan_download_step(t.path(), sha256(content), content.size(), cancel, [&] {
        ++asked;
        return std::vector<Ipv4Endpoint>{f.tcp()};
    }));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(read_file(t.path()).value(), content);
}

TEST(LanFetch, ServedFromAnInstalledFile) {
    LAN_SHARE_ENABLED = true;
    ServedFolder f;
    std::string content = random_bytes(LAN_MIN_SIZE, 3); // exactly the smallest size asked for
    write_file_atomic(f.dir.path() / "Vorna.sga", content).value();
    f.installed = {{"Vorna.sga", content.size(), sha256_hex(content)}};
    Temp t;
    std::atomic<bool> cancel{false};
    ASSERT_TRUE(lan_download_step(t.path(), sha256(content), content.size(), cancel,
                                  [&] { return std::vector<Ipv4Endpoint>{f.tcp()}; }));
    EXPECT_EQ(read_file(t.path()).value(), content);
}

TEST(LanFetch, WrongBodyRejectedByTheDigest) {
    LAN_SHARE_ENABLED = true;
    std::string content = random_bytes(LAN_MIN_SIZE, 4);
    std::string forged = random_bytes(LAN_MIN_SIZE, 5);
    FakePeer liar("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(forged.size()) + "\r\n\r\n" +
                  forged);
    Temp t;
    std::atomic<bool> cancel{false};
    EXPECT_FALSE(lan_download_step(t.path(), sha256(content), content.size(), cancel,
                                   [&] { return std::vector<Ipv4Endpoint>{liar.at}; }));
    EXPECT_FALSE(fs::exists(t.path()));
    EXPECT_EQ(liar.connections, 1);
}

TEST(LanFetch, DeadPeerSkipped) {
    LAN_SHARE_ENABLED = true;
    ServedFolder f;
    std::string content = random_bytes(LAN_MIN_SIZE * 2, 6);
    f.cache(content);
    DeadPort dead;
    Temp t;
    std::atomic<bool> cancel{false};
    ASSERT_TRUE(lan_download_step(t.path(), sha256(content), content.size(), cancel, [&] {
        return std::vector<Ipv4Endpoint>{dead.at, f.tcp()};
    }));
    EXPECT_EQ(read_file(t.path()).value(), content);
}

TEST(LanFetch, PeersWithoutTheBlobOrWithAWrongHeadAreSkipped) {
    std::string body(101, 'b');
    std::string digest_hex = sha256_hex(body);
    FakePeer not_found{std::string(LAN_NOT_FOUND)};
    FakePeer partial("HTTP/1.1 206 Partial Content\r\nContent-Length: 101\r\n\r\n" + body);
    FakePeer short_length("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + body);
    FakePeer lower_key("HTTP/1.1 200 OK\r\ncontent-length: 101\r\n\r\n" + body);
    FakePeer cancelled_length("HTTP/1.1 200 OK\r\nContent-Length: 101\r\nContent-Length: 1x\r\n\r\n" + body);
    FakePeer good("HTTP/1.1 200 OK\r\nServer: x\r\nContent-Length:  +101 \r\n\r\n" + body);
    std::atomic<bool> cancel{false};
    std::string got;
    auto sink = [&](const char* d, std::size_t n) {
        got.append(d, n);
        return true;
    };
    EXPECT_TRUE(fetch_from_peers(
        {not_found.at, partial.at, short_length.at, lower_key.at, cancelled_length.at, good.at}, digest_hex,
        body.size(), sink, cancel));
    EXPECT_EQ(got, body);
    for (FakePeer* p : {&not_found, &partial, &short_length, &lower_key, &cancelled_length, &good})
        EXPECT_EQ(p->connections, 1);
}

TEST(LanFetch, ABodyThatBreaksEndsTheAttempt) {
    std::string body(1000, 'c');
    FakePeer half("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + body.substr(0, 500));
    FakePeer longer("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + body + "extra");
    FakePeer good("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + body);
    std::atomic<bool> cancel{false};
    auto sink = [](const char*, std::size_t) { return true; };
    EXPECT_FALSE(fetch_from_peers({half.at, good.at}, HEX_A, body.size(), sink, cancel));
    EXPECT_EQ(good.connections, 0); // the first peer that reached the body decided
    EXPECT_FALSE(fetch_from_peers({longer.at, good.at}, HEX_A, body.size(), sink, cancel));
    EXPECT_EQ(good.connections, 0);
    // A sink that cannot write fails the body too.
    EXPECT_FALSE(fetch_from_peers(
        {good.at}, HEX_A, body.size(), [](const char*, std::size_t) { return false; }, cancel));
    EXPECT_FALSE(fetch_from_peers({}, HEX_A, body.size(), sink, cancel));
}

TEST(LanFetch, CancelStopsTheBody) {
    LAN_SHARE_ENABLED = true;
    ServedFolder f;
    std::string content = random_bytes(LAN_MIN_SIZE, 7);
    f.cache(content);
    Temp t;
    std::atomic<bool> cancel{true};
    EXPECT_FALSE(lan_download_step(t.path(), sha256(content), content.size(), cancel,
                                   [&] { return std::vector<Ipv4Endpoint>{f.tcp()}; }));
    EXPECT_FALSE(fs::exists(t.path()));
}

TEST(LanFetch, SmallFilesAndSharingOffSkipTheLan) {
    std::atomic<bool> cancel{false};
    Temp t;
    int asked = 0;
    auto peers = [&] {
        ++asked;
        return std::vector<Ipv4Endpoint>{};
    };
    LAN_SHARE_ENABLED = true;
    EXPECT_FALSE(lan_download_step(t.path(), sha256("x"), LAN_MIN_SIZE - 1, cancel, peers));
    LAN_SHARE_ENABLED = false;
    EXPECT_FALSE(lan_download_step(t.path(), sha256("x"), LAN_MIN_SIZE, cancel, peers));
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(fs::exists(t.path()));
    LAN_SHARE_ENABLED = true;
    EXPECT_FALSE(lan_download_step(t.path(), sha256("x"), LAN_MIN_SIZE, cancel, peers)); // nobody answers
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(fs::exists(t.path()));
}

// ---- bounds of a peer fetch -------------------------------------------------------------------------

namespace {

using namespace std::chrono_literals;
using vorna::test::SilentPeers;
using vorna::test::SlowPeer;

// Short bounds for the tests. The per-read time-out stays the launcher's 15 s, so only the new bounds
// can end a slow peer within the tests' limits. Only for a test where nothing must succeed within them.
LanFetchTimeouts short_bounds() {
    LanFetchTimeouts t;
    t.head = 300ms;
    t.body_floor = 64 * 1024;
    t.body_window = 300ms;
    return t;
}

// The same bounds where a good peer must also deliver within them: long enough for a loaded machine.
LanFetchTimeouts loaded_machine_bounds() {
    LanFetchTimeouts t = short_bounds();
    t.head = vorna::test::LOADED_MACHINE_BOUND;
    t.body_window = vorna::test::LOADED_MACHINE_BOUND;
    return t;
}

// Long, product-like bounds: what ends a wait within the tests' limits is the cancel flag alone.
LanFetchTimeouts long_bounds() {
    LanFetchTimeouts t;
    t.connect = 60s;
    t.read = 60s;
    t.head = 60s;
    t.body_window = 60s;
    return t;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Waits (bounded) until the condition holds.
template <class F> bool eventually(F condition, std::chrono::seconds within = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::string ok_head(std::size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

LanBodySink counting_sink(std::atomic<std::uint64_t>& got) {
    return [&got](const char*, std::size_t n) {
        got += n;
        return true;
    };
}

// A listener whose accept queue is full: the system drops further connection requests, so a connect
// to it waits until its own time-out.
struct FullListener {
    UniqueFd listener;
    std::vector<UniqueFd> queued;
    Ipv4Endpoint at;
    FullListener() {
        listener = bind_tcp_listener(LOOPBACK_ANY, 0).value();
        at = local_endpoint(listener.get()).value();
        // Fill the queue until a connect no longer completes.
        for (int i = 0; i < 16; ++i) {
            auto c = connect_tcp(at, 1s);
            if (!c) return;
            queued.push_back(std::move(*c));
        }
        ADD_FAILURE() << "the accept queue never filled";
    }
};

} // namespace

TEST(LanBounds, SlowPeersAreDroppedWithinTheirBounds) {
    const std::string body = random_bytes(LAN_MIN_SIZE, 11);
    const std::string hex = sha256_hex(body);
    struct Case {
        const char* name;
        std::string head, drip;
        bool body_is_final; // the slow peer reached the body: its answer decides
    } cases[] = {
        {"head sent a header byte at a time", "HTTP/1.1 200 OK\r\n", "X-Slow: y\r\n", false},
        {"silent after the connect", "", "", false},
        {"body sent a byte at a time", ok_head(body.size()) + body.substr(0, 1000), "b", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SlowPeer slow(c.head, c.drip, 50ms);
        FakePeer good(ok_head(body.size()) + body);
        std::atomic<bool> cancel{false};
        std::atomic<std::uint64_t> got{0};
        const auto t0 = std::chrono::steady_clock::now();
        const LanFetchOutcome r =
            ask_peers_for_blob({slow.at, good.at}, hex, body.size(), counting_sink(got), cancel,
                               loaded_machine_bounds(), 4, std::chrono::steady_clock::time_point::max());
        // Bounded by a few of the bounds; the per-read time-out alone would take minutes.
        EXPECT_LT(seconds_since(t0), 20.0);
        if (c.body_is_final) {
            EXPECT_FALSE(r.delivered);
            EXPECT_TRUE(r.body_failed);
            EXPECT_EQ(r.body_from, slow.at);
            EXPECT_EQ(good.connections, 0);
        } else {
            EXPECT_TRUE(r.delivered);
            EXPECT_EQ(r.body_from, good.at);
            EXPECT_EQ(r.failed, std::vector<Ipv4Endpoint>{slow.at});
        }
        EXPECT_EQ(slow.stop_and_count(), 1);
    }
}

TEST(LanBounds, ABodyThatKeepsUpTheFloorIsDelivered) {
    // The peer sends 4 KiB every 100 ms, far above a floor of 1 KiB a second, for longer than one
    // window: each window passes and starts the next.
    const std::string body = random_bytes(160 * 1024, 12);
    const std::string answer = ok_head(body.size()) + body;
    UniqueFd listener = bind_tcp_listener(LOOPBACK_ANY).value();
    const Ipv4Endpoint at = local_endpoint(listener.get()).value();
    std::thread peer([&] {
        UniqueFd conn(::accept(listener.get(), nullptr, nullptr));
        std::string head;
        char ch;
        while (!head.ends_with("\r\n\r\n") && ::recv(conn.get(), &ch, 1, 0) == 1)
            head += ch;
        for (std::size_t from = 0; from < answer.size(); from += 4096) {
            if (!send_all(conn.get(), std::string_view(answer).substr(from, 4096))) return;
            std::this_thread::sleep_for(100ms);
        }
    });
    LanFetchTimeouts bounds = loaded_machine_bounds();
    bounds.body_floor = 1024;
    ASSERT_GT(std::chrono::milliseconds(body.size() / 4096 * 100), bounds.body_window);
    std::atomic<bool> cancel{false};
    std::string got;
    EXPECT_TRUE(fetch_from_peers(
        {at}, sha256_hex(body), body.size(),
        [&](const char* d, std::size_t n) {
            got.append(d, n);
            return true;
        },
        cancel, bounds));
    peer.join();
    EXPECT_EQ(got, body);
}

TEST(LanBounds, CancelIsSeenWhileConnectingWaitingForTheHeadAndInTheBody) {
    const std::string body = random_bytes(LAN_MIN_SIZE, 13);
    struct Case {
        const char* name;
        std::function<Ipv4Endpoint()> peer;
        std::function<bool(const std::atomic<std::uint64_t>& got)> reached; // the phase is under way
    };
    FullListener full;
    SlowPeer silent;
    SlowPeer trickle(ok_head(body.size()) + body.substr(0, 1000), "b", 50ms);
    const Case cases[] = {
        // Nothing shows that the connect has begun: the flag comes at once, before or during it.
        {"connecting", [&] { return full.at; }, [](const auto&) { return true; }},
        {"waiting for the head", [&] { return silent.at; },
         [&](const auto&) { return silent.accepted() > 0; }},
        {"in the body", [&] { return trickle.at; }, [](const auto& got) { return got.load() > 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> cancel{false};
        std::atomic<std::uint64_t> got{0};
        const Ipv4Endpoint peer = c.peer();
        auto run = std::async(std::launch::async, [&] {
            return ask_peers_for_blob({peer}, sha256_hex(body), body.size(), counting_sink(got), cancel,
                                      long_bounds(), 4, std::chrono::steady_clock::time_point::max());
        });
        const bool reached = eventually([&] { return c.reached(got); });
        cancel = true;
        ASSERT_TRUE(reached);
        // Every bound is a minute away: only the flag can end the wait this soon.
        ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
        const LanFetchOutcome r = run.get();
        EXPECT_FALSE(r.delivered);
        EXPECT_TRUE(r.failed.empty()); // a cancelled peer is not blamed
        EXPECT_FALSE(r.body_failed);
    }
}

TEST(LanBounds, PeersAskedForOneFileAreCapped) {
    const std::string body(101, 'b');
    std::vector<std::unique_ptr<FakePeer>> wrong;
    std::vector<Ipv4Endpoint> peers;
    for (int i = 0; i < 6; ++i) {
        wrong.push_back(std::make_unique<FakePeer>("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + body));
        peers.push_back(wrong.back()->at);
    }
    std::atomic<bool> cancel{false};
    std::atomic<std::uint64_t> got{0};
    const LanFetchOutcome r =
        ask_peers_for_blob(peers, sha256_hex(body), body.size(), counting_sink(got), cancel, short_bounds(),
                           4, std::chrono::steady_clock::time_point::max());
    EXPECT_FALSE(r.delivered);
    EXPECT_EQ(r.failed, std::vector<Ipv4Endpoint>(peers.begin(), peers.begin() + 4));
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(wrong[i]->connections, i < 4 ? 1 : 0) << i;
}

TEST(LanBounds, OnlyPeersThatAnswerWronglyAreBlamed) {
    const std::string body(101, 'b');
    FakePeer not_found{std::string(LAN_NOT_FOUND)};
    FakePeer partial("HTTP/1.1 206 Partial Content\r\nContent-Length: 101\r\n\r\n" + body);
    FakePeer short_length("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + body);
    FakePeer no_length("HTTP/1.1 200 OK\r\n\r\n" + body);
    FakePeer not_http("SSH-2.0-OpenSSH_9.2\r\n");
    FakePeer good(ok_head(body.size()) + body);
    DeadPort dead;
    std::atomic<bool> cancel{false};
    std::atomic<std::uint64_t> got{0};
    const LanFetchOutcome r = ask_peers_for_blob(
        {not_found.at, partial.at, dead.at, short_length.at, no_length.at, not_http.at, good.at},
        sha256_hex(body), body.size(), counting_sink(got), cancel, loaded_machine_bounds(), 10,
        std::chrono::steady_clock::time_point::max());
    EXPECT_TRUE(r.delivered);
    // Not holding the blob is an answer; refusing the connection, a wrong length or no HTTP is not.
    EXPECT_EQ(r.failed, (std::vector<Ipv4Endpoint>{dead.at, short_length.at, no_length.at, not_http.at}));
}

// ---- one update's use of the LAN --------------------------------------------------------------------

TEST(LanSessionUse, AFailedPeerCostsItsBoundOncePerUpdate) {
    LAN_SHARE_ENABLED = true;
    ServedFolder f;
    SlowPeer silent;
    LanSession session;
    session.peers = [&] { return std::vector<Ipv4Endpoint>{silent.at, f.tcp()}; };
    session.limits.fetch = loaded_machine_bounds();
    std::atomic<bool> cancel{false};
    for (unsigned i = 0; i < 3; ++i) {
        const std::string content = random_bytes(LAN_MIN_SIZE, 20 + i);
        f.cache(content);
        Temp t;
        ASSERT_TRUE(lan_download_step(t.path(), sha256(content), content.size(), cancel, session)) << i;
        EXPECT_EQ(read_file(t.path()).value(), content);
    }
    EXPECT_EQ(session.failed, std::vector<Ipv4Endpoint>{silent.at});
    EXPECT_EQ(silent.stop_and_count(), 1);
}

TEST(LanSessionUse, APeerThatServedWrongBytesIsNotAskedAgain) {
    LAN_SHARE_ENABLED = true;
    ServedFolder f;
    const std::string content = random_bytes(LAN_MIN_SIZE, 30);
    f.cache(content);
    FakePeer liar(ok_head(content.size()) + random_bytes(LAN_MIN_SIZE, 31));
    LanSession session;
    session.peers = [&] { return std::vector<Ipv4Endpoint>{liar.at, f.tcp()}; };
    std::atomic<bool> cancel{false};
    Temp t;
    // The liar's body decides the first file; the second comes from the honest peer.
    EXPECT_FALSE(lan_download_step(t.path(), sha256(content), content.size(), cancel, session));
    EXPECT_TRUE(lan_download_step(t.path(), sha256(content), content.size(), cancel, session));
    EXPECT_EQ(read_file(t.path()).value(), content);
    EXPECT_EQ(liar.connections, 1);
    EXPECT_EQ(session.failed, std::vector<Ipv4Endpoint>{liar.at});
}

TEST(LanSessionUse, OnceTheBudgetIsSpentTheLanIsSkipped) {
    LAN_SHARE_ENABLED = true;
    SilentPeers silent(4);
    int asked = 0;
    LanSession session;
    session.peers = [&] {
        ++asked;
        return silent.at;
    };
    session.limits.fetch = short_bounds();
    session.limits.budget = 500ms;
    std::atomic<bool> cancel{false};
    Temp t;
    EXPECT_FALSE(lan_download_step(t.path(), sha256("a"), LAN_MIN_SIZE, cancel, session));
    EXPECT_GE(session.lost, session.limits.budget);
    // The budget also ended the attempt: a second silent peer may have been cut short, no third asked.
    EXPECT_LE(silent.accepted(), 2);
    EXPECT_FALSE(lan_download_step(t.path(), sha256("b"), LAN_MIN_SIZE, cancel, session));
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(fs::exists(t.path()));
}

TEST(LanSessionUse, CancelAmongSilentPeersEndsTheStepAtOnce) {
    LAN_SHARE_ENABLED = true;
    // Six silent peers with bounds a minute long: the flag alone ends the step this soon.
    SilentPeers silent(6);
    LanSession session;
    session.peers = [&] { return silent.at; };
    session.limits.fetch = long_bounds();
    session.limits.budget = 10min;
    std::atomic<bool> cancel{false};
    Temp t;
    auto run = std::async(std::launch::async, [&] {
        return lan_download_step(t.path(), sha256("x"), LAN_MIN_SIZE, cancel, session);
    });
    const bool reached = eventually([&] { return silent[0].accepted() > 0; });
    cancel = true;
    ASSERT_TRUE(reached);
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(run.get());
    EXPECT_TRUE(session.failed.empty());
    for (std::size_t i = 1; i < silent.at.size(); ++i)
        EXPECT_EQ(silent[i].stop_and_count(), 0) << i;
}

TEST(LanPeerList, AFailedPeerLeavesTheListUntilTheNextDiscovery) {
    auto responder = bind_udp(LOOPBACK_ANY).value();
    const auto responder_at = local_endpoint(responder.get()).value();
    LanPeerCache cache;
    LanDiscoveryOptions options{LOOPBACK_ANY, responder_at, 47120, 50ms};
    const Ipv4Endpoint a{ip("127.0.0.1"), 47120}, b{ip("127.0.0.2"), 47120};
    cache.at = std::chrono::steady_clock::now();
    cache.peers = {a, b};
    forget_lan_peer(cache, a);
    EXPECT_EQ(discover_lan_peers(cache, options), std::vector<Ipv4Endpoint>{b});
    EXPECT_EQ(receive_datagram(responder.get(), 0), std::nullopt); // no new discovery for it
    // A new discovery finds it again.
    cache.at = std::chrono::steady_clock::now() - LAN_PEER_TTL;
    EXPECT_TRUE(discover_lan_peers(cache, options).empty()); // nobody answers this one
    EXPECT_EQ(receive_datagram(responder.get(), 0), std::string(LAN_QUERY));
}

TEST(LanPeerList, DiscoveryKeepsOnlyTheFirstPeersThatAnswer) {
    auto responder = bind_udp(LOOPBACK_ANY).value();
    const auto responder_at = local_endpoint(responder.get()).value();
    LanPeerCache cache;
    LanDiscoveryOptions options{LOOPBACK_ANY, responder_at, 47120, 5s};
    options.max_peers = 3;
    auto run = std::async(std::launch::async, [&] { return discover_lan_peers(cache, options); });
    const auto query = receive_from(responder.get());
    ASSERT_TRUE(query);
    const Ipv4Endpoint asker = query->second;
    // Answers from five addresses of the loopback range, as five hosts would send them.
    std::vector<Ipv4Endpoint> expected;
    for (int i = 2; i < 7; ++i) {
        const std::string source = "127.0.0." + std::to_string(i);
        auto sock = bind_udp(parse_ipv4(source, 0).value()).value();
        ASSERT_TRUE(send_lan_datagram(sock.get(), LAN_ANSWER, asker));
        if (expected.size() < 3) expected.push_back({ip(source.c_str()), 47120});
    }
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(run.get(), expected);
}

TEST(LanPeerList, AFailedPeerLeavesTheProcessWideList) {
    LAN_SHARE_ENABLED = true;
    SlowPeer silent;
    LanPeerCache& cache = lan_peer_cache();
    {
        std::lock_guard g(cache.lock);
        cache.at = std::chrono::steady_clock::now();
        cache.peers = {silent.at};
    }
    LanSession session; // discovery: the process-wide list
    session.limits.fetch = short_bounds();
    std::atomic<bool> cancel{false};
    Temp t;
    EXPECT_FALSE(lan_download_step(t.path(), sha256("x"), LAN_MIN_SIZE, cancel, session));
    std::lock_guard g(cache.lock);
    EXPECT_TRUE(cache.peers.empty());
    cache.at.reset();
}
