// An update against the physical limit of the same work, measured in the same run: reading the old
// file, writing the new one and hashing it (cp, then OpenSSL SHA-256 of the result). Two scenarios over
// the loopback mirror: a 256 MiB file with 80 small scattered edits, and a fresh 1 GiB install. The
// summary ratio is the worse of the two (ours / limit); peak memory of the update is printed for both
// sizes to show that it does not grow with the file, and where its time went, to show what to work on.
#include "update_common.hpp"

using namespace bench;

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--sync") return sync_child(argc, argv);
    Harness h(fs::canonical("/proc/self/exe").string());
    std::printf("update-vs-limit: loopback mirror, %d rounds each, median wall time\n", ROUNDS);
    double worst = 0;
    // "edit" or "fresh" as the argument runs that scenario alone (while working on one of them).
    const std::string only = argc > 1 ? argv[1] : "";
    for (int which = 0; which < 2; ++which) {
        if (!only.empty() && only != (which == 0 ? "edit" : "fresh")) continue;
        Scenario s = which == 0 ? h.make_edit() : h.make_fresh();
        const Figures ours = h.ours(s), lim = h.limit(s);
        const double ratio = ours.seconds / lim.seconds;
        worst = std::max(worst, ratio);
        std::printf("%s (%s):\n", s.name.c_str(),
                    which == 0 ? "256 MiB, 80 small edits" : "1 GiB, empty game folder");
        std::printf("  ours : %.3f s  fetched %s  peak RSS %.1f MiB\n", ours.seconds,
                    mib(ours.fetched).c_str(), ours.peak_rss_kib / 1024.0);
        std::printf("  ours, where the time went: %s\n", ours.breakdown.c_str());
        std::printf("  limit: %.3f s  (cp + SHA-256)\n", lim.seconds);
        std::printf("  ratio %.3f (ours / limit, goal %.2f)\n", ratio, which == 0 ? 1.5 : 1.35);
    }
    std::printf("bench update-vs-limit ratio=%.3f goal=1.5 better=lower\n", worst);
    return 0;
}
