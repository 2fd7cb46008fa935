/*
 * Turns compiled-in values, the desktop's locale names and a monitor's size into what the window
 * and its page start with. The icon table is shared through one atomic pointer, so a context
 * carries only icons set before it was built, and null otherwise. Language and window fitting
 * depend on their arguments alone.
 */
#include "app_context.hpp"

#include <algorithm>
#include <atomic>

#include "vorna/builtins.hpp"

namespace vorna {

namespace {
std::atomic<const AssetTable*> g_icons{nullptr};
}

// Keeps the table's address, not a copy, so the table must outlive the contexts built from it.
void set_launcher_icons(const AssetTable& icons) { g_icons.store(&icons); }

AppContext build_app_context(const AssetTable& assets) {
    AppContext ctx;
    ctx.version = builtins().version;
    ctx.update_endpoints = builtins().update_endpoints;
    ctx.updater_public_key = builtins().updater_public_key;
    ctx.assets = &assets;
    ctx.icons = g_icons.load();
    return ctx;
}

std::vector<std::string> page_languages(const std::vector<std::string>& locale_names) {
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto tag_char = [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '-'; };
    std::vector<std::string> tags;
    for (const std::string& name : locale_names) {
        // Without a '.' or '@' the whole name is kept. "de_DE.UTF-8" and "de_DE" both end as
        // "de-DE", and the second is dropped below.
        std::string tag = name.substr(0, name.find_first_of(".@"));
        std::replace(tag.begin(), tag.end(), '_', '-');
        const bool is_tag = !tag.empty() && tag.size() <= 35 && letter(tag.front()) && tag.back() != '-' &&
                            tag.find("--") == std::string::npos &&
                            std::all_of(tag.begin(), tag.end(), tag_char);
        if (is_tag && tag != "C" && tag != "POSIX" && std::find(tags.begin(), tags.end(), tag) == tags.end())
            tags.push_back(std::move(tag));
    }
    return tags;
}

WindowFit fit_window(const WindowConfig& window, int area_width, int area_height) {
    WindowFit fit{window.width, window.height, window.min_width, window.min_height, false};
    if (area_width <= 0 || area_height <= 0) return fit;
    fit.shrunk = window.width > area_width || window.height > area_height;
    fit.width = std::min(window.width, area_width);
    fit.height = std::min(window.height, area_height);
    // Bounded by the fitted width, so the minimum cannot exceed the size: 1120 with minimum 900 on
    // an 800 wide area gives 800 for both.
    fit.min_width = std::min(window.min_width, fit.width);
    fit.min_height = std::min(window.min_height, fit.height);
    return fit;
}

} // namespace vorna
