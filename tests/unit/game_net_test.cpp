// The game network check: the ini files' rules, the automatch list, the relay list's canonical text
// and signature, the node list, and whole checks over fake probes and over fake nodes on
// 127.0.0.2 ... 127.0.0.9.
#include "netcheck_fakes.hpp"
#include "test_keys.hpp"
#include "vorna/netcheck/game_net.hpp"
#include "vorna/signature.hpp"
#include "vorna/socket.hpp"

#include <gtest/gtest.h>

#include <mutex>

using namespace vorna;
using json = nlohmann::json;

namespace {

// The parse result is dereferenced unchecked, so pass only well-formed addresses.
std::uint32_t ip(const char* text) { return parse_ipv4(text, 0)->addr; }

// The key is captured by value, so the returned check stays usable after this function ends and
// can be stored in a GameNetEnv.
SignatureCheck test_key_check() {
    const std::string key = test::test_public_key_b64();
    return [key](std::string_view m, std::string_view s) { return verify_signature(key, m, s); };
}

// A relay list as the maker's signer writes it: the canonical text of the signed part.
std::string signed_list(const json& relays, std::uint64_t ts = 1700000000) {
    // The order v, relays, ts is written by hand. Running the whole object through canonical_json
    // would sort the keys to relays, ts, v, and the signature would cover other bytes.
    std::string message = "{\"v\":1,\"relays\":" + canonical_json(relays) + ",\"ts\":" + std::to_string(ts) + "}";
    // The signature sits beside the fields it covers and the document is dumped with an indent of
    // 2, so a reader cannot verify the received bytes as they are. It has to rebuild the compact
    // signed text from the parsed values.
    json doc = {{"v", 1}, {"relays", relays}, {"ts", ts}, {"sig", test::sign_with_test_key(message)}};
    return doc.dump(2);
}

} // namespace

// ---- ini files and the automatch list ----

TEST(GameNetIni, Zelgo) {
    // An empty port means the ini gives no usable one. A whole check then falls back to its
    // default port, 47100 in the tests below.
    struct Case {
        const char* text;
        std::optional<std::uint16_t> port;
        std::vector<std::uint32_t> nodes;
    };
    const Case cases[] = {
        {"[ZELGO]\nPort = 47200\n", 47200, {}},
        {"[zelgo]\nport=0", std::nullopt, {}},
        {"[zelgo]\nport=70000", std::nullopt, {}},
        {"[zelgo]\nport=+47201", 47201, {}},
        {"[zelgo]\nport=-1", std::nullopt, {}},
        {"[zelgo]\nport=47 200", std::nullopt, {}},
        {"[zelgo]\nport=abc", std::nullopt, {}},
        {"[zelgo]\nport=1\nport=2", 2, {}},      // the last value counts
        {"[other]\nport=47200", std::nullopt, {}}, // another section
        {"port=47200", std::nullopt, {}},          // before any section
        {"[[Zelgo]]\r\n  PORT=47300  \r\n", 47300, {}},
        {"[zelgo]\nport 47200", std::nullopt, {}}, // no '='
        {"[zelgo]\nnodes=1.2.3.4, 1.2.3.4;0.0.0.0 bad", std::nullopt, {ip("1.2.3.4"), ip("1.2.3.4")}},
        {"[zelgo]\nnodes = 10.0.0.1,,10.0.0.300;10.0.0.2 ", std::nullopt, {ip("10.0.0.1"), ip("10.0.0.2")}},
        {"", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        auto z = read_zelgo_settings(c.text);
        EXPECT_EQ(z.port, c.port) << c.text;
        EXPECT_EQ(z.nodes, c.nodes) << c.text;
    }
}

TEST(GameNetIni, Kimbraxo) {
    // The stream check is on unless the ini turns it off. The servers field tells a missing key
    // (nullopt) from a key with an empty value (an empty string).
    struct Case {
        const char* text;
        bool stream;
        std::optional<std::string> servers;
    };
    // The value counts as its leading number, and anything but zero turns the check on: "1abc"
    // reads as 1 and "-1" is not zero. Text with no leading number, such as "off" or "--1", turns
    // it off, and so does the twenty-digit number, which is too large to read.
    const Case cases[] = {
        {"[kimbraxo]\nstreamcheck=0", false, std::nullopt},
        {"[kimbraxo]\nStreamCheck=1 please", true, std::nullopt},
        {"[kimbraxo]\nstreamcheck=1abc", true, std::nullopt},
        {"[kimbraxo]\nstreamcheck=-1", true, std::nullopt},
        {"[kimbraxo]\nstreamcheck=off", false, std::nullopt},
        {"[kimbraxo]\nstreamcheck=", false, std::nullopt},
        {"[kimbraxo]\nstreamcheck=--1", false, std::nullopt},
        {"[kimbraxo]\nstreamcheck=99999999999999999999", false, std::nullopt},
        {"[kimbraxo]\nservers = a:1 b  ", true, std::string("a:1 b")},
        {"[kimbraxo]\nservers=", true, std::string()},
        {"[other]\nstreamcheck=0\nservers=x", true, std::nullopt},
        {"", true, std::nullopt},
    };
    for (const auto& c : cases) {
        auto k = read_kimbraxo_settings(c.text);
        EXPECT_EQ(k.stream_check, c.stream) << c.text;
        EXPECT_EQ(k.servers, c.servers) << c.text;
    }
}

TEST(GameNetIni, LobbyServerList) {
    using E = LobbyServerEntry;
    // The second argument of parse_lobby_servers, 47443 here, is the port given to entries that
    // name none.
    struct Case {
        const char* text;
        std::vector<E> want;
    };
    // At most four servers are taken, and refused entries do not use up a place: with c refused,
    // a, b, d and e fill the four. The digit limit counts characters, not value, so "0000001" with
    // seven digits is refused although it equals 1, while "065535" passes. Text after the digits
    // is ignored, so "80x" gives 80. Colons inside square brackets belong to the host.
    const Case cases[] = {
        // c is refused for its port; f comes after four accepted entries.
        {"a:1 b c:99999 d:2 e:3 f:4", {{"a", 1}, {"b", 47443}, {"d", 2}, {"e", 3}}},
        {"x: y:0 :80 z", {{"z", 47443}}},       // a colon without digits is port 0; no host
        {"h:80x;i:0000001,j:065535", {{"h", 80}, {"j", 65535}}}, // six digits at most
        {";;,, ", {}},
        {"[::1]:47443", {{"[::1]", 47443}}},
        {"am1.vorna.invalid:47443;am2.vorna.invalid:47443",
         {{"am1.vorna.invalid", 47443}, {"am2.vorna.invalid", 47443}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_lobby_servers(c.text, 47443), c.want) << c.text;
}

// ---- the relay list ----

TEST(RelayList, CanonicalText) {
    // The text must match byte for byte, since it is what the signature covers. One different
    // escape or digit would make a genuine list fail.
    struct Case {
        json value;
        std::string text;
    };
    // Keys are sorted at every depth, and no spaces are written. Control characters below 0x20 are
    // escaped, while 0x7f and non-ASCII text stay raw. Integers keep the full signed and unsigned
    // 64-bit range. Floats keep a ".0" so they never look like integers, and switch to an exponent
    // of at least two digits from 1e16 upwards and below 0.0001: 1e15 is written out in full, 1e16
    // becomes 1e+16 and 0.00001 becomes 1e-05.
    const Case cases[] = {
        {json::parse(R"({"name":"x","ip":"1.2.3.4"})"), R"({"ip":"1.2.3.4","name":"x"})"},
        {json::parse(R"([{"b":[1,{"z":null,"a":true}],"a":false}])"), R"([{"a":false,"b":[1,{"a":true,"z":null}]}])"},
        {json("a\"b\\c\b\f\n\r\t\x01\x1f\x7f Москва"), "\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\x7f Москва\""},
        {json::parse("[1,-5,18446744073709551615,-9223372036854775808]"), "[1,-5,18446744073709551615,-9223372036854775808]"},
        {json::parse("[1.0,0.5,1e16,1e15,0.0001,0.00001,2.5e300,-0.0,123.456,5e-324,0.1,1e22]"),
         "[1.0,0.5,1e+16,1000000000000000.0,0.0001,1e-05,2.5e+300,-0.0,123.456,5e-324,0.1,1e+22]"},
        {json::parse("[1.7976931348623157e308,12345678901234567890.0]"), "[1.7976931348623157e+308,1.2345678901234567e+19]"},
        {json::parse(R"({"é":1,"z":2,"Z":3})"), "{\"Z\":3,\"z\":2,\"é\":1}"}, // byte order of the UTF-8 keys
        {json::object(), "{}"},
        {json::array(), "[]"},
    };
    for (const auto& c : cases) EXPECT_EQ(canonical_json(c.value), c.text) << c.value.dump();
}

TEST(RelayList, Acceptance) {
    // Two entries are readable and two are not: "nope" is no address and 7 is no object. All four
    // are part of the signed text, so the signature has to be checked over the list as received,
    // before unreadable entries are dropped.
    const json relays = {{{"ip", "10.1.1.1"}, {"name", "Warsaw"}}, {{"ip", " 10.1.1.2 "}}, {{"ip", "nope"}}, 7};
    const auto verify = test_key_check();
    auto ok = accept_relay_list(signed_list(relays), verify);
    ASSERT_TRUE(ok);
    // Spaces around an address are trimmed, and an entry without a name gets an empty one.
    EXPECT_EQ(*ok, (std::vector<RelayEntry>{{ip("10.1.1.1"), "Warsaw"}, {ip("10.1.1.2"), ""}}));

    // Signed, but no entry readable: accepted with nothing in it.
    auto empty = accept_relay_list(signed_list(json::array({{{"ip", 5}}, {{"name", "x"}}})), verify);
    // An accepted list with nothing in it differs from a refused one: check_game_net still reports
    // its source as "ladder", as SignedListWithoutReadableEntries shows.
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // The change is made after signing and the old signature stays in place, so each case starts
    // from a document that would be accepted if left alone.
    auto with = [&](std::function<void(json&)> change) {
        json doc = json::parse(signed_list(relays));
        change(doc);
        return accept_relay_list(doc.dump(), verify);
    };
    struct Case {
        const char* name;
        std::function<void(json&)> change;
    };
    // Most cases break the type or range of a field. The last two keep a valid shape and change
    // only a value, so nothing but the signature can refuse them.
    const Case rejected[] = {
        {"v as a float", [](json& d) { d["v"] = 1.0; }},
        {"v 2", [](json& d) { d["v"] = 2; }},
        {"v missing", [](json& d) { d.erase("v"); }},
        {"ts negative", [](json& d) { d["ts"] = -1; }},
        {"ts a float", [](json& d) { d["ts"] = 1700000000.0; }},
        {"ts text", [](json& d) { d["ts"] = "1700000000"; }},
        {"sig missing", [](json& d) { d.erase("sig"); }},
        {"sig not text", [](json& d) { d["sig"] = 1; }},
        {"relays not an array", [](json& d) { d["relays"] = json::object(); }},
        {"another ts than signed", [](json& d) { d["ts"] = 1700000001; }},
        {"an entry changed", [](json& d) { d["relays"][0]["name"] = "Krakow"; }},
    };
    for (const auto& c : rejected) EXPECT_FALSE(with(c.change)) << c.name;
    // Broken JSON, a top level that is not an object and an empty body give a plain refusal, not
    // an exception.
    EXPECT_FALSE(accept_relay_list("{not json", verify));
    EXPECT_FALSE(accept_relay_list("[]", verify));
    EXPECT_FALSE(accept_relay_list("", verify));

    // A signer that wrote an entry's keys in its own order (name before ip) signed other bytes.
    const std::string own_order = R"({"v":1,"relays":[{"name":"Warsaw","ip":"10.1.1.1"}],"ts":5})";
    // The parsed entry holds its keys sorted, so the canonical text puts ip before name. The
    // signature is a real one by the right key, but over the text with name first, so it cannot
    // match.
    json doc = {{"v", 1}, {"relays", json::parse(R"([{"name":"Warsaw","ip":"10.1.1.1"}])")}, {"ts", 5},
                {"sig", test::sign_with_test_key(own_order)}};
    EXPECT_FALSE(accept_relay_list(doc.dump(), verify));
    // Another key's signature is refused.
    auto other = test::generate_key_pair();
    // The foreign signature covers exactly the right text, including the ts that signed_list uses
    // by default. The key is then the only thing wrong, and the refusal can have no other cause.
    json foreign = json::parse(signed_list(relays));
    foreign["sig"] = test::sign_with_pem(other.private_pem, "{\"v\":1,\"relays\":" + canonical_json(relays) +
                                                                ",\"ts\":1700000000}");
    EXPECT_FALSE(accept_relay_list(foreign.dump(), verify));
}

// An answer nested far past any real list costs neither stack nor a crash: it is an unusable list,
// whatever the signature check would say, and the canonical writer copes with any depth it is given.
TEST(RelayList, DeepNestingIsRefusedWithoutRecursion) {
    const std::size_t depth = 30'000; // about 60 KB, far under the list's 1 MiB cap
    // These are 30,000 opening brackets followed by as many closing ones: valid JSON, so it cannot
    // be refused as a syntax error.
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    const std::string body = R"({"v":1,"relays":[)" + nested + R"(],"ts":1,"sig":"AAAA"})";
    bool asked = false;
    // The assignment both records that the check was asked and returns true. A signature failure
    // therefore cannot be what refuses the list.
    const SignatureCheck anything = [&](std::string_view, std::string_view) { return asked = true; };
    EXPECT_FALSE(accept_relay_list(body, anything));
    EXPECT_FALSE(asked); // refused while reading, before any canonical text is written

    // A shallow list with a deeper member still verifies as the maker signed it.
    const json member = json::parse("[[[[1]]]]");
    EXPECT_TRUE(
        accept_relay_list(signed_list(json::array({{{"ip", "10.1.1.1"}, {"x", member}}})), test_key_check()));

    const json deep = json::parse(nested); // nlohmann's own reader and destructor need no stack per level
    EXPECT_EQ(canonical_json(deep), nested);
}

// ---- the node list ----

TEST(GameNetNodes, NodeListRules) {
    // The built-in nodes come first, then the relay list's, then those from the ini. This order
    // decides both the src of an address named twice and which nodes survive the limit.
    const std::vector<BuiltIns::RelayNode> builtin = {
        {"10.0.0.1", "Poland"}, {"10.0.0.2", "Germany"}, {"10.0.0.3", "Moscow"}};
    auto nodes = build_node_list(builtin,
                                 {{ip("10.0.0.2"), "Frankfurt"}, {ip("10.0.0.3"), ""}, {ip("10.0.0.9"), "Extra"},
                                  {ip("10.0.0.8"), ""}},
                                 {ip("10.0.0.1"), ip("10.0.0.7"), ip("10.0.0.7"), ip("10.0.0.9")});
    EXPECT_EQ(nodes, (std::vector<NodeCandidate>{{ip("10.0.0.1"), "Poland", "builtin"},
                                                 {ip("10.0.0.2"), "Frankfurt", "builtin"},
                                                 {ip("10.0.0.3"), "Moscow", "builtin"},
                                                 {ip("10.0.0.9"), "Extra", "ladder"},
                                                 {ip("10.0.0.8"), "", "ladder"},
                                                 {ip("10.0.0.7"), "", "ini"}}));
    // Eleven candidates: the first eight remain.
    std::vector<RelayEntry> many;
    for (int i = 10; i < 18; ++i) many.push_back({ip(("10.0.1." + std::to_string(i)).c_str()), ""});
    auto eight = build_node_list(builtin, many, {});
    ASSERT_EQ(eight.size(), 8u);
    EXPECT_EQ(eight.back().addr, ip("10.0.1.14"));
    // An unreadable built-in address is no node.
    EXPECT_EQ(build_node_list({{"", "Poland"}, {"10.0.0.2", "Germany"}}, {}, {}).size(), 1u);
}

// ---- whole checks over fake probes ----

namespace {

// A check whose every outside effect is scripted; probes answer from tables by address.
struct FakeWorld {
    // Probes may run on several threads at once. The lock guards the recorded calls, the log and
    // the game counter.
    std::mutex m;
    std::vector<std::string> log;
    std::vector<std::string> calls;
    // An address missing from a table gets the answer of a node that does not respond, so a test
    // lists only the nodes that matter to it. The lobby table works the same way by host name.
    std::map<std::uint32_t, json> udp, tcp;
    std::map<std::string, json> lobby;
    // Left empty, this stands for a relay list that could not be fetched.
    std::optional<std::string> relay_body;
    int game_checks_until_running = -1; // the n-th game test (0-based) finds the game; -1 never
    int game_checks = 0;
    json relic = {{"problem", false}, {"relays_ms", {10, 11, 12}}};

    // The functions hold a pointer to this object, so it must outlive the environment and any
    // check that uses it.
    GameNetEnv env() {
        GameNetEnv e;
        e.builtin_nodes = {{"10.0.0.1", "Poland"}, {"10.0.0.2", "Germany"}, {"10.0.0.3", "Moscow"}};
        e.default_lobby_servers = "lobby1.test:47443;lobby2.test:47443";
        e.fetch_relay_list = [this] { return relay_body; };
        e.verify = test_key_check();
        e.game_running = [this] {
            std::lock_guard g(m);
            // The counter goes up after the comparison: with 2, tests 0 and 1 say no and test 2
            // says yes. With -1 the comparison is cut short and nothing is counted.
            return game_checks_until_running >= 0 && game_checks++ >= game_checks_until_running;
        };
        e.relic = [this](bool bridge) {
            std::lock_guard g(m);
            calls.push_back(std::string("relic ") + (bridge ? "bridge" : "plain"));
            return relic;
        };
        e.udp_probe = [this](std::uint32_t a, std::uint16_t port) {
            std::lock_guard g(m);
            // The call is recorded whether or not an answer is scripted, so calls also shows
            // probes of silent nodes.
            calls.push_back("udp " + ipv4_text(a) + ":" + std::to_string(port));
            return udp.count(a) ? udp[a] : json{{"got", 0}, {"ms", nullptr}, {"n", 40}, {"tail", 0}, {"usable", false}};
        };
        e.tcp_probe = [this](std::uint32_t a, std::uint16_t port) {
            std::lock_guard g(m);
            calls.push_back("tcp " + ipv4_text(a) + ":" + std::to_string(port));
            return tcp.count(a) ? tcp[a] : json{{"state", "none"}};
        };
        e.lobby_probe = [this](const std::string& h, std::uint16_t port, bool stream) {
            std::lock_guard g(m);
            // The port and the stream flag appear only in the record. The answer is looked up by
            // host alone.
            calls.push_back("lobby " + h + ":" + std::to_string(port) + (stream ? " stream" : ""));
            return lobby.count(h) ? lobby[h] : json{{"state", "dns"}};
        };
        e.log = [this](std::string_view l) {
            std::lock_guard g(m);
            log.emplace_back(l);
        };
        // A fixed clock lets a test compare the report's ts exactly.
        e.unix_now = [] { return 1700000123; };
        return e;
    }
    // This reads calls without the lock, so use it only once the check has returned. The matches
    // keep the order in which the calls were made.
    std::vector<std::string> calls_of(const std::string& kind) {
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c.starts_with(kind)) out.push_back(c);
        return out;
    }
};

// Usable is worked out from the two counts: at least 30 packets and a tail of at least 3. So
// udp_ok(25, 35, 2) is not usable, because its tail is too short although 35 packets came.
json udp_ok(int ms, int got = 40, int tail = 6) {
    return {{"got", got}, {"ms", ms}, {"n", 40}, {"tail", tail}, {"usable", got >= 30 && tail >= 3}};
}

} // namespace

TEST(GameNetCheck, ReportAndLogLines) {
    FakeWorld w;
    // The relay list renames a built-in node and adds a new one, so both the merge and the
    // "ladder" source show up in one report.
    w.relay_body = signed_list({{{"ip", "10.0.0.2"}, {"name", "Frankfurt"}}, {{"ip", "10.0.0.5"}, {"name", "Riga"}}});
    w.udp[ip("10.0.0.1")] = udp_ok(40);
    w.udp[ip("10.0.0.2")] = udp_ok(25, 35, 2); // answered, burst not good
    w.udp[ip("10.0.0.5")] = udp_ok(30);
    w.tcp[ip("10.0.0.1")] = {{"connect_ms", 3}, {"kb", 64}, {"ms", 50}, {"state", "ok"}};
    // A cut TCP transfer is given to the node that should still win, to show that the TCP result
    // has no say in the choice of the nearest node.
    w.tcp[ip("10.0.0.5")] = {{"connect_ms", 3}, {"kb", 33}, {"ms", 50}, {"state", "cut"}};
    // The first lobby server connects but does not answer, so the choice has to move on to the
    // second.
    w.lobby["lobby1.test"] = {{"connect_ms", 5}, {"ip", "10.9.0.1"}, {"state", "noanswer"}, {"stream", true},
                              {"bytes", nullptr}, {"stream_ms", 4}};
    w.lobby["lobby2.test"] = {{"connect_ms", 5}, {"ip", "10.9.0.2"}, {"state", "ok"}, {"stream", true},
                              {"bytes", 61000}, {"stream_ms", 700}};
    auto env = w.env();
    // Mode=bridge is read from the Zelgo text too, and reaches the relic probe as its bridge
    // argument.
    auto r = check_game_net("[zelgo]\nport=47200\nnodes=10.0.0.6\nMode=bridge", "", env);

    EXPECT_EQ(r["list"], "ladder");
    EXPECT_EQ(r["port"], 47200);
    EXPECT_EQ(r["ts"], 1700000123);
    EXPECT_EQ(r["nearest"], "10.0.0.5");
    EXPECT_EQ(r["relic"], w.relic);
    ASSERT_EQ(r["nodes"].size(), 5u);
    // Each probe's answer goes into the report unchanged, next to the node's address, name and
    // source.
    EXPECT_EQ(r["nodes"][1], (json{{"ip", "10.0.0.2"},
                                   {"name", "Frankfurt"},
                                   {"src", "builtin"},
                                   {"tcp", {{"state", "none"}}},
                                   {"udp", udp_ok(25, 35, 2)}}));
    EXPECT_EQ(r["nodes"][3]["src"], "ladder");
    EXPECT_EQ(r["nodes"][4], (json{{"ip", "10.0.0.6"}, {"name", ""}, {"src", "ini"}, {"tcp", {{"state", "none"}}},
                                   {"udp", {{"got", 0}, {"ms", nullptr}, {"n", 40}, {"tail", 0}, {"usable", false}}}}));
    // The pick is an index into the servers array, so 1 means lobby2.test.
    EXPECT_EQ(r["lobby"]["pick"], 1);
    EXPECT_EQ(r["lobby"]["stream_check"], true);
    EXPECT_EQ(r["lobby"]["servers"][0]["host"], "lobby1.test");
    EXPECT_EQ(r["lobby"]["servers"][0]["port"], 47443);
    EXPECT_EQ(r["lobby"]["servers"][1]["bytes"], 61000);

    EXPECT_EQ(w.calls_of("relic"), (std::vector<std::string>{"relic bridge"}));
    // The UDP calls are compared unsorted, because the nodes are probed one after another in list
    // order.
    EXPECT_EQ(w.calls_of("udp"), (std::vector<std::string>{"udp 10.0.0.1:47200", "udp 10.0.0.2:47200", "udp 10.0.0.3:47200",
                                                           "udp 10.0.0.5:47200", "udp 10.0.0.6:47200"}));
    // The TCP and lobby probes run on threads and may be recorded in any order, so both lists are
    // sorted before comparing.
    auto tcp = w.calls_of("tcp");
    std::sort(tcp.begin(), tcp.end());
    EXPECT_EQ(tcp, (std::vector<std::string>{"tcp 10.0.0.1:47110", "tcp 10.0.0.2:47110", "tcp 10.0.0.3:47110",
                                             "tcp 10.0.0.5:47110", "tcp 10.0.0.6:47110"}));
    auto lobby = w.calls_of("lobby");
    std::sort(lobby.begin(), lobby.end());
    EXPECT_EQ(lobby, (std::vector<std::string>{"lobby lobby1.test:47443 stream", "lobby lobby2.test:47443 stream"}));

    ASSERT_EQ(w.log.size(), 2u);
    // The lobby line comes before the node line. The byte count is shown only for the server that
    // delivered a stream.
    EXPECT_EQ(w.log[0], "game net: lobby servers lobby1.test:47443 noanswer, lobby2.test:47443 ok 61000 B; used "
                        "lobby2.test:47443");
    // A node without a time shows "-" in its place.
    EXPECT_EQ(w.log[1], "game net: 5 node(s) (ladder list), port 47200: 10.0.0.1 40ms 40/40 tcp ok, 10.0.0.2 25ms "
                        "35/40 tcp none, 10.0.0.3 - 0/40 tcp none, 10.0.0.5 30ms 40/40 tcp cut, 10.0.0.6 - 0/40 tcp "
                        "none; nearest 10.0.0.5");
}

TEST(GameNetCheck, NothingUsableAndTheBuiltInList) {
    FakeWorld w;
    // The body is valid JSON, but its version is a float and it has no signature. The check treats
    // it like no list at all and goes on with the built-in nodes.
    w.relay_body = "{\"v\":1.0}";
    // The servers named in the ini replace the default ones instead of adding to them, and an
    // entry without a port gets 47443.
    auto r = check_game_net("", "[kimbraxo]\nstreamcheck=0\nservers=lobby9.test", w.env());
    EXPECT_EQ(r["list"], "builtin");
    EXPECT_EQ(r["port"], 47100);
    EXPECT_EQ(r["nearest"], "");
    // With no server in the "ok" state the pick is null rather than an index, since 0 would name
    // the first server.
    EXPECT_TRUE(r["lobby"]["pick"].is_null());
    EXPECT_EQ(r["lobby"]["stream_check"], false);
    EXPECT_EQ(r["lobby"]["servers"], (json::array({{{"host", "lobby9.test"}, {"port", 47443}, {"state", "dns"}}})));
    EXPECT_EQ(w.calls_of("lobby"), (std::vector<std::string>{"lobby lobby9.test:47443"}));
    EXPECT_EQ(w.log[0], "game net: lobby servers lobby9.test:47443 dns; used none (Relic)");
    EXPECT_EQ(w.log[1], "game net: 3 node(s) (built-in list), port 47100: 10.0.0.1 - 0/40 tcp none, 10.0.0.2 - 0/40 "
                        "tcp none, 10.0.0.3 - 0/40 tcp none; nearest none");
}

TEST(GameNetCheck, SignedListWithoutReadableEntries) {
    FakeWorld w;
    w.relay_body = signed_list(json::array({{{"ip", "nope"}}}));
    auto r = check_game_net("[zelgo]\nnodes=10.0.0.7", "", w.env());
    // The source reported is the list that was accepted, even though it added no node. The fourth
    // node comes from the ini.
    EXPECT_EQ(r["list"], "ladder");
    ASSERT_EQ(r["nodes"].size(), 4u);
    EXPECT_EQ(r["nodes"][3]["src"], "ini");
}

TEST(GameNetCheck, EqualTimesKeepTheEarlierNode) {
    FakeWorld w;
    // Two usable nodes tie at 30 ms. Only a strictly smaller time may replace the best so far, or
    // the result would be 10.0.0.3.
    w.udp[ip("10.0.0.2")] = udp_ok(30);
    w.udp[ip("10.0.0.3")] = udp_ok(30);
    EXPECT_EQ(check_game_net("", "", w.env())["nearest"], "10.0.0.2");
}

TEST(GameNetCheck, TheGameStopsTheCheck) {
    // Found before the first node, before a later node, or right after the UDP stage: the skip
    // answer, no log line, nothing threaded started.
    for (int at : {0, 2, 3}) {
        SCOPED_TRACE(at);
        FakeWorld w;
        // The game is tested before each of the three nodes and once more after the last. With 2
        // the third test stops the check after two probes; with 3 all three nodes have been
        // probed. The number of UDP calls is therefore equal to the threshold.
        w.game_checks_until_running = at;
        auto r = check_game_net("", "", w.env());
        EXPECT_EQ(r, (json{{"skipped", "game"}}));
        EXPECT_EQ(w.calls_of("udp").size(), static_cast<std::size_t>(at));
        EXPECT_TRUE(w.calls_of("tcp").empty());
        EXPECT_TRUE(w.calls_of("relic").empty());
        EXPECT_TRUE(w.log.empty());
    }
    // The game starting after that does not stop the threads.
    FakeWorld w;
    // The four tests made before the threads start, numbered 0 to 3, all say no. Only a fifth
    // would find the game.
    w.game_checks_until_running = 4;
    EXPECT_EQ(check_game_net("", "", w.env())["nodes"].size(), 3u);
}

TEST(GameNetCheck, FailedThreadsGiveTheDefaults) {
    FakeWorld w;
    // Each outside call below is replaced by one that throws, some for one address or host only,
    // to show that a failure costs just its own result.
    auto env = w.env();
    env.relic = [](bool) -> json { throw std::runtime_error("relic broke"); };
    env.tcp_probe = [](std::uint32_t a, std::uint16_t) -> json {
        // This is not a runtime_error, so handling only that type would let it escape. An
        // exception leaving a thread's function would end the whole process.
        if (a == ip("10.0.0.2")) throw std::bad_alloc();
        return {{"connect_ms", 1}, {"kb", 64}, {"ms", 2}, {"state", "ok"}};
    };
    env.lobby_probe = [](const std::string& h, std::uint16_t, bool) -> json {
        if (h == "lobby1.test") throw std::runtime_error("lobby broke");
        return {{"connect_ms", 1}, {"ip", "10.9.0.2"}, {"state", "ok"}, {"stream", false}};
    };
    env.udp_probe = [](std::uint32_t a, std::uint16_t) -> json {
        if (a == ip("10.0.0.3")) throw std::runtime_error("udp broke");
        return udp_ok(20);
    };
    env.fetch_relay_list = []() -> std::optional<std::string> { throw std::runtime_error("fetch broke"); };
    auto r = check_game_net("", "", env);
    // A failed relic probe leaves only the problem flag, without the relays_ms that the fake
    // normally gives.
    EXPECT_EQ(r["relic"], (json{{"problem", false}}));
    EXPECT_EQ(r["nodes"][1]["tcp"], (json{{"state", "none"}}));
    EXPECT_EQ(r["nodes"][0]["tcp"]["state"], "ok");
    // The UDP probe's exception is caught per node as well: the third node becomes unusable and
    // the first two keep their results.
    EXPECT_EQ(r["nodes"][2]["udp"]["usable"], false);
    // A lobby probe that failed gives "none", which tells it from "dns", an answer of the probe
    // itself. The host and port are still reported.
    EXPECT_EQ(r["lobby"]["servers"][0], (json{{"host", "lobby1.test"}, {"port", 47443}, {"state", "none"}}));
    EXPECT_EQ(r["lobby"]["pick"], 1);
    EXPECT_EQ(r["list"], "builtin");

    // Threads that cannot be started: every threaded probe gives its default, the check still answers.
    auto no_threads = w.env();
    // std::thread throws this kind of error when the system has no room for another thread. The
    // work passed in is dropped without being run, so its result must already hold a default.
    no_threads.start_thread = [](std::function<void()>) -> std::thread { throw std::system_error(EAGAIN, std::generic_category()); };
    auto r2 = check_game_net("", "", no_threads);
    EXPECT_EQ(r2["relic"], (json{{"problem", false}}));
    for (const auto& n : r2["nodes"]) EXPECT_EQ(n["tcp"], (json{{"state", "none"}}));
    for (const auto& s : r2["lobby"]["servers"]) EXPECT_EQ(s["state"], "none");
}

// ---- a whole check with real probes against fake nodes and servers ----

TEST(GameNetCheck, AgainstFakeNodesOnLoopback) {
    std::vector<std::string> addrs;
    for (int i = 2; i <= 9; ++i) addrs.push_back("127.0.0." + std::to_string(i));
    // All nodes need the same pair of ports, because a check uses one UDP port and one TCP port
    // for every address.
    const auto ports = test::common_ports(addrs);
    std::vector<std::unique_ptr<test::FakeNode>> nodes;
    for (const auto& a : addrs) nodes.push_back(std::make_unique<test::FakeNode>(a, ports.udp, ports.tcp));
    // 127.0.0.2..4 are the built-in nodes; 5 and 6 come from the relay list, 7..9 from Zelgo.ini; the
    // ninth candidate (127.0.0.10) is dropped. Even nodes answer everything, odd ones never answer.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const bool answers = i % 2 == 0;
        // The full 65536 bytes are reported as "ok"; stopping at 1000 gives "cut". So the odd
        // nodes do accept TCP and fail only by the amount they send.
        nodes[i]->set_tcp_bytes(answers ? 65536 : 1000);
        // The flag is captured by value because the script runs long after this turn of the loop.
        // An empty result means no reply is sent.
        nodes[i]->set_script([answers](std::string_view d, std::size_t) -> std::vector<std::string> {
            if (!answers) return {};
            if (test::FakeNode::is_ping(d)) return {test::FakeNode::ping_reply(d)};
            // The cast keeps a byte above 127 from turning into a negative number where char is
            // signed.
            if (test::FakeNode::is_burst(d)) return {test::FakeNode::burst_reply(d, static_cast<unsigned char>(d[7]))};
            return {};
        });
    }
    // Port 0 lets the system choose a free port. The stream port is derived from it and cannot be
    // chosen freely, so it may be in use, in which case the test is skipped rather than failed.
    test::TcpStandIn lobby("127.0.0.9", 0);
    test::TcpStandIn lobby_stream("127.0.0.9", lobby_stream_port(lobby.port()), 60000);
    if (!lobby_stream.ok()) GTEST_SKIP() << "the stream port next to the lobby stand-in is taken";

    // The probe tests' timings: every answering node must be heard within them, so they are ones a
    // loaded machine keeps.
    NetTimings t;
    t.ping_wait = std::chrono::milliseconds(1000);
    t.ping_pause = std::chrono::milliseconds(5);
    t.burst_wait = std::chrono::milliseconds(1500);
    // The real probes come from here. The relay list, the game test, the relic probe, the nodes
    // and the lobby servers are then replaced, so that the check stays on loopback.
    GameNetEnv env = game_net_env_from_builtins(t);
    env.builtin_nodes = {{"127.0.0.2", "Poland"}, {"127.0.0.3", "Germany"}, {"127.0.0.4", "Moscow"}};
    // With this default, a check that ignored the ini's port would hear from no node at all.
    env.udp_port_default = 1; // Zelgo.ini names the real one
    env.tcp_port = ports.tcp;
    env.default_lobby_servers = "127.0.0.9:" + std::to_string(lobby.port());
    env.verify = test_key_check();
    env.fetch_relay_list = [] {
        return std::optional<std::string>(signed_list({{{"ip", "127.0.0.5"}, {"name", "Five"}}, {{"ip", "127.0.0.6"}}}));
    };
    env.game_running = [] { return false; };
    env.relic = [](bool) { return json{{"problem", false}, {"relays_ms", json::array()}}; };
    std::vector<std::string> log;
    env.log = [&log](std::string_view l) { log.emplace_back(l); };
    // The separators are mixed on purpose, and the fourth address would be the ninth node, one
    // more than the limit.
    const std::string zelgo = "[zelgo]\nport=" + std::to_string(ports.udp) + "\nnodes=127.0.0.7;127.0.0.8,127.0.0.9 127.0.0.10";

    auto r = check_game_net(zelgo, "", env);
    ASSERT_EQ(r["nodes"].size(), 8u) << r.dump();
    for (std::size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const auto& n = r["nodes"][i];
        EXPECT_EQ(n["ip"], addrs[i]);
        const bool answers = i % 2 == 0;
        EXPECT_EQ(n["udp"]["usable"], answers);
        EXPECT_EQ(n["udp"]["got"], answers ? 40 : 0);
        EXPECT_EQ(n["tcp"]["state"], answers ? "ok" : "cut");
        // The positions follow the sources: 0 to 2 are built in, 3 and 4 come from the relay list
        // and 5 to 7 from the ini.
        EXPECT_EQ(n["src"], i < 3 ? "builtin" : i < 5 ? "ladder" : "ini");
    }
    EXPECT_EQ(r["nodes"][3]["name"], "Five");
    EXPECT_EQ(r["list"], "ladder");
    // The times are real here, so which of the four answering nodes wins is not fixed. The test
    // asks only that one does.
    EXPECT_FALSE(r["nearest"].get<std::string>().empty());
    EXPECT_EQ(r["lobby"]["pick"], 0);
    EXPECT_EQ(r["lobby"]["servers"][0]["state"], "ok");
    EXPECT_EQ(r["lobby"]["servers"][0]["bytes"], 60000);
    EXPECT_EQ(log.size(), 2u);
    // Every node was asked over TCP with the probe request.
    for (auto& n : nodes) EXPECT_EQ(n->tcp_requests().size(), 1u) << n->address();
}
