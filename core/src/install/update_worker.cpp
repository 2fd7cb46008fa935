#include "vorna/update_worker.hpp"

#include "vorna/fsutil.hpp"
#include "vorna/game_door.hpp"
#include "vorna/ini_options.hpp"
#include "vorna/launchconfig.hpp"
#include "vorna/placement.hpp"
#include "vorna/text.hpp"

#include <array>
#include <set>

namespace vorna {

std::string pick_channel(const std::optional<std::string>& setting, const std::vector<Channel>& channels,
                         std::string_view fallback) {
    auto listed = [&](std::string_view id) {
        for (const Channel& c : channels)
            if (c.id == id) return true;
        return false;
    };
    if (setting && listed(*setting)) return *setting;
    if (listed(fallback)) return std::string(fallback);
    for (const Channel& c : channels)
        if (c.default_) return c.id;
    return channels.empty() ? std::string() : channels.front().id;
}

std::string channel_version(const std::vector<Channel>& channels, std::string_view id) {
    for (const Channel& c : channels)
        if (c.id == id) return c.version;
    return {};
}

namespace {

std::vector<std::string> manifest_paths(const ComponentManifest& manifest) {
    std::vector<std::string> paths;
    paths.reserve(manifest.files.size());
    for (const ManifestFile& f : manifest.files)
        paths.push_back(f.path);
    return paths;
}

// Sets the add-on's library in (or out of) every launch configuration and keeps the mod's installed
// state in step with the files it edited.
CoreResult<void> place_library(const UpdateJob& job, const Component& component, bool active) {
    if (component.inject.empty()) return {};
    auto changed = set_injected_file(job.game_dir, component.inject, active);
    if (!changed) return std::unexpected(CoreError::disk(changed.error()));
    for (const std::string& name : *changed)
        refresh_state_entry(job.state, name);
    return {};
}

// The files that the other enabled add-ons installed (ASCII-lower-cased paths): an original that one of
// them replaces stays in the backup.
std::set<std::string> covered_by_others(const UpdateJob& job, const Component& component) {
    std::set<std::string> covered;
    for (const Component& other : job.config.components) {
        if (other.id == component.id || !component_active(job.game_dir, other, job.settings.components))
            continue;
        const auto state = load_state_shared(component_state_location(job.game_dir.string(), other.id));
        for (const StateFile& f : state->files)
            covered.insert(ascii_lower(f.path));
    }
    return covered;
}

// What the add-on phase did and could not do, for the summary and the run's answer.
struct AddonPhase {
    SyncSummary summary;
    std::vector<std::string> not_restored, not_removed, not_moved, unwritten;
};

void add_to(SyncSummary& total, const SyncSummary& part) {
    total.updated += part.updated;
    total.removed += part.removed;
    total.downloaded += part.downloaded;
    total.reused += part.reused;
    total.from_cache += part.from_cache;
    total.from_lan += part.from_lan;
}

CoreResult<void> update_component(UpdateJob& job, const Component& component, std::uint64_t cache_limit,
                                  LanSession& lan, ContentSources& sources, const ProgressCallback& progress,
                                  AddonPhase& phase) {
    const bool was_installed =
        !load_state_shared(component_state_location(job.game_dir.string(), component.id))->version.empty();
    const bool active = component_active(job.game_dir, component, job.settings.components);
    const StateLocation location = component_state_location(job.game_dir.string(), component.id);
    if (active) {
        auto manifest = fetch_component_manifest(job.game_dir, job.downloader, component.version);
        if (!manifest) return std::unexpected(manifest.error());
        const std::vector<std::string> paths = manifest_paths(*manifest);
        // Not over a file that the add-on placed (its state, or an unfinished install): that is no
        // original. A version that adds paths backs up what lies there too. Nothing of the add-on is
        // placed when a file of the game's cannot be kept.
        if (auto kept = back_up_originals(job.game_dir, component.id,
                                          paths_to_back_up(job.game_dir, component.id, paths));
            !kept)
            return std::unexpected(CoreError::disk(kept.error()));
        // The game's files that this version no longer replaces come back in this update: the sync
        // leaves the add-on's copies for the originals to replace them, never a missing file between.
        const std::set<std::string> returning =
            originals_returning(job.game_dir, component.id, paths, covered_by_others(job, component));
        SyncOptions options;
        options.channel = component.id;
        options.cache_limit = cache_limit;
        options.repair = false;
        options.lan = &lan;
        options.sources = &sources;
        // What lies at the add-on's paths before its install is the game's (backed up just now): it
        // is hashed, never taken for the add-on's on its size.
        options.adopt = false;
        options.originals_kept = true;
        options.keep_dropped = [&](std::string_view path) { return returning.contains(ascii_lower(path)); };
        auto synced = sync_component(location, job.downloader, *manifest, options, progress);
        if (!synced) return std::unexpected(synced.error());
        // The add-on's files count in the run's summary: a switch that placed them is no "up to date".
        add_to(phase.summary, *synced);
        if (!was_installed) phase.summary.addons_on.push_back(component.id);
        auto failed = restore_returning(job.game_dir, component.id, returning);
        phase.not_restored.insert(phase.not_restored.end(), failed.begin(), failed.end());
        if (component.id == PIKENDRELL_ID) {
            if (auto tidied = rewrite_pikendrell_ini(job.game_dir); !tidied) return tidied;
        }
    } else {
        // Also when only a backup or an unfinished install is left (a run killed while taking the
        // add-on out, an install that failed): while the add-on is off, its originals come back.
        TakeOut out = take_out_component(job.game_dir, component.id);
        phase.not_restored.insert(phase.not_restored.end(), out.not_restored.begin(), out.not_restored.end());
        phase.not_removed.insert(phase.not_removed.end(), out.not_removed.begin(), out.not_removed.end());
        phase.summary.removed += out.removed;
        // Off only once it is gone: a file that stays keeps the add-on's record, and the run fails.
        const bool gone =
            load_state_shared(component_state_location(job.game_dir.string(), component.id))->version.empty();
        if (was_installed && gone && out.not_removed.empty())
            phase.summary.addons_off.push_back(component.id);
    }
    return place_library(job, component, active);
}

} // namespace

namespace {
CoreResult<SyncSummary> run_update_held(UpdateJob& job, const ProgressCallback& progress);
} // namespace

CoreResult<SyncSummary> run_update(UpdateJob& job, const ProgressCallback& progress) {
    if (!job.hold) {
        auto taken = GameHold::take(job.game_dir);
        if (!taken) return std::unexpected(CoreError::other(taken.error()));
        job.hold = std::make_shared<GameHold>(std::move(*taken));
    }
    auto done = run_update_held(job, progress);
    if (!done) return done;
    // Launch configurations and option values went through the held folder too: they count only
    // while it is still the game folder.
    if (auto there = job.hold->still_there(); !there) return std::unexpected(CoreError::other(there.error()));
    return done;
}

namespace {

CoreResult<SyncSummary> run_update_held(UpdateJob& job, const ProgressCallback& progress) {
    const std::uint64_t cache_limit =
        job.settings.cache_mb ? cache_limit_bytes(job.settings) : DEFAULT_CACHE_LIMIT;
    SyncSummary summary{};
    // One LAN use for the whole run: a peer that failed for the mod is not asked for the add-ons, and
    // the time the LAN may lose is the run's.
    LanSession lan;
    lan.peers = job.lan_peers;
    lan.limits = job.lan_limits;
    // Every content on this machine, for every sync of the run: nothing is fetched twice.
    ContentSources sources(job.game_dir);
    if (!job.components_only) {
        auto manifest = fetch_component_manifest(job.game_dir, job.downloader, job.target_version);
        if (!manifest) return std::unexpected(manifest.error());
        SyncOptions options;
        options.channel = job.channel;
        options.cache_limit = cache_limit;
        options.repair = job.repair;
        options.lan = &lan;
        options.sources = &sources;
        auto synced = sync_component(job.state, job.downloader, *manifest, options, progress);
        if (!synced) return std::unexpected(synced.error());
        summary = *synced;
    }
    // Without the mod no add-on is touched and no option value is written.
    if (load_state_shared(job.state)->version.empty()) return summary;

    const std::vector<Component>& components = job.config.components;
    // What the add-on phase meant to do and could not (a file it could not put aside, delete or give
    // back): the rest of the run goes on, and then fails naming each (the next run tries again).
    AddonPhase phase;
    (void)quarantine_foreign_addons(job.game_dir, components, &phase.not_moved);
    (void)clear_dll_leftovers(job.game_dir, components, &phase.not_moved);
    (void)retire_removed_components(job.game_dir, components, &phase.not_restored, &phase.unwritten);
    for (const Component& component : components) {
        if (auto done = update_component(job, component, cache_limit, lan, sources, progress, phase); !done)
            return std::unexpected(done.error());
    }
    add_to(summary, phase.summary);
    summary.addons_on = std::move(phase.summary.addons_on);
    summary.addons_off = std::move(phase.summary.addons_off);
    // The files are in place; an option value that did not reach its ini file is still the player's to
    // know (the next update writes it again), as are the game's files that did not come back.
    std::vector<std::string> problems = write_ini_options(job.game_dir, components, job.settings);
    problems.insert(problems.begin(), phase.unwritten.begin(), phase.unwritten.end());
    // The game's own files first, then the add-ons' files that stayed, then the others' not put aside.
    if (!phase.not_moved.empty()) problems.insert(problems.begin(), not_moved_text(phase.not_moved));
    if (!phase.not_removed.empty()) problems.insert(problems.begin(), not_removed_text(phase.not_removed));
    if (!phase.not_restored.empty()) problems.insert(problems.begin(), not_restored_text(phase.not_restored));
    if (!problems.empty()) return std::unexpected(CoreError::disk(join_texts(problems, "; ")));
    return summary;
}

} // namespace

std::string pikendrell_ini_text(std::string_view old_text) {
    static constexpr std::array<std::string_view, 3> DROPPED = {"[guard]", "[ui]", "[chat]"};
    std::string out;
    bool dropping = false;
    auto visit = [&](std::string_view line) {
        const std::string_view trimmed = trim_unicode_ws(line);
        const bool header = trimmed.starts_with('[');
        if (header) {
            const std::string lower = ascii_lower(trimmed);
            for (std::string_view name : DROPPED) {
                if (lower == name) {
                    dropping = true;
                    return;
                }
            }
        } else if (dropping) {
            return;
        }
        if (trimmed.find("!filter") == std::string_view::npos) {
            out.append(line);
            out.append("\r\n");
        }
        dropping = false;
    };
    std::size_t start = 0;
    while (start < old_text.size()) {
        const std::size_t lf = old_text.find('\n', start);
        if (lf == std::string_view::npos) {
            visit(old_text.substr(start));
            break;
        }
        std::string_view line = old_text.substr(start, lf - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        visit(line);
        start = lf + 1;
    }
    if (ascii_lower(out).find("[pikendrell]") == std::string::npos)
        out.insert(0, "[Pikendrell]\r\nShowRatingInName=1\r\n");
    return out;
}

CoreResult<void> rewrite_pikendrell_ini(const fs::path& game_dir) {
    // Reached from the game folder without passing a link: a linked library folder or a link in the
    // file's place is never written through.
    GameDoor door(game_dir);
    auto file = door.place(std::string(DLL_DIR_NAME) + "/" + std::string(PIKENDRELL_INI),
                           NameMatch::ascii_case, true);
    if (!file) return std::unexpected(CoreError::disk(file.error()));
    std::string old_text;
    mode_t mode = content_file_mode();
    if (const auto st = entry_info(file->dir(), file->name)) {
        mode = st->st_mode & 07777;
        // Only a missing file counts as empty: a file that cannot be read as text keeps its contents.
        auto read = read_regular_at(file->dir(), file->name, file->shown, GAME_TEXT_FILE_MAX);
        if (!read || !utf8_valid(*read)) return {};
        old_text = std::move(*read);
    }
    const std::string new_text = pikendrell_ini_text(old_text);
    if (new_text == old_text) return {};
    if (auto written = write_file_at(file->dir(), file->name, file->shown, new_text, mode); !written)
        return std::unexpected(CoreError::disk(written.error()));
    // A shipped file tidied: the launcher's edit of it.
    record_launcher_edit(game_dir, std::string(DLL_DIR_NAME) + "/" + file->name);
    return {};
}

} // namespace vorna
