// Costs per catalogue version and the adoption order of a hand-made installation.
#include "temp_dir.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/hash.hpp"
#include "vorna/install_costs.hpp"

#include <gtest/gtest.h>

using namespace vorna;

namespace {

// The chunk list is not derived from the content. Each pair is an id and a length, and the lengths
// have to add up to the content's size, as 4 + 3 + 3 does for the ten bytes of a.bin.
ManifestFile file(std::string path, std::string_view content, std::vector<ChunkRef> chunks) {
    ManifestFile f;
    f.path = std::move(path);
    f.size = content.size();
    f.digest = sha256(content);
    f.chunks = std::move(chunks);
    return f;
}

std::string hex(const Digest& d) {
    return hex_lower(d.data(), d.size());
}

// State records hold the digest as lowercase hex and manifests hold its raw bytes, hence the
// conversion.
StateFile recorded(const ManifestFile& f) {
    return StateFile{f.path, f.size, 0, hex(f.digest)};
}

// Members are initialised in declaration order, so the files must stay above the manifests that
// copy them.
struct Costs : ::testing::Test {
    TempDir game;
    // v1: a.bin (chunks 1,2,3) and b.txt; v2 changes chunk 2 of a.bin and adds c.dat.
    ManifestFile a1 = file("data/a.bin", "AAAAAAAAAA", {{1, 4}, {2, 3}, {3, 3}});
    ManifestFile a2 = file("data/a.bin", "AAAABBBAAA", {{1, 4}, {9, 3}, {3, 3}});
    ManifestFile b = file("b.txt", "bbbb", {{4, 4}});
    ManifestFile c = file("c.dat", "cccccc", {{5, 6}});
    ComponentManifest v1{"1.0", {a1, b}};
    ComponentManifest v2{"2.0", {a2, b, c}};
};

// None of the files exist in the game folder, so the zero comes from comparing the record with the
// manifests alone.
TEST_F(Costs, InstalledVersionCostsNothing) {
    State installed{"1.0", "stable", {recorded(a1), recorded(b)}};
    EXPECT_EQ(version_cost(game.path(), installed, &v1, v1), 0u);
}

TEST_F(Costs, ChangedChunksAndNewFiles) {
    State installed{"1.0", "stable", {recorded(a1), recorded(b)}};
    // a.bin: only chunk 9 (3 bytes) is new; c.dat is new (6 bytes).
    EXPECT_EQ(version_cost(game.path(), installed, &v1, v2), 3u + 6u);
    // The content cache holds c.dat.
    fs::create_directories(game.path() / ".vorna_cache");
    // A cached file is named by the hex digest of its whole content. It takes the place of the
    // download, so 9 - 6 leaves 3.
    ASSERT_TRUE(write_file_atomic(game.path() / ".vorna_cache" / hex(c.digest), "cccccc"));
    EXPECT_EQ(version_cost(game.path(), installed, &v1, v2), 3u);
}

// With a null manifest there is no installed version to share chunks with, so all of v2 counts: 20
// bytes, or 16 once the 4 bytes of b.txt are cached.
TEST_F(Costs, NothingInstalledCostsEverythingLessTheCache) {
    EXPECT_EQ(version_cost(game.path(), State{}, nullptr, v2), 10u + 4u + 6u);
    fs::create_directories(game.path() / ".vorna_cache");
    ASSERT_TRUE(write_file_atomic(game.path() / ".vorna_cache" / hex(b.digest), "bbbb"));
    EXPECT_EQ(version_cost(game.path(), State{}, nullptr, v2), 10u + 6u);
}

TEST_F(Costs, ComputedPerChannelVersion) {
    State installed{"1.0", "stable", {recorded(a1), recorded(b)}};
    ASSERT_TRUE(write_state_file(main_state_location(game.path()), installed));
    std::vector<Channel> channels(3);
    channels[0].id = "stable", channels[0].version = "1.0";
    channels[1].id = "beta", channels[1].version = "2.0";
    channels[2].id = "gone", channels[2].version = "3.0";
    std::vector<std::string> asked;
    ManifestSource source = [&](std::string_view v) -> CoreResult<ComponentManifest> {
        asked.emplace_back(v);
        if (v == "1.0") return v1;
        if (v == "2.0") return v2;
        return std::unexpected(CoreError::network("404"));
    };
    CostMap costs = compute_costs(game.path(), channels, source);
    // Version 3.0 has no manifest, so it is left out of the map; a zero in its place would read as
    // nothing to download.
    EXPECT_EQ(costs, (CostMap{{"1.0", 0}, {"2.0", 9}}));
    // The installed version's manifest is asked for first, as the base of the comparison, and 1.0
    // is then asked for again as the stable channel's version.
    EXPECT_EQ(asked, (std::vector<std::string>{"1.0", "1.0", "2.0", "3.0"}));
}

TEST_F(Costs, AdoptionTriesDefaultChannelsFirst) {
    std::vector<Channel> channels(3);
    channels[0].id = "beta", channels[0].version = "2.0";
    channels[1].id = "stable", channels[1].version = "1.0", channels[1].default_ = true;
    channels[2].id = "old", channels[2].version = "0.9";
    EXPECT_FALSE(unrecorded_install_present(game.path()));
    // This file without a state record makes the installation count as unrecorded.
    ASSERT_TRUE(write_file_atomic(game.path() / "Vorna.module", "module"));
    EXPECT_TRUE(unrecorded_install_present(game.path()));

    std::vector<std::string> tried;
    ManifestSource source = [&](std::string_view v) -> CoreResult<ComponentManifest> {
        if (v == "1.0") return std::unexpected(CoreError::network("unavailable"));
        return ComponentManifest{std::string(v), {}};
    };
    AdoptInstall adopt = [&](const StateLocation&, const ComponentManifest& m, std::string_view channel) {
        tried.push_back(std::string(channel) + "@" + m.version);
        // Refusing the other channels shows that a refusal moves the search on and that one
        // acceptance makes the whole call true.
        return channel == "old";
    };
    EXPECT_TRUE(adopt_unrecorded_install(game.path(), channels, source, adopt));
    // stable's manifest was not available; beta refused; old accepted.
    EXPECT_EQ(tried, (std::vector<std::string>{"beta@2.0", "old@0.9"}));

    // A recorded installation is not adopted again.
    ASSERT_TRUE(write_state_file(main_state_location(game.path()), State{"1.0", "stable", {recorded(b)}}));
    // Vorna.module is still there; the record alone turns the answer.
    EXPECT_FALSE(unrecorded_install_present(game.path()));
}

} // namespace
