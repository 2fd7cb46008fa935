#include "online/event_stream.hpp"

#include "endpoints.hpp"
#include "online/community.hpp"
#include "reach.hpp"
#include "shell.hpp"
#include "vorna/builtins.hpp"
#include "vorna/community_log.hpp"
#include "vorna/online/service_call.hpp"
#include "vorna/platform.hpp"

#include <thread>

namespace vorna {

namespace {

using ms = std::chrono::milliseconds;

enum class Attempt { Connected, Quiet, Failed };

struct Loop {
    AppHandle& handle;
    StreamEnv env;
    HttpClient client;
    std::size_t rotation = 0;
    std::size_t failures = 0;

    Loop(AppHandle& h, StreamEnv e) : handle(h), env(std::move(e)), client(env.client) {}

    bool session_changed(std::uint64_t generation) const { return SESSION_GENERATION.load() != generation; }

    // One connection to `server`: its outcome and, for a failure, its description and whether the
    // server counts as unavailable.
    Attempt attempt(const std::string& server, std::uint64_t generation, std::string& failure, bool& unavailable) {
        const std::string token = handle.app.user_settings.with([](const Settings& s) { return s.c_token; });
        const bool in_game = handle.app.game_running.load();
        HttpRequest req;
        req.url = server + builtins().community_api_path + "stream?after=" + stream_resume_list(last_msg_ids());
        req.headers = {{"Accept", "text/event-stream"}, {"X-State", in_game ? "game" : "menu"}};
        if (!token.empty()) req.headers.emplace_back("X-Token", token);
        req.max_redirects = 0;
        req.head_at_once = true; // the stream is up once its head came, whether or not an event follows

        bool connected = false;
        EventStreamReader reader;
        auto gate = [&] { return !session_changed(generation); };
        auto sink = [&](StreamEvent ev) {
            if (ev.name == "msg") note_last_msg_id(ev.data);
            handle.shell.emit("c_ev", stream_event_json(ev));
        };
        const auto started = std::chrono::steady_clock::now();
        req.on_head = [&](const HttpHead& head) {
            // A redirect is no stream: it is not followed (the token travels in a header), and it
            // counts as a failure, so that a server answering with one is backed off and logged.
            if (head.status >= 300) return false;
            // A server marked lost that takes the stream again is shown as answering.
            report_host_success(
                HostKind::Api, server,
                answer_ms(std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - started)));
            connected = true;
            STREAM_UP.store(true);
            handle.shell.emit("c_stream", nlohmann::json{{"host", server}, {"up", true}});
            failures = 0;
            return true;
        };
        req.on_data = [&](std::string_view bytes) {
            return reader.feed(bytes, gate, sink) == EventStreamReader::Outcome::Continue;
        };
        auto got = client.perform(req);
        if (connected) {
            // A body that ended on its own still has its last line; a broken one does not.
            if (got && !got->stopped) (void)reader.finish(gate, sink);
            STREAM_UP.store(false);
            handle.shell.emit("c_stream", nlohmann::json{{"up", false}});
            return Attempt::Connected;
        }
        if (got && got->status == 503) return Attempt::Quiet;
        if (got) {
            failure = status_error_text(*got);
            unavailable = got->status == 502 || got->status == 504;
        } else {
            failure = got.error().text;
            // A request that never left (libcurl refused its address) says nothing of the server.
            unavailable = !is_local_error(got.error().kind);
        }
        return Attempt::Failed;
    }

    void wait(ms base, std::uint64_t generation) {
        if (session_changed(generation)) return;
        std::uint16_t random = 0;
        if (env.random) {
            random = env.random().value_or(0);
        } else {
            std::uint16_t r = 0;
            if (random_bytes(&r, sizeof r)) random = r;
        }
        const ms total = stream_wait(base, random);
        if (env.on_wait) env.on_wait(total);
        for (ms passed{0}; passed < total && !session_changed(generation);) {
            const ms step = std::min(env.step, total - passed);
            if (env.sleep)
                env.sleep(step);
            else
                std::this_thread::sleep_for(step);
            passed += step;
        }
    }

    void run() {
        if (server_list().empty()) return;
        while (!env.go_on || env.go_on()) {
            const std::uint64_t generation = SESSION_GENERATION.load();
            const auto servers = ordered_servers();
            if (servers.empty()) return;
            const std::string server = servers[rotation % servers.size()];
            std::string failure;
            bool unavailable = false;
            ms base = env.backoff[0];
            switch (attempt(server, generation, failure, unavailable)) {
            case Attempt::Connected: break;
            case Attempt::Quiet: base = env.quiet; break;
            case Attempt::Failed: {
                if (failures == 0) community_log("stream " + server + ": " + failure);
                if (unavailable) report_host_failure(HostKind::Api, server);
                const auto again = ordered_servers();
                rotation = !again.empty() && again.front() == server ? rotation + 1 : 0;
                ++failures;
                base = env.backoff[std::min<std::size_t>(failures, env.backoff.size() - 1)];
                break;
            }
            }
            wait(base, generation);
        }
    }
};

} // namespace

HttpOptions StreamEnv::default_client() {
    HttpOptions o;
    o.connect_timeout = ms(10'000);
    o.read_timeout = ms(60'000);
    o.total_timeout = ms(0);
    o.proxy = "";
    o.max_redirects = 0;
    return o;
}

void run_event_stream(AppHandle& handle, StreamEnv env) {
    Loop loop(handle, std::move(env));
    loop.run();
}

void community_stream_thread(AppHandle& handle) {
    try {
        run_event_stream(handle, StreamEnv{});
    } catch (...) {
        // The stream is a convenience: without it the page polls.
        STREAM_UP.store(false);
    }
}

} // namespace vorna
