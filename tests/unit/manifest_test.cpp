/*
 * Builds manifests byte by byte and checks exactly what the parser returns for them, then
 * publishes a real file tree and reads the result back. The small helpers emit one header or one
 * file record, and the tests join, cut or forge these pieces. Success and failure are both reduced
 * to a string, so a table can hold the expected outcome of each case. The last test goes through
 * the writer instead, and ties together the manifest, its signature and the stored blobs.
 */
#include "manifest_writer.hpp"
#include "temp_dir.hpp"
#include "test_keys.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/signature.hpp"
#include "vorna/sync/manifest.hpp"

#include <gtest/gtest.h>

using namespace vorna;

namespace {

// Emits the value low byte first, in as many bytes as T has, so the template argument sets the
// field width: le<std::uint32_t>(65) gives 41 00 00 00. Callers name T because a bare literal
// would be taken as an int.
template <class T> std::string le(T value) {
    std::string out;
    for (size_t i = 0; i < sizeof(T); ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    return out;
}

// The version goes in with its own 4-byte length, but file_count is written as given. The caller
// must append that many records, or leave them out on purpose to forge a count.
std::string header(std::string_view version, std::uint32_t file_count) {
    return std::string(MANIFEST_MAGIC) + le<std::uint32_t>(static_cast<std::uint32_t>(version.size())) +
           std::string(version) + le<std::uint32_t>(file_count);
}

// Neither chunk_count nor size is checked against chunk_bytes, so a test can claim more chunks
// than it supplies. With the defaults a record takes 46 bytes plus the path: 2 for the path
// length, 8 for the size, 32 for the digest and 4 for the chunk count.
std::string file_record(std::string_view path, std::uint64_t size = 5, std::uint32_t chunk_count = 0,
                        std::string_view chunk_bytes = {}) {
    return le<std::uint16_t>(static_cast<std::uint16_t>(path.size())) + std::string(path) +
           le<std::uint64_t>(size) + std::string(32, '\x11') + le<std::uint32_t>(chunk_count) +
           std::string(chunk_bytes);
}

std::string error_of(std::string_view bytes) {
    auto parsed = parse_component_manifest(bytes);
    return parsed ? "<ok>" : parsed.error();
}

} // namespace

// The cases also fix the order of the checks. Seven bytes are too few to judge the magic, while
// eight wrong ones are refused for what they say. A version length above the limit is refused
// before its bytes are looked for, so 0xffffffff with nothing behind it is a bad version and not a
// truncation.
TEST(ManifestReader, HeaderErrors) {
    // In the UTF-8 cases the index counts bytes from the start of the version. A sequence cut off
    // by the end is "incomplete", but the same two bytes followed by 'x' are "invalid", since more
    // input could not complete them.
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    } cases[] = {
        {"empty", "", "manifest truncated"},
        {"seven bytes", "VNUPD00", "manifest truncated"},
        {"wrong magic", "VNUPD002", "not an Vorna manifest"},
        {"wrong magic, long", "XXXXXXXX" + le<std::uint32_t>(0) + le<std::uint32_t>(0),
         "not an Vorna manifest"},
        {"magic only", "VNUPD001", "manifest truncated"},
        {"magic and 3 bytes", "VNUPD001\x01\x00\x00", "manifest truncated"},
        {"version length 65",
         std::string(MANIFEST_MAGIC) + le<std::uint32_t>(65) + std::string(65, 'v') + le<std::uint32_t>(0),
         "bad version"},
        {"version length huge", std::string(MANIFEST_MAGIC) + le<std::uint32_t>(0xffffffffu), "bad version"},
        {"version cut short", std::string(MANIFEST_MAGIC) + le<std::uint32_t>(5) + "1.2",
         "manifest truncated"},
        {"no file count", std::string(MANIFEST_MAGIC) + le<std::uint32_t>(3) + "1.2", "manifest truncated"},
        {"file count cut short", std::string(MANIFEST_MAGIC) + le<std::uint32_t>(0) + "\x01\x00",
         "manifest truncated"},
        {"bad utf-8 version", header("1.\xff", 0), "invalid utf-8 sequence of 1 bytes from index 2"},
        {"incomplete utf-8 version", header("1\xe6\x97", 0), "incomplete utf-8 byte sequence from index 1"},
        {"surrogate in version", header("\xed\xa0\x80", 0), "invalid utf-8 sequence of 1 bytes from index 0"},
        {"bad continuation", header("a\xe6\x97x", 0), "invalid utf-8 sequence of 2 bytes from index 1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(c.bytes), c.error) << c.name;
}

// Together with the refused length of 65 above, this puts the limit at 64 inclusive. A length of
// zero is valid and gives an empty version.
TEST(ManifestReader, VersionLengths) {
    const std::string v64(64, '7');
    auto m = parse_component_manifest(header(v64, 0));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->version, v64);
    EXPECT_TRUE(m->files.empty());

    auto empty = parse_component_manifest(header("", 0));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->version, "");
}

TEST(ManifestReader, EmptyAndTrailingBytes) {
    auto m = parse_component_manifest(header("1.0", 0));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->version, "1.0");
    EXPECT_TRUE(m->files.empty());
    // The reader stops after the number of records the header announces and ignores what follows.
    auto extra = parse_component_manifest(header("1.0", 1) + file_record("a/b.dll") + "trailing junk");
    ASSERT_TRUE(extra) << extra.error();
    ASSERT_EQ(extra->files.size(), 1u);
    EXPECT_EQ(extra->files[0].path, "a/b.dll");
}

TEST(ManifestReader, ReadsRecords) {
    // A chunk entry is 12 bytes, the 4-byte length first and then the 8-byte value, whereas
    // ChunkRef takes them the other way round. The second record only reads correctly if exactly 2
    // * 12 bytes were consumed before it.
    const std::string chunks = le<std::uint32_t>(4096) + le<std::uint64_t>(0x0102030405060708ULL) +
                               le<std::uint32_t>(17) + le<std::uint64_t>(0xfffffffffffffffeULL);
    auto m = parse_component_manifest(header("2.0", 2) + file_record("Vorna_DLLs/x.dll", 4113, 2, chunks) +
                                      file_record("a.b/c", 0));
    ASSERT_TRUE(m) << m.error();
    ASSERT_EQ(m->files.size(), 2u);
    EXPECT_EQ(m->files[0].size, 4113u);
    EXPECT_EQ(m->files[0].digest[0], 0x11);
    ASSERT_EQ(m->files[0].chunks.size(), 2u);
    EXPECT_EQ(m->files[0].chunks[0], (ChunkRef{0x0102030405060708ULL, 4096}));
    EXPECT_EQ(m->files[0].chunks[1], (ChunkRef{0xfffffffffffffffeULL, 17}));
    EXPECT_EQ(m->files[1].path, "a.b/c");
    EXPECT_TRUE(m->files[1].chunks.empty());
}

// Two dots are refused anywhere in a path, not just as a whole component, so "a/b..c" fails while
// "a.b/c" passes. Empty and "." components, backslashes, colons and control characters including
// 0x7f are refused too.
TEST(ManifestReader, UnsafePaths) {
    struct Case {
        std::string path;
        bool ok;
    } cases[] = {
        {"a/b/c.dll", true},  {"a.b/c", true},  {"x", true},       {"a/../b", false}, {"/abs", false},
        {"dir\\file", false}, {"C:x", false},   {"a/b..c", false}, {"..", false},     {"", false},
        {"a//b", false},      {"a/", false},    {"a\tb", false},   {"a\nb", false},   {"a\x7f", false},
        {"./a", false},       {"a/./b", false}, {"\x01", false},
    };
    for (const auto& c : cases) {
        // The unsafe path comes first, so the rest of the record need not even be there.
        std::string bytes =
            header("1", 1) + le<std::uint16_t>(static_cast<std::uint16_t>(c.path.size())) + c.path;
        // Drops the two length bytes of the empty path, because the real length and path are
        // already in place. The size, digest and chunk count remain.
        if (c.ok) bytes += file_record("").substr(2);
        const std::string expected = c.ok ? "<ok>" : "unsafe path in manifest: " + c.path;
        EXPECT_EQ(error_of(bytes), expected) << c.path;
    }
}

// A version's paths must name distinct files that can all be on disk at once, also where the game folder
// ignores letter case.
TEST(ManifestReader, PathsThatClashAreRefusedWhole) {
    // A duplicate is reported by its later spelling, but a clash of file and folder names the file
    // whichever came first. A path counts as a folder only up to a slash, so "Vorna/ab" does not
    // clash with "Vorna/a/b".
    struct Case {
        std::vector<std::string> paths;
        std::string error;
    } cases[] = {
        {{"Vorna/a.txt", "Vorna/b.txt"}, "<ok>"},
        {{"Vorna/dup.txt", "Vorna/x", "Vorna/dup.txt"}, "manifest lists Vorna/dup.txt twice"},
        {{"Vorna/Dup.txt", "vorna/dup.TXT"}, "manifest lists vorna/dup.TXT twice (letter case aside)"},
        {{"Vorna/a/b", "Vorna/a"}, "manifest lists Vorna/a both as a file and as a folder"},
        {{"Vorna/a", "Vorna/a/b/c"}, "manifest lists Vorna/a both as a file and as a folder"},
        {{"Vorna/A", "vorna/a/b"}, "manifest lists Vorna/A both as a file and as a folder"},
        // Folders whose names differ in case hold different files: allowed.
        {{"Vorna/Maps/x.map", "vorna/maps/y.map"}, "<ok>"},
        {{"Vorna/ab", "Vorna/a/b", "Vorna/a.b"}, "<ok>"},
    };
    for (const auto& c : cases) {
        std::string bytes = header("1", static_cast<std::uint32_t>(c.paths.size()));
        for (const auto& p : c.paths)
            bytes += file_record(p);
        EXPECT_EQ(error_of(bytes), c.error) << c.paths.front();
    }
}

// The index is relative to the path, not to the manifest: the stray byte in "ok/\xc3" is at 3. The
// second path is an overlong form of '/', which must not get through as a separator.
TEST(ManifestReader, PathMustBeUtf8) {
    EXPECT_EQ(error_of(header("1", 1) + file_record("ok/\xc3")),
              "incomplete utf-8 byte sequence from index 3");
    EXPECT_EQ(error_of(header("1", 1) + file_record("\xc0\xaf")),
              "invalid utf-8 sequence of 1 bytes from index 0");
}

TEST(ManifestReader, TruncatedRecordsAndForgedCounts) {
    // The 24 zero bytes are two chunk entries of 12 bytes each. The uncut manifest has to parse,
    // or the cuts below would prove nothing.
    const std::string full = header("1", 1) + file_record("a/b", 24, 2, std::string(24, '\0'));
    ASSERT_TRUE(parse_component_manifest(full));
    const size_t header_len = header("1", 1).size();
    // Every cut inside the file record is a truncation, wherever it falls.
    for (size_t cut = header_len; cut < full.size(); ++cut) {
        EXPECT_EQ(error_of(std::string_view(full).substr(0, cut)), "manifest truncated") << cut;
    }
    // A count must not be believed before the data is there: 0xffffffff chunks of 12 bytes would
    // be about 51 GB if room were made for them up front.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"chunk count larger than the data",
         header("1", 1) + file_record("a", 5, 0xffffffffu, std::string(12, '\0'))},
        {"file count of 4e9 over a short body", header("1", 4000000000u) + file_record("a")},
        {"file count of 4e9 and nothing", header("1", 4000000000u)},
        {"path length past the end", header("1", 1) + le<std::uint16_t>(0xffff) + "abc"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(c.bytes), "manifest truncated") << c.name;
}

// The position moves only when the bytes are handed out, so after a refusal it still points at the
// same place.
TEST(ManifestReader, TakeBytesNeverWraps) {
    std::string data = "abcdef";
    std::uint64_t pos = 2;
    auto got = take_bytes(data, pos, 3);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "cde");
    EXPECT_EQ(pos, 5u);
    EXPECT_FALSE(take_bytes(data, pos, 2));
    EXPECT_EQ(pos, 5u);
    // 5 plus the largest 64-bit value wraps to 4, which is below the size of 6, so a plain check
    // of the sum would let this through.
    EXPECT_FALSE(take_bytes(data, pos, ~std::uint64_t{0}));
    EXPECT_EQ(pos, 5u);
    // A position past the end fails even for zero bytes; here size minus position would wrap.
    pos = 100;
    EXPECT_FALSE(take_bytes(data, pos, 0));
}

TEST(ManifestWriter, RoundTripsThroughTheReaderAndSigns) {
    TempDir dir;
    const auto tree = dir.path() / "tree";
    fs::create_directories(tree / "Vorna_DLLs");
    std::string big(200000, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_file_atomic(tree / "Vorna_DLLs" / "a.dll", big).value();
    write_file_atomic(tree / "readme.txt", "hello").value();
    write_file_atomic(tree / "empty.bin", "").value();

    auto published = publish_version(tree, dir.path() / "mirror", "1.2.3");
    EXPECT_EQ(published.signature.size(), 89u);
    EXPECT_EQ(read_file(dir.path() / "mirror" / "1.2.3.manifest.sig").value(), published.signature);
    const std::string key = test::test_public_key_b64();
    EXPECT_TRUE(verify_signature(key, published.manifest_bytes, published.signature));
    // One extra byte breaks the signature, which matters because the reader itself ignores
    // trailing bytes.
    EXPECT_FALSE(verify_signature(key, published.manifest_bytes + "x", published.signature));
    // A manifest signed with another key does not verify under the test key.
    const auto other = test::generate_key_pair();
    // Passing false leaves the blobs out, as the check for the folder below shows.
    auto foreign = publish_version(tree, dir.path() / "foreign", "1.2.3", false, other.private_pem);
    EXPECT_FALSE(verify_signature(key, foreign.manifest_bytes, foreign.signature));
    EXPECT_TRUE(verify_signature(other.public_b64, foreign.manifest_bytes, foreign.signature));
    EXPECT_FALSE(fs::exists(dir.path() / "foreign" / "blobs"));

    auto bytes = read_file(dir.path() / "mirror" / "1.2.3.manifest").value();
    EXPECT_EQ(bytes, published.manifest_bytes);
    auto parsed = parse_component_manifest(bytes);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, published.manifest);
    ASSERT_EQ(parsed->files.size(), 3u);
    // Files come in byte order of their paths, not in the order written: 'V' sorts before 'e', and
    // empty.bin precedes readme.txt.
    EXPECT_EQ(parsed->files[0].path, "Vorna_DLLs/a.dll");
    EXPECT_EQ(parsed->files[1].path, "empty.bin");
    EXPECT_TRUE(parsed->files[1].chunks.empty());
    // The chunk lengths must add up to the whole file, 200000 bytes.
    std::uint64_t sum = 0;
    for (const auto& c : parsed->files[0].chunks)
        sum += c.length;
    EXPECT_EQ(sum, big.size());
    // A blob is stored unchanged under the hex digest of the whole file.
    EXPECT_EQ(read_file(dir.path() / "mirror" / "blobs" / to_hex(parsed->files[0].digest)).value(), big);
}
