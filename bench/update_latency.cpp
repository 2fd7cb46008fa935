// An update over a line whose every answer comes late: the test mirror holds the first byte of each
// answer D ms (--delay, 50 by default; this machine's kernel has no netem), as a line with that round
// trip does. Two updates: a first install of 2,000 small files (the many-files shape) and the 256 MiB
// file with 80 small edits (update-vs-zsync's edit), each at 0 ms and at D ms in the same rounds. The
// figure is the share of the line's round trips the update still waits for:
//   (time at D - time at 0) / (requests x D)
// 1.0 when every request waits for the one before, 1/8 when eight are always in flight. And the edit
// at D ms against zsync at D ms, through the same mirror: zsync asks for many ranges in one request.
#include "files_common.hpp"

#include <cstdlib>

using namespace vorna;
using namespace vorna::bench;

namespace {

constexpr std::size_t FILES = 2000;
constexpr std::size_t FILE_SIZE = 4096;
constexpr double GOAL = 0.2;
constexpr double ZSYNC_GOAL = 0.5;

struct Run {
    double seconds = 0;
    std::size_t requests = 0;
};

// What the rounds of one update saw: its times at 0 and at D, and the requests of the run at D.
struct Latency {
    std::vector<double> at_zero, at_delay, requests, share;
};

// The files scenario: the manifest of FILES files of FILE_SIZE, their blobs on the mirror.
fs::path publish_files(Harness& h) {
    ComponentManifest m;
    m.version = "1";
    for (std::size_t i = 0; i < FILES; ++i) {
        const std::string content = file_content(i, FILE_SIZE);
        ManifestFile f = manifest_file_for(nested_path(i, FILES), content);
        write_whole(h.served / blob_path(f.digest), content);
        m.files.push_back(std::move(f));
    }
    const fs::path manifest = h.dir.path / "files.manifest";
    if (!write_file_atomic(manifest, serialize_manifest(m))) die("cannot write the manifest");
    return manifest;
}

// One fresh install of the files into an empty game folder.
Run files_round(Harness& h, const fs::path& manifest) {
    const fs::path game = h.dir.path / "files-game";
    std::error_code ec;
    fs::remove_all(game, ec);
    fs::create_directories(game);
    ::sync();
    h.mirror->clear_requests();
    RunResult r = run({h.self, "--sync", game.string(), manifest.string(), h.mirror->base_url()});
    Run out{r.seconds, h.mirror->requests().size()};
    if (load_state_file(main_state_location(game)).files.size() != FILES) die("the install is incomplete");
    return out;
}

// Each round runs the update at 0 ms and at `delay`, in alternating order.
template <class Once>
Latency measure(Harness& h, std::chrono::milliseconds delay, const RoundPlan& plan, Once once) {
    Latency l;
    (void)run_rounds(plan, [&](int i) {
        Run zero, late;
        alternate(
            i,
            [&] {
                h.mirror->set_delay(std::chrono::milliseconds(0));
                zero = once();
            },
            [&] {
                h.mirror->set_delay(delay);
                late = once();
            });
        h.mirror->set_delay(std::chrono::milliseconds(0));
        const double share = (late.seconds - zero.seconds) / (static_cast<double>(late.requests) *
                                                              std::chrono::duration<double>(delay).count());
        l.at_zero.push_back(zero.seconds);
        l.at_delay.push_back(late.seconds);
        l.requests.push_back(static_cast<double>(late.requests));
        l.share.push_back(share);
        return share;
    });
    return l;
}

void report(const char* name, const Latency& l, std::chrono::milliseconds delay) {
    std::printf("%s, %zu rounds:\n", name, l.share.size());
    std::printf("  at 0 ms : %s s\n", show(l.at_zero).c_str());
    std::printf("  at %lld ms: %s s, %s requests (%s s of round trips one after the other)\n",
                static_cast<long long>(delay.count()), show(l.at_delay).c_str(), show(l.requests, 0).c_str(),
                show(scaled(l.requests, std::chrono::duration<double>(delay).count())).c_str());
    std::printf("  share of the round trips waited for: %s (goal %.2f)\n", show(l.share).c_str(), GOAL);
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--sync") return sync_child(argc, argv);
    std::chrono::milliseconds delay{50};
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--delay")
            delay = std::chrono::milliseconds(std::strtoll(argv[i + 1], nullptr, 10));
    if (delay.count() <= 0) die("--delay wants a number of milliseconds above 0");
    Harness h(fs::canonical("/proc/self/exe").string());
    std::printf(
        "update-latency: each answer's first byte %lld ms late; wall time in s, median (min-max) of the "
        "rounds\n",
        static_cast<long long>(delay.count()));

    const fs::path files_manifest = publish_files(h);
    const Latency files = measure(h, delay, RoundPlan{.min_rounds = 5, .budget = std::chrono::seconds(120)},
                                  [&] { return files_round(h, files_manifest); });
    report("first install of 2000 files of 4 KiB", files, delay);

    const Scenario edit = h.make_edit();
    Figures figures;
    const Latency edits =
        measure(h, delay, RoundPlan{.min_rounds = 9, .budget = std::chrono::seconds(90)}, [&] {
            h.mirror->clear_requests();
            const double seconds = h.ours_round(edit, figures);
            return Run{seconds, h.mirror->requests().size()};
        });
    report("256 MiB file with 80 small edits", edits, delay);

    // The same edit at D ms against zsync through the same delay.
    h.mirror->set_delay(delay);
    Figures ours, theirs;
    const Paired against = paired_rounds(
        RoundPlan{.min_rounds = 9, .budget = std::chrono::seconds(90)},
        [&] { return h.ours_round(edit, ours); }, [&] { return h.zsync_round(edit, theirs); });
    h.mirror->set_delay(std::chrono::milliseconds(0));
    std::printf("256 MiB edit at %lld ms, ours against zsync, %zu rounds:\n",
                static_cast<long long>(delay.count()), against.ratio.size());
    std::printf("  ours : %s s  fetched %s\n", show(against.a).c_str(), mib(ours.fetched).c_str());
    std::printf("  zsync: %s s  fetched %s (.zsync %s)\n", show(against.b).c_str(),
                mib(theirs.fetched).c_str(), mib(edit.zsync_bytes).c_str());
    std::printf("  time ratio ours / zsync: %s (goal %.2f)\n", show(against.ratio).c_str(), ZSYNC_GOAL);
    summary("update-latency-zsync", against.ratio, ZSYNC_GOAL, "lower");

    // The worse of the two updates' shares.
    summary("update-latency", median(files.share) > median(edits.share) ? files.share : edits.share, GOAL,
            "lower");
    return 0;
}
