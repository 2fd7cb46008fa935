/*
 * Tests the launcher's record of installed files and the journal kept during a sync, from their
 * JSON text up to the files in a game's .vorna_launcher folder. Most tests take a location for the
 * main mod or a component, write through it in a temporary game folder, and compare what loads
 * back with the value written. The parsing tests pin what is accepted and what is refused as a
 * whole; at file level, unreadable state text loads as the empty state. Others cover caching, a
 * writer killed midway, unsafe paths, and the removal of installed files.
 */
#include "temp_dir.hpp"
#include "vorna/core_error.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/hash.hpp"
#include "vorna/sync/state.hpp"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vorna;

namespace {

// As long as a SHA-256 digest in hex, 64 characters, but not the digest of the files the tests
// create.
const std::string SHA_A = std::string(64, 'a');

// The first entry has a time in nanoseconds that is a multiple of 100; the second has a non-ASCII
// path and zero for both size and time.
State sample_state() {
    return State{"1.4.0",
                 "stable",
                 {StateFile{"Vorna_DLLs/a.dll", 12, 1700000000123456700ULL, SHA_A},
                  StateFile{"docs/ünï.txt", 0, 0, std::string(64, '0')}}};
}

// Sets access and modification time alike. A failed ASSERT here leaves only this helper, so the
// calling test runs on, though it is marked as failed.
void set_mtime(const fs::path& p, std::time_t seconds, long nsec = 0) {
    struct timespec times[2] = {{seconds, nsec}, {seconds, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

} // namespace

TEST(CoreError, Texts) {
    // Cancelled drops its message, Network and Disk put their kind in front, and Other shows the
    // message alone.
    struct Case {
        CoreError error;
        const char* text;
    } cases[] = {
        {{CoreError::Kind::Cancelled, "ignored"}, "Cancelled"},
        {{CoreError::Kind::Network, "a: refused"}, "Network: a: refused"},
        {{CoreError::Kind::Disk, "No space left on device"}, "Disk: No space left on device"},
        {{CoreError::Kind::Other, "x.dll: checksum mismatch after download"},
         "x.dll: checksum mismatch after download"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fmt_core_error(c.error), c.text);
    EXPECT_EQ(fmt_core_error(disk_error(std::make_error_code(std::errc::no_such_file_or_directory))),
              "Disk: No such file or directory");
}

TEST(StateLocation, Names) {
    EXPECT_EQ(main_state_location("/g").file_name, "state.json");
    EXPECT_EQ(main_state_location_str("/g"), (StateLocation{"/g", "state.json"}));
    // Characters other than ASCII letters, digits, "_" and "-" are dropped from the id here, so
    // "my mod!" becomes "mymod". In the case below, both bytes of "Ü" go and "ber_x-1" remains.
    auto comp = component_state_location("/g", "my mod!");
    EXPECT_EQ(comp.file_name, "component-mymod.json");
    EXPECT_EQ(component_state_location("/g", "Über_x-1").file_name, "component-ber_x-1.json");
    EXPECT_EQ(state_file_path(comp), fs::path("/g/.vorna_launcher/component-mymod.json"));
    EXPECT_EQ(join_relative_path(comp, "Vorna_DLLs/a.dll"), fs::path("/g/Vorna_DLLs/a.dll"));
}

TEST(StateFileForm, WrittenFormIsExact) {
    // Pins the layout byte for byte: two-space indents, non-ASCII text left unescaped, times as
    // plain integers, and no newline after the last brace.
    const std::string expected = R"({
  "version": "1.4.0",
  "channel": "stable",
  "files": [
    {
      "path": "Vorna_DLLs/a.dll",
      "size": 12,
      "mtime": 1700000000123456700,
      "sha": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
    },
    {
      "path": "docs/ünï.txt",
      "size": 0,
      "mtime": 0,
      "sha": "0000000000000000000000000000000000000000000000000000000000000000"
    }
  ]
})";
    EXPECT_EQ(serialize_state(sample_state()), expected);
    // The flag of an entry the launcher did not hash follows its digest; only then is it written.
    State flagged = sample_state();
    // With one entry left, the flag can be matched right up to the entry's closing brace.
    flagged.files.resize(1);
    flagged.files[0].unverified = true;
    EXPECT_NE(serialize_state(flagged).find("\"sha\": \"" + SHA_A + "\",\n      \"unverified\": true\n    }"),
              std::string::npos);
    EXPECT_EQ(parse_state(serialize_state(flagged)), flagged);
    // A quote in a value is escaped, and an empty list stays on one line.
    EXPECT_EQ(serialize_state(State{"v\"1", "", {}}),
              "{\n  \"version\": \"v\\\"1\",\n  \"channel\": \"\",\n  \"files\": []\n}");
}

TEST(StateFileForm, LenientReading) {
    // A state of none means the whole text is refused. Besides objects, the reader takes arrays by
    // position: version, channel, files for a state, and path, size, mtime, sha and an optional
    // flag for an entry. Missing top-level keys leave their defaults, but an entry needs its first
    // four fields. A key repeated within one object is refused even inside a value that is
    // otherwise skipped.
    struct Case {
        const char* name;
        std::string text;
        std::optional<State> state;
    } cases[] = {
        {"version only", R"({"version":"2"})", State{"2", "", {}}},
        {"array of two", R"(["2","beta"])", State{"2", "beta", {}}},
        {"empty array", "[]", State{}},
        {"array of three", R"(["2","beta",[["a",1,2,"s"]]])", State{"2", "beta", {{"a", 1, 2, "s"}}}},
        {"array of four", R"(["2","beta",[],1])", std::nullopt},
        {"unknown keys skipped",
         R"({"x":[1,{"y":2}],"version":"3","files":[{"path":"p","size":0,"mtime":5,"sha":"s","z":null}]})",
         State{"3", "", {{"p", 0, 5, "s"}}}},
        {"white space around", " \n\t{\"channel\":\"c\"}\r\n ", State{"", "c", {}}},
        {"entry lacks sha", R"({"version":"1","files":[{"path":"p","size":0,"mtime":5}]})", std::nullopt},
        {"entry array of three", R"({"files":[["p",1,2]]})", std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF{\"version\":\"1\"}", std::nullopt},
        {"trailing comma", R"({"version":"1",})", std::nullopt},
        {"second value", R"({"version":"1"} {})", std::nullopt},
        {"repeated key", R"({"version":"1","version":"2"})", std::nullopt},
        {"repeated key in entry", R"({"files":[{"path":"p","path":"q","size":0,"mtime":5,"sha":"s"}]})",
         std::nullopt},
        {"repeated key in skipped value", R"({"x":{"a":1,"a":2}})", std::nullopt},
        {"repeated unknown key", R"({"x":1,"version":"1","x":2})", std::nullopt},
        {"repeated unknown key in entry",
         R"({"files":[{"path":"p","z":1,"size":0,"mtime":5,"sha":"s","z":1}]})", std::nullopt},
        {"same key in two objects",
         R"({"files":[{"path":"p","size":0,"mtime":5,"sha":"s"},{"path":"q","size":0,"mtime":5,"sha":"s"}]})",
         State{"", "", {{"p", 0, 5, "s"}, {"q", 0, 5, "s"}}}},
        {"negative size", R"({"files":[{"path":"p","size":-1,"mtime":5,"sha":"s"}]})", std::nullopt},
        {"fractional size", R"({"files":[{"path":"p","size":1.5,"mtime":5,"sha":"s"}]})", std::nullopt},
        {"size past 64 bits", R"({"files":[{"path":"p","size":18446744073709551616,"mtime":5,"sha":"s"}]})",
         std::nullopt},
        {"largest size", R"({"files":[{"path":"p","size":18446744073709551615,"mtime":5,"sha":"s"}]})",
         State{"", "", {{"p", 18446744073709551615ULL, 5, "s"}}}},
        {"version of wrong type", R"({"version":1})", std::nullopt},
        {"files null", R"({"files":null})", std::nullopt},
        {"text at top level", R"("1.0")", std::nullopt},
        {"empty file", "", std::nullopt},
        {"comment", "{/*x*/}", std::nullopt},
        // Entries the launcher could not hash say so; older files lack the key.
        {"unverified entry", R"({"files":[{"path":"p","size":0,"mtime":5,"sha":"s","unverified":true}]})",
         State{"", "", {{"p", 0, 5, "s", true}}}},
        {"unverified false", R"({"files":[{"unverified":false,"path":"p","size":0,"mtime":5,"sha":"s"}]})",
         State{"", "", {{"p", 0, 5, "s"}}}},
        {"entry array of five", R"({"files":[["p",1,2,"s",true]]})", State{"", "", {{"p", 1, 2, "s", true}}}},
        {"unverified of wrong type",
         R"({"files":[{"path":"p","size":0,"mtime":5,"sha":"s","unverified":1}]})", std::nullopt},
        {"unverified alone", R"({"files":[{"path":"p","size":0,"mtime":5,"unverified":true}]})",
         std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_state(c.text), c.state) << c.name;
}

// A nested value in the skipped key "x": `levels` containers in all, the top object included.
std::string nested_state(int levels) {
    // The outer object is one level, so one fewer array is opened: nested_state(3) gives
    // {"version":"1","x":[[]]}. The argument must be at least 1, since a negative length would
    // turn into a huge one.
    return R"({"version":"1","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

TEST(StateFileForm, SizeAndNestingLimits) {
    // The limit itself is already refused; one level less is the deepest text that reads.
    EXPECT_EQ(parse_state(nested_state(STATE_MAX_DEPTH - 1)), (State{"1", "", {}}));
    EXPECT_EQ(parse_state(nested_state(STATE_MAX_DEPTH)), std::nullopt);
    // Far too deep: refused at the limit, long before the end of the text is read.
    EXPECT_EQ(parse_state(std::string(8u << 20, '[')), std::nullopt);
    // Complete and balanced JSON, so depth is the only reason to refuse it, and built from objects
    // where the case above used arrays.
    const std::string deep_objects = [] {
        std::string t;
        for (int i = 0; i < 200000; ++i)
            t += R"({"a":)";
        return t + "1" + std::string(200000, '}');
    }();
    EXPECT_EQ(parse_state(deep_objects), std::nullopt);

    // A valid document one byte past the limit (white space keeps it valid while it grows).
    const std::string body = R"({"version":"1"})";
    // The body is 15 bytes, and the padding brings the total to exactly STATE_MAX_BYTES + 1.
    const std::string too_long = body + std::string(STATE_MAX_BYTES + 1 - body.size(), ' ');
    EXPECT_EQ(parse_state(too_long), std::nullopt);

    // The file behaves like a damaged one: the empty state, and it is not read past the limit.
    TempDir game;
    const auto loc = main_state_location(game.path());
    // A good state is written first, so the empty state below must come from the oversized text
    // and not from a file that was never there.
    ASSERT_TRUE(write_state_file(loc, sample_state()));
    std::ofstream(state_file_path(loc), std::ios::binary | std::ios::trunc)
        << too_long; // no flush to disk: quick
    EXPECT_EQ(load_state_file(loc), State{});
    write_file_atomic(state_file_path(loc), nested_state(STATE_MAX_DEPTH)).value();
    EXPECT_EQ(load_state_file(loc), State{});
    // After two refused files, a valid one must be read again.
    write_file_atomic(state_file_path(loc), nested_state(3)).value();
    EXPECT_EQ(load_state_file(loc), (State{"1", "", {}}));
}

TEST(StateFile, WriteLoadAndFolder) {
    TempDir game;
    const auto loc = main_state_location(game.path());
    // A missing file is the empty state, not an error, and a missing folder lists no components.
    EXPECT_EQ(load_state_file(loc), State{});
    EXPECT_TRUE(list_component_states(game.path()).empty());

    ASSERT_TRUE(write_state_file(loc, sample_state()));
    const std::string text = read_file(state_file_path(loc)).value();
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(load_state_file(loc), sample_state());

    // Only the state file is left: the write went through a temporary sibling.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(game.path() / ".vorna_launcher"))
        names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"state.json"});

    // A damaged file reads as the empty state.
    write_file_atomic(state_file_path(loc), "{\"version\":").value();
    EXPECT_EQ(load_state_file(loc), State{});

    // A folder where the state folder should be: the write fails as a disk error.
    TempDir other;
    write_file_atomic(other.path() / ".vorna_launcher", "not a folder").value();
    auto failed = write_state_file(main_state_location(other.path()), sample_state());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, CoreError::Kind::Disk);
}

namespace {

// A mod's worth of entries.
State large_state(std::size_t files) {
    // Everything follows from the index, so two calls with the same count give equal states. Times
    // advance in steps of 100 ns, the resolution at which file times are recorded.
    State s{"2.0", "stable", {}};
    for (std::size_t i = 0; i < files; ++i)
        s.files.push_back(StateFile{"data/file" + std::to_string(i) + ".sga", i * 1000,
                                    1700000000000000000ULL + i * 100, sha256_hex(std::to_string(i))});
    return s;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename());
    // A directory is iterated in no particular order; sorting makes the result comparable with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(StateFile, OneChangedEntryRoundTrips) {
    TempDir game;
    const auto loc = main_state_location(game.path());
    State state = large_state(500);
    ASSERT_TRUE(write_state_file(loc, state));
    // An update of one file: its size, time and digest change, nothing else.
    state.files[321].size = 77;
    state.files[321].mtime += 12300;
    state.files[321].sha = sha256_hex("new content");
    ASSERT_TRUE(write_state_file(loc, state));
    EXPECT_EQ(load_state_file(loc), state);
    // The file must match a full serialization byte for byte, not merely parse to an equal state.
    EXPECT_EQ(read_file(state_file_path(loc)).value(), serialize_state(state));
    EXPECT_EQ(names_in(game.path() / ".vorna_launcher"), std::vector<std::string>{"state.json"});
}

// A large install's state is a state: the old fixed limit of 32 MiB held about 180,000 entries.
TEST(StateFile, AQuarterMillionFilesReadAsAState) {
    const State big = large_state(250000);
    const std::string text = serialize_state(big);
    // Makes sure the sample really is larger than 32 MiB; otherwise the test would prove nothing
    // about larger states.
    EXPECT_GT(text.size(), std::size_t{32} << 20);
    EXPECT_LT(text.size(), STATE_MAX_BYTES);
    // Compared inside EXPECT_TRUE, so a failure does not print 250,000 entries.
    EXPECT_TRUE(parse_state(text) == big);
    TempDir game;
    const auto loc = main_state_location(game.path());
    fs::create_directories(game.path() / ".vorna_launcher");
    write_file_atomic(state_file_path(loc), text).value();
    const auto loaded = load_state_shared(loc);
    EXPECT_EQ(loaded->files.size(), big.files.size());
    EXPECT_TRUE(*loaded == big);
}

// The state is read once while its file stays the same one, and read again as soon as it is another.
TEST(StateFile, ReadAgainOnlyWhenTheFileChanged) {
    TempDir game;
    const auto loc = main_state_location(game.path());
    const fs::path file = state_file_path(loc);
    State a = sample_state();
    ASSERT_TRUE(write_state_file(loc, a));
    const auto first = load_state_shared(loc);
    EXPECT_EQ(*first, a);
    // The launcher's own write is known as written.
    EXPECT_EQ(load_state_shared(loc), first);

    // Replaced from outside.
    State b = a;
    b.version = "1.5.0";
    write_file_atomic(file, serialize_state(b)).value();
    EXPECT_EQ(*load_state_shared(loc), b);

    // Edited in place to the same size, with its time set back, right after it was read: a file
    // changed within the file system's time resolution is not taken for the one read before.
    struct stat before {};
    // Taken after the load above, so it holds the size and times of the file as it was last read.
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    State c = b;
    c.version = "1.5.1";
    const std::string edited = serialize_state(c);
    // "1.5.0" and "1.5.1" are equally long, so the size cannot give the edit away.
    ASSERT_EQ(edited.size(), static_cast<std::size_t>(before.st_size));
    // Opened without truncation and overwritten in place, so the file keeps its inode, unlike one
    // replaced by a rename.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, edited.data(), edited.size(), 0), static_cast<ssize_t>(edited.size()));
    ::close(fd);
    // Puts the modification time back to the nanosecond. The change time cannot be set this way,
    // but it may be too coarse to differ from the one seen at the read.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(*load_state_shared(loc), c);

    // Written by the launcher again, then removed.
    ASSERT_TRUE(write_state_file(loc, a));
    EXPECT_EQ(*load_state_shared(loc), a);
    fs::remove(file);
    // A state remembered from an earlier read must not outlive its file.
    EXPECT_EQ(*load_state_shared(loc), State{});
    EXPECT_EQ(load_state_file(loc), State{});
}

TEST(StateFile, AWriterKilledAtAnyPointLeavesOneWholeState) {
    // A writer that alternates between two states is killed after a growing number of writes: the
    // file always reads as one of them, whole, and the next write goes through.
    TempDir game;
    const auto loc = main_state_location(game.path());
    // With 40 and 41 entries the two texts differ in length, so a file mixed from both would equal
    // neither.
    const State a = large_state(40), b = large_state(41);
    ASSERT_TRUE(write_state_file(loc, a));
    // Runs with 1, 6, 11 and 16 finished writes.
    for (int writes = 1; writes <= 16; writes += 5) {
        SCOPED_TRACE(writes);
        // The child sends one byte after each finished write, which lets the parent count them
        // without relying on timing.
        int done[2];
        ASSERT_EQ(::pipe(done), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(done[0]);
            // Has no end of its own: the child leaves by the kill, or by _exit when something
            // fails. _exit skips the exit handlers and stream buffers copied from the test
            // process.
            for (int i = 0;; ++i) {
                // The file starts out holding a, so the first write is b and each later one
                // changes the content again.
                if (!write_state_file(loc, i % 2 ? a : b)) ::_exit(1);
                if (::write(done[1], "w", 1) != 1) ::_exit(1);
            }
        }
        ::close(done[1]);
        char c = 0;
        // Read returns 0 if the child ends early, because the parent has closed its own write end;
        // the loop then stops instead of hanging. Otherwise the kill lands wherever the child is
        // in its following write.
        for (int seen = 0; seen < writes && ::read(done[0], &c, 1) == 1;)
            ++seen;
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(done[0]);
        // A child that left through _exit(1) was not ended by a signal, so a failed write is
        // reported here and not mistaken for the kill.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed";
        const State now = load_state_file(loc);
        EXPECT_TRUE(now == a || now == b) << now.files.size();
    }
    ASSERT_TRUE(write_state_file(loc, a));
    EXPECT_EQ(load_state_file(loc), a);
}

TEST(StateFile, UnsafePathsAreSkipped) {
    TempDir root;
    // The game is a subfolder, so "../outside.txt" points at a file within the test's own
    // temporary folder.
    const fs::path game = root.path() / "game";
    fs::create_directories(game / ".vorna_launcher");
    write_file_atomic(root.path() / "outside.txt", "keep me").value();
    write_file_atomic(game / "inside.txt", "x").value();
    // One entry for each refused form: a parent step, an absolute path, an empty path, an empty
    // segment, a backslash, a drive prefix and a control character. Only the last entry is
    // acceptable. Unlike a malformed entry, an unsafe path drops just itself and the rest of the
    // state is kept.
    const std::string text = R"({"version":"1","files":[
        {"path":"../outside.txt","size":7,"mtime":0,"sha":"s"},
        {"path":"/etc/passwd","size":1,"mtime":0,"sha":"s"},
        {"path":"","size":1,"mtime":0,"sha":"s"},
        {"path":"a//b","size":1,"mtime":0,"sha":"s"},
        {"path":"a\\b","size":1,"mtime":0,"sha":"s"},
        {"path":"C:x","size":1,"mtime":0,"sha":"s"},
        {"path":"a\u0001b","size":1,"mtime":0,"sha":"s"},
        {"path":"inside.txt","size":1,"mtime":0,"sha":"s"}]})";
    const auto loc = main_state_location(game);
    write_file_atomic(state_file_path(loc), text).value();
    const State state = load_state_file(loc);
    ASSERT_EQ(state.files.size(), 1u);
    EXPECT_EQ(state.files[0].path, "inside.txt");
    // The listed digest "s" does not match the file, yet it is removed: removal goes by the path.
    EXPECT_EQ(remove_installed_files(loc), 1u);
    EXPECT_EQ(read_file(root.path() / "outside.txt").value(), "keep me");
    EXPECT_FALSE(fs::exists(game / "inside.txt"));
}

TEST(StateFile, RefreshEntry) {
    TempDir game;
    const auto loc = main_state_location(game.path());
    fs::create_directories(game.path() / "cfg");
    write_file_atomic(game.path() / "cfg" / "Vorna.launchconfig", "InjectedFiles=a.dll").value();
    // The nanoseconds do not end in 00, so the recorded time shows the cut to 100 ns: 123456789
    // becomes 123456700.
    set_mtime(game.path() / "cfg" / "Vorna.launchconfig", 1700000000, 123456789);
    // Size and time are deliberately out of date for the first entry, and the second names a file
    // that does not exist.
    State state{"1", "stable", {{"cfg/Vorna.launchconfig", 1, 2, SHA_A}, {"gone.txt", 3, 4, SHA_A}}};
    ASSERT_TRUE(write_state_file(loc, state));

    refresh_state_entry(loc, "cfg/Vorna.launchconfig");
    State after = load_state_file(loc);
    // The digest is the shipped file's, no longer the content's: the entry says so, and records the
    // digest of the bytes the launcher's edit left.
    EXPECT_EQ(after.files[0], (StateFile{"cfg/Vorna.launchconfig", 19, 1700000000123456700ULL, SHA_A, true,
                                         sha256_hex("InjectedFiles=a.dll")}));
    // Refreshing one entry leaves the others alone, even one whose file is gone.
    EXPECT_EQ(after.files[1], state.files[1]);

    // Not listed, or no longer on disk: the state file is not touched at all.
    set_mtime(state_file_path(loc), 1000);
    const std::string before = read_file(state_file_path(loc)).value();
    refresh_state_entry(loc, "other.txt");
    refresh_state_entry(loc, "gone.txt");
    // Entries are matched with regard to case, so this path counts as not listed.
    refresh_state_entry(loc, "CFG/Vorna.launchconfig");
    EXPECT_EQ(read_file(state_file_path(loc)).value(), before);
    struct stat st {};
    ASSERT_EQ(::stat(state_file_path(loc).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000);
}

TEST(StateFile, RemoveInstalledFiles) {
    TempDir game;
    const auto loc = component_state_location(game.path().string(), "opt");
    fs::create_directories(game.path() / "dir");
    write_file_atomic(game.path() / "one.dll", "1").value();
    write_file_atomic(game.path() / "dir" / "two.dll", "2").value();
    write_file_atomic(game.path() / "dir" / "mine.txt", "the player's").value();
    fs::create_directories(game.path() / "emptied" / "deeper");
    write_file_atomic(game.path() / "emptied" / "deeper" / "three.dll", "3").value();
    // The entries cover a folder, a missing file, a file at the top, one beside a file of the
    // player's, and one alone in nested folders.
    ASSERT_TRUE(write_state_file(loc, State{"1",
                                            "opt",
                                            {{"dir", 0, 0, SHA_A},
                                             {"missing.dll", 0, 0, SHA_A},
                                             {"one.dll", 1, 0, SHA_A},
                                             {"dir/two.dll", 1, 0, SHA_A},
                                             {"emptied/deeper/three.dll", 1, 0, SHA_A}}}));
    // Counts only deleted files: one.dll, two.dll and three.dll. The listed folder, the missing
    // file and the emptied folders add nothing.
    EXPECT_EQ(remove_installed_files(loc), 3u);
    // A folder listed as a file is not deleted, nor one that holds anything of the player's; the
    // folders the removal emptied go.
    EXPECT_TRUE(fs::is_directory(game.path() / "dir"));
    EXPECT_EQ(read_file(game.path() / "dir" / "mine.txt").value(), "the player's");
    EXPECT_FALSE(fs::exists(game.path() / "emptied"));
    EXPECT_FALSE(fs::exists(game.path() / "one.dll"));
    EXPECT_FALSE(fs::exists(game.path() / "dir" / "two.dll"));
    EXPECT_FALSE(fs::exists(state_file_path(loc)));
    // The state file went with the files, so a second removal finds the empty state and has
    // nothing to do.
    EXPECT_EQ(remove_installed_files(loc), 0u);
}

TEST(StateFile, ListComponentStates) {
    TempDir game;
    const fs::path dir = game.path() / ".vorna_launcher";
    // A folder with a fitting name is listed too: the listing goes by name and does not check the
    // kind of entry.
    fs::create_directories(dir / "component-x.json");
    // Only the first name yields an id. The others have an empty id, no "component-" at the start,
    // or a different ending.
    for (const char* name :
         {"component-mymod.json", "component-.json", "state.json", "component-a.tmp", "xcomponent-b.json"}) {
        write_file_atomic(dir / name, "{}").value();
    }
    auto ids = list_component_states(game.path());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"mymod", "x"}));
}

TEST(StateFile, SizeAndTime) {
    TempDir dir;
    const fs::path f = dir.path() / "f";
    write_file_atomic(f, "hello").value();
    // 987654321 ns is cut down, not rounded, to a multiple of 100, giving 987654300.
    set_mtime(f, 1700000000, 987654321);
    auto m = file_size_mtime(f);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->first, 5u);
    EXPECT_EQ(m->second, 1700000000987654300ULL);
    // Zero is a valid time and must not be confused with a failure.
    set_mtime(f, 0, 0);
    EXPECT_EQ(file_size_mtime(f)->second, 0u);
    // A time before 1970 does not fit the unsigned value, so the result is none, as for a missing
    // file.
    set_mtime(f, -1, 0);
    EXPECT_FALSE(file_size_mtime(f));
    EXPECT_FALSE(file_size_mtime(dir.path() / "missing"));
    // Bytes below 0x10 must keep their leading zero.
    const std::uint8_t bytes[] = {0x00, 0xab, 0x0f};
    EXPECT_EQ(hex_lower(bytes, 3), "00ab0f");
    EXPECT_EQ(hex_lower(bytes, 0), "");
}

// ---- the sync journal ------------------------------------------------------------------------------

TEST(SyncJournal, WrittenReadAndRemoved) {
    TempDir game;
    const auto mod = main_state_location(game.path());
    // The journal's name is cleaned like the state's, so "my hud" becomes "myhud".
    const auto addon = component_state_location(game.path().string(), "my hud");
    EXPECT_EQ(journal_file_path(mod), game.path() / ".vorna_launcher" / "state.journal");
    EXPECT_EQ(journal_file_path(addon), game.path() / ".vorna_launcher" / "component-myhud.journal");
    // With no journal on disk the result is none, which differs from a journal that lists no
    // files, as written for the component below.
    EXPECT_EQ(load_sync_journal(mod), std::nullopt);

    const SyncJournal journal{4321, {{"data/ü.bin", SHA_A}, {"Vorna.module", std::string(64, 'b')}}};
    ASSERT_TRUE(write_sync_journal(mod, journal));
    ASSERT_TRUE(write_sync_journal(addon, SyncJournal{7, {}}));
    EXPECT_EQ(load_sync_journal(mod), journal);
    EXPECT_EQ(load_sync_journal(addon), (SyncJournal{7, {}}));
    // Only component journals are listed; the main mod's journal is there as well but does not
    // appear.
    EXPECT_EQ(list_component_journals(game.path()), std::vector<std::string>{"myhud"});
    // A journal is no state.
    EXPECT_TRUE(list_component_states(game.path()).empty());
    EXPECT_EQ(names_in(game.path() / ".vorna_launcher"),
              (std::vector<std::string>{"component-myhud.journal", "state.journal"}));

    remove_sync_journal(mod);
    EXPECT_EQ(load_sync_journal(mod), std::nullopt);
}

TEST(SyncJournal, DamagedOrHostileJournalsNameNoFileOutside) {
    // An unsafe path drops only its own entry, while an entry without a digest makes the whole
    // text unreadable. The refused pid, 4294967296, is 2^32, one more than 32 bits can hold.
    struct Case {
        const char* name;
        std::string text;
        std::optional<SyncJournal> read;
    } cases[] = {
        {"empty", R"({"pid":1,"files":[]})", SyncJournal{1, {}}},
        {"unsafe paths dropped",
         R"({"pid":2,"files":[{"path":"../x","sha":"s"},{"path":"/etc/passwd","sha":"s"},{"path":"a","sha":"s"}]})",
         SyncJournal{2, {{"a", "s"}}}},
        {"entry lacks sha", R"({"pid":1,"files":[{"path":"a"}]})", std::nullopt},
        {"pid too large", R"({"pid":4294967296,"files":[]})", std::nullopt},
        {"cut short", R"({"pid":1,"files":[{"path":"a",)", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_sync_journal(c.text), c.read) << c.name;

    // A journal file that does not read is still a journal: some sync placed files here.
    TempDir game;
    const auto mod = main_state_location(game.path());
    fs::create_directories(game.path() / ".vorna_launcher");
    write_file_atomic(journal_file_path(mod), "{\"pid\":").value();
    // Parsing alone gives none for broken text, but loading turns it into an empty journal, so
    // callers can still tell it from a file that is not there.
    EXPECT_EQ(load_sync_journal(mod), SyncJournal{});
}
