#include "app_context.hpp"

#include <atomic>

#include "vorna/builtins.hpp"

namespace vorna {

namespace {
std::atomic<const AssetTable*> g_icons{nullptr};
}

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

} // namespace vorna
