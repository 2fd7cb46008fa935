#pragma once
// A fixture tree for the log report and its upload: a Steam library with the game folder and the
// game's compatibility prefix, the launcher's data folder and a search path holding only the fake
// event-log tool; and readers of a report's section headings and sections.
#include "game_tree.hpp"
#include "scoped_env.hpp"
#include "vorna/diag/log_report.hpp"
#include "vorna/fsutil.hpp"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vorna::test {

namespace fs = std::filesystem;

constexpr std::string_view GAME_DOCS = "My Games/Dawn of War II - Retribution";

// A fixture tree: a Steam library with the game folder and the game's compatibility prefix (its
// documents, local application data and program data), the launcher's data folder and a folder for
// the event-log tool, which is the whole search path. Its own path never mentions the game or the
// mod, since the crash filters look for those words in whole paths.
class LogTree {
  public:
    LogTree() {
        std::string tmpl = (fs::temp_directory_path() / "diag-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        root_ = tmpl;
        std::string lower = ascii_lower(root_.native());
        if (lower.find("vorna") != std::string::npos || lower.find("dow2") != std::string::npos)
            throw std::runtime_error("temporary folder mentions the game: " + root_.string());
        lib = root_ / "lib";
        game = lib / "steamapps/common/Dawn of War II - Retribution";
        dlls = game / "Vorna_DLLs";
        fs::path drive_c = lib / "steamapps/compatdata/56400/pfx/drive_c";
        docs = drive_c / "users/steamuser/Documents";
        local = drive_c / "users/steamuser/AppData/Local";
        program_data = drive_c / "ProgramData";
        data = root_ / "data";
        bin = root_ / "bin";
        home = root_ / "home";
        for (const auto& d : {dlls, docs, local, program_data, data, bin, home})
            fs::create_directories(d);
        env_.set("PATH", bin.string());
        env_.set("HOME", home.string());
        env_.unset("XDG_CONFIG_HOME");
        env_.unset("XDG_DATA_HOME");
        now = std::chrono::system_clock::now();
    }
    ~LogTree() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    LogTree(const LogTree&) = delete;
    LogTree& operator=(const LogTree&) = delete;

    // A file with its content, last written `age` before `now`.
    fs::path file(const fs::path& path, std::string_view content,
                  std::chrono::system_clock::duration age = std::chrono::minutes(1)) const {
        fs::create_directories(path.parent_path());
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(content.data(), static_cast<std::streamsize>(content.size()));
        }
        set_age(path, age);
        return path;
    }
    // A file of `size` zero bytes that takes no room on the disk.
    fs::path sparse(const fs::path& path, std::uint64_t size,
                    std::chrono::system_clock::duration age = std::chrono::minutes(1)) const {
        file(path, "");
        fs::resize_file(path, size);
        set_age(path, age);
        return path;
    }
    void set_age(const fs::path& path, std::chrono::system_clock::duration age) const {
        auto t = std::chrono::duration_cast<std::chrono::nanoseconds>((now - age).time_since_epoch()).count();
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = t / 1'000'000'000;
        times[0].tv_nsec = times[1].tv_nsec = t % 1'000'000'000;
        ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    // The event-log tool: a script that records its arguments and prints `output`.
    void event_tool(std::string_view output) const {
        fs::path out = root_ / "events.txt";
        file(out, output);
        file(bin / "wevtutil", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                   (root_ / "args.txt").string() + "'\nexec /bin/cat '" + out.string() +
                                   "'\n");
        fs::permissions(bin / "wevtutil", fs::perms::owner_all);
    }
    // An event-log tool that never ends: it writes its process id, starts a helper that writes its own
    // and waits for it; both would sleep for an hour.
    void hanging_event_tool() const {
        file(bin / "wevtutil", "#!/bin/sh\necho $$ > '" + (root_ / "tool.pid").string() +
                                   "'\n/bin/sleep 3600 &\necho $! > '" + (root_ / "helper.pid").string() +
                                   "'\nwait\n");
        fs::permissions(bin / "wevtutil", fs::perms::owner_all);
    }
    std::string tool_args() const { return read_file(root_ / "args.txt").value_or(""); }
    const fs::path& root() const { return root_; }

    LogPlaces places() const {
        LogPlaces p = system_log_places(game, data);
        p.now = [n = now] { return n; };
        return p;
    }
    LogJob job() const {
        LogJob j;
        j.game_dir = game;
        return j;
    }
    LogBundle collect() const { return collect_log_report(job(), places()); }

    fs::path lib, game, dlls, docs, local, program_data, data, bin, home;
    std::chrono::system_clock::time_point now;

  private:
    fs::path root_;
    ScopedEnv env_;
};

// The section headings of a report, in order: the path and what the parenthesis holds after it.
struct Heading {
    std::string path;
    std::string rest; // e.g. "12 bytes", "12 bytes, +5 new", "3 bytes, base64"
    std::string tail; // what follows ") " ("===", "— skipped, upload is full ===", ...)
};

inline std::vector<Heading> headings(const std::string& report) {
    std::vector<Heading> out;
    std::size_t pos = 0;
    while ((pos = report.find("\n=== ", pos)) != std::string::npos) {
        std::size_t start = pos + 5;
        std::size_t end = report.find('\n', start);
        std::string line = report.substr(start, end - start);
        pos = end;
        std::size_t open = line.rfind(" (");
        std::size_t close = line.find(") ", open);
        if (open == std::string::npos || close == std::string::npos) continue;
        out.push_back(
            {line.substr(0, open), line.substr(open + 2, close - open - 2), line.substr(close + 2)});
    }
    return out;
}

inline std::vector<std::string> heading_paths(const std::string& report) {
    std::vector<std::string> out;
    for (const auto& h : headings(report))
        out.push_back(h.path);
    return out;
}

// The text of the section of `path` (between its heading line and the blank line after it).
inline std::string section_of(const std::string& report, const fs::path& path) {
    std::string mark = "=== " + path.string() + " (";
    std::size_t at = report.find(mark);
    if (at == std::string::npos) return "<no section>";
    std::size_t body = report.find('\n', at) + 1;
    std::size_t end = report.find("\n\n=== ", body);
    if (end == std::string::npos) end = report.rfind("\n\n");
    return report.substr(body, end - body);
}

inline std::string head_of(const std::string& report) {
    return report.substr(0, report.find("\n\n") + 2);
}

} // namespace vorna::test
