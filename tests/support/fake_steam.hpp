#pragma once
// A temporary HOME with XDG folders pointed into it, and small builders for a fake Steam
// installation (roots, libraries, registry.vdf, loginusers.vdf) and a game folder.
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "vorna/fsutil.hpp"

#include <filesystem>
#include <string>
#include <string_view>

class FakeHome {
  public:
    FakeHome() {
        home_ = tmp_.path() / "home";
        std::filesystem::create_directories(home_);
        env_.set("HOME", home_.string());
        env_.unset("XDG_CONFIG_HOME");
        env_.unset("XDG_DATA_HOME");
        env_.unset("XDG_CACHE_HOME");
        env_.unset("XDG_RUNTIME_DIR");
        env_.unset("TMPDIR");
    }
    const std::filesystem::path& home() const { return home_; }
    const std::filesystem::path& root() const { return tmp_.path(); }
    ScopedEnv& env() { return env_; }

    // Writes a file (creating its folders) relative to HOME or absolute.
    std::filesystem::path write(const std::filesystem::path& path, std::string_view content) const {
        std::filesystem::path p = path.is_absolute() ? path : home_ / path;
        std::filesystem::create_directories(p.parent_path());
        vorna::write_file_atomic(p, content).value();
        return p;
    }
    // A Steam root (or library): a folder with "steamapps".
    std::filesystem::path steam_root(const std::filesystem::path& path) const {
        std::filesystem::path p = path.is_absolute() ? path : home_ / path;
        std::filesystem::create_directories(p / "steamapps");
        return p;
    }
    // The game inside a library, with its marker.
    std::filesystem::path game_in(const std::filesystem::path& library,
                                  std::string_view folder = "Dawn of War II - Retribution",
                                  std::string_view marker = "DOW2.exe") const {
        std::filesystem::path g = library / "steamapps" / "common" / std::string(folder);
        write(g / std::string(marker), "MZ");
        return g;
    }
    // ~/.steam/registry.vdf with the given SteamPath and ActiveUser (empty = left out).
    void registry(std::string_view steam_path, std::string_view active_user = "") const {
        std::string text =
            "\"Registry\"\n{\n\t\"HKCU\"\n\t{\n\t\t\"Software\"\n\t\t{\n\t\t\t\"Valve\"\n\t\t\t{\n"
            "\t\t\t\t\"Steam\"\n\t\t\t\t{\n";
        if (!steam_path.empty()) text += "\t\t\t\t\t\"SteamPath\"\t\t\"" + std::string(steam_path) + "\"\n";
        if (!active_user.empty())
            text += "\t\t\t\t\t\"ActiveProcess\"\n\t\t\t\t\t{\n\t\t\t\t\t\t\"ActiveUser\"\t\t\"" +
                    std::string(active_user) + "\"\n\t\t\t\t\t}\n";
        text += "\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}\n";
        write(".steam/registry.vdf", text);
    }

  private:
    TempDir tmp_;
    std::filesystem::path home_;
    ScopedEnv env_;
};
