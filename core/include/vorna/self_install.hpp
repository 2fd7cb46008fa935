#pragma once
// The Linux installer of the launcher and what the running launcher does with one.
//
// The installer "VornaLauncher-{version}-setup.sh" is a self-extracting shell script: the script
// text, a line "__VORNA_ARCHIVE__", then a gzip-compressed tar of the install tree (the program,
// the notice file, the icons, the desktop entry's template and the uninstall script, which is also
// the install marker). `scripts/make-package` makes it; run with `--update --restart` it replaces a
// running install silently and starts the launcher again.
//
// The launcher saves a downloaded installer into a folder of its own (fresh, owner-only) under the
// temporary folder, so no other local user can swap the file between its write and its start; when
// that cannot be done it installs the same verified bytes itself (`install_from_installer`).
#include "vorna/result.hpp"
#include "vorna/unique_fd.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorna {

namespace fs = std::filesystem;

// The uninstall script that an installation puts beside the program; a copy without it is portable
// and never updates itself.
inline constexpr std::string_view INSTALL_MARKER = "uninstall.sh";

// The line after which the installer's archive begins.
inline constexpr std::string_view INSTALLER_ARCHIVE_MARKER = "__VORNA_ARCHIVE__";

// Caps of the own install: entries and unpacked bytes of one installer's archive.
inline constexpr std::size_t INSTALLER_MAX_ENTRIES = 10'000;
inline constexpr std::uint64_t INSTALLER_MAX_UNPACKED = std::uint64_t{2} << 30;

// The installer names its version in its second line, "# Vorna Launcher {version} setup: ...", which
// its signature covers with the rest: the version an installer is offered as must be the one its
// signed bytes name, or an older signed installer could be offered as a newer one. None when the
// line is not there.
std::optional<std::string> installer_version(std::string_view installer);

// "VornaLauncher-{version}-setup.sh", the version reduced to ASCII letters, digits, '.' and '-'.
std::string installer_file_name(std::string_view version);

// A saved installer, and the lock of its folder (`lock_update_folder`), held from the folder's making.
struct SavedInstaller {
    fs::path path;
    UniqueFd lock;
};

// Writes the installer as `installer_file_name(version)` into a fresh owner-only folder made under
// `temp_parent` (mkdtemp), created with O_CREAT|O_EXCL|O_NOFOLLOW, owner-only and executable,
// synced. The folder is locked before the file is written: another launcher's start never takes it
// for a leftover.
Result<SavedInstaller> save_installer(const fs::path& temp_parent, std::string_view version,
                                      std::string_view bytes);

// The folder prefix of a saved installer under the temporary folder ("vorna-update-XXXXXX").
inline constexpr std::string_view UPDATE_FOLDER_PREFIX = "vorna-update-";

// Locks a saved installer's folder (flock, not waiting) for the hand-over that runs it: a folder whose
// lock nobody holds was left by a hand-over that was killed.
Result<UniqueFd> lock_update_folder(const fs::path& folder);

// What an update killed on its way left behind, removed at the next start: saved installers' folders
// under `temp_parent` that no hand-over holds; and for an installed copy (`install_dir`), the setup's
// staging folders ".vorna-launcher-setup.*" in it while no setup holds the folder's lock, and the own
// install's staging folders (".{folder name}.update-*") beside it. Only real folders of this user's
// are taken, never through a link. Answers how many folders went.
std::size_t sweep_update_leftovers(const fs::path& temp_parent, const std::optional<fs::path>& install_dir);

// The archive part of an installer: the bytes after the first line that is exactly the marker.
Result<std::string_view> installer_archive(std::string_view installer);

// The own install: unpacks the installer's archive into a fresh sibling folder of `install_dir` and
// renames every file into place (folders are made as needed; a running program's file is replaced
// by the rename while its process keeps the old one). Only plain files and folders with safe
// relative names are accepted; anything else fails the install before a file is moved.
Status install_from_installer(std::string_view installer, const fs::path& install_dir);

} // namespace vorna
