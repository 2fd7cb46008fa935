#pragma once
// A stand-in for the mod's online service on 127.0.0.1 (an ephemeral port per instance, so a test can
// run several as the server list's hosts). Out of the box it answers the service's routes as a small
// in-memory service would:
//
//   /ladder/api/c/msgs?room=&after=&before=&limit=
//                                      {"msgs": [...]} of the room, ids between `after` and
//                                      `before`, the newest `limit` (the oldest after `after` alone)
//   /ladder/api/c/say     POST         stores {"room", "text"} under the token ({"ok": true, "id"})
//   /ladder/api/c/online, live, hello, me
//   /ladder/api/rooms, /ladder/api/mm/live
//   /ladder/api/fb/send   POST         stores the message under its "uid" ({"ok": true, "id"})
//   /ladder/api/fb/thread?uid=         {"messages": [...]} of that uid
//   /ladder/api/fb/img/NAME?uid=       a picture of that uid's messages, as it was sent
//   /stats/api/ping?h=&v=&os=&vorna=   counts the ping (400 unless h is 32 hex digits)
//   /stats/api/logs?who=&uid=  POST    stores the report text ({"id": "log-N"})
//   /vorna/dl/updater.json             the self-update descriptor (`set_updater`), else 204
//   /ladder/api/c/local   POST         the local sign-in: `local_answer`, or accepted with a new token
//   /ladder/api/c/claim?nonce=         {"ok": false} until the test claims the nonce (`claim`)
//   /ladder/api/c/logout  POST         {"ok": true}
//   /ladder/api/c/stream?after=        once `serve_stream` is called: a chunked text/event-stream
//                                      answer that stays open; the test pushes bytes into it, and
//                                      a comment line keeps it from falling silent (`stream_keepalive`)
//   /ladder/api/relays                 the relay list (`set_relays`), signed with the test key
//
// and 404 for anything else. Each test scripts what it needs on top, per path: a status (200, 400,
// 404, 502, 503, 504...), an HTML or other non-JSON body, any JSON value, a redirect, a connection
// closed without an answer or in the middle of its body, or an answer held back until the test releases it
// (for time limits: the test makes its limits short, waits until the request is held, and releases it
// afterwards, never sleeping). Every request is logged with its method, path and query, headers and body.
//
//   FakeOnlineService a, b;
//   a.script("/ladder/api/rooms", Scripted::code(503));
//   b.script("/ladder/api/rooms", Scripted::json({{"rooms", json::array()}}));
//   ... servers {a.base_url(), b.base_url()} ...
//   EXPECT_EQ(a.count("/ladder/api/rooms"), 1u);
//
// Routes that answer in their own way (an event stream that the test feeds line by line, sign-in
// routes with their own state) are added with `route` (a computed answer) or `raw_route` (the
// handler owns the connection and writes what it likes, for as long as it likes).
#include "loopback_http.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::test {

// A request as the service received it.
struct ServiceHit {
    std::string method;
    std::string target; // path and query, exactly as sent
    std::string path;   // without the query
    std::string query;  // after "?", without it
    HeaderList headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
    // A query parameter, percent-decoded; none when absent.
    std::optional<std::string> param(std::string_view key) const;
    // The body as JSON; null when it is not JSON.
    nlohmann::json json() const;
};

// One scripted answer.
struct Scripted {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    HeaderList headers;
    bool close_without_answer = false;
    // The head announces this Content-Length, the body sent is shorter and the connection closes.
    std::optional<std::size_t> announced_length;
    bool hold = false; // answer only once the test calls `release_held` (or the client leaves)
    int times = -1;    // used for this many requests, then dropped (-1: for every request)

    static Scripted json(const nlohmann::json& value, int status = 200);
    static Scripted code(int status); // a short text body
    static Scripted text(int status, std::string body, std::string content_type = "text/plain");
    static Scripted html(int status = 200); // a proxy's or captive portal's page
    static Scripted redirect(int status, std::string location);
    static Scripted closed(); // the connection ends without an answer
    // The head (announcing `announced` bytes) and `sent`, shorter, then the connection ends.
    static Scripted cut_short(int status, std::size_t announced, std::string sent);
    static Scripted held(Scripted answer); // `answer`, once released
    Scripted once() const;                 // the same, for one request only
};

// A relay list body with these entries and "ts", signed with the test key over its canonical text.
std::string signed_relay_list(const nlohmann::json& relays, std::int64_t ts = 1);

class FakeOnlineService {
  public:
    using Computed = std::function<Scripted(const ServiceHit&)>;
    using Raw = std::function<bool(LoopbackConnection&, const ServiceHit&)>;

    // Listens on `address`, a loopback IPv4 literal (another one than 127.0.0.1 makes another host).
    explicit FakeOnlineService(const std::string& address = "127.0.0.1");
    ~FakeOnlineService(); // releases held answers, then stops
    FakeOnlineService(const FakeOnlineService&) = delete;
    FakeOnlineService& operator=(const FakeOnlineService&) = delete;

    // As a server list entry: "http://{address}:{port}" (a request URL is this followed by the path).
    std::string base_url() const;
    std::uint16_t port() const;

    // Scripts for a path (without query): used in the order given; one with `times` -1 stays.
    void script(const std::string& path, Scripted answer);
    void clear_scripts();
    // A path answered by a function (after its scripts are used up), or by a handler that owns the
    // connection (return false to close it afterwards).
    void route(const std::string& path, Computed answer);
    void raw_route(const std::string& path, Raw handler);

    // The request log.
    std::vector<ServiceHit> requests() const;
    std::vector<ServiceHit> requests(std::string_view path) const;
    std::size_t count(std::string_view path) const;
    void clear_requests();
    // Waits (up to `deadline`) until this many requests were logged; false when they did not come.
    bool wait_for_requests(std::size_t n,
                           std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;

    // Held answers: how many requests wait now, waiting for a number of them, and letting them go.
    std::size_t held() const;
    bool wait_until_held(std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
    void release_held();

    // What the built-in routes stored.
    std::vector<nlohmann::json> chat(const std::string& room) const;
    std::vector<nlohmann::json> feedback(const std::string& uid) const;
    std::size_t pings() const;
    // The log reports received, in order.
    struct LogUpload {
        std::string who;
        std::string uid;
        std::string text;
    };
    std::vector<LogUpload> log_uploads() const;
    // The self-update descriptor answered at "/vorna/dl/updater.json" (none: 204, no update).
    void set_updater(std::optional<nlohmann::json> descriptor);
    // The entries of the relay list it answers (none at first) and the list's "ts".
    void set_relays(nlohmann::json relays, std::int64_t ts = 1);

    // Sign-in: the answer to claims of `nonce` from now on; the answer of every local sign-in (none:
    // accepted with a token, the body's "steam" and "name", and an empty avatar).
    void claim(const std::string& nonce, nlohmann::json answer);
    void local_answer(std::optional<nlohmann::json> answer);

    // The event stream: from now on the stream path answers 200 with a chunked text/event-stream
    // body that stays open (scripts for the path still come first). Pushed bytes go to every stream
    // open at that moment, as one chunk; `stream_close` ends them all with the last chunk.
    void serve_stream();
    // Answers every later stream request with a 3xx to `location` instead of the stream.
    void redirect_stream(std::string location, int status = 302);
    // How long an open stream may stay without a byte before a comment line (": keep-alive") goes
    // out: well inside the launcher's 60-second silence limit, as the service is expected to keep it.
    static constexpr std::chrono::milliseconds STREAM_KEEPALIVE{30'000};
    void stream_keepalive(std::chrono::milliseconds interval);
    void stream_push(std::string_view bytes);
    void stream_close();
    // A chat message as the service makes one: the next id and `room` added to `fields` (name, text,
    // steam, ts...), kept in the room's history (what msgs answers) and, when `live`, sent to every open
    // stream as a "msg" event. Answers the message.
    nlohmann::json add_message(const std::string& room, nlohmann::json fields, bool live = true);
    // A busy room for the tests that flood the chat, with messages from 50 players, every ninth naming
    // one of them: `seed_room` stores `count` old ones 30 s apart up to now (not sent to the streams),
    // `flood_room` sends `rate` new ones a second for `seconds` seconds, paced by the clock (it returns
    // when done). Both answer the first and the last id.
    std::pair<std::uint64_t, std::uint64_t> seed_room(const std::string& room, int count);
    std::pair<std::uint64_t, std::uint64_t> flood_room(const std::string& room, int rate, int seconds);
    std::size_t streams_opened() const; // since the start
    std::size_t streams_open() const;
    bool wait_streams_opened(std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
    bool wait_streams_open(std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;

    // Releases held answers and stops serving. Idempotent.
    void stop();

  private:
    bool handle(LoopbackConnection& conn, const LoopbackRequest& request);
    Scripted builtin_answer(const ServiceHit& hit);
    bool send_scripted(LoopbackConnection& conn, const LoopbackRequest& request, const Scripted& answer);
    std::optional<Scripted> take_script(const std::string& path);

    mutable std::mutex lock_; // guards everything below
    mutable std::condition_variable changed_;
    std::map<std::string, std::deque<Scripted>> scripts_;
    std::map<std::string, Computed> routes_;
    std::map<std::string, Raw> raw_routes_;
    std::vector<ServiceHit> log_;
    std::size_t held_ = 0;
    std::uint64_t release_generation_ = 0;
    bool stopping_ = false;
    std::uint64_t next_id_ = 0;
    std::map<std::string, std::vector<nlohmann::json>> chat_;
    std::map<std::string, std::vector<nlohmann::json>> feedback_;
    std::size_t pings_ = 0;
    std::vector<LogUpload> log_uploads_;
    struct Picture {
        std::string uid;
        std::string content_type;
        std::string bytes;
    };
    std::map<std::string, Picture> pictures_; // by file name
    std::optional<nlohmann::json> updater_;
    std::chrono::milliseconds keepalive_ = STREAM_KEEPALIVE;
    std::map<std::string, nlohmann::json> claims_;
    std::optional<nlohmann::json> local_answer_;
    struct StreamQueue {
        std::deque<std::string> chunks;
        bool close = false;
    };
    std::vector<std::shared_ptr<StreamQueue>> streams_;
    std::size_t streams_opened_ = 0;
    bool serve_stream(LoopbackConnection& conn);
    nlohmann::json relays_ = nlohmann::json::array();
    std::int64_t relays_ts_ = 1;

    std::unique_ptr<LoopbackHttpServer> server_; // last: stopped and destroyed first
};

} // namespace vorna::test
