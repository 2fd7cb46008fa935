// vorna-test-mirror: a loopback mirror holding a small signed release, for the page tests in real mode.
//
//   vorna-test-mirror FOLDER [--rate BYTES_PER_SECOND] [--delay MS]
//
// Publishes into FOLDER what the maker's mirror serves: the catalogue "launcher.json" with its signature
// (the test key, which the loopback built-ins trust), two channels of the mod ("stable" 1.0, the main one,
// and "beta" 1.1, which changes one file and adds one) and the add-on "hud" (pinned on the home view), each
// version with its signed manifest and its content blobs. It then serves FOLDER on 127.0.0.1 (an ephemeral
// port), prints one line {"url":"http://127.0.0.1:PORT/"} and runs until its standard input closes.
// With --rate the large blobs (the 3 MiB archives) come as over a slow line, at that many bytes a second;
// with --delay the first byte of every answer comes that many milliseconds late, as over a line with
// that round trip.
// A line "close" on its standard input closes the mirror as a server that goes away does: the listener
// and every connection, also one in the middle of a body. Any other line is a catalogue the maker
// publishes in place of the served one (signed with the test key, as given), answered by the line
// {"published":true} once it is served. Test-only; never installed.
#include "loopback_mirror.hpp"
#include "manifest_writer.hpp"
#include "test_keys.hpp"
#include "vorna/fsutil.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

namespace {

constexpr const char* CATALOGUE = R"({
  "schema": 1,
  "channels": [
    {"id": "stable", "version": "1.0", "default": true, "name": "Vorna 1.0", "description": "Stable"},
    {"id": "beta", "version": "1.1", "name": "Vorna 1.1 beta", "badge": "Beta", "description": "Next version"}
  ],
  "components": [
    {"id": "hud", "version": "hud-1", "default": true, "home": true, "category": "interface",
     "name": "Battle HUD", "description": "A clearer battle overlay", "inject": "Hud.dll"}
  ],
  "news": [{"date": "2025-05-30", "title": "Vorna 1.1 beta is out", "text": "Try the next version."}],
  "events": []
})";

void put(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    if (!vorna::write_file_atomic(path, content)) throw std::runtime_error("cannot write " + path.string());
}

// Content that does not repeat, so that the chunker cuts real chunks and a download has some length.
std::string filler(char seed, size_t size) {
    std::string s(size, '\0');
    unsigned x = static_cast<unsigned char>(seed) * 2654435761u + 1;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

void publish(const fs::path& root) {
    const fs::path trees = root / "trees", served = root / "served";
    put(trees / "1.0" / "Vorna.module", "module 1.0");
    put(trees / "1.0" / "data" / "core.sga", filler('a', 3 << 20));
    put(trees / "1.1" / "Vorna.module", "module 1.1");
    put(trees / "1.1" / "data" / "core.sga", filler('b', 3 << 20));
    put(trees / "1.1" / "data" / "maps.sga", filler('c', 1 << 20));
    put(trees / "hud-1" / "Vorna_DLLs" / "Hud.dll", "hud library");
    for (const char* version : {"1.0", "1.1", "hud-1"})
        vorna::publish_version(trees / version, served, version);
    put(served / "launcher.json", CATALOGUE);
    put(served / "launcher.json.sig", vorna::test::sign_with_test_key(CATALOGUE));
}

} // namespace

// The blobs of at least 1 MiB come at `rate` bytes a second.
void slow_large_blobs(vorna::test::LoopbackMirror& mirror, const fs::path& served, std::uint64_t rate) {
    for (const auto& entry : fs::directory_iterator(served / "blobs")) {
        if (!entry.is_regular_file() || entry.file_size() < (1u << 20)) continue;
        vorna::test::PathRule slow;
        slow.bytes_per_second = rate;
        slow.block_size = 16 * 1024;
        mirror.set_rule("blobs/" + entry.path().filename().string(), slow);
    }
}

int main(int argc, char** argv) {
    std::uint64_t rate = 0, delay = 0;
    bool usable = argc >= 2;
    for (int i = 2; usable && i < argc; i += 2) {
        const std::string_view name = argv[i];
        const std::uint64_t value = i + 1 < argc ? std::strtoull(argv[i + 1], nullptr, 10) : 0;
        if (name == "--rate" && value > 0)
            rate = value;
        else if (name == "--delay" && value > 0)
            delay = value;
        else
            usable = false;
    }
    if (!usable) {
        std::fprintf(stderr, "usage: vorna-test-mirror FOLDER [--rate BYTES_PER_SECOND] [--delay MS]\n");
        return 2;
    }
    try {
        const fs::path root = argv[1];
        publish(root);
        vorna::test::LoopbackMirror mirror(root / "served");
        if (rate) slow_large_blobs(mirror, root / "served", rate);
        mirror.set_delay(std::chrono::milliseconds(delay));
        std::printf("{\"url\":\"%s\"}\n", mirror.base_url().c_str());
        std::fflush(stdout);
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.empty()) continue;
            if (line == "close") {
                mirror.stop();
                continue;
            }
            const fs::path served = root / "served";
            put(served / "launcher.json", line);
            put(served / "launcher.json.sig", vorna::test::sign_with_test_key(line));
            std::printf("{\"published\":true}\n");
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vorna-test-mirror: %s\n", e.what());
        return 1;
    }
    return 0;
}
