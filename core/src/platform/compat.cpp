// Linux stand-in for starting a Windows program: Steam's Proton for the game's application, else
// Wine. Only Steam's own files are read (config.vdf, compatibilitytool.vdf, the library folders).
#include "vorna/fsutil.hpp"
#include "vorna/platform_compat.hpp"
#include "vorna/text.hpp"
#include "vorna/vdf.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorna {

namespace {

// The error_code overload does not throw: a path that is missing or cannot be read simply counts
// as no folder.
bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// The mark of a usable tool throughout: a regular file "proton" directly inside, the same one
// compat_request later starts.
bool has_proton(const fs::path& tool) {
    std::error_code ec;
    return fs::is_regular_file(tool / "proton", ec);
}

std::optional<fs::path> steamapps_of(const fs::path& folder) {
    auto p = find_child_icase(folder, "steamapps");
    if (p && is_dir(*p)) return p;
    return std::nullopt;
}

// The sub-folders of `dir`, in name order so that the choice never depends on the listing order.
std::vector<fs::path> sub_folders(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A folder that is missing or cannot be opened gives an empty list, so callers need not check
    // for it first.
    if (ec) return out;
    for (const auto& entry : it) {
        // Each entry has its own error code, so one that cannot be examined is left out without
        // ending the listing.
        std::error_code type_ec;
        if (entry.is_directory(type_ec)) out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Every folder of the libraries' steamapps/common, library by library.
std::vector<fs::path> common_folders(const std::vector<fs::path>& libraries) {
    std::vector<fs::path> out;
    for (const auto& lib : libraries) {
        auto steamapps = steamapps_of(lib);
        if (!steamapps) continue;
        for (auto& f : sub_folders(resolve_icase(*steamapps, "common")))
            out.push_back(std::move(f));
    }
    return out;
}

// What the name of a Valve Proton folder says about it.
struct ProtonName {
    // The values are an order: newer compares them with >, so a numbered Proton goes before
    // Experimental, and Experimental before the rest.
    enum Tier { Other = 0, Experimental = 1, Numbered = 2 };
    Tier tier = Other;
    std::vector<std::uint64_t> version; // "Proton 5.13" gives {5, 13}
    bool plain = true;                  // nothing follows the version
};

// Reads a folder name in any letter case; nullopt means it does not start with "Proton " or has
// nothing after it. "Proton 9.0 (Beta)" gives Numbered, {9, 0} and plain false. "Proton -
// Experimental" gives Experimental, and "Proton Hotfix" gives Other with no version.
std::optional<ProtonName> proton_name(std::string_view name) {
    constexpr std::string_view PREFIX = "proton ";
    if (name.size() <= PREFIX.size() || !iequals_ascii(name.substr(0, PREFIX.size()), PREFIX))
        return std::nullopt;
    std::string_view rest = name.substr(PREFIX.size());
    ProtonName out;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!rest.empty() && digit(rest.front())) {
        out.tier = ProtonName::Numbered;
        size_t i = 0;
        while (i < rest.size() && digit(rest[i])) {
            std::uint64_t n = 0;
            size_t digits = 0;
            // Digits after the eighteenth are stepped over but not added, so n stays below 10^18
            // and cannot overflow.
            for (; i < rest.size() && digit(rest[i]); ++i, ++digits)
                if (digits < 18) n = n * 10 + static_cast<std::uint64_t>(rest[i] - '0');
            out.version.push_back(n);
            // A dot continues the version only when a digit follows. In "5.13" the loop goes round
            // again for 13; in "8.x" it stops at the dot, and the remaining ".x" makes the name
            // not plain.
            if (i + 1 < rest.size() && rest[i] == '.' && digit(rest[i + 1]))
                ++i;
            else
                break;
        }
        out.plain = trim_ascii_ws(rest.substr(i)).empty();
    } else if (iequals_ascii(trim_ascii_ws(rest), "- experimental")) {
        out.tier = ProtonName::Experimental;
    }
    return out;
}

// Whether `a` is to be preferred over `b`.
bool newer(const ProtonName& a, const ProtonName& b) {
    if (a.tier != b.tier) return a.tier > b.tier;
    const size_t n = std::max(a.version.size(), b.version.size());
    for (size_t i = 0; i < n; ++i) {
        // Missing parts count as 0, so {9} and {9, 0} are equal. Parts are compared as numbers,
        // which puts 5.13 above 5.9.
        const std::uint64_t x = i < a.version.size() ? a.version[i] : 0;
        const std::uint64_t y = i < b.version.size() ? b.version[i] : 0;
        if (x != y) return x > y;
    }
    // With equal versions "Proton 7.0" goes before "Proton 7.0 (Beta)". Two names that are equal
    // in everything give false both ways, which is what lets best_proton keep the earlier folder.
    return a.plain && !b.plain;
}

// Whether Steam's internal tool name (as config.vdf writes it) names this Valve Proton folder.
bool valve_name_matches(std::string_view mapped, std::string_view folder, const ProtonName& p) {
    const std::string name = ascii_lower(mapped);
    if (name == "proton_experimental") return p.tier == ProtonName::Experimental;
    if (name == "proton_hotfix") return iequals_ascii(folder, "Proton Hotfix");
    constexpr std::string_view PREFIX = "proton_";
    if (!name.starts_with(PREFIX) || p.tier != ProtonName::Numbered || p.version.empty()) return false;
    std::string_view digits = std::string_view(name).substr(PREFIX.size());
    digits = digits.substr(0, digits.find('_')); // "proton_316_beta"
    const std::string major = std::to_string(p.version[0]);
    const std::string minor = p.version.size() > 1 ? std::to_string(p.version[1]) : "0";
    // The internal name runs the version together without a dot: "proton_513" is matched by major
    // "5" and minor "13". A minor of 0 may be left out, so both "proton_9" and "proton_90" name
    // "Proton 9.0". For "proton_316_beta" the digits are "316", which fits 3.16.
    return digits == major + minor || (minor == "0" && digits == major);
}

// The best Valve Proton folder among `folders` that `accept` lets through; the earlier one wins a tie.
template <class Accept>
std::optional<fs::path> best_proton(const std::vector<fs::path>& folders, Accept accept) {
    std::optional<fs::path> best;
    ProtonName best_name;
    for (const auto& f : folders) {
        const std::string name = f.filename().string();
        auto p = proton_name(name);
        // A folder with a fitting name but no "proton" file, such as one left by an unfinished
        // install, cannot win over a working one.
        if (!p || !has_proton(f) || !accept(name, *p)) continue;
        if (!best || newer(*p, best_name)) {
            best = f;
            best_name = *p;
        }
    }
    return best;
}

// A tool that the compatibilitytool.vdf in `folder` declares under `name`.
std::optional<fs::path> declared_tool(const fs::path& folder, std::string_view name) {
    // Most folders under steamapps/common are games without this file; for them the search ends
    // here.
    const auto read = read_vdf_file(folder / "compatibilitytool.vdf");
    if (!read) return std::nullopt;
    const VdfNode& doc = *read;
    const VdfNode* tools = doc.find({"compatibilitytools", "compat_tools"});
    if (!tools) return std::nullopt;
    for (const auto& tool : tools->children) {
        // The tool's key must equal the mapped name exactly, letter case included, unlike the
        // Valve folder names.
        if (!tool.is_block || tool.key != name) continue;
        const VdfNode* install = tool.child("install_path");
        // Without a usable install_path the tool lies in the folder of the file itself.
        const std::string path =
            install && !install->is_block && !install->value.empty() ? install->value : ".";
        if (path.find('\0') != std::string::npos) continue; // names no folder
        // A relative path is joined to the folder, while an absolute one replaces it, as the /
        // operator of paths does.
        fs::path dir = (folder / path).lexically_normal();
        if (has_proton(dir)) return dir;
    }
    return std::nullopt;
}

// Turns a name from Steam's mapping into a tool folder; the first match wins. Declared tools come
// first: those in each root's compatibilitytools.d, then those in the setup's own tool folders,
// then those in the libraries. Valve's Protons are matched by folder name after that, so a
// declared tool of the same name goes before them.
std::optional<fs::path> resolve_tool_name(const CompatSetup& setup, std::string_view name) {
    std::vector<fs::path> tool_dirs;
    for (const auto& root : setup.steam_roots)
        tool_dirs.push_back(root / "compatibilitytools.d");
    tool_dirs.insert(tool_dirs.end(), setup.tool_dirs.begin(), setup.tool_dirs.end());
    for (const auto& dir : tool_dirs)
        for (const auto& folder : sub_folders(dir))
            if (auto tool = declared_tool(folder, name)) return tool;
    const auto common = common_folders(setup.libraries);
    for (const auto& folder : common)
        if (auto tool = declared_tool(folder, name)) return tool;
    return best_proton(common, [&](const std::string& folder, const ProtonName& p) {
        return valve_name_matches(name, folder, p);
    });
}

bool same_folder(const fs::path& a, const fs::path& b) {
    struct stat x {
    }, y{};
    // Compares device and inode instead of text, so a folder reached through a symbolic link is
    // still recognised. If either path cannot be examined they count as different. One directory
    // check is enough, since equal inodes on one device are the same object.
    return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && S_ISDIR(x.st_mode) &&
           x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

std::string program_folder(const SpawnRequest& request) {
    // The working folder given by the caller goes before the program's own, for a program that
    // lies in a sub-folder of its game.
    if (!request.workdir.empty()) return request.workdir;
    return fs::path(request.program).parent_path().string();
}

} // namespace

bool is_windows_program(std::string_view program) {
    constexpr std::string_view EXT = ".exe";
    // The length is checked first, because the subtraction would wrap around for a name shorter
    // than ".exe". Just the name counts here; the file is not opened.
    return program.size() >= EXT.size() && iequals_ascii(program.substr(program.size() - EXT.size()), EXT);
}

std::vector<fs::path> system_compat_tool_dirs() {
    return {"/usr/share/steam/compatibilitytools.d", "/usr/local/share/steam/compatibilitytools.d"};
}

// Prefers the first root that has a config.vdf, since the tool mapping is read from there. If none
// has one, the first root still serves as the client's folder; nullopt means there are no roots at
// all.
std::optional<fs::path> steam_client_root(const CompatSetup& setup) {
    for (const auto& root : setup.steam_roots) {
        std::error_code ec;
        if (fs::is_regular_file(root / "config" / "config.vdf", ec)) return root;
    }
    if (setup.steam_roots.empty()) return std::nullopt;
    return setup.steam_roots.front();
}

// Works on the path's text alone and does not touch the disk: "/l/steamapps/common/Game" gives
// "/l/steamapps". A game outside such a layout gives nullopt.
std::optional<fs::path> steamapps_of_game(const fs::path& game_dir) {
    if (game_dir.empty()) return std::nullopt;
    fs::path game = game_dir.lexically_normal();
    // A trailing slash leaves an empty last part; without this step the game folder itself would
    // be taken for "common".
    if (!game.has_filename()) game = game.parent_path();
    const fs::path common = game.parent_path();
    if (!iequals_ascii(common.filename().string(), "common") ||
        !iequals_ascii(common.parent_path().filename().string(), "steamapps"))
        return std::nullopt;
    return common.parent_path();
}

// Narrows the setup to the one Steam installation that holds the game, so that with several
// installed neither tool nor prefix is taken from the wrong one. If the game is in no Steam
// library, or no root claims its library, the setup comes back unchanged.
CompatSetup game_installation(const CompatSetup& setup, const fs::path& game_dir) {
    const auto steamapps = steamapps_of_game(game_dir);
    const std::optional<fs::path> library =
        steamapps ? std::optional(steamapps->parent_path()) : std::nullopt;
    // root_libraries[i] belongs to steam_roots[i]; the shorter length bounds the index should the
    // two lists differ.
    const std::size_t n = std::min(setup.steam_roots.size(), setup.root_libraries.size());
    if (!library || n == 0) return setup;
    std::optional<std::size_t> owner;
    // A root that is itself the library goes before one that merely lists it, so this pass runs
    // over all roots before the second begins.
    for (std::size_t i = 0; i < n && !owner; ++i)
        if (same_folder(setup.steam_roots[i], *library)) owner = i;
    for (std::size_t i = 0; i < n && !owner; ++i)
        for (const auto& lib : setup.root_libraries[i])
            if (same_folder(lib, *library)) {
                owner = i;
                break;
            }
    if (!owner) return setup;
    // The copy keeps the application id, the search path and the tool folders; just the three
    // Steam lists are narrowed, and they have to change together.
    CompatSetup own = setup;
    own.steam_roots = {setup.steam_roots[*owner]};
    own.libraries = setup.root_libraries[*owner];
    own.root_libraries = {setup.root_libraries[*owner]};
    return own;
}

// Makes the compatdata folder if needed and checks that this account can work in it.
// compat_request calls it before the start, so the player gets a reason and a remedy instead of a
// tool that fails by itself.
Status usable_compat_data(const fs::path& data) {
    // Made as game content is: the player's umask for owner and group, a shared library's setgid
    // group kept, never writable by everyone.
    if (auto made = create_content_folders(data); !made) return fail(made.error());
    const auto refuse = [&](const fs::path& folder, const std::string& why) {
        return fail(folder.string() + " cannot be used by this account: " + why +
                    "; ask its owner to give it to you, or to move it aside so that a new one is made");
    };
    struct stat st {};
    if (::stat(data.c_str(), &st) != 0) return fail(data.string() + ": " + system_error_text(errno));
    // AT_EACCESS asks for the effective user, whom the ownership tests use too. Creating entries
    // in a folder takes both the write and the search permission. For a folder of one's own the
    // system's reason is shown, otherwise the owner's number.
    if (::faccessat(AT_FDCWD, data.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return refuse(data, st.st_uid == ::geteuid()
                                ? system_error_text(errno)
                                : "it belongs to another user (" + std::to_string(st.st_uid) + ")");
    const fs::path prefix = data / "pfx";
    // lstat looks at the entry itself, so a link whose target is gone is not mistaken for a prefix
    // yet to be made.
    if (::lstat(prefix.c_str(), &st) != 0) return {}; // made by the tool on its first start
    // Ownership is required even where the permissions would allow writing, because Wine refuses a
    // prefix that belongs to another user.
    if (st.st_uid != ::geteuid())
        return refuse(prefix, "it belongs to another user (" + std::to_string(st.st_uid) + ")");
    if (::faccessat(AT_FDCWD, prefix.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return refuse(prefix, system_error_text(errno));
    return {};
}

// Looks up the tool name that Steam's settings hold under the given key. A missing file, section
// or entry and an empty name all give nullopt, which lets find_proton go on to its next choice.
std::optional<std::string> compat_tool_mapping(const fs::path& steam_root, std::string_view key) {
    const auto read = read_vdf_file(steam_root / "config" / "config.vdf");
    if (!read) return std::nullopt;
    const VdfNode& doc = *read;
    const VdfNode* mapping =
        doc.find({"InstallConfigStore", "Software", "Valve", "Steam", "CompatToolMapping"});
    if (!mapping) return std::nullopt;
    // The entry's key is a number: compared exactly, as Steam writes it.
    for (const auto& entry : mapping->children) {
        if (!entry.is_block || entry.key != key) continue;
        const VdfNode* name = entry.child("name");
        if (name && !name->is_block && !name->value.empty()) return name->value;
    }
    return std::nullopt;
}

std::optional<fs::path> find_proton(const CompatSetup& setup) {
    if (auto root = steam_client_root(setup)) {
        // The game's own entry is tried before the entry "0". A name that leads to no installed
        // tool does not end the search: the next key follows, and after it the best Proton in the
        // libraries.
        for (const std::string& key : {std::to_string(setup.app_id), std::string("0")}) {
            auto name = compat_tool_mapping(*root, key);
            if (!name) continue;
            if (auto tool = resolve_tool_name(setup, *name)) return tool;
        }
    }
    // With every name accepted, newer alone decides: the highest numbered version, else
    // Experimental, else another folder that starts with "Proton ".
    return best_proton(common_folders(setup.libraries),
                       [](const std::string&, const ProtonName&) { return true; });
}

std::optional<fs::path> find_wine(const CompatSetup& setup) {
    std::string path;
    // A search path in the setup replaces PATH entirely, even when it is empty.
    if (setup.search_path) {
        path = *setup.search_path;
    } else {
        const char* env = std::getenv("PATH");
        path = env ? env : "/bin:/usr/bin"; // the search path of execvp when none is set
    }
    size_t start = 0;
    // For "/a:/b", with 5 characters, start goes 0, 3, 6 and the loop ends. The last entry has no
    // colon after it, so the end of the text closes it.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        const std::string dir = path.substr(start, end - start);
        start = end + 1;
        // An empty or relative entry would search the working folder, which nobody means here.
        if (dir.empty() || dir.front() != '/') continue;
        const fs::path wine = fs::path(dir) / "wine";
        struct stat st {};
        // The file type is checked as well, because a folder named "wine" would also pass the X_OK
        // test.
        if (::stat(wine.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(wine.c_str(), X_OK) == 0)
            return wine;
    }
    return std::nullopt;
}

std::optional<fs::path> compat_data_dir(const CompatSetup& setup, const fs::path& game_dir) {
    const std::string app = std::to_string(setup.app_id);
    // A game inside a steamapps folder has its data beside it, so that path is returned even if it
    // does not exist yet. For a game elsewhere, the first library that already has a data folder
    // for the application is taken, and failing that a path under the client's root. nullopt
    // therefore needs both no such folder and no root.
    if (auto steamapps = steamapps_of_game(game_dir)) return resolve_icase(*steamapps, "compatdata/" + app);
    for (const auto& lib : setup.libraries) {
        auto steamapps = steamapps_of(lib);
        if (!steamapps) continue;
        fs::path data = resolve_icase(*steamapps, "compatdata/" + app);
        if (is_dir(data)) return data;
    }
    auto root = steam_client_root(setup);
    if (!root) return std::nullopt;
    const fs::path steamapps = steamapps_of(*root).value_or(*root / "steamapps");
    return resolve_icase(steamapps, "compatdata/" + app);
}

// Rewrites the start of a .exe into the start of Proton or Wine with the program as an argument;
// any other request comes back unchanged. Proton is tried first and needs a Steam root, Wine comes
// next, and with neither the failure says that no tool was found. Failures found here are returned
// before anything is started.
std::expected<SpawnRequest, SpawnFailure> compat_request(const SpawnRequest& request,
                                                         const CompatSetup& setup) {
    if (!is_windows_program(request.program)) return request;
    // As on Windows, a missing program is the start's own failure, not the tool's.
    struct stat st {};
    if (::stat(request.program.c_str(), &st) != 0)
        return std::unexpected(SpawnFailure{false, system_error_text(errno)});
    if (S_ISDIR(st.st_mode)) return std::unexpected(SpawnFailure{false, system_error_text(EISDIR)});

    const std::string game = program_folder(request);
    SpawnRequest out;
    out.workdir = request.workdir;
    out.env = request.env;
    // The Steam that holds the game: its tool, its mapping, its client.
    const CompatSetup own = game_installation(setup, game);
    // Without a root no Proton is looked for: the tool has to be told the client's folder, and the
    // data folder below relies on a root too.
    const auto root = steam_client_root(own);
    std::optional<fs::path> tool = root ? find_proton(own) : std::nullopt;
    // An installation with no Proton of its own: one of another Steam rather than none.
    if (root && !tool) tool = find_proton(setup);
    if (tool) {
        const fs::path data = *compat_data_dir(own, game); // there is a root
        if (auto usable = usable_compat_data(data); !usable)
            return std::unexpected(SpawnFailure{false, utf8_sanitize(usable.error())});
        // game_installation leaves the application id alone, so setup and own agree on it.
        const std::string app = std::to_string(setup.app_id);
        out.program = (*tool / "proton").string();
        out.args = {"run", request.program};
        out.env.insert(out.env.end(), {{"STEAM_COMPAT_DATA_PATH", data.string()},
                                       {"STEAM_COMPAT_CLIENT_INSTALL_PATH", root->string()},
                                       {"STEAM_COMPAT_INSTALL_PATH", game},
                                       {"SteamAppId", app},
                                       {"SteamGameId", app}});
    } else if (auto wine = find_wine(setup)) {
        // The search uses the full setup; Wine comes from the search path and does not depend on
        // which Steam holds the game.
        out.program = wine->string();
        out.args = {request.program};
        // The game's own prefix holds its settings and saved games (and the key file the launcher
        // writes); without one Wine's usual prefix applies.
        if (auto data = compat_data_dir(own, game); data && is_dir(*data / "pfx")) {
            if (auto usable = usable_compat_data(*data); !usable)
                return std::unexpected(SpawnFailure{false, utf8_sanitize(usable.error())});
            out.env.emplace_back("WINEPREFIX", (*data / "pfx").string());
        }
    } else {
        return std::unexpected(SpawnFailure{false, std::string(NO_COMPAT_TOOL_TEXT)});
    }
    // The program's own arguments come last, behind the tool's: "proton run game.exe -x" or "wine
    // game.exe -x".
    out.args.insert(out.args.end(), request.args.begin(), request.args.end());
    return out;
}

// Wraps a spawner so that Windows programs go through a tool. The returned function owns its
// copies of the setup and of inner. The tool is looked up anew at each start, so one installed in
// the meantime is found, and when the rewriting fails inner is not called.
Spawner compat_spawner(CompatSetup setup, Spawner inner) {
    return [setup = std::move(setup), inner = std::move(inner)](const SpawnRequest& request) -> SpawnResult {
        auto wrapped = compat_request(request, setup);
        if (!wrapped) return std::unexpected(wrapped.error());
        return inner(*wrapped);
    };
}

} // namespace vorna
