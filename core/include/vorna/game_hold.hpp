#pragma once
// One writer per game folder, one identity per job.
//
// Every job that writes in a game folder (an update, a switch or repair, the removal of the mod, the
// clean-up, option edits, Play's chores, the lobby join request, the adoption after a catalogue
// refresh) takes a `GameHold` first. The hold opens the game folder once and locks it (`flock` on the
// folder itself): another launcher, of this user or another, that wants to write there is refused at
// once ("another launcher is working on this game folder") instead of waiting or going on. The kernel
// releases the lock when the holding process ends, however it ends; the handle is never inherited by
// a program the launcher starts.
//
// While a hold lasts, every `GameDoor` of this process for that path starts from the held handle, not
// from the path: files, states, journals and the content cache all reach the same folder, even when
// the player moves it away meanwhile. Before a job records anything it asks `still_there`: when the
// path no longer leads to the folder the hold took (its device and inode), the job fails with "the
// game folder was moved or removed during the update" and claims nothing. Holds on one folder within
// this process share the lock and the handle (also under two spellings of one folder): the launcher
// never stands in its own way (its jobs are kept apart by its own flags). On a file system that keeps
// no locks (some network ones), the job goes on unlocked rather than never.
#include "vorna/result.hpp"
#include "vorna/unique_fd.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vorna {

inline constexpr std::string_view GAME_FOLDER_BUSY = "another launcher is working on this game folder";
inline constexpr std::string_view GAME_FOLDER_MOVED =
    "the game folder was moved or removed during the update";
// While the launcher fetches its own update and hands over to it, no job begins to write a game
// folder: the launcher must never end for its update in the middle of one.
inline constexpr std::string_view LAUNCHER_UPDATING =
    "the launcher is installing its own update: wait until it restarts";

class GameHold {
  public:
    // Opens and locks the game folder at `game` (a link there is followed: a Steam library on
    // another disk), or shares the hold this process has on it. Fails with GAME_FOLDER_BUSY when
    // another process holds it, with "{path}: {reason}" when it cannot be opened or locked, and with
    // GAME_FOLDER_MOVED when this process holds a folder that is no longer at that path.
    static Result<GameHold> take(const std::filesystem::path& game);

    GameHold(GameHold&& other) noexcept;
    GameHold& operator=(GameHold&& other) noexcept;
    GameHold(const GameHold&) = delete;
    GameHold& operator=(const GameHold&) = delete;
    ~GameHold();

    const std::filesystem::path& game() const { return game_; }
    // Whether the path still leads to the folder this hold took; GAME_FOLDER_MOVED otherwise.
    Status still_there() const;

  private:
    explicit GameHold(std::filesystem::path game, std::string key);
    void release();

    std::filesystem::path game_;
    std::string key_; // empty once moved from
};

// Closes every game folder to new holds of this process (they fail with LAUNCHER_UPDATING); false, and
// nothing closed, while a hold lives: a job writes a game folder now. Stays closed until reopened.
bool close_game_folders();
void reopen_game_folders();

// The handle a hold of this process keeps on the game folder at `game`; none without a hold.
std::shared_ptr<const UniqueFd> held_game_folder(const std::filesystem::path& game);
// For a path this process holds: whether it still leads to the held folder (GAME_FOLDER_MOVED when
// not). A path without a hold passes.
Status held_folder_still_there(const std::filesystem::path& game);

} // namespace vorna
