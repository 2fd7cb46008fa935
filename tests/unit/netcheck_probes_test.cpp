// The node and automatch-server probes against fake nodes and servers on 127.0.0.2 ... 127.0.0.9.
#include "netcheck_fakes.hpp"
#include "vorna/netcheck/probes.hpp"
#include "vorna/socket.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <future>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <set>

using namespace vorna;
using vorna::test::FakeNode;
using vorna::test::TcpStandIn;

namespace {

// Short enough for a quick run, long enough for a loaded machine: a reply on loopback never needs them.
NetTimings quick() {
    NetTimings t;
    t.ping_wait = std::chrono::milliseconds(1000);
    t.ping_pause = std::chrono::milliseconds(5);
    t.burst_wait = std::chrono::milliseconds(1500);
    t.node_connect = std::chrono::milliseconds(5000);
    t.lobby_connect = std::chrono::milliseconds(5000);
    t.lobby_stream = std::chrono::milliseconds(20000);
    return t;
}

std::vector<std::string> pings(const std::vector<std::string>& got) {
    std::vector<std::string> out;
    for (const auto& d : got)
        if (FakeNode::is_ping(d)) out.push_back(d);
    return out;
}
std::vector<std::string> bursts(const std::vector<std::string>& got) {
    std::vector<std::string> out;
    for (const auto& d : got)
        if (FakeNode::is_burst(d)) out.push_back(d);
    return out;
}

// Answers every ping; collects the burst and, once its last packet came, answers it as `answer`
// says (the replies of each sequence number in order, then `last` at the very end).
struct BurstScript {
    std::function<std::vector<std::string>(const std::string& packet, int seq)> answer;
    std::vector<std::string> last;
};

FakeNode::Script answering(std::function<bool(int ping_index)> ping_ok, BurstScript burst) {
    auto seen_pings = std::make_shared<int>(0);
    auto packets = std::make_shared<std::vector<std::string>>();
    return [=](std::string_view d, std::size_t) -> std::vector<std::string> {
        if (FakeNode::is_ping(d)) {
            int i = (*seen_pings)++;
            if (ping_ok(i)) return {FakeNode::ping_reply(d)};
            return {};
        }
        if (!FakeNode::is_burst(d)) return {};
        packets->emplace_back(d);
        if (static_cast<unsigned char>(d[7]) != 39) return {};
        std::vector<std::string> out;
        for (const auto& p : *packets) {
            if (!burst.answer) break;
            for (auto& r : burst.answer(p, static_cast<unsigned char>(p[7]))) out.push_back(std::move(r));
        }
        for (const auto& l : burst.last) out.push_back(l);
        return out;
    };
}

// A TCP port bound but not listening: connections to it are refused, and nobody else can take it.
UniqueFd hold_tcp_port(const std::string& ip, std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return UniqueFd();
    return fd;
}

std::uint32_t addr_of(const std::string& ip) { return parse_ipv4(ip, 0)->addr; }

std::vector<std::string> reply_if(const std::string& p, int seq, bool yes) {
    if (!yes) return {};
    return {FakeNode::burst_reply(p, seq)};
}

} // namespace

TEST(NodeUdp, PacketsFollowTheNodeProtocol) {
    FakeNode node("127.0.0.2");
    node.set_script(answering([](int) { return true; },
                              {[](const std::string& p, int seq) { return reply_if(p, seq, true); }, {}}));
    auto r = test_node_udp(node.addr(), node.udp_port(), quick());
    EXPECT_EQ(r["usable"], true);
    EXPECT_EQ(r["got"], 40);
    EXPECT_EQ(r["tail"], 6);
    EXPECT_EQ(r["n"], 40);
    ASSERT_TRUE(r["ms"].is_number_unsigned());

    auto got = node.received();
    auto p = pings(got);
    auto b = bursts(got);
    // Exactly three pings, also after the first was answered; each with a token of its own.
    ASSERT_EQ(p.size(), 3u);
    std::set<FakeNode::Token> tokens;
    for (const auto& ping : p) {
        EXPECT_EQ(ping.substr(0, 3), std::string("DU\x06", 3));
        tokens.insert(FakeNode::token_of(ping));
        std::uint64_t nanos = 0;
        for (int i = 0; i < 8; ++i) nanos |= std::uint64_t(static_cast<unsigned char>(ping[7 + i])) << (8 * i);
        EXPECT_LT(nanos, 1'000'000'000u) << "the attempt's timer starts just before the packet is built";
    }
    EXPECT_EQ(tokens.size(), 3u);
    // The burst: 40 packets of 1007 bytes in order, one token of its own.
    ASSERT_EQ(b.size(), 40u);
    for (int i = 0; i < 40; ++i) {
        const auto& pk = b[static_cast<std::size_t>(i)];
        EXPECT_EQ(pk.substr(0, 3), std::string("DU\x06", 3));
        EXPECT_EQ(static_cast<unsigned char>(pk[7]), i);
        EXPECT_EQ(pk[8], 0);
        EXPECT_EQ(pk[9], 0);
        EXPECT_EQ(static_cast<unsigned char>(pk[10]), 0xB0);
        EXPECT_EQ(pk.substr(11), std::string(996, 'Z'));
        EXPECT_EQ(FakeNode::token_of(pk), FakeNode::token_of(b[0]));
    }
    EXPECT_FALSE(tokens.contains(FakeNode::token_of(b[0])));
}

TEST(NodeUdp, PingRules) {
    struct Case {
        const char* name;
        std::function<bool(int)> ping_ok;
        bool answered;
    };
    // Only the second attempt answered: its time counts and the burst runs. None answered: no burst.
    const Case cases[] = {
        {"second only", [](int i) { return i == 1; }, true},
        {"none", [](int) { return false; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNode node("127.0.0.3");
        node.set_script(answering(c.ping_ok, {[](const std::string& p, int seq) { return reply_if(p, seq, true); }, {}}));
        auto r = test_node_udp(node.addr(), node.udp_port(), quick());
        auto got = node.received();
        EXPECT_EQ(pings(got).size(), 3u);
        EXPECT_EQ(r["n"], 40);
        if (c.answered) {
            EXPECT_TRUE(r["ms"].is_number_unsigned());
            EXPECT_EQ(bursts(got).size(), 40u);
            EXPECT_EQ(r["got"], 40);
            EXPECT_EQ(r["usable"], true);
        } else {
            EXPECT_TRUE(r["ms"].is_null());
            EXPECT_EQ(bursts(got).size(), 0u);
            EXPECT_EQ(r["got"], 0);
            EXPECT_EQ(r["tail"], 0);
            EXPECT_EQ(r["usable"], false);
        }
    }
}

TEST(NodeUdp, RepliesThatAreNotTheAnswerAreSkipped) {
    // Each ping gets an echo of type 0x06 and a reply with another token, never the real answer.
    FakeNode node("127.0.0.4");
    node.set_script([](std::string_view d, std::size_t) -> std::vector<std::string> {
        if (!FakeNode::is_ping(d)) return {};
        std::string other = FakeNode::ping_reply(d);
        other[3] = static_cast<char>(other[3] ^ 0x5A);
        return {std::string(d), other};
    });
    auto r = test_node_udp(node.addr(), node.udp_port(), quick());
    EXPECT_TRUE(r["ms"].is_null());
    EXPECT_EQ(r["usable"], false);
    EXPECT_EQ(bursts(node.received()).size(), 0u);
}

TEST(NodeUdp, BurstCountingRules) {
    struct Case {
        const char* name;
        BurstScript script;
        int got, tail;
        bool usable;
    };
    const auto tail_answer = [](std::set<int> answered) {
        return [answered](const std::string& p, int seq) { return reply_if(p, seq, answered.contains(seq)); };
    };
    std::set<int> s35, s30;
    for (int i = 0; i <= 32; ++i) s35.insert(i);
    s35.insert(34);
    s35.insert(35); // 35 answers, 2 of the last 6
    for (int i = 0; i <= 26; ++i) s30.insert(i);
    for (int i : {37, 38, 39}) s30.insert(i); // exactly 30, 3 of the last 6
    // Faults mixed into a full answer: seq 5 with another token, 6 with a bad byte 10, 7 answered as
    // 47, 8 twice, 10 with 0xBF (its high four bits are 0xB: counted), 9 only as an over-long reply.
    BurstScript faults{[](const std::string& p, int seq) -> std::vector<std::string> {
                           std::string ok = FakeNode::burst_reply(p, seq);
                           switch (seq) {
                           case 5: ok[4] = static_cast<char>(ok[4] ^ 1); return {ok};
                           case 6: return {FakeNode::burst_reply(p, seq, 0xA0)};
                           case 7: return {FakeNode::burst_reply(p, 47)};
                           case 8: return {ok, ok};
                           case 9: return {};
                           case 10: return {FakeNode::burst_reply(p, seq, 0xBF)};
                           default: return {ok};
                           }
                       },
                       {}};
    const Case cases[] = {
        {"35 with 2 of the last 6", {tail_answer(s35), {}}, 35, 2, false},
        {"exactly 30 with 3 of the last 6", {tail_answer(s30), {}}, 30, 3, true},
        {"wrong token, seq 47, bad byte 10, a duplicate", faults, 36, 6, true},
    };
    std::vector<std::future<void>> runs;
    int i = 0;
    for (const auto& c : cases) {
        const std::string addr = "127.0.0." + std::to_string(5 + i++);
        runs.push_back(std::async(std::launch::async, [c, addr] {
            SCOPED_TRACE(c.name);
            FakeNode node(addr);
            node.set_script(answering([](int) { return true; }, c.script));
            auto r = test_node_udp(node.addr(), node.udp_port(), quick());
            EXPECT_EQ(r["got"], c.got);
            EXPECT_EQ(r["tail"], c.tail);
            EXPECT_EQ(r["usable"], c.usable);
            EXPECT_TRUE(r["ms"].is_number_unsigned());
        }));
    }
    for (auto& r : runs) r.get();
}

TEST(NodeUdp, AnOverLongReplyIsAReceiveFailure) {
    // Every burst packet answered, then a 65-byte reply for seq 9 that would otherwise be fine: it
    // does not fit the 64-byte buffer, so it is not counted (and ends the reading, being last).
    FakeNode node("127.0.0.8");
    auto last = std::make_shared<std::string>();
    node.set_script(answering([](int) { return true; },
                              {[last](const std::string& p, int seq) -> std::vector<std::string> {
                                   if (seq == 9) {
                                       *last = FakeNode::burst_reply(p, 9) + std::string(54, 'x');
                                       return {};
                                   }
                                   if (seq == 39) return {FakeNode::burst_reply(p, seq), *last};
                                   return {FakeNode::burst_reply(p, seq)};
                               },
                               {}}));
    auto r = test_node_udp(node.addr(), node.udp_port(), quick());
    EXPECT_EQ(r["got"], 39);
    EXPECT_EQ(r["tail"], 6);

    // A ping answered only by an over-long reply is not answered either.
    FakeNode ping_node("127.0.0.9");
    ping_node.set_script([](std::string_view d, std::size_t) -> std::vector<std::string> {
        if (!FakeNode::is_ping(d)) return {};
        return {FakeNode::ping_reply(d) + std::string(58, 'x')};
    });
    auto p = test_node_udp(ping_node.addr(), ping_node.udp_port(), quick());
    EXPECT_TRUE(p["ms"].is_null());
}

TEST(NodeUdp, ANodeWithNothingListeningIsUnusable) {
    test::TcpStandIn taken("127.0.0.2", 0); // a port number nothing listens on for UDP
    auto r = test_node_udp(addr_of("127.0.0.2"), taken.port(), quick());
    EXPECT_TRUE(r["ms"].is_null());
    EXPECT_EQ(r, (nlohmann::json{{"got", 0}, {"ms", nullptr}, {"n", 40}, {"tail", 0}, {"usable", false}}));
}

TEST(NodeTcp, TransferLimits) {
    struct Case {
        std::uint64_t sent;
        const char* state;
        int kb;
    };
    const Case cases[] = {{65535, "cut", 63}, {65536, "ok", 64}, {200000, "ok", 64}, {0, "cut", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        FakeNode node("127.0.0.5");
        node.set_tcp_bytes(c.sent);
        auto r = probe_node_tcp(node.addr(), node.tcp_port(), quick());
        EXPECT_EQ(r["state"], c.state);
        EXPECT_EQ(r["kb"], c.kb);
        EXPECT_TRUE(r["connect_ms"].is_number_integer());
        EXPECT_GE(r["ms"].get<std::int64_t>(), r["connect_ms"].get<std::int64_t>());
        auto req = node.tcp_requests();
        ASSERT_EQ(req.size(), 1u);
        EXPECT_EQ(req[0], std::string("PRB1\x00\x01\x00\x00", 8));
    }
}

TEST(NodeTcp, NoConnectionIsNone) {
    std::uint16_t port;
    {
        TcpStandIn gone("127.0.0.6", 0);
        port = gone.port();
    }
    EXPECT_EQ(probe_node_tcp(addr_of("127.0.0.6"), port, quick()), (nlohmann::json{{"state", "none"}}));
}

TEST(LobbyProbe, StreamAndConnectionStates) {
    struct Case {
        const char* name;
        bool main_open;
        std::optional<std::uint64_t> stream; // bytes the stream port sends; none = stream port closed
        bool check;
        nlohmann::json want; // without the timing keys
    };
    const Case cases[] = {
        {"59999 bytes", true, 59999, true, {{"bytes", 59999}, {"state", "cut"}, {"stream", true}}},
        {"60000 bytes", true, 60000, true, {{"bytes", 60000}, {"state", "ok"}, {"stream", true}}},
        {"more than 64 KiB", true, 100000, true, {{"bytes", 65536}, {"state", "ok"}, {"stream", true}}},
        {"stream port closed", true, std::nullopt, true, {{"bytes", nullptr}, {"state", "noanswer"}, {"stream", true}}},
        {"stream check off", true, std::nullopt, false, {{"state", "ok"}, {"stream", false}}},
        {"no connection", false, std::nullopt, true, {{"state", "none"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A main port whose port + 2 is free for the stream stand-in (or known closed).
        for (int attempt = 0; attempt < 50; ++attempt) {
            std::optional<TcpStandIn> main_port(std::in_place, "127.0.0.7", 0);
            const std::uint16_t port = main_port->port();
            std::optional<TcpStandIn> stream;
            if (c.stream) {
                stream.emplace("127.0.0.7", lobby_stream_port(port), *c.stream);
                if (!stream->ok()) continue;
            }
            // Otherwise the stream port is kept closed: held by a socket that does not listen.
            UniqueFd hold;
            if (!c.stream) {
                hold = hold_tcp_port("127.0.0.7", lobby_stream_port(port));
                if (!hold) continue;
            }
            if (!c.main_open) main_port.reset();
            auto r = probe_lobby_server("127.0.0.7", port, c.check, system_resolve, quick());
            EXPECT_EQ(r.value("ip", std::string()), "127.0.0.7");
            if (c.main_open) {
                EXPECT_TRUE(r["connect_ms"].is_number_integer());
                r.erase("connect_ms");
            } else {
                EXPECT_FALSE(r.contains("connect_ms"));
            }
            if (c.check && c.main_open) {
                EXPECT_TRUE(r["stream_ms"].is_number_integer());
                r.erase("stream_ms");
            } else {
                EXPECT_FALSE(r.contains("stream_ms"));
            }
            r.erase("ip");
            EXPECT_EQ(r, c.want);
            if (stream && c.stream) {
                EXPECT_EQ(stream->accepted(), 1u);
            }
            break;
        }
    }
}

TEST(LobbyProbe, NameResolution) {
    TcpStandIn server("127.0.0.8", 0);
    // Only IPv6 addresses: "dns", nothing else. An IPv6 address first: the first IPv4 one is used.
    auto v6_only = [](const std::string&, std::uint16_t) { return std::vector<std::string>{"::1", "fe80::1"}; };
    EXPECT_EQ(probe_lobby_server("lobby.test", server.port(), false, v6_only, quick()),
              (nlohmann::json{{"state", "dns"}}));
    auto nothing = [](const std::string&, std::uint16_t) { return std::vector<std::string>{}; };
    EXPECT_EQ(probe_lobby_server("lobby.test", server.port(), false, nothing, quick()),
              (nlohmann::json{{"state", "dns"}}));
    std::string asked;
    auto mixed = [&](const std::string& host, std::uint16_t) {
        asked = host;
        return std::vector<std::string>{"::1", "127.0.0.8", "127.0.0.9"};
    };
    auto r = probe_lobby_server("lobby.test", server.port(), false, mixed, quick());
    EXPECT_EQ(asked, "lobby.test");
    EXPECT_EQ(r["state"], "ok");
    EXPECT_EQ(r["ip"], "127.0.0.8");
    // The system resolver answers an address literal itself.
    EXPECT_EQ(system_resolve("127.0.0.8", 1), (std::vector<std::string>{"127.0.0.8"}));
}

TEST(LobbyProbe, TheStreamPortWrapsAt16Bits) {
    EXPECT_EQ(lobby_stream_port(47443), 47445);
    EXPECT_EQ(lobby_stream_port(65534), 0);
    EXPECT_EQ(lobby_stream_port(65535), 1);
    // On the wire, when this machine lets the test take both ports: a server on 65535 streams from 1.
    TcpStandIn main_port("127.0.0.9", 65535);
    TcpStandIn stream("127.0.0.9", 1, 60000);
    if (!main_port.ok() || !stream.ok()) GTEST_SKIP() << "ports 65535 and 1 cannot be bound here";
    auto r = probe_lobby_server("127.0.0.9", 65535, true, system_resolve, quick());
    EXPECT_EQ(r["state"], "ok");
    EXPECT_EQ(stream.accepted(), 1u);
}
