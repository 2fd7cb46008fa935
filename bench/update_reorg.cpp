// A release that reorganises the tree: of 64 files of 4 MiB (256 MiB), 16 move to another folder, 16
// are renamed in letter case, 8 come twice (a copy at a new path), and 40 pieces of 64 KiB spread over
// the files change (1 % of the content). The launcher's update (`sync_component` in a child process, the
// old version installed with its state and its signed manifest in the manifest cache, as the launcher
// leaves them) is measured against the physical limit of bringing such a tree into place locally:
// copying the old tree (cp -r) and hashing every file of the copy with OpenSSL's SHA-256. Both run in
// every round, in alternating order; the figure is the median of the per-round ratios.
//
// Two lines: `update-reorg-bytes`, the bytes fetched from the mirror against the new content's size
// (the chunks of the new release that the old one does not hold: what any update must fetch), and
// `update-reorg`, the time ratio.
#include "test_builtins.hpp"
#include "test_keys.hpp"
#include "update_common.hpp"
#include "vorna/builtins.hpp"

#include <set>
#include <unordered_set>

using namespace vorna;
using namespace vorna::bench;

namespace {

constexpr int FILES = 64;
constexpr std::uint64_t FILE_SIZE = 4 * MiB;
constexpr int MOVED = 16, RENAMED = 16, COPIED = 8;
constexpr int PIECES = 40;
constexpr std::size_t PIECE_SIZE = 64 * 1024;
constexpr double TIME_GOAL = 1.2, BYTES_GOAL = 1.05;

std::string old_path(int i) {
    char buf[64];
    if (i < MOVED)
        std::snprintf(buf, sizeof buf, "Art/old/tex%02d.pak", i);
    else if (i < MOVED + RENAMED)
        std::snprintf(buf, sizeof buf, "Data/Sound/SND%02d.FSB", i);
    else if (i < 48)
        std::snprintf(buf, sizeof buf, "Maps/map%02d.sga", i);
    else
        std::snprintf(buf, sizeof buf, "Archives/arc%02d.sga", i);
    return buf;
}

std::string new_path(int i) {
    char buf[64];
    if (i < MOVED)
        std::snprintf(buf, sizeof buf, "Art/new/tex%02d.pak", i);
    else if (i < MOVED + RENAMED)
        std::snprintf(buf, sizeof buf, "data/sound/snd%02d.fsb", i);
    else
        return old_path(i);
    return buf;
}

std::string copy_path(int i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "Copies/arc%02d.sga", i);
    return buf;
}

// The child: "--reorg-sync GAME MANIFEST MIRROR" runs the update and prints the blob bytes it fetched,
// the bytes it copied from files here, and where its time went.
int reorg_child(char** argv) {
    BuiltIns b = loopback_builtins();
    b.catalogue_public_key = test::test_public_key_b64();
    install_builtins(b);
    const SyncTimings spent = sync_once(argv[2], argv[3], argv[4]);
    std::printf("checking %.3f s, chunking %.3f s, fetching %.3f s, copying %.3f s, writing %.3f s, hashing "
                "%.3f s, verifying %.3f s, replacing %.3f s, removing %.3f s, state write %.3f s\n",
                spent.checking, spent.chunking, spent.fetching, spent.copying, spent.writing, spent.hashing,
                spent.verifying, spent.replacing, spent.removing, spent.state_write);
    return 0;
}

struct Release {
    fs::path old_tree;
    ComponentManifest old_manifest, new_manifest;
    std::string old_manifest_bytes, old_signature;
    fs::path new_manifest_file;
    std::uint64_t new_content = 0; // bytes of the new release's chunks that the old one lacks
    std::uint64_t new_size = 0;
};

// Overwrites PIECES pieces of PIECE_SIZE bytes at places spread over the files; answers the files changed.
std::set<int> edit_files(const fs::path& tree, std::uint64_t seed) {
    Random rng(seed);
    std::set<int> changed;
    std::vector<char> noise(PIECE_SIZE);
    for (int e = 0; e < PIECES; ++e) {
        const int file = static_cast<int>(rng.next() % FILES);
        const std::uint64_t at = rng.next() % (FILE_SIZE - PIECE_SIZE);
        rng.fill(noise.data(), noise.size());
        const fs::path p = tree / old_path(file);
        const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0 || ::pwrite(fd, noise.data(), noise.size(), static_cast<off_t>(at)) !=
                          static_cast<ssize_t>(noise.size()))
            die("cannot edit " + p.string());
        ::close(fd);
        changed.insert(file);
    }
    return changed;
}

Release make_release(Harness& h) {
    Release r;
    r.old_tree = h.dir.path / "old";
    const fs::path edited = h.dir.path / "edited";
    for (int i = 0; i < FILES; ++i) {
        const fs::path p = r.old_tree / old_path(i);
        fs::create_directories(p.parent_path());
        write_random_file(p, FILE_SIZE, 1000 + static_cast<std::uint64_t>(i));
    }
    // The maker's trees: the new content of the changed files is made from a copy of the old tree.
    run({"cp", "-r", r.old_tree.string(), edited.string()});
    const std::set<int> changed = edit_files(edited, 7);
    r.old_manifest.version = "1";
    r.new_manifest.version = "2";
    std::unordered_set<std::uint64_t> old_chunks;
    for (int i = 0; i < FILES; ++i) {
        ManifestFile f = describe(r.old_tree / old_path(i), old_path(i));
        for (const ChunkRef& c : f.chunks)
            old_chunks.insert(c.hash);
        r.old_manifest.files.push_back(std::move(f));
    }
    std::unordered_set<std::uint64_t> counted;
    auto add_new = [&](int i, const std::string& path) {
        const fs::path source = (changed.contains(i) ? edited : r.old_tree) / old_path(i);
        ManifestFile f = describe(source, path);
        for (const ChunkRef& c : f.chunks)
            if (!old_chunks.contains(c.hash) && counted.insert(c.hash).second) r.new_content += c.length;
        const fs::path blob = h.served / blob_path(f.digest);
        std::error_code ec;
        if (!fs::exists(blob)) fs::create_hard_link(source, blob, ec);
        if (ec) copy_into(source, blob);
        r.new_size += f.size;
        r.new_manifest.files.push_back(std::move(f));
    };
    for (int i = 0; i < FILES; ++i)
        add_new(i, new_path(i));
    for (int i = 48; i < 48 + COPIED; ++i)
        add_new(i, copy_path(i));
    r.old_manifest_bytes = serialize_manifest(r.old_manifest);
    r.old_signature = sign_manifest(r.old_manifest_bytes);
    r.new_manifest_file = h.dir.path / "2.manifest";
    if (!write_file_atomic(r.new_manifest_file, serialize_manifest(r.new_manifest))) die("cannot write");
    std::printf("  %zu files changed, new content %s of a new tree of %s\n", changed.size(),
                mib(r.new_content).c_str(), mib(r.new_size).c_str());
    return r;
}

// The old version installed as the launcher leaves it: its files, its installed state, its signed
// manifest in the manifest cache.
void install_old(const Release& r, const fs::path& game) {
    std::error_code ec;
    fs::remove_all(game, ec);
    run({"cp", "-r", r.old_tree.string(), game.string()});
    State st{"1", "stable", {}};
    for (const ManifestFile& f : r.old_manifest.files) {
        const auto measured = file_size_mtime(join_relative(game, f.path));
        if (!measured) die("cannot measure " + f.path);
        st.files.push_back(StateFile{f.path, measured->first, measured->second, to_hex(f.digest)});
    }
    if (!write_state_file(main_state_location(game), st)) die("cannot write the state");
    const fs::path cached = manifest_cache_dir(game);
    fs::create_directories(cached);
    if (!write_file_atomic(cached / "1.manifest", r.old_manifest_bytes) ||
        !write_file_atomic(cached / "1.manifest.sig", r.old_signature))
        die("cannot write the manifest cache");
}

void check_new(const Release& r, const fs::path& game) {
    for (const ManifestFile& f : r.new_manifest.files) {
        auto hashed = hash_path(join_relative(game, f.path));
        if (!hashed || hashed->digest != f.digest) die("wrong file after the update: " + f.path);
    }
    for (int i = 0; i < MOVED + RENAMED; ++i)
        if (fs::exists(join_relative(game, old_path(i)))) die("a dropped file stayed: " + old_path(i));
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--reorg-sync") return reorg_child(argv);
    Harness h(fs::canonical("/proc/self/exe").string());
    std::printf("update-reorg: %d files of %s (%s): %d moved, %d renamed in letter case, %d copied, %d "
                "pieces of %zu KiB changed; loopback mirror\n",
                FILES, mib(FILE_SIZE).c_str(), mib(FILES * FILE_SIZE).c_str(), MOVED, RENAMED, COPIED, PIECES,
                PIECE_SIZE / 1024);
    const Release r = make_release(h);
    const fs::path game = h.dir.path / "game";
    const fs::path copy = h.dir.path / "copy";
    std::uint64_t fetched = 0, reused = 0, blob_bytes = 0; // the most a round fetched
    std::vector<std::pair<double, std::string>> breakdowns;
    auto ours = [&] {
        install_old(r, game);
        ::sync();
        const std::uint64_t before = h.mirror->body_bytes_sent();
        RunResult run_result =
            run({h.self, "--reorg-sync", game.string(), r.new_manifest_file.string(), h.mirror->base_url()});
        blob_bytes = std::max(blob_bytes, h.mirror->body_bytes_sent() - before);
        std::sscanf(output_line(run_result.out, 0).c_str(), "%" SCNu64 " %" SCNu64, &fetched, &reused);
        breakdowns.emplace_back(run_result.seconds, output_line(run_result.out, 1));
        check_new(r, game);
        return run_result.seconds;
    };
    auto limit = [&] {
        std::error_code ec;
        fs::remove_all(copy, ec);
        ::sync();
        return seconds_of([&] {
            run({"cp", "-r", r.old_tree.string(), copy.string()});
            for (const auto& e : fs::recursive_directory_iterator(copy))
                if (e.is_regular_file() && !hash_path(e.path())) die("cannot hash " + e.path().string());
        });
    };
    const Paired p =
        paired_rounds(RoundPlan{.min_rounds = 7, .budget = std::chrono::seconds(90)}, ours, limit);
    std::sort(breakdowns.begin(), breakdowns.end());
    std::printf("  ours : %s s  fetched %s (mirror sent %s), copied from files here %s\n", show(p.a).c_str(),
                mib(fetched).c_str(), mib(blob_bytes).c_str(), mib(reused).c_str());
    std::printf("  ours, where the median round's time went: %s\n",
                breakdowns.empty() ? "" : breakdowns[breakdowns.size() / 2].second.c_str());
    std::printf("  limit: %s s  (cp -r of the old tree + SHA-256 of every file)\n", show(p.b).c_str());
    std::printf("  ratio %s (ours / limit, goal %.2f)\n", show(p.ratio).c_str(), TIME_GOAL);
    const double bytes_ratio = static_cast<double>(blob_bytes) / static_cast<double>(r.new_content);
    std::printf("  bytes: %s fetched for %s of new content\n", mib(blob_bytes).c_str(),
                mib(r.new_content).c_str());
    summary("update-reorg-bytes", Spread{bytes_ratio, bytes_ratio, bytes_ratio, p.ratio.size()}, BYTES_GOAL,
            "lower");
    summary("update-reorg", p.ratio, TIME_GOAL, "lower");
    return 0;
}
