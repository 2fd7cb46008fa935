#pragma once
// Fake compatibility tools for starting a Windows program: Valve-style Proton folders in a library,
// custom tools under compatibilitytools.d, Steam's config.vdf mapping, and `wine` in a folder of the
// search path. A recording tool writes how it was started (its path, working folder, session, a
// leaked descriptor, the variables that matter, its arguments) into $VORNA_TEST_TOOL_RECORD; a
// passing tool runs the program itself, as the real tools do in the end.
#include "vorna/fsutil.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fake_compat {

namespace fs = std::filesystem;

enum class Tool { Record, Pass };

inline const fs::path FIXTURES = fs::path(VORNA_TEST_FIXTURES) / "compat";

// Copies the tool script to `at` (creating its folders), executable.
inline fs::path install_tool(const fs::path& at, Tool tool) {
    fs::create_directories(at.parent_path());
    fs::copy_file(FIXTURES / (tool == Tool::Record ? "record-tool" : "pass-tool"), at,
                  fs::copy_options::overwrite_existing);
    fs::permissions(at, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
    return at;
}

// A Valve Proton folder in a library: <library>/steamapps/common/<name>/proton.
inline fs::path valve_proton(const fs::path& library, const std::string& name, Tool tool) {
    const fs::path folder = library / "steamapps" / "common" / name;
    install_tool(folder / "proton", tool);
    return folder;
}

// A custom tool in <root>/compatibilitytools.d/<folder>, declared under `internal_name` by its
// compatibilitytool.vdf.
inline fs::path custom_tool(const fs::path& tools_dir, const std::string& folder,
                            const std::string& internal_name, Tool tool) {
    const fs::path dir = tools_dir / folder;
    install_tool(dir / "proton", tool);
    const std::string vdf =
        "\"compatibilitytools\"\n{\n  \"compat_tools\"\n  {\n    \"" + internal_name +
        "\" // the internal name\n    {\n      \"install_path\" \".\"\n      \"display_name\" \"" +
        internal_name +
        "\"\n      \"from_oslist\"  \"windows\"\n      \"to_oslist\"    \"linux\"\n    }\n  }\n}\n";
    vorna::write_file_atomic(dir / "compatibilitytool.vdf", vdf).value();
    return dir;
}

// <root>/config/config.vdf with CompatToolMapping entries (application id or "0", tool name).
inline void map_tools(const fs::path& steam_root,
                      const std::vector<std::pair<std::string, std::string>>& mapping) {
    std::string text =
        "\"InstallConfigStore\"\n{\n\t\"Software\"\n\t{\n\t\t\"Valve\"\n\t\t{\n\t\t\t\"Steam\"\n\t\t\t{\n"
        "\t\t\t\t\"CompatToolMapping\"\n\t\t\t\t{\n";
    for (const auto& [key, name] : mapping)
        text += "\t\t\t\t\t\"" + key + "\"\n\t\t\t\t\t{\n\t\t\t\t\t\t\"name\"\t\t\"" + name +
                "\"\n\t\t\t\t\t\t\"config\"\t\t\"\"\n\t\t\t\t\t\t\"priority\"\t\t\"250\"\n\t\t\t\t\t}\n";
    text += "\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}\n";
    fs::create_directories(steam_root / "config");
    vorna::write_file_atomic(steam_root / "config" / "config.vdf", text).value();
}

// What a recording tool wrote.
struct Record {
    std::string tool, cwd, fd, session;
    std::map<std::string, std::string> env; // only the variables that were set
    std::vector<std::string> args;
};

// Waits for the record (it is renamed into place whole); the deadline only stops a broken run.
inline std::optional<Record> wait_for_record(const fs::path& file,
                                             std::chrono::seconds deadline = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::error_code ec;
    while (!fs::exists(file, ec) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto text = vorna::read_file(file);
    if (!text) return std::nullopt;
    Record r;
    std::string_view t = *text;
    while (!t.empty()) {
        const size_t nl = t.find('\n');
        const std::string_view line = t.substr(0, nl);
        t.remove_prefix(nl == std::string_view::npos ? t.size() : nl + 1);
        if (line == "--") break;
        const size_t eq = line.find('=');
        const std::string key(line.substr(0, eq)), value(line.substr(eq + 1));
        if (key == "tool")
            r.tool = value;
        else if (key == "cwd")
            r.cwd = value;
        else if (key == "fd")
            r.fd = value;
        else if (key == "session")
            r.session = value;
        else
            r.env[key] = value;
    }
    while (!t.empty()) {
        const size_t z = t.find('\0');
        r.args.emplace_back(t.substr(0, z));
        t.remove_prefix(z == std::string_view::npos ? t.size() : z + 1);
    }
    return r;
}

} // namespace fake_compat
