// The key binding commands: the game's key files are read and rebuilt in its settings folder; the
// player's overrides live in the settings' `hotkeys`, which change only after the files were written.
#include "game_access.hpp"
#include "game_commands.hpp"
#include "vorna/keys.hpp"
#include "vorna/steam.hpp"

namespace vorna {

namespace {

// In the prefix of the game's own library: the one the game runs in.
std::optional<std::filesystem::path> settings_folder(App& app) {
    auto dir = game_settings_dir_of(app_game_dir(app));
    return dir ? std::optional(std::move(*dir)) : std::nullopt;
}

// Runs a key file operation on the saved overrides under the settings lock (the files are read and
// written while it is held); the settings are saved only after a success, and a save that fails is
// the answer (the key files hold the choices already; settings.json does not).
template <class F> Result<nlohmann::json> with_saved_hotkeys(App& app, F&& operation) {
    return app.user_settings.with([&](Settings& s) -> Result<nlohmann::json> {
        auto answer = std::forward<F>(operation)(s.hotkeys);
        if (!answer) return answer;
        if (auto saved = save_settings_now(s); !saved) return fail(saved.error());
        return answer;
    });
}

} // namespace

Result<nlohmann::json> cmd_hotkeys_get(AppHandle& h, const CommandArgs&) {
    const auto dir = settings_folder(h.app);
    return h.app.user_settings.with([&](Settings& s) { return hotkeys_get(dir, s.hotkeys); });
}

Result<nlohmann::json> cmd_hotkeys_save(AppHandle& h, const CommandArgs& a) {
    if (auto guard = game_running_guard(h.app.game_running); !guard) return fail(guard.error());
    const auto dir = settings_folder(h.app);
    const auto changes = a.text_map("changes");
    const bool grid = a.flag("grid");
    return with_saved_hotkeys(h.app,
                              [&](StringMap& saved) { return hotkeys_save(dir, saved, changes, grid); });
}

Result<nlohmann::json> cmd_hotkeys_reset(AppHandle& h, const CommandArgs&) {
    if (auto guard = game_running_guard(h.app.game_running); !guard) return fail(guard.error());
    const auto dir = settings_folder(h.app);
    return with_saved_hotkeys(h.app, [&](StringMap& saved) { return hotkeys_reset(dir, saved); });
}

} // namespace vorna
