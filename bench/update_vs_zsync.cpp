// An update against zsync over the same loopback mirror, measured in the same rounds: a 256 MiB file
// with 80 small scattered edits, and a fresh 1 GiB install. Prints wall time and bytes fetched of both,
// their ratios, and the peak memory of each update; the summary ratio is the worse of the two time
// ratios (ours / zsync, median of the per-round ratios).
#include "update_common.hpp"

using namespace vorna::bench;

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--sync") return sync_child(argc, argv);
    Harness h(fs::canonical("/proc/self/exe").string());
    std::printf("update-vs-zsync: loopback mirror, wall time in s, median (min-max) of the rounds\n");
    const auto worst =
        compare_scenarios(h, argc > 1 ? argv[1] : "", &Harness::zsync_round, [](const Comparison& c) {
            const Scenario& s = c.scenario;
            std::printf("%s (%s), %zu rounds:\n", s.name.c_str(),
                        s.name == "edit" ? "256 MiB, 80 small edits" : "1 GiB, empty game folder",
                        c.seconds.ratio.size());
            std::printf("  ours : %s  fetched %s (manifest %s)  peak RSS %.1f MiB\n",
                        show(c.seconds.a).c_str(), mib(c.ours.fetched).c_str(), mib(s.manifest_bytes).c_str(),
                        c.ours.peak_rss_kib / 1024.0);
            std::printf("  ours, where the median round's time went: %s\n", c.ours.breakdown().c_str());
            std::printf("  zsync: %s  fetched %s (.zsync %s)  peak RSS at most %.1f MiB\n",
                        show(c.seconds.b).c_str(), mib(c.other.fetched).c_str(), mib(s.zsync_bytes).c_str(),
                        c.other.peak_rss_kib / 1024.0);
            std::printf("  time ratio %s  bytes ratio %.3f (ours / zsync)\n", show(c.seconds.ratio).c_str(),
                        static_cast<double>(c.ours.fetched) / static_cast<double>(c.other.fetched));
        });
    summary("update-vs-zsync", worst, 0.5, "lower");
    return 0;
}
