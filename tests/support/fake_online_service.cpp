/*
 * Answers HTTP requests on a loopback server with prepared or computed replies and records what
 * was asked, so that a test can drive a client against it. Each request is logged, then answered
 * by the first source that has its path: a queued script, a raw handler, a computed route, or the
 * built-in answers. The test's calls and the server's handlers share one state guarded by lock_,
 * and changed_ wakes whoever waits for a request, a held answer or a stream. An event stream stays
 * inside serve_stream, fed through a queue of its own.
 */
#include "fake_online_service.hpp"

#include "test_keys.hpp"
#include "vorna/signature.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

namespace vorna::test {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes names and values of a query: "a%20b+c" becomes "a b c". A percent sign without two hex
// digits after it stays as it is, so "100%" comes back unchanged.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else if (s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

// Absent, empty, non-decimal or overlong text all count as 0, which the callers treat as "not
// given". The limit of 19 digits keeps the sum from overflowing, since the largest such number
// still fits 64 bits.
std::uint64_t to_u64(const std::optional<std::string>& text) {
    if (!text || text->empty() || text->size() > 19) return 0;
    std::uint64_t n = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

// Accepts lower-case digits only: hex_value also knows A to F, so these are excluded here.
bool is_hex32(const std::optional<std::string>& text) {
    return text && text->size() == 32 && std::all_of(text->begin(), text->end(), [](char c) {
               return hex_value(c) >= 0 && !(c >= 'A' && c <= 'F');
           });
}

// A missing key, a value of another type and a body that is no object all give an empty text, so
// callers need a single check for emptiness.
std::string text_of(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A picture as the page sends it: "data:{type};base64,{bytes}"; none when it is not one.
std::optional<std::pair<std::string, std::string>> data_url(const std::string& text) {
    constexpr std::string_view head = "data:";
    constexpr std::string_view b64 = ";base64,";
    // In "data:image/png;base64,QUJD" the mark is at 14: the type is the 9 characters from 5 on,
    // and the encoded bytes begin at 22.
    const auto mark = text.find(b64);
    if (!text.starts_with(head) || mark == std::string::npos) return std::nullopt;
    auto bytes = vorna::base64_decode_strict(std::string_view(text).substr(mark + b64.size()));
    if (!bytes) return std::nullopt;
    return std::pair{text.substr(head.size(), mark - head.size()), std::move(*bytes)};
}

} // namespace

// ---- ServiceHit ---------------------------------------------------------------------------------------

std::optional<std::string> ServiceHit::header(std::string_view name) const {
    // Borrows the lookup of LoopbackRequest, so a logged request finds its headers by the same
    // rules as a live one.
    LoopbackRequest r;
    r.headers = headers;
    return r.header(name);
}

std::optional<std::string> ServiceHit::param(std::string_view key) const {
    // Walks the pairs from the left, and the first match wins. For "a=1&b&a=2", "a" gives "1", "b"
    // gives an empty text and "c" gives none. Keys are decoded before they are compared.
    std::string_view q = query;
    while (!q.empty()) {
        auto amp = q.find('&');
        std::string_view pair = q.substr(0, amp);
        auto eq = pair.find('=');
        if (percent_decode(pair.substr(0, eq)) == key)
            return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        q.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

nlohmann::json ServiceHit::json() const {
    // Parses without exceptions; an empty or malformed body becomes null, which text_of then reads
    // as having no fields.
    auto v = nlohmann::json::parse(body, nullptr, false);
    return v.is_discarded() ? nlohmann::json(nullptr) : v;
}

// ---- Scripted -------------------------------------------------------------------------------------------

Scripted Scripted::json(const nlohmann::json& value, int status) {
    Scripted s;
    s.status = status;
    s.body = value.dump();
    return s;
}

Scripted Scripted::code(int status) {
    return text(status, "status " + std::to_string(status) + "\n");
}

Scripted Scripted::text(int status, std::string body, std::string content_type) {
    Scripted s;
    s.status = status;
    s.body = std::move(body);
    s.content_type = std::move(content_type);
    return s;
}

Scripted Scripted::html(int status) {
    return text(status,
                "<!DOCTYPE html><html><head><title>Sign in to the network</title></head><body></body></html>",
                "text/html");
}

Scripted Scripted::redirect(int status, std::string location) {
    Scripted s = text(status, "");
    s.headers.emplace_back("Location", std::move(location));
    return s;
}

Scripted Scripted::closed() {
    Scripted s;
    s.close_without_answer = true;
    return s;
}

// Announces one body length and sends another text, after which send_scripted closes the
// connection. With 100 announced and "abc" sent, the client is left waiting for 97 bytes that do
// not come.
Scripted Scripted::cut_short(int status, std::size_t announced, std::string sent) {
    Scripted s = text(status, std::move(sent));
    s.announced_length = announced;
    return s;
}

Scripted Scripted::held(Scripted answer) {
    answer.hold = true;
    return answer;
}

// Works on a copy, so the same answer can still be queued as a lasting one.
Scripted Scripted::once() const {
    Scripted s = *this;
    s.times = 1;
    return s;
}

// ---- FakeOnlineService ----------------------------------------------------------------------------------

FakeOnlineService::FakeOnlineService(const std::string& address) {
    // The server is created in the constructor's body, when all other members exist, because a
    // request may reach handle as soon as it listens. The handler keeps this object's address.
    server_ = std::make_unique<LoopbackHttpServer>(
        [this](LoopbackConnection& conn, const LoopbackRequest& req) { return handle(conn, req); }, address);
}

FakeOnlineService::~FakeOnlineService() {
    stop();
}

void FakeOnlineService::stop() {
    {
        // The flag goes up before the server is stopped: held answers and open streams loop until
        // they see stopping_, and the notification after it wakes them at once.
        std::lock_guard g(lock_);
        stopping_ = true;
        ++release_generation_;
    }
    changed_.notify_all();
    server_->stop();
}

std::string FakeOnlineService::base_url() const {
    return "http://" + server_->address() + ":" + std::to_string(server_->port());
}

std::uint16_t FakeOnlineService::port() const {
    return server_->port();
}

// Answers for one path queue up in the order they were added. One without a use count stays at the
// front, so those behind it are not reached until clear_scripts.
void FakeOnlineService::script(const std::string& path, Scripted answer) {
    std::lock_guard g(lock_);
    scripts_[path].push_back(std::move(answer));
}

void FakeOnlineService::clear_scripts() {
    std::lock_guard g(lock_);
    scripts_.clear();
}

void FakeOnlineService::route(const std::string& path, Computed answer) {
    std::lock_guard g(lock_);
    routes_[path] = std::move(answer);
}

void FakeOnlineService::raw_route(const std::string& path, Raw handler) {
    std::lock_guard g(lock_);
    raw_routes_[path] = std::move(handler);
}

// Returns a copy, so the caller can look through it while further requests are being logged.
std::vector<ServiceHit> FakeOnlineService::requests() const {
    std::lock_guard g(lock_);
    return log_;
}

std::vector<ServiceHit> FakeOnlineService::requests(std::string_view path) const {
    std::lock_guard g(lock_);
    std::vector<ServiceHit> out;
    for (const auto& h : log_)
        if (h.path == path) out.push_back(h);
    return out;
}

std::size_t FakeOnlineService::count(std::string_view path) const {
    return requests(path).size();
}

void FakeOnlineService::clear_requests() {
    std::lock_guard g(lock_);
    log_.clear();
}

// Counts the requests of every path since the last clear_requests; false when the deadline passes
// first. A request is logged before it is answered, so its client may still be waiting when this
// returns.
bool FakeOnlineService::wait_for_requests(std::size_t n, std::chrono::milliseconds deadline) const {
    std::unique_lock g(lock_);
    return changed_.wait_for(g, deadline, [&] { return log_.size() >= n; });
}

std::size_t FakeOnlineService::held() const {
    std::lock_guard g(lock_);
    return held_;
}

bool FakeOnlineService::wait_until_held(std::size_t n, std::chrono::milliseconds deadline) const {
    std::unique_lock g(lock_);
    return changed_.wait_for(g, deadline, [&] { return held_ >= n; });
}

// Frees the answers held at this moment only. Each of them waits for the generation to differ from
// the one it noted, so an answer held later needs another release.
void FakeOnlineService::release_held() {
    {
        std::lock_guard g(lock_);
        ++release_generation_;
    }
    changed_.notify_all();
}

std::vector<nlohmann::json> FakeOnlineService::chat(const std::string& room) const {
    std::lock_guard g(lock_);
    auto it = chat_.find(room);
    return it == chat_.end() ? std::vector<nlohmann::json>{} : it->second;
}

std::vector<nlohmann::json> FakeOnlineService::feedback(const std::string& uid) const {
    std::lock_guard g(lock_);
    auto it = feedback_.find(uid);
    return it == feedback_.end() ? std::vector<nlohmann::json>{} : it->second;
}

std::size_t FakeOnlineService::pings() const {
    std::lock_guard g(lock_);
    return pings_;
}

std::vector<FakeOnlineService::LogUpload> FakeOnlineService::log_uploads() const {
    std::lock_guard g(lock_);
    return log_uploads_;
}

void FakeOnlineService::set_updater(std::optional<nlohmann::json> descriptor) {
    std::lock_guard g(lock_);
    updater_ = std::move(descriptor);
}

// Expects lock_ to be held by the caller, as handle does; otherwise two requests could take the
// same single-use answer.
std::optional<Scripted> FakeOnlineService::take_script(const std::string& path) {
    auto it = scripts_.find(path);
    if (it == scripts_.end() || it->second.empty()) return std::nullopt;
    Scripted s = it->second.front();
    // The use is counted on the queued entry, not on the copy being returned. With times at 2 the
    // first request leaves 1 and the second removes the entry; a count of 0 is never lowered and
    // so lasts.
    if (s.times > 0 && --it->second.front().times == 0) it->second.pop_front();
    return s;
}

// The signature covers the text built here, with v, relays and ts in that order: an empty list at
// time 5 is signed as {"v":1,"relays":[],"ts":5}. The returned document has its keys sorted by the
// JSON library, so its bytes differ from the signed ones.
std::string signed_relay_list(const nlohmann::json& relays, std::int64_t ts) {
    // Signed as the maker's signer writes the list: compact, object keys in byte order, nothing
    // but the required escapes (nlohmann's `dump` writes exactly that for the lists tests use).
    const std::string message = "{\"v\":1,\"relays\":" + relays.dump() + ",\"ts\":" + std::to_string(ts) + "}";
    return nlohmann::json{{"v", 1}, {"relays", relays}, {"ts", ts}, {"sig", sign_with_test_key(message)}}.dump();
}

// Stores only the list and its time, changed together under the lock; the signature is made anew
// for each request that fetches them.
void FakeOnlineService::set_relays(nlohmann::json relays, std::int64_t ts) {
    std::lock_guard g(lock_);
    relays_ = std::move(relays);
    relays_ts_ = ts;
}

// Runs with lock_ already held by handle and reads and changes the shared state directly, so it
// takes no lock itself. A path it does not know gets 404.
Scripted FakeOnlineService::builtin_answer(const ServiceHit& hit) {
    using json = nlohmann::json;
    const std::string& p = hit.path;
    const json body = hit.json();
    // Any non-empty token counts as signed in; it is not compared with the tokens handed out by
    // the "local" call.
    const bool signed_in = !text_of(body, "token").empty();
    const bool post = hit.method == "POST";
    const std::string c = "/ladder/api/c/";

    if (p == c + "msgs") {
        const std::string room = hit.param("room").value_or("all");
        const std::uint64_t after = to_u64(hit.param("after"));
        const std::uint64_t before = to_u64(hit.param("before"));
        json msgs = json::array();
        for (const auto& m : chat_[room]) {
            const auto id = m["id"].get<std::uint64_t>();
            // Both bounds are exclusive, and a "before" of 0 or none means no upper bound: with
            // ids 1 to 5, after=1 and before=4 give 2 and 3.
            if (id > after && (before == 0 || id < before)) msgs.push_back(m);
        }
        // A limit keeps the newest (the oldest after an "after" alone), as a history page would.
        if (const std::uint64_t limit = to_u64(hit.param("limit")); limit > 0 && msgs.size() > limit) {
            // With ids 1 to 5 and a limit of 2, no bounds give 4 and 5, after=1 alone gives 2 and
            // 3, and before=4 gives 2 and 3 as well.
            const bool oldest = hit.param("after") && !hit.param("before");
            const auto from = oldest ? 0 : msgs.size() - limit;
            json page = json::array();
            for (std::size_t i = 0; i < limit; ++i)
                page.push_back(std::move(msgs[from + i]));
            msgs = std::move(page);
        }
        return Scripted::json({{"msgs", msgs}});
    }
    if (p == c + "say") {
        if (!post) return Scripted::json({{"error", "POST only"}, {"ok", false}}, 400);
        if (!signed_in) return Scripted::json({{"error", "not signed in"}, {"ok", false}});
        const std::string room = text_of(body, "room").empty() ? "all" : text_of(body, "room");
        // Ids come from one counter shared by all rooms, feedback and tokens, so they rise within
        // a room but may have gaps.
        json m = {{"id", ++next_id_},
                  {"name", "player"},
                  {"room", room},
                  {"text", text_of(body, "text")},
                  {"ts", 0}};
        // The message goes into the history only; open streams hear of a message through
        // add_message, not through this call.
        chat_[room].push_back(m);
        return Scripted::json({{"id", m["id"]}, {"ok", true}});
    }
    if (p == c + "online") return Scripted::json({{"count", 0}, {"online", json::array()}});
    if (p == c + "live") return Scripted::json({{"matches", json::array()}, {"searching", json::array()}});
    if (p == c + "hello") return Scripted::json({{"ok", true}});
    if (p == c + "me") {
        if (!signed_in) return Scripted::json({{"error", "not signed in"}, {"ok", false}});
        return Scripted::json({{"name", "player"}, {"ok", true}});
    }
    if (p == c + "local") {
        if (!post) return Scripted::json({{"error", "POST only"}, {"ok", false}}, 400);
        // An answer set by the test replaces the whole reply, and no token is drawn from the
        // counter then.
        if (local_answer_) return Scripted::json(*local_answer_);
        return Scripted::json({{"avatar", ""},
                               {"name", text_of(body, "name")},
                               {"ok", true},
                               {"steam", text_of(body, "steam")},
                               {"token", "tok-" + std::to_string(++next_id_)}});
    }
    if (p == c + "claim") {
        auto it = claims_.find(hit.param("nonce").value_or(""));
        return Scripted::json(it != claims_.end() ? it->second : json{{"ok", false}});
    }
    if (p == c + "logout") return Scripted::json({{"ok", true}});
    if (p == "/ladder/api/rooms") return Scripted::json({{"rooms", json::array()}});
    if (p == "/ladder/api/mm/live")
        return Scripted::json({{"matches", json::array()}, {"searching", json::array()}});
    if (p == "/ladder/api/fb/send") {
        const std::string uid = text_of(body, "uid");
        if (!post || uid.empty() || !body.contains("text") || !body["text"].is_string())
            return Scripted::json({{"error", "bad message"}, {"ok", false}});
        json images = json::array();
        if (body.contains("images") && body["images"].is_array())
            for (std::size_t i = 0; i < body["images"].size(); ++i) {
                // The name carries the id the message is about to get, because the counter is
                // raised only below. With the counter at 6, the pictures are img7-0.png,
                // img7-1.png and so on, and the message becomes 7.
                const std::string name =
                    "img" + std::to_string(next_id_ + 1) + "-" + std::to_string(i) + ".png";
                images.push_back(name);
                const json& sent = body["images"][i];
                // An entry that is no valid data URL keeps its name in the message but has no
                // picture stored, so fetching it gives 404.
                if (auto picture = sent.is_string() ? data_url(sent.get<std::string>()) : std::nullopt)
                    pictures_[name] = Picture{uid, std::move(picture->first), std::move(picture->second)};
            }
        json m = {{"author", "player"},   {"id", ++next_id_},
                  {"images", images},     {"name", text_of(body, "name")},
                  {"text", body["text"]}, {"ts", 0}};
        feedback_[uid].push_back(m);
        return Scripted::json({{"id", m["id"]}, {"ok", true}});
    }
    if (p == "/ladder/api/fb/thread") {
        const std::string uid = hit.param("uid").value_or("");
        json messages = json::array();
        for (const auto& m : feedback_[uid])
            messages.push_back(m);
        return Scripted::json({{"messages", messages}});
    }
    if (p.starts_with("/ladder/api/fb/img/")) {
        auto it = pictures_.find(p.substr(std::string_view("/ladder/api/fb/img/").size()));
        // A picture is given only to the uid that sent it; a request without a uid gets the same
        // 404 as one for an unknown name.
        if (it == pictures_.end() || hit.param("uid") != it->second.uid) return Scripted::code(404);
        return Scripted::text(200, it->second.bytes, it->second.content_type);
    }
    if (p == "/stats/api/logs") {
        const auto uid = hit.param("uid");
        if (!post || !uid || uid->empty())
            return Scripted::json({{"error", "bad report"}, {"ok", false}}, 400);
        log_uploads_.push_back({hit.param("who").value_or(""), *uid, hit.body});
        return Scripted::json({{"id", "log-" + std::to_string(log_uploads_.size())}, {"ok", true}});
    }
    if (p == "/vorna/dl/updater.json") {
        if (!updater_) return Scripted::text(204, "");
        return Scripted::json(*updater_);
    }
    if (p == "/stats/api/ping") {
        // The first value must be 32 lower-case hex digits, while the others need only be present,
        // even if empty. A refused ping is not counted.
        if (!is_hex32(hit.param("h")) || !hit.param("v") || !hit.param("os") || !hit.param("vorna"))
            return Scripted::code(400);
        ++pings_;
        return Scripted::json({{"ok", true}});
    }
    if (p == "/ladder/api/relays") return Scripted::text(200, signed_relay_list(relays_, relays_ts_), "application/json");
    return Scripted::code(404);
}

void FakeOnlineService::claim(const std::string& nonce, nlohmann::json answer) {
    std::lock_guard g(lock_);
    claims_[nonce] = std::move(answer);
}

void FakeOnlineService::local_answer(std::optional<nlohmann::json> answer) {
    std::lock_guard g(lock_);
    local_answer_ = std::move(answer);
}

void FakeOnlineService::serve_stream() {
    raw_route("/ladder/api/c/stream",
              [this](LoopbackConnection& conn, const ServiceHit&) { return serve_stream(conn); });
}

// Queued as a script, which handle looks at before the raw handlers, so it wins over serve_stream
// while it lasts; clear_scripts takes it away.
void FakeOnlineService::redirect_stream(std::string location, int status) {
    script("/ladder/api/c/stream", Scripted::redirect(status, std::move(location)));
}

// Streams already open follow the new interval too, since their loop reads it on each pass.
void FakeOnlineService::stream_keepalive(std::chrono::milliseconds interval) {
    {
        std::lock_guard g(lock_);
        keepalive_ = interval;
    }
    changed_.notify_all();
}

// Holds the connection's handler for the life of the stream, and returns false so that the
// connection is not used for another request. lock_ is released around every send and taken again
// before the loop looks at shared state, so a slow client does not block the rest of the service.
bool FakeOnlineService::serve_stream(LoopbackConnection& conn) {
    // The queue is registered before the response head is sent, so what a test pushes right after
    // wait_streams_opened is kept for this client.
    auto queue = std::make_shared<StreamQueue>();
    {
        std::lock_guard g(lock_);
        streams_.push_back(queue);
        ++streams_opened_;
    }
    changed_.notify_all();
    bool ok = conn.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n");
    auto send_chunk = [&conn](const std::string& bytes) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
        // A chunk is its length in hex, its bytes and a line end: the 13 bytes of the keep-alive
        // go out under "d". Empty text is skipped, because a chunk of length zero would end the
        // body.
        return bytes.empty() || conn.send(std::string(size) + bytes + "\r\n");
    };
    auto last_sent = std::chrono::steady_clock::now();
    std::unique_lock g(lock_);
    while (ok && !stopping_) {
        // Waiting chunks go before the close request is looked at, so text pushed just before
        // stream_close still reaches the client.
        if (!queue->chunks.empty()) {
            std::string bytes = std::move(queue->chunks.front());
            queue->chunks.pop_front();
            g.unlock();
            ok = send_chunk(bytes);
            last_sent = std::chrono::steady_clock::now();
            g.lock();
            continue;
        }
        // Counted from the last bytes sent, so a busy stream gets none. A line that begins with a
        // colon is a comment in an event stream, which the client ignores.
        if (std::chrono::steady_clock::now() - last_sent >= keepalive_) {
            g.unlock();
            ok = send_chunk(": keep-alive\n");
            last_sent = std::chrono::steady_clock::now();
            g.lock();
            continue;
        }
        if (queue->close) {
            g.unlock();
            (void)conn.send("0\r\n\r\n");
            g.lock();
            break;
        }
        // The wait is kept short because a client that leaves does not signal changed_; its
        // departure is noticed by the check that follows.
        changed_.wait_for(g, std::chrono::milliseconds(20));
        g.unlock();
        if (conn.peer_closed(std::chrono::milliseconds(0))) ok = false;
        g.lock();
    }
    // Every way out of the loop holds the lock here. Once the queue is removed, pushes skip this
    // stream and streams_open goes down.
    std::erase(streams_, queue);
    g.unlock();
    changed_.notify_all();
    return false;
}

// Each open stream gets its own copy of the bytes, unchanged, so a test can send partial or
// malformed events. With no stream open they are dropped.
void FakeOnlineService::stream_push(std::string_view bytes) {
    {
        std::lock_guard g(lock_);
        for (auto& q : streams_)
            q->chunks.emplace_back(bytes);
    }
    changed_.notify_all();
}

// Asks for an orderly end: each stream sends the final empty chunk after its waiting ones. Streams
// opened later are not affected.
void FakeOnlineService::stream_close() {
    {
        std::lock_guard g(lock_);
        for (auto& q : streams_)
            q->close = true;
    }
    changed_.notify_all();
}

// Returns the message as stored. Fields that are not an object are replaced by an empty one, and
// an id or room given by the caller is overwritten.
nlohmann::json FakeOnlineService::add_message(const std::string& room, nlohmann::json fields, bool live) {
    if (!fields.is_object()) fields = nlohmann::json::object();
    std::string event;
    {
        std::lock_guard g(lock_);
        // The id, the history entry and the queued events are made under one lock, so streams
        // receive messages in the order of their ids even when several threads add them.
        fields["id"] = ++next_id_;
        fields["room"] = room;
        chat_[room].push_back(fields);
        if (live) {
            // The blank line ends the event. The compact dump escapes line breaks inside texts, so
            // the message fits one data line.
            event = "event: msg\ndata: " + fields.dump() + "\n\n";
            for (auto& q : streams_)
                q->chunks.emplace_back(event);
        }
    }
    if (live) changed_.notify_all();
    return fields;
}

namespace {

nlohmann::json room_line(int i, std::int64_t ts) {
    return {{"avatar", ""},
            {"name", "Player " + std::to_string(i % 50)},
            {"steam", std::to_string(76561198000000000LL + i % 50)},
            {"text", "message " + std::to_string(i) + (i % 9 == 0 ? " for @Player 7" : "")},
            {"ts", ts}};
}

} // namespace

// Fills the history without telling open streams, and returns the first and last id, or two zeros
// when the count is not positive. Times lie 30 seconds apart and end before now: three messages
// get now-90, now-60 and now-30.
std::pair<std::uint64_t, std::uint64_t> FakeOnlineService::seed_room(const std::string& room, int count) {
    const std::int64_t now = std::time(nullptr);
    std::pair<std::uint64_t, std::uint64_t> ids{0, 0};
    for (int i = 0; i < count; ++i) {
        ids.second =
            add_message(room, room_line(i, now - (count - i) * 30), false)["id"].get<std::uint64_t>();
        if (i == 0) ids.first = ids.second;
    }
    return ids;
}

// Blocks the calling thread while it adds the messages at an even pace, and returns the first and
// last id. A rate of 50 for 2 seconds makes 100 messages, the last due at 1.98 seconds.
std::pair<std::uint64_t, std::uint64_t> FakeOnlineService::flood_room(const std::string& room, int rate,
                                                                      int seconds) {
    // Keeps the division below from meeting a zero.
    rate = std::max(1, rate);
    const int count = rate * seconds;
    const std::int64_t now = std::time(nullptr);
    const auto start = std::chrono::steady_clock::now();
    std::pair<std::uint64_t, std::uint64_t> ids{0, 0};
    for (int i = 0; i < count; ++i) {
        // Each due time is reckoned from the start, so delays do not add up: at a rate of 4 the
        // messages are due at 0, 250000 and 500000 microseconds. A late one is followed at once by
        // those already due. The wide constant keeps the product from overflowing an int.
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / rate));
        ids.second = add_message(room, room_line(i, now))["id"].get<std::uint64_t>();
        if (i == 0) ids.first = ids.second;
    }
    return ids;
}

// Counts every stream ever opened and does not fall when one ends, so a test can tell a
// reconnection from a connection that lasted.
std::size_t FakeOnlineService::streams_opened() const {
    std::lock_guard g(lock_);
    return streams_opened_;
}

std::size_t FakeOnlineService::streams_open() const {
    std::lock_guard g(lock_);
    return streams_.size();
}

bool FakeOnlineService::wait_streams_opened(std::size_t n, std::chrono::milliseconds deadline) const {
    std::unique_lock g(lock_);
    return changed_.wait_for(g, deadline, [&] { return streams_opened_ >= n; });
}

// Waits for at least n streams open at the same time, so it cannot be used to wait for streams to
// end.
bool FakeOnlineService::wait_streams_open(std::size_t n, std::chrono::milliseconds deadline) const {
    std::unique_lock g(lock_);
    return changed_.wait_for(g, deadline, [&] { return streams_.size() >= n; });
}

// Turns the request into a log entry, picks who answers it and passes on whether the connection
// may serve another request.
bool FakeOnlineService::handle(LoopbackConnection& conn, const LoopbackRequest& req) {
    ServiceHit hit;
    hit.method = req.method;
    hit.target = req.target;
    auto q = req.target.find('?');
    hit.path = req.target.substr(0, q);
    if (q != std::string::npos) hit.query = req.target.substr(q + 1);
    hit.headers = req.headers;
    hit.body = req.body;

    std::optional<Scripted> answer;
    Raw raw;
    Computed computed;
    {
        std::lock_guard g(lock_);
        // Logging and choosing happen under one lock, so requests use up scripted answers in the
        // order of the log.
        log_.push_back(hit);
        answer = take_script(hit.path);
        if (!answer) {
            if (auto r = raw_routes_.find(hit.path); r != raw_routes_.end())
                raw = r->second;
            else if (auto c = routes_.find(hit.path); c != routes_.end())
                computed = c->second;
            else
                answer = builtin_answer(hit);
        }
    }
    changed_.notify_all();
    // Handlers are copied under the lock but run after it is released, because they may lock it
    // themselves, as serve_stream does, or take long.
    if (raw) return raw(conn, hit);
    if (!answer) answer = computed(hit);
    return send_scripted(conn, req, *answer);
}

// Writes a prepared answer and returns true only when it was sent whole and the client wants the
// connection kept.
bool FakeOnlineService::send_scripted(LoopbackConnection& conn, const LoopbackRequest& req,
                                      const Scripted& answer) {
    if (answer.hold) {
        std::unique_lock g(lock_);
        ++held_;
        // Noted under the same lock that raises held_, so a release made after wait_until_held has
        // returned cannot be missed.
        const std::uint64_t generation = release_generation_;
        changed_.notify_all();
        bool client_left = false;
        while (release_generation_ == generation && !stopping_) {
            // Wakes at least every 20 ms to see whether the client has gone, and drops the lock
            // for that check.
            changed_.wait_for(g, std::chrono::milliseconds(20));
            g.unlock();
            client_left = conn.peer_closed(std::chrono::milliseconds(0));
            g.lock();
            if (client_left) break;
        }
        --held_;
        changed_.notify_all();
        // Nothing is sent to a client that left or during a stop; only a release lets the answer
        // go on.
        if (client_left || stopping_) return false;
    }
    if (answer.close_without_answer) return false;
    // The head is written by hand here because its length must be the announced one rather than
    // that of the body. The connection is then closed, so the client cannot take later bytes for
    // the rest.
    if (answer.announced_length) {
        std::string head =
            "HTTP/1.1 " + std::to_string(answer.status) + " " + http_reason(answer.status) + "\r\n";
        for (const auto& [k, v] : answer.headers)
            head += k + ": " + v + "\r\n";
        head += "Content-Type: " + answer.content_type +
                "\r\nContent-Length: " + std::to_string(*answer.announced_length) + "\r\n\r\n";
        (void)conn.send(head + answer.body);
        return false;
    }
    HeaderList headers = answer.headers;
    // Tells the client of the close that the return value below brings about.
    if (!req.keep_alive()) headers.emplace_back("Connection", "close");
    if (!conn.send(simple_answer(answer.status, answer.content_type, answer.body, headers))) return false;
    return req.keep_alive();
}

} // namespace vorna::test
