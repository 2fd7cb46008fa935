// Every file the launcher reads from the player's disk, with something else in its place: a FIFO (a
// blocking open would wait for a writer for good), a sparse file of a terabyte (its reported size
// must not be believed) and a link to /dev/zero (it never ends). Each reader answers as for a
// missing or unreadable file, at once and without taking memory.
#include "fake_compat.hpp"
#include "fake_steam.hpp"
#include "peak_memory.hpp"
#include "startup.hpp"
#include "vorna/diag/log_report.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/keys.hpp"
#include "vorna/platform.hpp"
#include "vorna/platform_compat.hpp"
#include "vorna/settings.hpp"
#include "vorna/steam.hpp"

#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vorna {
namespace {

enum class Node { Fifo, Sparse, DevZero };

const char* node_name(Node n) {
    switch (n) {
    case Node::Fifo:
        return "a FIFO";
    case Node::Sparse:
        return "a sparse terabyte";
    default:
        return "a link to /dev/zero";
    }
}

void place(Node node, const fs::path& at) {
    fs::create_directories(at.parent_path());
    std::error_code ec;
    fs::remove(at, ec);
    switch (node) {
    case Node::Fifo:
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at;
        break;
    case Node::Sparse: {
        UniqueFd fd(::open(at.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd) << at;
        ASSERT_EQ(::ftruncate(fd.get(), off_t{1} << 40), 0) << at;
        break;
    }
    case Node::DevZero:
        fs::create_symlink("/dev/zero", at);
        break;
    }
}

// Runs `read` on a thread of its own and waits for its answer with a generous deadline. A reader
// stuck in a FIFO's open is let go by a writer that opens and closes it, so that a failing run ends.
std::optional<bool> answer_within(std::function<bool()> read, const fs::path& node) {
    struct Shared {
        std::mutex lock;
        std::condition_variable done;
        std::optional<bool> answer;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, read = std::move(read)] {
        const bool answer = read();
        std::lock_guard g(shared->lock);
        shared->answer = answer;
        shared->done.notify_all();
    }).detach();
    std::unique_lock g(shared->lock);
    if (shared->done.wait_for(g, std::chrono::seconds(60), [&] { return shared->answer.has_value(); }))
        return shared->answer;
    g.unlock();
    UniqueFd writer(::open(node.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    writer = UniqueFd();
    g.lock();
    if (!shared->done.wait_for(g, std::chrono::seconds(60), [&] { return shared->answer.has_value(); })) {
        ADD_FAILURE() << "a reader of " << node << " never came back";
        std::_Exit(1); // it still uses this test's folders
    }
    return std::nullopt;
}

struct Reader {
    const char* name;
    // Makes the surroundings the reader needs and answers the file's place.
    std::function<fs::path(FakeHome&)> prepare;
    // Reads, and tells whether the answer is the one for a missing or unreadable file.
    std::function<bool(FakeHome&)> read;
};

fs::path steam_share(FakeHome& h) {
    return h.home() / ".local/share/Steam";
}
fs::path key_folder(FakeHome& h) {
    return h.root() / "documents" / "Settings";
}
fs::path data_folder(FakeHome& h) {
    return h.home() / ".config" / "VornaLauncher";
}

std::string key_fixture(const char* name) {
    return read_file(fs::path(VORNA_TEST_FIXTURES) / "keybindings" / name).value();
}

const Reader READERS[] = {
    {"registry.vdf (get_status)",
     [](FakeHome& h) {
         h.steam_root(steam_share(h));
         return h.home() / ".steam" / "registry.vdf";
     },
     [](FakeHome& h) {
         // The default folder still counts; the registry counts as missing.
         return find_steam_roots() == std::vector<fs::path>{fs::canonical(steam_share(h))} &&
                !steam_registry_active_user();
     }},
    {"libraryfolders.vdf (get_status)",
     [](FakeHome& h) { return h.steam_root(steam_share(h)) / "steamapps" / "libraryfolders.vdf"; },
     [](FakeHome& h) {
         return steam_library_list() == std::vector<fs::path>{fs::canonical(steam_share(h))} &&
                !search_game_dir(std::nullopt, "Dawn of War II - Retribution", "DOW2.exe").dir;
     }},
    {"settings.json (start-up)", [](FakeHome& h) { return data_folder(h) / "settings.json"; },
     [](FakeHome& h) {
         const auto st = read_startup_state(data_folder(h), [] { return false; });
         return st.settings == Settings{} && !settings_file_problem(data_folder(h)).empty() &&
                !save_settings(data_folder(h), Settings{});
     }},
    {"_keydefaults.lua (hotkeys_get)", [](FakeHome& h) { return key_folder(h) / "_keydefaults.lua"; },
     [](FakeHome& h) {
         auto got = hotkeys_get(key_folder(h), {});
         return !got && got.error() == NO_KEY_DEFAULTS_TEXT;
     }},
    {"configuration.lua (hotkeys_get)",
     [](FakeHome& h) {
         fs::create_directories(key_folder(h));
         write_file_atomic(key_folder(h) / "_keydefaults.lua", key_fixture("_keydefaults.lua")).value();
         return key_folder(h) / "configuration.lua";
     },
     [](FakeHome& h) {
         auto got = hotkeys_get(key_folder(h), {});
         return got && (*got)["grid"] == false && !(*got)["bindings"].empty();
     }},
    {"config.vdf (play)", [](FakeHome& h) { return h.steam_root(steam_share(h)) / "config" / "config.vdf"; },
     [](FakeHome& h) { return !compat_tool_mapping(steam_share(h), "56400"); }},
    {"compatibilitytool.vdf (play)",
     [](FakeHome& h) {
         const fs::path root = h.steam_root(steam_share(h));
         fake_compat::map_tools(root, {{"56400", "mytool"}});
         fake_compat::install_tool(root / "compatibilitytools.d" / "mytool" / "proton",
                                   fake_compat::Tool::Record);
         return root / "compatibilitytools.d" / "mytool" / "compatibilitytool.vdf";
     },
     [](FakeHome& h) {
         CompatSetup setup;
         setup.steam_roots = {steam_share(h)};
         setup.libraries = {steam_share(h)};
         return !find_proton(setup);
     }},
    {"loginusers.vdf (c_login_local)",
     [](FakeHome& h) { return h.steam_root(steam_share(h)) / "config" / "loginusers.vdf"; },
     [](FakeHome&) { return !active_steam_user(); }},
    {"user-dirs.dirs (the documents folder)",
     [](FakeHome& h) { return h.home() / ".config" / "user-dirs.dirs"; },
     [](FakeHome& h) { return documents_dir() == h.home() / "Documents"; }},
    {"launcher.json (start-up)", [](FakeHome& h) { return data_folder(h) / "launcher.json"; },
     [](FakeHome& h) {
         write_file_atomic(data_folder(h) / "launcher.json.sig", "x").value();
         return !load_cached_catalogue(data_folder(h));
     }},
    {"news.json (start-up)", [](FakeHome& h) { return data_folder(h) / "news.json"; },
     [](FakeHome& h) { return load_news_file(data_folder(h)).empty(); }},
    {"log_sent.json (send_logs)", [](FakeHome& h) { return data_folder(h) / std::string(LOG_SENT_NAME); },
     [](FakeHome& h) { return read_log_sent(data_folder(h)) == nlohmann::json::object(); }},
};

TEST(PlayerFiles, SpecialFilesInPlaceNeverHangCrashOrTakeMemory) {
    for (const Reader& reader : READERS) {
        for (Node node : {Node::Fifo, Node::Sparse, Node::DevZero}) {
            SCOPED_TRACE(std::string(reader.name) + " as " + node_name(node));
            FakeHome h;
            const fs::path at = reader.prepare(h);
            place(node, at);
            const std::uint64_t before = peak_memory_bytes();
            const auto answer = answer_within([&h, &reader] { return reader.read(h); }, at);
            ASSERT_TRUE(answer.has_value()) << "no answer within the deadline";
            EXPECT_TRUE(*answer);
            EXPECT_LT(peak_memory_bytes(), before + (256u << 20));
            // The node is left as it was.
            struct stat st {};
            ASSERT_EQ(::lstat(at.c_str(), &st), 0);
            EXPECT_EQ(S_ISFIFO(st.st_mode), node == Node::Fifo);
            EXPECT_EQ(S_ISLNK(st.st_mode), node == Node::DevZero);
        }
    }
}

} // namespace
} // namespace vorna
