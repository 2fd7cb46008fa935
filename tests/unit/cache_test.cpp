#include "manifest_writer.hpp"
#include "temp_dir.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/hash.hpp"
#include "vorna/sync/cache.hpp"
#include "vorna/sync/chunker.hpp"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vorna;

namespace {

void set_mtime(const fs::path& p, std::time_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::time_t mtime_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mtim.tv_sec;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

TEST(HashFile, WholeFileFromCurrentPosition) {
    TempDir dir;
    // A small file is hashed as it is read, a large one (8 MiB and more) by a helper thread.
    for (std::size_t size : {READ_BLOCK + 1234, 3 * READ_BLOCK + 77}) {
        SCOPED_TRACE(size);
        std::string data(size, 'x');
        for (std::size_t i = 0; i < size; i += 4093)
            data[i] = static_cast<char>(i * 31);
        write_file_atomic(dir.path() / "f", data).value();
        auto whole = hash_path(dir.path() / "f");
        ASSERT_TRUE(whole) << whole.error();
        EXPECT_EQ(whole->digest, sha256(data));
        EXPECT_EQ(whole->count, data.size());

        int fd = ::open((dir.path() / "f").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::lseek(fd, 10, SEEK_SET), 10);
        auto tail = hash_file(fd); // closes the descriptor
        ASSERT_TRUE(tail);
        EXPECT_EQ(tail->digest, sha256(std::string_view(data).substr(10)));
        EXPECT_EQ(tail->count, data.size() - 10);
    }

    EXPECT_FALSE(hash_path(dir.path() / "missing"));
    EXPECT_FALSE(hash_path(dir.path())); // a folder cannot be read
}

TEST(ContentCache, StoreHashesCopiesAndStamps) {
    TempDir game;
    write_file_atomic(game.path() / "a.dll", "content of a").value();
    store_in_cache(game.path(), game.path() / "a.dll", std::nullopt);
    const fs::path blob = cache_dir(game.path()) / sha256_hex("content of a");
    EXPECT_EQ(read_file(blob).value(), "content of a");
    // Only the blob: the copy went through a temporary name that is gone now.
    EXPECT_EQ(names_in(cache_dir(game.path())), std::vector<std::string>{sha256_hex("content of a")});

    // Storing the same content again copies nothing and refreshes the stamp.
    set_mtime(blob, 1000);
    write_file_atomic(blob, "content of a").value();
    struct stat before {};
    ASSERT_EQ(::stat(blob.c_str(), &before), 0);
    set_mtime(blob, 1000);
    store_in_cache(game.path(), game.path() / "a.dll", std::nullopt);
    struct stat after {};
    ASSERT_EQ(::stat(blob.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_GT(after.st_mtim.tv_sec, 1000);

    // A known digest is trusted: nothing is hashed.
    Digest known{};
    known[0] = 0xab;
    store_in_cache(game.path(), game.path() / "a.dll", known);
    EXPECT_EQ(read_file(cache_dir(game.path()) / to_hex(known)).value(), "content of a");
}

TEST(ContentCache, UnreadableFileIsNotStored) {
    TempDir game;
    store_in_cache(game.path(), game.path() / "missing.dll", std::nullopt);
    EXPECT_FALSE(fs::exists(cache_dir(game.path())));
    fs::create_directories(game.path() / "folder");
    store_in_cache(game.path(), game.path() / "folder", std::nullopt);
    EXPECT_FALSE(fs::exists(cache_dir(game.path())) && !names_in(cache_dir(game.path())).empty());
    // With a known digest the copy itself fails: no blob and no temporary file stays.
    store_in_cache(game.path(), game.path() / "missing.dll", Digest{});
    if (fs::exists(cache_dir(game.path()))) {
        EXPECT_TRUE(names_in(cache_dir(game.path())).empty());
    }
}

TEST(ContentCache, TakeVerifiesAndDropsDamagedBlobs) {
    TempDir game;
    const std::string content = "the real content";
    const ManifestFile file = manifest_file_for("x.dll", content);
    const fs::path blob = cache_dir(game.path()) / to_hex(file.digest);
    const fs::path temp = game.path() / "x.dll.vornaupd";

    EXPECT_FALSE(take_from_cache(game.path(), file, temp));
    EXPECT_FALSE(fs::exists(temp));

    fs::create_directories(cache_dir(game.path()));
    write_file_atomic(blob, content).value();
    ASSERT_TRUE(take_from_cache(game.path(), file, temp));
    EXPECT_EQ(read_file(temp).value(), content);
    EXPECT_TRUE(fs::exists(blob)); // taking leaves the blob

    struct Case {
        const char* name;
        std::string blob_content;
        std::uint64_t manifest_size;
    } cases[] = {
        {"wrong content", "something else", content.size()},
        {"right content, wrong size", content, content.size() + 1},
    };
    for (const auto& c : cases) {
        write_file_atomic(temp, "stale").value();
        write_file_atomic(blob, c.blob_content).value();
        ManifestFile f = file;
        f.size = c.manifest_size;
        EXPECT_FALSE(take_from_cache(game.path(), f, temp)) << c.name;
        EXPECT_FALSE(fs::exists(blob)) << c.name;
        EXPECT_FALSE(fs::exists(temp)) << c.name;
    }
}

TEST(ContentCache, TrimOrderAndSubfolders) {
    TempDir game;
    const fs::path dir = cache_dir(game.path());
    fs::create_directories(dir / "manifests");
    write_file_atomic(dir / "manifests" / "1.0.manifest", std::string(100, 'm')).value();
    struct File {
        const char* name;
        size_t size;
        std::time_t mtime;
    } files[] = {{"a", 10, 100}, {"b", 5, 100}, {"c", 5, 100}, {"d", 1, 200}};
    for (const auto& f : files) {
        write_file_atomic(dir / f.name, std::string(f.size, 'z')).value();
        set_mtime(dir / f.name, f.mtime);
    }
    ::symlink("a", (dir / "link").c_str());

    // Total 21: oldest first; of equal stamps the smaller; of equal sizes the path that sorts first.
    struct Step {
        std::uint64_t limit;
        std::vector<std::string> left;
    } steps[] = {
        {21, {"a", "b", "c", "d", "link", "manifests"}},
        {20, {"a", "c", "d", "link", "manifests"}},
        {16, {"a", "c", "d", "link", "manifests"}},
        {15, {"a", "d", "link", "manifests"}},
        {10, {"d", "link", "manifests"}},
        {0, {"link", "manifests"}},
    };
    for (const auto& s : steps) {
        trim_cache(game.path(), s.limit);
        EXPECT_EQ(names_in(dir), s.left) << s.limit;
    }
    EXPECT_TRUE(fs::exists(dir / "manifests" / "1.0.manifest"));
    trim_cache(game.path() / "nowhere", 0); // no cache folder: nothing happens
}

// A cache folder and a moment "now" for the trim, with blobs of given sizes and use stamps.
struct StampedCache : ::testing::Test {
    TempDir game;
    const fs::path dir = cache_dir(game.path());
    const std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);

    void SetUp() override { fs::create_directories(dir); }
    void blob(const std::string& name, std::size_t size, std::time_t stamp) {
        write_file_atomic(dir / name, std::string(size, 'z')).value();
        set_mtime(dir / name, stamp);
    }
};

// The clock ran an hour fast while a switch stored the blobs of the version left, and was put right:
// those blobs are the newest and stay, the ten-day-old blob nobody used goes; stamps ahead of the
// clock are set to now, so they age from there.
TEST_F(StampedCache, AClockPutRightNeverTurnsTheTrimNewestFirst) {
    blob("old", 30, t - 10 * 86400);
    for (int i = 1; i <= 3; ++i)
        blob("ahead" + std::to_string(i), 10, t + 3600 + i);
    trim_cache(game.path(), 30, now);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"ahead1", "ahead2", "ahead3"}));
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(mtime_of(dir / ("ahead" + std::to_string(i))), t) << i;
}

// Of blobs stamped ahead of the clock, the one stamped earliest is the least recently used.
TEST_F(StampedCache, BlobsStampedAheadKeepTheirOrder) {
    blob("a", 10, t + 7200);
    blob("b", 10, t + 3600);
    trim_cache(game.path(), 10, now);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"a"});
}

// A blob stamped in 2099 counts as used when the trim first sees it and ages from then: it leaves once
// it is the least recently used. One that shares its times with another name is not restamped (it
// counts as used now at each trim, for as long as its stamp is ahead).
TEST_F(StampedCache, AStampInTheFutureAgesFromTheTrimThatSawIt) {
    blob("future", 10, 4070908800); // 2099-01-01
    blob("shared", 10, 4070908800);
    ASSERT_EQ(::link((dir / "shared").c_str(), (game.path() / "other-name").c_str()), 0);
    blob("old", 10, t - 86400);
    trim_cache(game.path(), 20, now);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"future", "shared"}));
    EXPECT_EQ(mtime_of(dir / "future"), t);
    EXPECT_EQ(mtime_of(game.path() / "other-name"), 4070908800);
    fs::remove(dir / "shared");

    blob("fresh", 10, t + 60);
    trim_cache(game.path(), 10, now + std::chrono::seconds(120));
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"fresh"});
}

TEST(ContentCache, EntryFromListing) {
    TempDir game;
    const fs::path dir = cache_dir(game.path());
    fs::create_directories(dir / "sub");
    write_file_atomic(dir / "f", "12345").value();
    set_mtime(dir / "f", 0);
    ::symlink("f", (dir / "l").c_str());
    auto entry = cache_entry_at(AT_FDCWD, (dir / "f").native(), dir / "f");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->size, 5u);
    EXPECT_EQ(entry->modified, 116444736000000000LL);
    EXPECT_EQ(entry->path, dir / "f");
    EXPECT_FALSE(cache_entry_at(AT_FDCWD, (dir / "sub").native(), dir / "sub"));
    EXPECT_FALSE(cache_entry_at(AT_FDCWD, (dir / "l").native(), dir / "l"));
    EXPECT_EQ(mtime_of(dir / "f"), 0);
}
