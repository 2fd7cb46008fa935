/*
 * Checks how well this machine reaches the relay nodes and lobby servers a game would use, and
 * builds one JSON report of it. Settings come from two ini texts, and nodes from the built-in
 * list, a signed relay list and the ini, merged without repeating an address already present. UDP
 * probes run first, one by one on the caller's thread, and stop the check if the game runs; the
 * Relic, lobby and TCP probes then run on their own threads and are joined before the report is
 * put together. The network, the clock and the log are reached through callbacks in GameNetEnv,
 * and a probe that throws or is not set yields a default result.
 */
#include "vorna/netcheck/game_net.hpp"

#include "vorna/clock.hpp"
#include "vorna/community_log.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/netcheck/relic.hpp"
#include "vorna/online/answers.hpp"
#include "vorna/signature.hpp"
#include "vorna/socket.hpp"
#include "vorna/steam.hpp"
#include "vorna/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <memory>

namespace vorna {

namespace {


// Splits at any of `seps`, keeping empty pieces (callers skip them).
std::vector<std::string_view> split_any(std::string_view text, std::string_view seps) {
    // "a;,b" split at ";," gives "a", "" and "b"; an empty text gives one empty piece.
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        auto at = text.find_first_of(seps, start);
        out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

std::optional<std::uint32_t> ipv4_addr(std::string_view text) {
    // Only the address is wanted, so the port passed in is a dummy 0.
    auto ep = parse_ipv4(text, 0);
    if (!ep) return std::nullopt;
    return ep->addr;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ---- canonical JSON ----

void write_string(std::string_view s, std::string& out) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

// The shortest digits that read back to `d`, laid out as Python's repr lays out a float.
void write_float(double d, std::string& out) {
    if (d == 0) {
        // Both zeros compare equal to 0, so only the sign bit tells -0.0 from 0.0.
        out += std::signbit(d) ? "-0.0" : "0.0";
        return;
    }
    char buf[64];
    // Without a precision argument, to_chars gives the shortest digits that read back to the same
    // double.
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf)); // "-d.ddde+XX"
    if (!sci.empty() && sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exp = 0;
    // from_chars does not accept a leading '+', so it is removed; a '-' may stay.
    std::string_view exp_text = sci.substr(e + 1);
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
    // 1234.5 arrives as "1.2345e+03": the digits are "12345", exp is 3 and decpt is 4, the number
    // of digits before the point.
    const int decpt = exp + 1; // the value is 0.DIGITS times ten to the power decpt
    const int n = static_cast<int>(digits.size());
    // Exponent form starts below 0.0001 and at 1e16. 0.0001 has decpt -3 and stays plain, while
    // 0.00001 has decpt -4 and becomes "1e-05"; 1e16 has decpt 17 and becomes "1e+16".
    if (decpt <= -4 || decpt > 16) {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out += digits.substr(1);
        }
        const int x = decpt - 1;
        out += x < 0 ? "e-" : "e+";
        const std::string xs = std::to_string(x < 0 ? -x : x);
        if (xs.size() < 2) out += '0'; // at least two exponent digits
        out += xs;
    } else if (decpt <= 0) {
        // For 0.0015 the digits are "15" and decpt is -2, so two zeros go in between: "0.0015".
        out += "0.";
        out.append(static_cast<std::size_t>(-decpt), '0');
        out += digits;
    } else if (decpt >= n) {
        // For 1500 the digits are "15" and decpt is 4, so two zeros and ".0" follow: "1500.0". The
        // ".0" keeps a float distinct from an integer.
        out += digits;
        out.append(static_cast<std::size_t>(decpt - n), '0');
        out += ".0";
    } else {
        // For 1234.5 the point goes after the fourth digit.
        out += digits.substr(0, static_cast<std::size_t>(decpt));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(decpt));
    }
}

// Writes a scalar; opens a container and answers true for it.
bool write_canonical_open(const nlohmann::json& v, std::string& out) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
    case T::null: out += "null"; break;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case T::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case T::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case T::number_float: write_float(v.get<double>(), out); break;
    case T::string: write_string(v.get_ref<const std::string&>(), out); break;
    case T::array:
        out += '[';
        return true;
    case T::object:
        out += '{';
        return true;
    default:
        // Value kinds that JSON text cannot express, such as binary or discarded values, are
        // written as null.
        out += "null";
        break;
    }
    return false;
}

// Without recursion: the value may come from outside, nested as deep as its sender liked.
void write_canonical(const nlohmann::json& root, std::string& out) {
    // A container whose opening bracket is written but whose closing one is not. It points into
    // the caller's tree, which must stay unchanged until the writing ends.
    struct Open {
        const nlohmann::json* value;
        nlohmann::json::const_iterator next;
        bool first = true;
    };
    // The stack holds the path from the root to the current container; each pass of the loop
    // closes the innermost one or writes one element of it.
    std::vector<Open> open;
    if (write_canonical_open(root, out)) open.push_back({&root, root.cbegin()});
    while (!open.empty()) {
        Open& top = open.back();
        if (top.next == top.value->cend()) {
            out += top.value->is_object() ? '}' : ']';
            open.pop_back();
            continue;
        }
        if (!top.first) out += ',';
        top.first = false;
        // nlohmann's objects are ordered maps of std::string: ascending byte order.
        if (top.value->is_object()) {
            write_string(top.next.key(), out);
            out += ':';
        }
        const nlohmann::json& element = *top.next;
        // The iterator moves on before a nested container is pushed, so that this level resumes at
        // the following element once the nested one closes.
        ++top.next;
        // May move the stack: `top` is not used after this.
        if (write_canonical_open(element, out)) open.push_back({&element, element.cbegin()});
    }
}

// ---- probe threads ----

// One probe on a thread of its own, joined by the check. Whatever goes wrong in it (an exception, a
// thread that cannot be started) leaves no value, and the join answers the probe's default.
class ProbeThread {
  public:
    ProbeThread(const GameNetEnv& env, std::function<nlohmann::json()> probe) {
        // The body keeps `this`, so the object must stay at its address while the thread runs;
        // that is why copying is deleted.
        auto body = [this, probe = std::move(probe)] {
            try {
                value_ = probe();
            } catch (...) {
                value_.reset();
            }
        };
        try {
            // If starting throws, thread_ stays unjoinable and value_ empty, so join() gives the
            // fallback.
            thread_ = env.start_thread ? env.start_thread(body) : std::thread(body);
        } catch (...) {
        }
    }
    ProbeThread(const ProbeThread&) = delete;
    ProbeThread& operator=(const ProbeThread&) = delete;
    // Joining here too means that leaving the check early, even by an exception, does not destroy
    // a joinable std::thread, which would end the process.
    ~ProbeThread() { wait(); }

    nlohmann::json join(nlohmann::json fallback) {
        // The wait comes before value_ is read: the probe's thread writes it, and only the join
        // makes that write visible here.
        wait();
        // A JSON null counts as a value and is returned as such, so callers still check for an
        // object.
        return value_ && !value_->is_discarded() ? *value_ : std::move(fallback);
    }

  private:
    void wait() {
        try {
            if (thread_.joinable()) thread_.join();
        } catch (...) {
        }
    }
    std::optional<nlohmann::json> value_;
    std::thread thread_;
};

// Null for a missing key and also when `obj` is no object, so callers need no type check first.
// The pointer is good only while `obj` lives unchanged.
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::string text_member(const nlohmann::json& obj, const char* key) {
    const auto* v = member(obj, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A whole number from 0 up, whichever way the JSON value holds it.
std::optional<std::uint64_t> count_value(const nlohmann::json* v) {
    // is_number_integer() is true for signed and unsigned storage alike; only the signed kind can
    // be negative, so only that one is compared with 0.
    if (!v || !v->is_number_integer()) return std::nullopt;
    if (!v->is_number_unsigned() && v->get<std::int64_t>() < 0) return std::nullopt;
    return v->get<std::uint64_t>();
}

std::string json_text(const nlohmann::json* v) {
    if (!v) return "";
    if (v->is_string()) return v->get<std::string>();
    return v->dump();
}

nlohmann::json default_udp_result() {
    // The same shape as test_node_udp gives for a node that answers no ping, so the report looks
    // alike whether the probe failed or the node was silent.
    return {{"got", 0}, {"ms", nullptr}, {"n", NODE_BURST_PACKETS}, {"tail", 0}, {"usable", false}};
}

} // namespace

// ---- ini files ----

std::map<std::string, std::string> read_ini_section(std::string_view text, std::string_view section) {
    // Header and key names are lowercased but `section` is not, so callers must pass it in lower
    // case. Sections with the same name are merged.
    std::map<std::string, std::string> out;
    // Stays empty until the first header, so keys above it belong to no section.
    std::optional<std::string> current;
    for (std::string_view raw : split_any(text, "\n")) {
        std::string_view line = trim_unicode_ws(raw);
        if (!line.empty() && line.front() == '[') {
            // Brackets are stripped at both ends however many there are: "[Zelgo]", "[[ZELGO]]"
            // and an unclosed "[Zelgo" all name "zelgo".
            auto b = line.find_first_not_of("[]");
            auto e = line.find_last_not_of("[]");
            current = b == std::string_view::npos ? std::string() : ascii_lower(line.substr(b, e - b + 1));
            continue;
        }
        if (!current || *current != section) continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        // The split is at the first '=', so a value may contain more of them. A repeated key
        // replaces the earlier value, and blanks after the '=' stay for the readers to trim.
        out[ascii_lower(trim_unicode_ws(line.substr(0, eq)))] = std::string(line.substr(eq + 1));
    }
    return out;
}

ZelgoSettings read_zelgo_settings(std::string_view text) {
    ZelgoSettings z;
    const auto keys = read_ini_section(text, "zelgo");
    if (auto it = keys.find("port"); it != keys.end()) {
        std::string_view v = trim_unicode_ws(it->second);
        // from_chars refuses a leading '+', so one is dropped by hand.
        if (!v.empty() && v.front() == '+') v.remove_prefix(1);
        unsigned port = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
        const bool digits_only = !v.empty() && std::all_of(v.begin(), v.end(), is_digit);
        // The whole value must be a port number: "+7000" is taken as 7000, while "7000x", "0" and
        // "70000" leave the port unset and the caller's default applies.
        if (digits_only && ec == std::errc() && end == v.data() + v.size() && port >= 1 && port <= 65535)
            z.port = static_cast<std::uint16_t>(port);
    }
    if (auto it = keys.find("nodes"); it != keys.end()) {
        for (std::string_view piece : split_any(it->second, "; ,")) {
            auto addr = ipv4_addr(trim_unicode_ws(piece));
            // Empty or unreadable pieces and the all-zero address are passed over; the rest of the
            // list still counts.
            if (addr && *addr != 0) z.nodes.push_back(*addr);
        }
    }
    return z;
}

KimbraxoSettings read_kimbraxo_settings(std::string_view text) {
    KimbraxoSettings k;
    const auto keys = read_ini_section(text, "kimbraxo");
    if (auto it = keys.find("streamcheck"); it != keys.end()) {
        std::string_view v = trim_unicode_ws(it->second);
        std::size_t n = 0;
        while (n < v.size() && (is_digit(v[n]) || v[n] == '-')) ++n;
        // Only the leading run of digits and '-' is read, so "1 ; on" counts as 1.
        std::string_view run = v.substr(0, n);
        std::int64_t number = 0;
        auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), number);
        // The run must be one whole number: "2-3" stops at the second '-' sign's place and is
        // unreadable, which turns the check off just as 0 does. "-1" is readable and not 0, so it
        // turns it on.
        const bool readable = !run.empty() && ec == std::errc() && end == run.data() + run.size();
        k.stream_check = readable && number != 0;
    }
    // A missing key leaves `servers` unset and the default list applies; a key with an empty value
    // is set and means no servers at all.
    if (auto it = keys.find("servers"); it != keys.end()) k.servers = std::string(trim_unicode_ws(it->second));
    return k;
}

std::vector<LobbyServerEntry> parse_lobby_servers(std::string_view text, std::uint16_t default_port) {
    std::vector<LobbyServerEntry> out;
    for (std::string_view piece : split_any(text, "; ,")) {
        // The limit counts accepted entries, so skipped pieces do not use it up.
        if (out.size() >= MAX_LOBBY_SERVERS) break;
        if (piece.empty()) continue;
        LobbyServerEntry e;
        std::uint32_t port = default_port;
        auto colon = piece.rfind(':');
        if (colon == std::string_view::npos) {
            e.host = std::string(piece);
        } else {
            e.host = std::string(piece.substr(0, colon));
            // With a colon present the default port no longer applies: "host:" gives port 0 and is
            // skipped below.
            port = 0;
            // Reading at most six digits keeps the number from overflowing, yet is enough to
            // exceed 65535: "host:1234567" reads 123456 and is skipped. Reading stops at the first
            // other character, so "host:80x" gives 80.
            for (std::size_t i = colon + 1; i < piece.size() && i < colon + 7 && is_digit(piece[i]); ++i)
                port = port * 10 + static_cast<std::uint32_t>(piece[i] - '0');
        }
        if (e.host.empty() || port < 1 || port > 65535) continue;
        e.port = static_cast<std::uint16_t>(port);
        out.push_back(std::move(e));
    }
    return out;
}

// ---- the relay list ----

std::string canonical_json(const nlohmann::json& value) {
    // accept_relay_list checks a signature over this text, so a change in spacing, key order or
    // number layout would make valid lists fail.
    std::string out;
    write_canonical(value, out);
    return out;
}

std::vector<RelayEntry> parse_server_entries(const nlohmann::json& relays) {
    std::vector<RelayEntry> out;
    if (!relays.is_array()) return out;
    // An entry without a readable IPv4 text in "ip" is left out without failing the list; a
    // missing name becomes an empty one.
    for (const auto& e : relays) {
        const auto* ip = member(e, "ip");
        if (!ip || !ip->is_string()) continue;
        auto addr = ipv4_addr(trim_unicode_ws(ip->get_ref<const std::string&>()));
        if (!addr) continue;
        out.push_back({*addr, text_member(e, "name")});
    }
    return out;
}

std::optional<std::vector<RelayEntry>> accept_relay_list(std::string_view body, const SignatureCheck& verify) {
    // The answers' reader: nesting and the tree's memory are bounded before anything is built.
    auto parsed = parse_answer_json(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const nlohmann::json& doc = *parsed;
    const auto* v = member(doc, "v");
    const auto* relays = member(doc, "relays");
    const auto* ts = member(doc, "ts");
    const auto* sig = member(doc, "sig");
    if (!v || !v->is_number_integer() || *v != 1) return std::nullopt;
    if (!relays || !relays->is_array()) return std::nullopt;
    // A negative time is refused here because it is read as an unsigned number below.
    if (!ts || !ts->is_number_integer() || (!ts->is_number_unsigned() && ts->get<std::int64_t>() < 0))
        return std::nullopt;
    if (!sig || !sig->is_string()) return std::nullopt;
    // The signature covers this rebuilt text and not the received bytes, so spacing and member
    // order in the body do not matter. With no relays and ts 5 it is {"v":1,"relays":[],"ts":5}.
    // Other top-level members are not covered and are not read.
    const std::string message = "{\"v\":1,\"relays\":" + canonical_json(*relays) +
                                 ",\"ts\":" + std::to_string(ts->get<std::uint64_t>()) + "}";
    // Without a verify callback no list is accepted. The entries are read only after the signature
    // has matched.
    if (!verify || !verify(message, sig->get_ref<const std::string&>())) return std::nullopt;
    return parse_server_entries(*relays);
}

// ---- nodes and the check ----

std::vector<NodeCandidate> build_node_list(const std::vector<BuiltIns::RelayNode>& builtin,
                                           const std::vector<RelayEntry>& listed,
                                           const std::vector<std::uint32_t>& ini_nodes) {
    // Filled in order of precedence: built-in, then listed, then ini nodes. The order matters for
    // the cut at the end and for ties in the nearest-node search.
    std::vector<NodeCandidate> nodes;
    auto find = [&](std::uint32_t addr) {
        return std::find_if(nodes.begin(), nodes.end(), [&](const NodeCandidate& n) { return n.addr == addr; });
    };
    for (const auto& b : builtin) {
        if (auto addr = ipv4_addr(b.ip)) nodes.push_back({*addr, b.place, "builtin"});
    }
    for (const auto& e : listed) {
        if (auto it = find(e.addr); it != nodes.end()) {
            // The list may rename a node already present, but its source stays "builtin"; an empty
            // name does not wipe the known one.
            if (!e.name.empty()) it->name = e.name;
        } else {
            nodes.push_back({e.addr, e.name, "ladder"});
        }
    }
    for (std::uint32_t a : ini_nodes) {
        if (find(a) == nodes.end()) nodes.push_back({a, "", "ini"});
    }
    // The cut takes nodes from the end, so ini nodes are lost first.
    if (nodes.size() > MAX_CHECK_NODES) nodes.resize(MAX_CHECK_NODES);
    return nodes;
}

// fetch_relay_list and start_thread are not assigned here. When they are empty, the check uses the
// built-in nodes and plain std::thread.
GameNetEnv game_net_env_from_builtins(const NetTimings& timings) {
    const BuiltIns& b = builtins();
    GameNetEnv env;
    env.builtin_nodes = b.relay_nodes;
    env.default_lobby_servers = b.lobby_servers;
    env.udp_port_default = b.relay_udp_port;
    env.tcp_port = b.relay_tcp_port;
    env.lobby_port = b.lobby_port;
    env.timings = timings;
    env.verify = [](std::string_view m, std::string_view s) { return verify_with_builtin_key(m, s); };
    env.game_running = [] { return is_game_running(); };
    // `timings` is captured by value, so the callbacks stay usable after the caller's object is
    // gone.
    env.relic = [timings](bool old_bridge) { return run_relic_probe(old_bridge, relic_env_from_builtins(timings)); };
    env.udp_probe = [timings](std::uint32_t a, std::uint16_t p) { return test_node_udp(a, p, timings); };
    env.tcp_probe = [timings](std::uint32_t a, std::uint16_t p) { return probe_node_tcp(a, p, timings); };
    env.lobby_probe = [timings](const std::string& h, std::uint16_t p, bool s) {
        return probe_lobby_server(h, p, s, system_resolve, timings);
    };
    env.log = [](std::string_view line) { community_log(line); };
    env.unix_now = [] { return unix_seconds_now(); };
    return env;
}

// Results are matched by index throughout: `udp`, `tcp` and `node_threads` follow `nodes`, and
// `lobby_threads` follows `servers`. Reordering or filtering one of them alone would credit
// results to the wrong host.
nlohmann::json check_game_net(std::string_view zelgo_ini, std::string_view kimbraxo_ini, const GameNetEnv& env) {
    const nlohmann::json skipped = {{"skipped", "game"}};
    const auto game_running = [&] {
        try {
            // A missing or throwing callback counts as "not running", so the check goes on.
            return env.game_running && env.game_running();
        } catch (...) {
            return false;
        }
    };

    // 1. The signed relay list, or none.
    std::optional<std::vector<RelayEntry>> listed;
    try {
        if (env.fetch_relay_list) {
            // No callback, no body, a refused list and an exception all end the same way: `listed`
            // is empty and only built-in and ini nodes are used.
            if (auto body = env.fetch_relay_list()) listed = accept_relay_list(*body, env.verify);
        }
    } catch (...) {
        listed.reset();
    }

    // 2, 3. The UDP port and the nodes.
    const ZelgoSettings zelgo = read_zelgo_settings(zelgo_ini);
    const std::uint16_t port = zelgo.port.value_or(env.udp_port_default);
    const std::vector<NodeCandidate> nodes =
        build_node_list(env.builtin_nodes, listed ? *listed : std::vector<RelayEntry>{}, zelgo.nodes);

    // 4, 5. The UDP stage, one node after the other on this thread, never while the game runs.
    std::vector<nlohmann::json> udp;
    for (const auto& n : nodes) {
        // Asked again before each node, as a game may start midway; the results so far are then
        // dropped.
        if (game_running()) return skipped;
        nlohmann::json r;
        try {
            r = env.udp_probe ? env.udp_probe(n.addr, port) : default_udp_result();
        } catch (...) {
            r = default_udp_result();
        }
        udp.push_back(std::move(r));
    }
    // The last look at the game: once the threads below are started, the check runs to its end.
    if (game_running()) return skipped;

    // 6. The Relic check on a thread of its own.
    const bool old_bridge = zelgo_mode_is_bridge(zelgo_ini);
    // Capturing `env` by reference is sound because ProbeThread joins before this function
    // returns.
    ProbeThread relic(env, [&env, old_bridge] { return env.relic ? env.relic(old_bridge) : nlohmann::json(); });

    // 7, 8. The automatch servers.
    const KimbraxoSettings kimbraxo = read_kimbraxo_settings(kimbraxo_ini);
    const std::vector<LobbyServerEntry> servers =
        parse_lobby_servers(kimbraxo.servers.value_or(env.default_lobby_servers), env.lobby_port);

    // 9. One thread per lobby server, then one per node.
    std::deque<ProbeThread> lobby_threads;
    for (const auto& s : servers) {
        // The server entry is copied into the probe, so the thread does not depend on the loop
        // variable.
        lobby_threads.emplace_back(env, [&env, s, stream = kimbraxo.stream_check] {
            return env.lobby_probe ? env.lobby_probe(s.host, s.port, stream) : nlohmann::json();
        });
    }
    std::deque<ProbeThread> node_threads;
    for (const auto& n : nodes) {
        node_threads.emplace_back(env, [&env, addr = n.addr] {
            return env.tcp_probe ? env.tcp_probe(addr, env.tcp_port) : nlohmann::json();
        });
    }

    // 10. Joined in this order; a failed thread gives the default.
    const nlohmann::json none = {{"state", "none"}};
    std::vector<nlohmann::json> tcp;
    for (auto& t : node_threads) {
        nlohmann::json r = t.join(none);
        // An unset probe gives JSON null, which is replaced here so that each node has an object
        // with a "state".
        tcp.push_back(r.is_object() ? std::move(r) : none);
    }
    nlohmann::json relic_report = relic.join({{"problem", false}});
    if (!relic_report.is_object()) relic_report = {{"problem", false}};
    nlohmann::json lobby_results = nlohmann::json::array();
    for (std::size_t i = 0; i < lobby_threads.size(); ++i) {
        nlohmann::json r = lobby_threads[i].join(none);
        // Must come before the two assignments below, since indexing by key throws on a value such
        // as a number or a string.
        if (!r.is_object()) r = none;
        r["host"] = servers[i].host;
        r["port"] = servers[i].port;
        lobby_results.push_back(std::move(r));
    }

    // 11. The automatch server the game would use, and its log line.
    nlohmann::json pick = nullptr;
    std::string lobby_list;
    for (std::size_t i = 0; i < lobby_results.size(); ++i) {
        const auto& r = lobby_results[i];
        const std::string state = text_member(r, "state");
        // The first server in list order with state "ok" wins, not the fastest. `pick` is its
        // index into `servers`, or null when there is none.
        if (pick.is_null() && state == "ok") pick = i;
        if (i) lobby_list += ", ";
        lobby_list += servers[i].host + ":" + std::to_string(servers[i].port) + " " + state;
        if (auto bytes = count_value(member(r, "bytes"))) lobby_list += " " + std::to_string(*bytes) + " B";
    }
    const std::string used = pick.is_null() ? std::string("none (Relic)")
                                            : servers[pick.get<std::size_t>()].host + ":" +
                                                  std::to_string(servers[pick.get<std::size_t>()].port);
    if (env.log) env.log("game net: lobby servers " + lobby_list + "; used " + used);

    // 12, 13. The node objects and the nearest usable node.
    nlohmann::json node_objects = nlohmann::json::array();
    std::string nearest;
    std::optional<std::uint64_t> nearest_ms;
    std::string node_list;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const std::string ip = ipv4_text(nodes[i].addr);
        const auto ms = count_value(member(udp[i], "ms"));
        const auto* usable = member(udp[i], "usable");
        // Only usable nodes compete, and the strict comparison keeps the earlier one on a tie:
        // with 30, 20 and 20 ms the second node wins.
        if (ms && usable && usable->is_boolean() && usable->get<bool>() && (!nearest_ms || *ms < *nearest_ms)) {
            nearest_ms = ms;
            nearest = ip;
        }
        if (i) node_list += ", ";
        // Each node shows its best ping or "-", the burst replies out of those sent, and the TCP
        // state.
        node_list += ip + " " + (ms ? std::to_string(*ms) + "ms" : std::string("-")) + " " +
                     json_text(member(udp[i], "got")) + "/" + std::to_string(NODE_BURST_PACKETS) + " tcp " +
                     text_member(tcp[i], "state");
        node_objects.push_back({{"ip", ip},
                                {"name", nodes[i].name},
                                {"src", nodes[i].src},
                                {"tcp", tcp[i]},
                                {"udp", udp[i]}});
    }

    // 14. The summary line.
    if (env.log) {
        // This line must come before the report, which moves `node_objects` away.
        env.log("game net: " + std::to_string(node_objects.size()) + " node(s) (" +
                (listed ? "ladder list" : "built-in list") + "), port " + std::to_string(port) + ": " + node_list +
                "; nearest " + (nearest.empty() ? std::string("none") : nearest));
    }

    // 15. The report.
    const std::int64_t now = env.unix_now ? env.unix_now() : unix_seconds_now();
    nlohmann::json report;
    // "ladder" means that a signed list was accepted, even one with no entries.
    report["list"] = listed ? "ladder" : "builtin";
    report["lobby"] = {{"pick", pick}, {"servers", std::move(lobby_results)}, {"stream_check", kimbraxo.stream_check}};
    report["nearest"] = nearest;
    report["nodes"] = std::move(node_objects);
    report["port"] = port;
    report["relic"] = std::move(relic_report);
    // A system clock set before 1970 is reported as 0.
    report["ts"] = std::max<std::int64_t>(0, now);
    return report;
}

} // namespace vorna
