#include "vorna/builtins.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace vorna {

namespace {
// Names no endpoint at all, not even the public hosts that the shipped value keeps by default.
const BuiltIns& empty_builtins() {
    static const BuiltIns* const value = new BuiltIns([] {
        BuiltIns b;
        b.github_api_base.clear();
        b.github_raw_base.clear();
        b.github_raw_mirror_base.clear();
        b.builtin_event_url.clear();
        b.github_web_base.clear();
        return b;
    }());
    return *value;
}
std::atomic<const BuiltIns*> g_current{nullptr};
// Every installed value stays alive for the whole process, exit included: readers hold plain
// references, detached threads may still read while the process ends, and a test process may install
// several values.
std::mutex g_keep_lock;
std::vector<std::unique_ptr<const BuiltIns>>& kept() {
    static auto* const values = new std::vector<std::unique_ptr<const BuiltIns>>;
    return *values;
}
} // namespace

std::vector<std::string> updater_endpoints_from_hosts(const std::string& download_host,
                                                      const std::vector<std::string>& servers,
                                                      const std::string& github_web_base) {
    auto base = [](std::string text) {
        while (text.ends_with('/')) text.pop_back();
        return text;
    };
    std::vector<std::string> list;
    auto add = [&](const std::string& host, std::string_view path) {
        if (std::string b = base(host); !b.empty()) list.push_back(b + std::string(path));
    };
    add(download_host, "/vorna/dl/updater.json");
    for (size_t i = 0; i < servers.size() && i < 2; ++i)
        add(servers[i], "/vorna/dl/updater.json");
    add(github_web_base, "/quorvane/brennet/releases/latest/download/updater.json");
    return list;
}

const BuiltIns& builtins() {
    const BuiltIns* p = g_current.load(std::memory_order_acquire);
    return p ? *p : empty_builtins();
}

void install_builtins(BuiltIns value) {
    std::lock_guard lock(g_keep_lock);
    kept().push_back(std::make_unique<const BuiltIns>(std::move(value)));
    g_current.store(kept().back().get(), std::memory_order_release);
}

} // namespace vorna
