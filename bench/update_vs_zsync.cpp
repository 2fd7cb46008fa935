// An update against zsync over the same loopback mirror: a 256 MiB file with 80 small scattered edits,
// and a fresh 1 GiB install. Prints wall time and bytes fetched of both, their ratios, and the peak
// memory of each update; the summary ratio is the worse of the two time ratios (ours / zsync).
#include "update_common.hpp"

using namespace bench;

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--sync") return sync_child(argc, argv);
    Harness h(fs::canonical("/proc/self/exe").string());
    std::printf("update-vs-zsync: loopback mirror, %d rounds each, median wall time\n", ROUNDS);
    double worst = 0;
    // "edit" or "fresh" as the argument runs that scenario alone (while working on one of them).
    const std::string only = argc > 1 ? argv[1] : "";
    for (int which = 0; which < 2; ++which) {
        if (!only.empty() && only != (which == 0 ? "edit" : "fresh")) continue;
        Scenario s = which == 0 ? h.make_edit() : h.make_fresh();
        const Figures ours = h.ours(s), z = h.zsync(s);
        const double time_ratio = ours.seconds / z.seconds;
        const double byte_ratio = static_cast<double>(ours.fetched) / static_cast<double>(z.fetched);
        worst = std::max(worst, time_ratio);
        std::printf("%s (%s):\n", s.name.c_str(),
                    which == 0 ? "256 MiB, 80 small edits" : "1 GiB, empty game folder");
        std::printf("  ours : %.3f s  fetched %s (manifest %s)  peak RSS %.1f MiB\n", ours.seconds,
                    mib(ours.fetched).c_str(), mib(s.manifest_bytes).c_str(), ours.peak_rss_kib / 1024.0);
        std::printf("  ours, where the time went: %s\n", ours.breakdown.c_str());
        std::printf("  zsync: %.3f s  fetched %s (.zsync %s)  peak RSS at most %.1f MiB\n", z.seconds,
                    mib(z.fetched).c_str(), mib(s.zsync_bytes).c_str(), z.peak_rss_kib / 1024.0);
        std::printf("  time ratio %.3f  bytes ratio %.3f (ours / zsync)\n", time_ratio, byte_ratio);
    }
    std::printf("bench update-vs-zsync ratio=%.3f goal=0.5 better=lower\n", worst);
    return 0;
}
