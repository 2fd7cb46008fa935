// The launcher's data folder is the player's own or none: another user's folder in its place, or one
// that another user could swap for theirs, is neither read nor written, and the status says why. The
// real start-up and commands, through the test harness.
#include "harness_process.hpp"
#include "temp_dir.hpp"
#include "vorna/fsutil.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vorna {
namespace {

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        out.insert(e.path().filename().string());
    return out;
}

TEST(PrivateFolders, ADataFolderThatIsNotThePlayersOwnIsNeitherReadNorWritten) {
    // Only root can give a folder to another user (65534, as a second local user would be).
    if (::getuid() != 0) GTEST_SKIP() << "needs root to make a folder another user's";
    struct Case {
        const char* name;
        std::function<void(const fs::path& config, const fs::path& data)> arrange;
        const char* why;
    } cases[] = {
        {"another user's folder in its place",
         [](const fs::path&, const fs::path& data) { ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0); },
         "it belongs to another user"},
        {"a roaming folder every user may change",
         [](const fs::path& config, const fs::path&) { ::chmod(config.c_str(), 0777); },
         "can be changed by every user"},
    };
    for (const auto& c : cases) {
        TempDir root;
        const fs::path home = root.path() / "home";
        const fs::path config = home / ".config";
        const fs::path data = config / "VornaLauncher";
        fs::create_directories(data);
        ::chmod(data.c_str(), 0777);
        // Another user's session, and a language the player never chose.
        const std::string theirs = R"({"lang": "ru", "c_token": "their-token", "c_steam": "76561190000000002",
 "c_name": "Them"})";
        ASSERT_TRUE(write_file_atomic(data / "settings.json", theirs, 0666));
        c.arrange(config, data);
        const auto before = names_in(data);

        Harness h({NO_GAME_CHECK, "--no-servers"},
                  {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + config.string(),
                   "XDG_DATA_HOME=" + (home / "data").string(), "XDG_CACHE_HOME=" + (home / "cache").string(),
                   "ASAN_OPTIONS=detect_leaks=0"});
        ASSERT_TRUE(h.running());
        h.send(1, "get_status");
        const json status = h.answer(1);
        ASSERT_TRUE(status.is_object()) << c.name;
        EXPECT_NE(status["value"]["lang"], "ru") << c.name << ": the folder's settings were read";
        const std::string said = status["value"]["last_error"].get<std::string>();
        EXPECT_NE(said.find(data.string() + " is not used: "), std::string::npos) << c.name << ": " << said;
        EXPECT_NE(said.find(c.why), std::string::npos) << c.name << ": " << said;
        h.send(2, "c_status");
        EXPECT_EQ(h.answer(2)["value"]["signed_in"], false) << c.name;
        // The change cannot be kept on disk: the answer says why, and it lives in memory.
        h.send(3, "set_setting", {{"key", "lang"}, {"value", "de"}});
        const json set = h.answer(3);
        EXPECT_EQ(set["ok"], false) << c.name;
        EXPECT_NE(set.value("error", "").find(data.string() + " is not used: "), std::string::npos)
            << set.dump();
        h.send(4, "get_status");
        EXPECT_EQ(h.answer(4)["value"]["lang"], "de") << c.name << ": the change lives in memory";
        EXPECT_EQ(h.wait_exit(), 0);
        EXPECT_EQ(read_file(data / "settings.json").value_or(""), theirs) << c.name;
        EXPECT_EQ(names_in(data), before) << c.name << ": nothing was written there";
    }
}

} // namespace
} // namespace vorna
