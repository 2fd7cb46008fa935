// vorna-harness: the launcher's real start-up and command layer without a window, for scripted tests
// and for the page tests in Chromium. Test-only; never installed.
//
//   vorna-harness [--mirror URL]... [--server URL]...            JSON lines on stdin/stdout
//   vorna-harness --serve [PORT] [--mirror URL]... [--server URL]... HTTP on 127.0.0.1:PORT (0 or
//                                                                  none: an ephemeral port)
// --no-servers names no built-in server at all. Self-update options: --update-endpoint URL (repeatable)
// replaces the configured update endpoints,
// --code-host URL the public code host, --hand-over-delay SECONDS the wait before the installer runs.
// --release-news BASE puts the release news's hosts below one loopback server: the releases API at
// BASE/news-api, the raw changelog host at BASE/news-raw and its mirror at BASE/news-mirror.
// The harness looks for the game in the process list as the launcher does; --no-game-check makes it
// see none (for tests that run beside others that start processes named like the game).
//
// See docs/architecture.md ("Test harness") for the protocol.
#include "app_context.hpp"
#include "assets.hpp"
#include "commands.hpp"
#include "event_outlet.hpp"
#include "memory_shell.hpp"
#include "startup.hpp"
#include "task_pool.hpp"
#include "test_builtins.hpp"
#include "update/launcher_update.hpp"
#include "vorna/platform.hpp"
#include "vorna/steam.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <mutex>
#include <netinet/in.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vorna {
const AssetTable& harness_assets();
}

using vorna::Responder;
using json = nlohmann::json;

namespace {

std::string dump(const json& v) {
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// What waits for one reader: the window's count, but fewer bytes (tests read quickly or not at all).
constexpr vorna::EventQueueLimits OUTLET_LIMITS{.max_bytes = std::size_t{2} << 20};

// Standard output: answers and (in the JSON-lines mode) events, in the order they happened; a reader that
// stops reading holds up the answers it waits for, never the threads that emit events.
bool write_stdout(std::string_view bytes) {
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
    return std::fflush(stdout) == 0 && ok;
}
std::string event_line(const std::string& name, const std::string& payload) {
    return "{\"event\":" + dump(name) + ",\"payload\":" + payload + "}\n";
}
vorna::harness::EventOutlet& stdout_outlet() {
    static auto outlet = vorna::harness::EventOutlet::start(write_stdout, event_line, OUTLET_LIMITS);
    return *outlet;
}
void write_text_line(std::string text) {
    stdout_outlet().write_line(text + "\n");
}
void write_line(const json& v) {
    write_text_line(dump(v));
}

json answer_json(const json& id, const vorna::Result<json>& r) {
    json out = json::object();
    out["id"] = id;
    out["ok"] = r.has_value();
    if (r)
        out["value"] = *r;
    else
        out["error"] = r.error();
    return out;
}

bool loopback_url(const std::string& url) {
    return url.starts_with("http://127.");
}

// ---- server-sent events ----

// A reader of GET /events, by the name it gave (`?reader=NAME`, empty for none). Command answers for a named
// reader travel in its stream too ("vorna:answer" with {"id", "ok", "value" or "error"}), in order with the
// events, so that a page never sees an answer before an event sent ahead of it.
struct Reader {
    std::string name;
    std::shared_ptr<vorna::harness::EventOutlet> outlet;
};
std::mutex g_clients_lock;
std::vector<Reader> g_clients;
constexpr const char* ANSWER_EVENT = "vorna:answer";

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// One server-sent event: its name, and its JSON payload text (one line, as the shell sent it).
std::string sse_frame(const std::string& name, const std::string& payload_json) {
    return "event: " + name + "\ndata: " + payload_json + "\n\n";
}

// Each client has its own outlet: a client that stops reading holds up only its own writer.
void broadcast(const std::string& name, const std::string& payload_json) {
    std::lock_guard g(g_clients_lock);
    std::erase_if(g_clients, [](const auto& c) { return c.outlet->gone(); });
    for (const auto& c : g_clients)
        c.outlet->push_event(name, payload_json);
}

// Queues an answer in the stream of the named reader; false when no such reader is connected.
bool answer_to_reader(const std::string& name, const std::string& answer_text) {
    if (name.empty()) return false;
    std::lock_guard g(g_clients_lock);
    for (const auto& c : g_clients)
        if (c.name == name && !c.outlet->gone()) {
            c.outlet->push_event(ANSWER_EVENT, answer_text);
            return true;
        }
    return false;
}

// A reader's name as the bridge makes one: letters, digits, '.', '-' and '_', at most 64.
bool reader_name_ok(std::string_view name) {
    return !name.empty() && name.size() <= 64 &&
           name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN"
                                  "OPQRSTUVWXYZ0123456789._-") == std::string_view::npos;
}

// ---- HTTP ----

struct Request {
    std::string method;
    std::string path;
    std::string query; // after '?', without it
    std::string body;
};

// The value of `key` in a query text ("" when absent); values are taken as written.
std::string query_value(const std::string& query, std::string_view key) {
    std::string_view rest(query);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        if (pair.size() > key.size() && pair.starts_with(key) && pair[key.size()] == '=')
            return std::string(pair.substr(key.size() + 1));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return {};
}

bool read_request(int fd, Request& req) {
    std::string data;
    char buf[8192];
    size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > 65536) return false;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        data.append(buf, static_cast<size_t>(n));
    }
    std::string head = data.substr(0, head_end);
    size_t sp1 = head.find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) return false;
    req.method = head.substr(0, sp1);
    req.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    if (size_t q = req.path.find('?'); q != std::string::npos) {
        req.query = req.path.substr(q + 1);
        req.path.resize(q);
    }
    size_t length = 0;
    std::string lower;
    for (char c : head)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (size_t p = lower.find("\r\ncontent-length:"); p != std::string::npos)
        length = std::strtoull(head.c_str() + p + 17, nullptr, 10);
    if (length > (16u << 20)) return false;
    req.body = data.substr(head_end + 4);
    while (req.body.size() < length) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        req.body.append(buf, static_cast<size_t>(n));
    }
    req.body.resize(length);
    return true;
}

void respond(int fd, int status, std::string_view reason, std::string_view type, std::string_view body,
             bool with_policy = false) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    head += "Content-Type: " + std::string(type) + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
    if (with_policy)
        head += "Content-Security-Policy: " + std::string(vorna::CONTENT_SECURITY_POLICY) + "\r\n";
    head += "Connection: close\r\n\r\n";
    send_all(fd, head);
    send_all(fd, body);
}

void serve_connection(int fd, vorna::MemoryShell& shell) {
    Request req;
    if (!read_request(fd, req)) {
        ::close(fd);
        return;
    }
    if (req.method == "POST" && req.path == "/invoke") {
        json msg = json::parse(req.body, nullptr, false);
        if (msg.is_discarded() || !msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
            respond(fd, 400, "Bad Request", "application/json",
                    dump({{"ok", false},
                          {"error", "invalid request: expected {\"cmd\": text, \"args\": object}"}}));
        } else {
            // With a reader and an id, the answer goes into that reader's stream as well (see Reader).
            const std::string reader =
                msg.value("reader", json()).is_string() ? msg["reader"].get<std::string>() : "";
            const json id = msg.contains("id") ? msg["id"] : json(nullptr);
            auto done = std::make_shared<std::promise<std::pair<vorna::Result<json>, bool>>>();
            auto answer = done->get_future();
            json args = msg.contains("args") ? msg["args"] : json::object();
            shell.invoke(msg["cmd"].get<std::string>(), std::move(args),
                         Responder([done, reader, id](vorna::Result<json> r) {
                             const bool delivered =
                                 !id.is_null() && answer_to_reader(reader, dump(answer_json(id, r)));
                             done->set_value({std::move(r), delivered});
                         }));
            auto [result, delivered] = answer.get();
            json out = answer_json(nullptr, result);
            out.erase("id");
            if (delivered) out["delivered"] = true;
            respond(fd, 200, "OK", "application/json", dump(out));
        }
    } else if (req.method == "GET" && req.path == "/events") {
        const std::string name = query_value(req.query, "reader");
        auto write = [fd](std::string_view bytes) {
            if (send_all(fd, bytes)) return true;
            ::close(fd);
            return false;
        };
        // The head is the stream's first bytes; the reader is known before any answer for it can be queued.
        std::lock_guard g(g_clients_lock);
        g_clients.push_back(
            {reader_name_ok(name) ? name : std::string(),
             vorna::harness::EventOutlet::start(
                 write, sse_frame, OUTLET_LIMITS,
                 "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                 "Connection: keep-alive\r\n\r\n: connected\n\n")});
        return;
    } else if (req.method == "GET" && req.path == "/") {
        // The page as a developer opens it in a browser: index.html with the bridge over this server.
        auto asset = vorna::serve_asset(vorna::ui_assets(), "/index.html");
        std::string page = asset ? asset->body : "";
        const std::string first_script = "<script src=\"app.js\"></script>";
        if (auto at = page.find(first_script); at != std::string::npos)
            page.insert(at, "<script src=\"/__vorna/bridge.js\"></script>\n");
        respond(fd, 200, "OK", "text/html; charset=utf-8", page, true);
    } else if (req.method == "GET" && req.path == "/__vorna/bridge.js") {
        auto asset = vorna::serve_asset(vorna::harness_assets(), "/bridge.js");
        respond(fd, 200, "OK", "text/javascript; charset=utf-8", asset ? asset->body : "");
    } else if (req.method == "GET") {
        if (auto asset = vorna::serve_asset(vorna::ui_assets(), req.path))
            respond(fd, 200, "OK", asset->content_type, asset->body, true);
        else
            respond(fd, 404, "Not Found", "text/plain; charset=utf-8", "not found");
    } else {
        respond(fd, 405, "Method Not Allowed", "text/plain; charset=utf-8", "method not allowed");
    }
    ::close(fd);
}

int open_listener(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int bound_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

int usage() {
    std::fprintf(
        stderr,
        "usage: vorna-harness [--serve [PORT]] [--mirror URL]... [--server URL]...\n"
        "       [--no-servers] [--update-endpoint URL]... [--code-host URL] [--hand-over-delay SECONDS]\n"
        "       [--release-news BASE] [--no-game-check]\n"
        "  URLs must be loopback addresses (http://127.x.x.x...)\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    // The player's locale, as the window's GTK takes it at its start: the native side's texts must not
    // follow it, and the tests see them as players do.
    std::setlocale(LC_ALL, "");
    vorna::BuiltIns b = vorna::loopback_builtins();
    std::optional<int> serve_port;
    std::vector<std::string> mirrors, servers, update_endpoints;
    std::optional<long> hand_over_delay;
    vorna::GameCheck game_check = vorna::is_game_running;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--serve" && (i + 1 >= argc || std::string_view(argv[i + 1]).starts_with("--"))) {
            serve_port = 0; // an ephemeral port
            continue;
        }
        if (a == "--no-servers") {
            b.default_servers.clear();
            continue;
        }
        if (a == "--no-game-check") {
            game_check = [] { return false; };
            continue;
        }
        if (i + 1 >= argc) return usage();
        std::string v = argv[++i];
        if (a == "--serve") {
            char* end = nullptr;
            long port = std::strtol(v.c_str(), &end, 10);
            if (!end || *end || port < 0 || port > 65535) return usage();
            serve_port = static_cast<int>(port);
        } else if (a == "--mirror" && loopback_url(v)) {
            mirrors.push_back(v);
        } else if (a == "--server" && loopback_url(v)) {
            servers.push_back(v);
        } else if (a == "--update-endpoint" && loopback_url(v)) {
            update_endpoints.push_back(v);
        } else if (a == "--code-host" && loopback_url(v)) {
            b.github_web_base = v;
        } else if (a == "--release-news" && loopback_url(v)) {
            while (v.ends_with('/'))
                v.pop_back();
            b.github_api_base = v + "/news-api";
            b.github_raw_base = v + "/news-raw";
            b.github_raw_mirror_base = v + "/news-mirror";
        } else if (a == "--hand-over-delay" && !v.empty() &&
                   v.find_first_not_of("0123456789") == std::string::npos) {
            hand_over_delay = std::strtol(v.c_str(), nullptr, 10);
        } else {
            return usage();
        }
    }
    if (!mirrors.empty()) b.default_mirrors = mirrors;
    if (!servers.empty()) b.default_servers = servers;
    if (!update_endpoints.empty()) b.update_endpoints = update_endpoints;
    if (hand_over_delay) vorna::set_self_update_options({std::chrono::seconds(*hand_over_delay)});
    vorna::install_builtins(std::move(b));

    // Payloads go out as the shell's text, so a record's field order reaches the test as it would
    // reach the page.
    vorna::MemoryShell shell;
    shell.set_recording(false); // the events go to the readers only: a long run keeps none of them
    shell.set_text_sink([&](const std::string& event, const std::string& payload) {
        if (serve_port) {
            broadcast(event, payload);
        } else {
            stdout_outlet().push_event(event, payload);
        }
    });

    // The real start-up, with HOME and XDG_* deciding the data folder as for the launcher.
    auto* app =
        vorna::make_app(vorna::read_startup_state(vorna::data_dir(), std::move(game_check))).release();
    auto* pool = new vorna::TaskPool();
    auto* handle = new vorna::AppHandle{*app, shell, *pool};
    vorna::ShellHooks hooks = vorna::make_shell_hooks(*handle);
    auto context = vorna::build_context_on_big_stack(vorna::ui_assets());
    // The harness also runs before the page exists; it needs the context only for its settings.
    vorna::AppContext ctx = context ? *context : vorna::build_app_context(vorna::ui_assets());
    vorna::set_updater_defaults(ctx);

    if (serve_port) {
        int listener = open_listener(*serve_port);
        if (listener < 0) {
            std::fprintf(stderr, "vorna-harness: cannot listen on 127.0.0.1:%d\n", *serve_port);
            return 1;
        }
        const int port = bound_port(listener);
        write_line({{"listening", port}, {"url", "http://127.0.0.1:" + std::to_string(port) + "/"}});
        std::thread([listener, &shell] {
            for (;;) {
                int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                std::thread(serve_connection, fd, std::ref(shell)).detach();
            }
        }).detach();
    } else {
        std::thread([&shell] {
            std::atomic<long>* outstanding = new std::atomic<long>(1); // the reader itself
            auto finish_one = [&shell, outstanding] {
                if (outstanding->fetch_sub(1) == 1) shell.request_exit(0);
            };
            std::string line;
            while (std::getline(std::cin, line)) {
                if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
                json msg = json::parse(line, nullptr, false);
                if (msg.is_discarded() || !msg.is_object() || !msg.contains("cmd") ||
                    !msg["cmd"].is_string()) {
                    json id = msg.is_object() && msg.contains("id") ? msg["id"] : json(nullptr);
                    write_line(
                        answer_json(id, vorna::fail("invalid request: expected {\"id\": ..., \"cmd\": text, "
                                                    "\"args\": object}")));
                    continue;
                }
                json id = msg.contains("id") ? msg["id"] : json(nullptr);
                json args = msg.contains("args") ? msg["args"] : json::object();
                outstanding->fetch_add(1);
                shell.invoke(msg["cmd"].get<std::string>(), std::move(args),
                             Responder([id, finish_one](vorna::Result<json> r) {
                                 write_line(answer_json(id, r));
                                 finish_one();
                             }));
            }
            // End of input: exit once every call has answered.
            finish_one();
        }).detach();
    }

    auto ran = shell.run(ctx, std::move(hooks));
    // As the launcher ends: at once, also while the reader still waits on standard input.
    vorna::exit_now(ran ? shell.exit_code().value_or(0) : 1);
}
