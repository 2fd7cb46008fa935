#pragma once
// The compiled-in application configuration: identity, the one window, the page's content security
// policy, the updater's settings and the embedded page.
#include <string>
#include <string_view>
#include <vector>

#include "assets.hpp"

namespace vorna {

inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; img-src 'self' https: data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:";

// The origin the page is served from, and its start page.
inline constexpr std::string_view ASSET_SCHEME = "vorna";
inline constexpr std::string_view ASSET_ORIGIN = "vorna://app";

struct WindowConfig {
    std::string label = "main";
    std::string page = "index.html";
    std::string title = "Vorna Launcher";
    int width = 1120;
    int height = 700;
    int min_width = 900;
    int min_height = 600;
    bool center = true;
};

// The window as it opens on a monitor whose work area (the screen less its panels) is `area_width` ×
// `area_height`: the configured size and minimum, each no larger than the work area, so that Play is never
// off screen; `shrunk` when the configured size did not fit. A work area of no size leaves everything as
// configured.
struct WindowFit {
    int width = 0, height = 0, min_width = 0, min_height = 0;
    bool shrunk = false;
};
WindowFit fit_window(const WindowConfig& window, int area_width, int area_height);

// The languages the page is told the player prefers (its navigator.languages, whose first one it takes on
// a first start), from the desktop's message languages in their order: LANGUAGE's list, else LC_ALL,
// LC_MESSAGES or LANG, as GLib's g_get_language_names gives them ("de_DE.UTF-8", "de_DE", "de.UTF-8", "de",
// ..., "C"), so that the page speaks the language of the window's own texts. Each becomes a language tag
// ("de-DE", "de"): codeset and modifier dropped, '_' as '-'; "C", "POSIX", what is no tag and repeats are
// left out. Empty when nothing is left (the web view then keeps its own).
std::vector<std::string> page_languages(const std::vector<std::string>& locale_names);

struct AppContext {
    std::string product_name = "Vorna Launcher";
    std::string version;
    std::string identifier = "mod.vorna.launcher";
    std::string description = "Vorna Mod launcher for Dawn of War II: Retribution";
    std::string program_name = "vorna-launcher";
    WindowConfig window;
    std::string content_security_policy{CONTENT_SECURITY_POLICY};
    std::vector<std::string> update_endpoints;
    std::string updater_public_key;
    const AssetTable* assets = nullptr;
    // The launcher's icon as PNG files "/{size}.png" (16 to 256 pixels); none when the program was
    // built without it. The shell gives it to the window and the tray icon.
    const AssetTable* icons = nullptr;
};

AppContext build_app_context(const AssetTable& assets);

// The icon table that later contexts carry (the shipped program sets its own before start-up).
void set_launcher_icons(const AssetTable& icons);
// The shipped program's icon table (generated from assets/icon at build time).
const AssetTable& launcher_icon_assets();

} // namespace vorna
