#pragma once
// One running launcher per user. The first start holds an exclusive lock (flock) on a file in the
// user's runtime folder (or its data folder) and listens on a Unix socket beside it; a later start
// finds the lock taken, hands its command-line arguments and working folder over through the socket
// and is told to end.
// The kernel drops the lock of a process that died, so a crashed launcher never blocks the next
// start; its stale socket file is replaced by the next first start.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

// What a second start hands over.
struct InstanceHandOver {
    std::vector<std::string> args; // its command-line arguments, the program name first
    std::string cwd;               // its working folder
    bool operator==(const InstanceHandOver&) const = default;
};

// Called on the listener's thread of the first launcher for every hand-over.
using InstanceCallback = std::function<void(InstanceHandOver)>;

enum class InstanceRole {
    First,  // this process runs the launcher; hand-overs reach the callback
    Second, // another launcher runs; the hand-over was tried (it may have failed): end with 0
};

// How long a second start waits for the first one, connection and answer together.
inline constexpr std::chrono::milliseconds INSTANCE_HAND_OVER_LIMIT{1000};
// A hand-over message larger than this is not read.
inline constexpr std::size_t INSTANCE_MESSAGE_MAX = 256 * 1024;

// The folder of the lock and the socket: the user's private runtime folder (`runtime_dir`), else
// the launcher's data folder (`data_dir`), never a name in a shared folder that another user could
// take first; none when neither is usable. The same answer for the same environment, and nothing
// is made but the data folder: the shell asks once and keeps it.
std::optional<std::filesystem::path> single_instance_dir();

// Claims the instance named `app_id` (a file-name-safe identifier) in `folder`. As the first
// launcher it starts the listener thread, which runs until the process ends. When the lock file
// cannot be used at all it answers First without a listener, so a broken folder never keeps the
// launcher from starting.
InstanceRole claim_single_instance(std::string_view app_id, const InstanceHandOver& own,
                                   InstanceCallback on_second, const std::filesystem::path& folder,
                                   std::chrono::milliseconds limit = INSTANCE_HAND_OVER_LIMIT);

// This process's arguments (from the kernel's copy) and working folder.
InstanceHandOver current_process_hand_over();

// The wire form of a hand-over: one compact JSON object {"args": [...], "cwd": "..."}.
std::string encode_hand_over(const InstanceHandOver& h);
std::optional<InstanceHandOver> decode_hand_over(std::string_view text);

} // namespace vorna
