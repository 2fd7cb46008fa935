// An update against the physical limit of the same work, measured in the same rounds: reading the old
// file, writing the new one and hashing it (cp, then OpenSSL SHA-256 of the result). Two scenarios over
// the loopback mirror: a 256 MiB file with 80 small scattered edits, and a fresh 1 GiB install. The
// summary ratio is the worse of the two (ours / limit, median of the per-round ratios); peak memory of
// the update is printed for both sizes to show that it does not grow with the file, and where its time
// went, to show what to work on.
#include "update_common.hpp"

using namespace vorna::bench;

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--sync") return sync_child(argc, argv);
    Harness h(fs::canonical("/proc/self/exe").string());
    std::printf("update-vs-limit: loopback mirror, wall time in s, median (min-max) of the rounds\n");
    const auto worst =
        compare_scenarios(h, argc > 1 ? argv[1] : "", &Harness::limit_round, [](const Comparison& c) {
            const bool edit = c.scenario.name == "edit";
            std::printf("%s (%s), %zu rounds:\n", c.scenario.name.c_str(),
                        edit ? "256 MiB, 80 small edits" : "1 GiB, empty game folder",
                        c.seconds.ratio.size());
            std::printf("  ours : %s  fetched %s  peak RSS %.1f MiB\n", show(c.seconds.a).c_str(),
                        mib(c.ours.fetched).c_str(), c.ours.peak_rss_kib / 1024.0);
            std::printf("  ours, where the median round's time went: %s\n", c.ours.breakdown().c_str());
            std::printf("  limit: %s  (cp + SHA-256)\n", show(c.seconds.b).c_str());
            std::printf("  ratio %s (ours / limit, goal %.2f)\n", show(c.seconds.ratio).c_str(),
                        edit ? 1.5 : 1.35);
        });
    summary("update-vs-limit", worst, 1.5, "lower");
    return 0;
}
