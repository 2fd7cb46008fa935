// What one answer of the online service costs the launcher in memory: the body read, the JSON tree
// built (or refused), and the text written for the page, as one `c_api` call does it. Each answer is
// served by the fake online service in this process and read by a child process, whose peak
// resident memory over the call (its high-water mark reset just before) is set against the answer's
// size; what the child still holds afterwards, and after the same answer once more, is shown beside
// it (the allocator keeps freed memory for the next answer). Answers: the hostile 16 MiB of "{}," that
// once took a gigabyte, large answers of real shapes (chat messages, the online list, long texts),
// and 16 MiB whose tree costs just under its budget, the most an answer of that size can cost and
// still be taken: its peak over its size is the ratio, against the goal of 8.
#include "bench_util.hpp"
#include "fake_online_service.hpp"
#include "shared_http.hpp"
#include "vorna/online/answers.hpp"
#include "vorna/online/service_call.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

using namespace vorna;
using json = nlohmann::json;

namespace {

constexpr int ROUNDS = 3;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.starts_with(key)) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    return -1;
}

// One call of the answer at `url`, as c_api makes it: whether it was taken.
bool one_call(const HttpClient& client, const std::string& url) {
    ServiceCall call;
    call.path = "/ladder/api/c/online";
    call.limit = std::chrono::minutes(5);
    auto answer = call_service(client, ServiceHosts{{url}, {}}, call, "");
    Result<json> tree = fail(std::string("no answer"));
    if (answer) tree = read_answer_json(*answer);
    answer = fail(std::string()); // the body goes before the page's text is written, as in c_api
    if (!tree) return false;
    return !tree->dump(-1, ' ', false, json::error_handler_t::replace).empty();
}

// Child mode: the call, measured; then the same call again. Prints the first call's peak over the
// resident memory before it, what stays after it and after the second (freed memory the allocator
// keeps is used again, so a second answer adds nothing), and whether it was taken: KiB x3, 0/1.
int child(const std::string& url) {
    const HttpClient& client = shared_http_client();
    (void)client.get(url + "/warm-up"); // libcurl and the connection set up before the measurement
    const long before = status_kib("VmRSS");
    { std::ofstream("/proc/self/clear_refs") << "5"; } // the high-water mark starts here
    const bool taken = one_call(client, url);
    const long peak = status_kib("VmHWM");
    const long after = status_kib("VmRSS");
    (void)one_call(client, url);
    const long again = status_kib("VmRSS");
    std::printf("%ld %ld %ld %d\n", peak - before, after - before, again - before, taken ? 1 : 0);
    return 0;
}

struct Measured {
    long peak_kib = -1;
    long kept_kib = -1;
    long kept_again_kib = -1;
    bool taken = false;
};

Measured run_child(const std::string& url) {
    Measured m;
    int taken = 0;
    if (auto out = bench::run_self({"--child", url}))
        std::sscanf(out->c_str(), "%ld %ld %ld %d", &m.peak_kib, &m.kept_kib, &m.kept_again_kib, &taken);
    m.taken = taken == 1;
    return m;
}

std::string list_of(std::string_view item, std::size_t size) {
    std::string out = "[";
    out.reserve(size + item.size() + 2);
    while (out.size() < size) {
        if (out.size() > 1) out += ',';
        out += item;
    }
    return out += "]";
}

std::string chat(std::size_t size) {
    std::string out = R"({"msgs":[)";
    for (std::uint64_t i = 0; out.size() < size; ++i) {
        if (i) out += ',';
        out +=
            json{{"avatar", "https://avatars.test/" + std::to_string(i * 7919 % 100000) + ".jpg"},
                 {"id", 100000 + i},
                 {"name", "Player" + std::to_string(i % 300)},
                 {"room", "all"},
                 {"steam", std::to_string(76561198000000000ull + i)},
                 {"text", "anyone up for a 2v2 tonight? bring the new patch, message " + std::to_string(i)},
                 {"ts", 1700000000 + i}}
                .dump();
    }
    return out + "]}";
}

std::string online(std::size_t size) {
    std::string out = R"({"count":0,"online":[)";
    for (std::uint64_t i = 0; out.size() < size; ++i) {
        if (i) out += ',';
        out += json{{"name", "P" + std::to_string(i)},
                    {"state", i % 3 ? "menu" : "game"},
                    {"steam", std::to_string(76561198000000000ull + i)}}
                   .dump();
    }
    return out + "]}";
}

// 16 MiB whose tree costs just under its budget: empty objects (80 bytes of tree for 3 of text) and
// one long text to fill the rest. The most a 16 MiB answer can cost and still be taken.
std::string at_budget(std::size_t size) {
    const std::size_t budget = answer_memory_budget(size);
    std::size_t lo = 0, hi = size / 3;
    std::string best;
    while (lo < hi) {
        const std::size_t n = (lo + hi + 1) / 2;
        std::string text = list_of("{}", 3 * n);
        text.pop_back();
        text += ",\"" + std::string(size - text.size() - 4, 'x') + "\"]";
        if (json_tree_cost(text).value_or(budget + 1) <= budget) {
            lo = n;
            best = std::move(text);
        } else {
            hi = n - 1;
        }
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--child") return child(argv[2]);

    struct Case {
        const char* name;
        std::string body;
        bool taken; // what the launcher should do with it
    };
    const std::vector<Case> cases = {
        {"16 MiB of {}", list_of("{}", (16u << 20) - 2), false},
        {"16 MiB of \"\"", list_of("\"\"", (16u << 20) - 2), false},
        {"1 MiB of chat messages", chat(1u << 20), true},
        {"2 MiB of chat messages", chat(2u << 20), true},
        {"1 MiB online list", online(1u << 20), true},
        {"16 MiB of long texts", list_of("\"" + std::string(4000, 'x') + "\"", (16u << 20) - 4100), true},
        {"16 MiB at its budget", at_budget(16u << 20), true}, // last: the ratio
    };

    std::vector<double> last; // the per-round ratios of the last case
    bool as_expected = true;
    for (const auto& c : cases) {
        test::FakeOnlineService service;
        service.script("/ladder/api/c/online", test::Scripted::text(200, c.body, "application/json"));
        std::vector<Measured> runs;
        for (int r = 0; r < ROUNDS; ++r)
            runs.push_back(run_child(service.base_url()));
        std::sort(runs.begin(), runs.end(),
                  [](const Measured& a, const Measured& b) { return a.peak_kib < b.peak_kib; });
        const Measured& median = runs[ROUNDS / 2];
        if (median.peak_kib < 0) {
            std::printf("answer-memory: %s: the child failed\n", c.name);
            return 1;
        }
        const double size_kib = static_cast<double>(c.body.size()) / 1024.0;
        const double ratio = static_cast<double>(median.peak_kib) / size_kib;
        last.clear();
        for (const auto& run : runs)
            last.push_back(static_cast<double>(run.peak_kib) / size_kib);
        as_expected = as_expected && median.taken == c.taken;
        std::printf(
            "answer-memory: %-24s %6.0f KiB  peak %6ld KiB (%ld-%ld) = %5.2f x  kept %6ld KiB, %6ld KiB "
            "after a second  %s\n",
            c.name, size_kib, median.peak_kib, runs.front().peak_kib, runs.back().peak_kib, ratio,
            median.kept_kib, median.kept_again_kib, median.taken ? "taken" : "refused");
    }
    if (!as_expected) {
        std::printf("answer-memory: an answer was not taken or refused as expected\n");
        return 1;
    }
    bench::summary("answer-memory", last, 8.0, "lower");
    return 0;
}
