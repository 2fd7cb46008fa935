#include "app_context.hpp"

#include "vorna/builtins.hpp"

namespace vorna {

AppContext build_app_context(const AssetTable& assets) {
    AppContext ctx;
    ctx.version = builtins().version;
    ctx.update_endpoints = builtins().update_endpoints;
    ctx.updater_public_key = builtins().updater_public_key;
    ctx.assets = &assets;
    return ctx;
}

} // namespace vorna
