#include "vorna/game_hold.hpp"

#include "vorna/fsutil.hpp"
#include "vorna/game_door.hpp"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unordered_map>

namespace vorna {

namespace fs = std::filesystem;

namespace {

// A game folder this process holds: open, and locked, for as long as a hold on it lives.
struct Held {
    std::shared_ptr<const UniqueFd> folder;
    dev_t device = 0;
    ino_t inode = 0;
    int holds = 0;
};

// The holds by the path the jobs name them by; two spellings of one folder (a link to it) share one.
std::mutex g_lock;
std::unordered_map<std::string, std::shared_ptr<Held>>& held() {
    static std::unordered_map<std::string, std::shared_ptr<Held>> table;
    return table;
}

// Set while the launcher hands over to its own update (close_game_folders); guarded by g_lock.
bool g_closed = false;

// One spelling per folder path: "/games/dow2/" and "/games/dow2" are one hold.
std::string key_of(const fs::path& game) {
    std::string key = game.lexically_normal().native();
    while (key.size() > 1 && key.back() == '/')
        key.pop_back();
    return key;
}

// Whether the path leads to the folder of that device and inode now.
bool leads_to(const std::string& path, dev_t device, ino_t inode) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == device && st.st_ino == inode;
}

} // namespace

GameHold::GameHold(fs::path game, std::string key) : game_(std::move(game)), key_(std::move(key)) {}

GameHold::GameHold(GameHold&& other) noexcept : game_(std::move(other.game_)), key_(std::move(other.key_)) {
    other.key_.clear();
}

GameHold& GameHold::operator=(GameHold&& other) noexcept {
    if (this != &other) {
        release();
        game_ = std::move(other.game_);
        key_ = std::move(other.key_);
        other.key_.clear();
    }
    return *this;
}

GameHold::~GameHold() {
    release();
}

void GameHold::release() {
    if (key_.empty()) return;
    std::lock_guard g(g_lock);
    auto it = held().find(key_);
    // The last hold closes the handle, and with it the lock.
    if (it != held().end() && --it->second->holds <= 0) {
        const std::shared_ptr<Held> gone = it->second;
        std::erase_if(held(), [&](const auto& entry) { return entry.second == gone; });
    }
    key_.clear();
}

Result<GameHold> GameHold::take(const fs::path& game) {
    std::string key = key_of(game);
    std::lock_guard g(g_lock);
    if (g_closed) return fail(std::string(LAUNCHER_UPDATING));
    if (auto it = held().find(key); it != held().end()) {
        if (!leads_to(key, it->second->device, it->second->inode))
            return fail(std::string(GAME_FOLDER_MOVED));
        ++it->second->holds;
        return GameHold(game, std::move(key));
    }
    bool listable = false;
    // The path is the player's choice: a link there is followed (a Steam library on another disk).
    UniqueFd folder = open_folder_at(AT_FDCWD, key.c_str(), true, listable);
    if (!folder) return fail(key + ": " + system_error_text(errno));
    struct stat st {};
    if (!listable || ::fstat(folder.get(), &st) != 0)
        return fail(key + ": " + system_error_text(listable ? errno : EACCES));
    // Held already under another spelling (a link to it): the same hold, never a lock against itself.
    for (auto& [other, entry] : held()) {
        if (entry->device != st.st_dev || entry->inode != st.st_ino) continue;
        ++entry->holds;
        std::shared_ptr<Held> same = entry;
        held()[key] = std::move(same);
        return GameHold(game, std::move(key));
    }
    if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return fail(std::string(GAME_FOLDER_BUSY));
        // A file system that keeps no locks (some network ones refuse them on a folder): the job goes
        // on unlocked rather than never.
        if (errno != ENOLCK && errno != EOPNOTSUPP && errno != EBADF && errno != EINVAL)
            return fail(key + ": cannot be locked: " + system_error_text(errno));
    }
    held()[key] = std::make_shared<Held>(
        Held{std::make_shared<const UniqueFd>(std::move(folder)), st.st_dev, st.st_ino, 1});
    return GameHold(game, std::move(key));
}

bool close_game_folders() {
    std::lock_guard g(g_lock);
    if (!held().empty()) return false;
    g_closed = true;
    return true;
}

void reopen_game_folders() {
    std::lock_guard g(g_lock);
    g_closed = false;
}

Status GameHold::still_there() const {
    return held_folder_still_there(game_);
}

std::shared_ptr<const UniqueFd> held_game_folder(const fs::path& game) {
    std::lock_guard g(g_lock);
    auto it = held().find(key_of(game));
    return it == held().end() ? nullptr : it->second->folder;
}

Status held_folder_still_there(const fs::path& game) {
    const std::string key = key_of(game);
    dev_t device = 0;
    ino_t inode = 0;
    {
        std::lock_guard g(g_lock);
        auto it = held().find(key);
        if (it == held().end()) return {};
        device = it->second->device;
        inode = it->second->inode;
    }
    if (!leads_to(key, device, inode)) return fail(std::string(GAME_FOLDER_MOVED));
    return {};
}

} // namespace vorna
