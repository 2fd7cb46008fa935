// How the work on an installed game folder grows with its number of files: 100,000 small files in nested
// folders against 10,000, both installed and recorded in the installed state. Measured per file, in a
// child process of this program for each size:
//   verify pass — a sync of the installed version (`sync_component`): the state read, every file
//                 checked against it, the state written again, the cache trimmed;
//   get_status  — the status snapshot (`build_status`): the first of a launcher that starts, asked
//                 again, and right after the state file was replaced from outside.
// Linear work gives a ratio (per file at 100,000 / per file at 10,000) near 1 or below. The summary
// ratio is the worse of the verify pass and the first status of a launcher start (the state read from
// its file); the status asked again (the state kept from that reading) and the status right after the
// state file was replaced from outside are printed beside them, with the peak memory of the larger
// child.
#include "files_common.hpp"
#include "memory_shell.hpp"
#include "startup.hpp"
#include "status.hpp"
#include "task_pool.hpp"
#include "test_builtins.hpp"
#include "vorna/builtins.hpp"

#include <cinttypes>

using namespace vorna;
using namespace vorna::bench;

namespace {

constexpr std::size_t SMALL = 10000;
constexpr std::size_t LARGE = 100000;
constexpr std::size_t FILE_SIZE = 256;
constexpr int STATUS_CALLS = 5;
constexpr double GOAL = 1.3;

// A game folder of `count` installed files with their manifest and installed state.
struct Install {
    std::size_t count = 0;
    fs::path game, manifest_file;
};

Install make_install(const fs::path& root, std::size_t count) {
    Install in;
    in.count = count;
    in.game = root / ("game-" + std::to_string(count));
    fs::create_directories(in.game);
    write_whole(in.game / "DOW2.exe", "marker");
    ComponentManifest m;
    m.version = "1";
    State st{"1", "stable", {}};
    for (std::size_t i = 0; i < count; ++i) {
        const std::string path = nested_path(i, count);
        const std::string content = file_content(i, FILE_SIZE);
        const fs::path target = join_relative(in.game, path);
        write_whole(target, content);
        ManifestFile f = manifest_file_for(path, content);
        const auto measured = file_size_mtime(target).value();
        st.files.push_back(StateFile{path, measured.first, measured.second, to_hex(f.digest)});
        m.files.push_back(std::move(f));
    }
    in.manifest_file = root / ("scale-" + std::to_string(count) + ".manifest");
    if (!write_file_atomic(in.manifest_file, serialize_manifest(m))) die("cannot write the manifest");
    if (!write_state_file(main_state_location(in.game), st)) die("cannot write the state");
    return in;
}

// Child: "--scale GAME MANIFEST HOME" prints, one a line: the first status of the install in a
// launcher that starts (the state read from the file), a status asked again (median of its calls), the verify
// pass, a status right after the state was replaced from outside (median of its calls), all in seconds; the
// files the verify pass found to fetch; and the peak resident memory in KiB.
int scale_child(int argc, char** argv) {
    if (argc != 5) return 2;
    const fs::path game = argv[2], home = argv[4];
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    vorna::install_builtins(vorna::loopback_builtins());
    LAN_SHARE_ENABLED = false;

    vorna::MemoryShell shell;
    vorna::TaskPool pool;
    std::unique_ptr<vorna::App> app = vorna::make_app(vorna::StartupState{});
    vorna::AppHandle handle{*app, shell, pool};
    // The launcher's own start-up work (libraries opened at first use, Steam's folders) is done by a
    // status of a game folder with nothing installed, so that the first status below costs what the
    // install's state costs.
    const fs::path empty = home / "empty-game";
    write_whole(empty / "DOW2.exe", "marker");
    vorna::Settings settings;
    settings.game_dir = empty;
    app->user_settings.set(settings);
    if (vorna::build_status(handle)["installed_version"] != "") die("the empty game folder shows an install");
    settings.game_dir = game;
    app->user_settings.set(settings);
    auto status_seconds = [&] {
        nlohmann::json s;
        const double t = seconds_of([&] { s = vorna::build_status(handle); });
        if (s["installed_version"] != "1") die("the status does not show the install");
        return t;
    };
    const double first = status_seconds();
    std::vector<double> again;
    for (int i = 0; i < STATUS_CALLS; ++i)
        again.push_back(status_seconds());

    auto bytes = read_file(argv[3]);
    if (!bytes) die(bytes.error());
    auto manifest = parse_component_manifest(*bytes);
    if (!manifest) die(manifest.error());
    bytes->clear();
    bytes->shrink_to_fit();
    // The verify pass: nothing to fetch, so the mirror is never asked.
    Downloader d = build_downloader({"http://127.0.0.1:9/"});
    SyncOptions o;
    o.channel = "stable";
    o.cache_limit = 1ull << 40;
    o.lan_peers = [] { return std::vector<Ipv4Endpoint>{}; };
    CoreResult<SyncSummary> synced;
    const double verify =
        seconds_of([&] { synced = sync_component(main_state_location(game), d, *manifest, o, {}); });
    if (!synced) die(fmt_core_error(synced.error()));
    *manifest = {};

    const StateLocation location = main_state_location(game);
    const auto state_bytes = read_file(state_file_path(location));
    if (!state_bytes) die(state_bytes.error());
    std::vector<double> outside;
    for (int i = 0; i < STATUS_CALLS; ++i) {
        // Replaced by someone else: the launcher has not seen this file yet.
        if (!write_file_atomic(state_file_path(location), *state_bytes)) die("cannot replace the state");
        outside.push_back(status_seconds());
    }
    std::printf("%.6f\n%.6f\n%.6f\n%.6f\n%" PRIu64 "\n%ld\n", first, median(again), verify, median(outside),
                synced->updated, peak_kib_of_self());
    return 0;
}

struct ScaleFigures {
    double first_status = 0, status_again = 0, verify = 0, status_outside = 0;
    long peak_kib = 0;
};

ScaleFigures measure(Harness& h, const Install& in) {
    const fs::path home = h.dir.path / "home";
    fs::create_directories(home);
    ::sync();
    RunResult r = run({h.self, "--scale", in.game.string(), in.manifest_file.string(), home.string()});
    if (std::strtoull(output_line(r.out, 4).c_str(), nullptr, 10) != 0) die("the verify pass fetched files");
    ScaleFigures f;
    f.first_status = std::strtod(output_line(r.out, 0).c_str(), nullptr);
    f.status_again = std::strtod(output_line(r.out, 1).c_str(), nullptr);
    f.verify = std::strtod(output_line(r.out, 2).c_str(), nullptr);
    f.status_outside = std::strtod(output_line(r.out, 3).c_str(), nullptr);
    f.peak_kib = std::strtol(output_line(r.out, 5).c_str(), nullptr, 10);
    return f;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--scale") return scale_child(argc, argv);
    Harness h(fs::canonical("/proc/self/exe").string());
    std::printf("files-scale: installed game folders of %zu and %zu files, per file\n", SMALL, LARGE);
    const Install small = make_install(h.dir.path, SMALL), large = make_install(h.dir.path, LARGE);

    // Per file, or per call for the status asked again; both sizes in every round.
    std::vector<double> verify_s, verify_l, first_s, first_l, again_s, again_l, outside_s, outside_l;
    std::vector<double> verify_ratio, status_ratio, outside_ratio, peak_mib;
    // Every child on one CPU (they inherit this thread's), and every measured child right after a child
    // of the smaller size: left to the scheduler, a child took one of two times ~25 % apart by where it
    // ran; and in some host states a child right after the larger one ran ~12 % faster than one right
    // after the smaller (7.7 against 8.9 µs a file), so that which size went first moved the round's
    // ratio and the medians moved 1.06-1.16 between runs. So a round runs a child of the smaller size
    // whose figures are dropped, then the smaller and the larger. A round's ratio is the worse of two,
    // which spreads the rounds: a longer window than the default keeps the median from one run to the
    // next.
    run_on(pick_cpus().client);
    const std::vector<double> worst = run_rounds(
        RoundPlan{.max_rounds = 61, .precision = 0.02, .budget = std::chrono::seconds(100)}, [&](int) {
            measure(h, small);
            const ScaleFigures a = measure(h, small);
            const ScaleFigures b = measure(h, large);
            verify_s.push_back(a.verify / SMALL);
            verify_l.push_back(b.verify / LARGE);
            first_s.push_back(a.first_status / SMALL);
            first_l.push_back(b.first_status / LARGE);
            again_s.push_back(a.status_again);
            again_l.push_back(b.status_again);
            outside_s.push_back(a.status_outside / SMALL);
            outside_l.push_back(b.status_outside / LARGE);
            verify_ratio.push_back(verify_l.back() / verify_s.back());
            status_ratio.push_back(first_l.back() / first_s.back());
            outside_ratio.push_back(outside_l.back() / outside_s.back());
            peak_mib.push_back(b.peak_kib / 1024.0);
            return std::max(verify_ratio.back(), status_ratio.back());
        });
    auto line = [&](const char* what, const std::vector<double>& s, const std::vector<double>& l,
                    double scale, const char* unit) {
        std::printf("  %s, %s: %zu files %s, %zu files %s\n", what, unit, SMALL,
                    show(scaled(s, scale)).c_str(), LARGE, show(scaled(l, scale)).c_str());
    };
    line("verify pass", verify_s, verify_l, 1e6, "µs per file");
    line("get_status, the first of a launcher start", first_s, first_l, 1e6, "µs per file");
    line("get_status asked again", again_s, again_l, 1e3, "ms per call");
    line("get_status right after the state was replaced from outside", outside_s, outside_l, 1e6,
         "µs per file");
    std::printf("  ratio per file %zu / %zu: verify pass %s, get_status %s (goal %.2f); after an outside "
                "change %s\n",
                LARGE, SMALL, show(verify_ratio).c_str(), show(status_ratio).c_str(), GOAL,
                show(outside_ratio).c_str());
    std::printf("  peak memory at %zu files: %s MiB (aim under 150)\n", LARGE, show(peak_mib, 1).c_str());
    summary("files-scale", worst, GOAL, "lower");
    return 0;
}
