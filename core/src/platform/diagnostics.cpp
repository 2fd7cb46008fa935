// Linux side of what a crash report looks at: the folders of the game's compatibility prefix, folder
// listings and the output of a system tool.
#include "platform/spawn_setup.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/platform.hpp"
#include "vorna/socket.hpp"
#include "vorna/text.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vorna {

namespace {

// The prefix's drive C: of a Steam library's compatibility data for one application.
std::optional<fs::path> prefix_drive_c(const fs::path& library, std::uint32_t app_id) {
    fs::path drive =
        resolve_icase(library, "steamapps/compatdata/" + std::to_string(app_id) + "/pfx/drive_c");
    std::error_code ec;
    if (!fs::is_directory(drive, ec)) return std::nullopt;
    return drive;
}

std::optional<fs::path> first_folder(const fs::path& base, std::initializer_list<const char*> candidates) {
    std::error_code ec;
    for (const char* c : candidates) {
        fs::path p = resolve_icase(base, c);
        if (fs::is_directory(p, ec)) return p;
    }
    return std::nullopt;
}

// The file that execvp would run for `program`: a name with a '/' as it is, else the first
// executable regular file of that name in the search path ($PATH; an empty entry is the current
// folder). Looked up before anything is started, so that a tool that is not there (the event-log
// tool on Linux) costs no new process.
std::optional<std::string> find_program(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* env = std::getenv("PATH");
    std::string_view dirs = env ? env : "/bin:/usr/bin";
    std::vector<std::string_view> looked; // a folder named twice in the path is looked in once
    while (true) {
        size_t cut = dirs.find(':');
        std::string_view dir = dirs.substr(0, cut);
        if (dir.empty()) dir = ".";
        if (std::find(looked.begin(), looked.end(), dir) == looked.end()) {
            looked.push_back(dir);
            std::string candidate = std::string(dir) + "/" + program;
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (cut == std::string_view::npos) return std::nullopt;
        dirs.remove_prefix(cut + 1);
    }
}

} // namespace

std::optional<fs::path> steam_app_local_app_data_dir(const fs::path& library, std::uint32_t app_id) {
    auto drive = prefix_drive_c(library, app_id);
    if (!drive) return std::nullopt;
    // Proton runs every game as "steamuser"; prefixes made by old Wine versions use the XP names.
    return first_folder(*drive,
                        {"users/steamuser/AppData/Local", "users/steamuser/Local Settings/Application Data"});
}

std::optional<fs::path> steam_app_program_data_dir(const fs::path& library, std::uint32_t app_id) {
    auto drive = prefix_drive_c(library, app_id);
    if (!drive) return std::nullopt;
    return first_folder(*drive, {"ProgramData"});
}

std::optional<fs::path> program_data_dir() {
    return std::nullopt;
}

std::expected<std::string, ProgramFailure> run_program_output(const std::string& program,
                                                              const std::vector<std::string>& args,
                                                              std::chrono::milliseconds limit,
                                                              std::size_t max_output) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    auto failure = [&](int err) {
        return std::unexpected(ProgramFailure{program + ": " + system_error_text(err)});
    };
    auto file = find_program(program);
    if (!file) return failure(ENOENT);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return failure(errno);
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);

    std::vector<char*> argv = spawn_argv(program, args);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // A group of its own, so that what it starts is ended with it when it runs too long.
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
    if (rc == 0) rc = spawn_reset_signals(attr, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    if (rc == 0) rc = ::posix_spawn(&pid, file->c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return failure(rc);
    write_end.reset(); // the child holds the only writer now: end of file when it closes it

    // Its end is watched through a process handle; without one (a kernel before 5.3) by asking.
    // (glibc's pidfd_open wrapper is missing its C linkage in some versions: the system call itself.)
    UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    auto end_group = [&] {
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    };
    auto timed_out = [&] {
        end_group();
        return std::unexpected(ProgramFailure{
            program + ": did not finish within " + std::to_string(limit.count()) + " ms", true});
    };

    std::string out;
    bool output_open = true;
    bool exited = false;
    char buf[65536];
    while (output_open || !exited) {
        if (!exited && !ended && !output_open) {
            // No handle: the exit is asked for while the time lasts.
            int status = 0;
            pid_t got = ::waitpid(pid, &status, WNOHANG);
            if (got == pid || (got < 0 && errno != EINTR)) return out;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return timed_out();
        pollfd fds[2];
        nfds_t count = 0;
        if (output_open) fds[count++] = {read_end.get(), POLLIN, 0};
        if (!exited && ended) fds[count++] = {ended.get(), POLLIN, 0};
        int wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), count == 0 ? 10 : INT32_MAX));
        int n = ::poll(fds, count, wait_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            end_group();
            return failure(err);
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == ended.get()) {
                exited = true;
                continue;
            }
            ssize_t got = ::read(read_end.get(), buf, sizeof buf);
            if (got > 0) {
                if (out.size() + static_cast<std::size_t>(got) > max_output) {
                    end_group();
                    return std::unexpected(ProgramFailure{program + ": the output is larger than " +
                                                          std::to_string(max_output) + " bytes"});
                }
                out.append(buf, static_cast<std::size_t>(got));
            } else if (got == 0) {
                output_open = false;
            } else if (errno != EINTR && errno != EAGAIN) {
                int err = errno;
                end_group();
                return failure(err);
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return out;
}

std::vector<FolderEntry> read_folder_entries(int folder_fd) {
    std::vector<FolderEntry> entries;
    // The system call itself: readdir would first read the folder's metadata and take a buffer of its
    // own for every folder.
    alignas(8) char buf[16384];
    for (;;) {
        ssize_t n = ::getdents64(folder_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return entries;
        for (ssize_t pos = 0; pos < n;) {
            unsigned short length = 0;
            std::memcpy(&length, buf + pos + offsetof(struct dirent64, d_reclen), sizeof length);
            unsigned char type = static_cast<unsigned char>(buf[pos + offsetof(struct dirent64, d_type)]);
            std::string_view name(buf + pos + offsetof(struct dirent64, d_name));
            pos += length;
            if (name == "." || name == "..") continue;
            entries.push_back({std::string(name), type == DT_DIR       ? FolderEntry::Kind::folder
                                                  : type == DT_UNKNOWN ? FolderEntry::Kind::unknown
                                                                       : FolderEntry::Kind::other});
        }
    }
}

std::string console_output_to_utf8(std::string_view bytes) {
    return utf8_sanitize(bytes);
}

} // namespace vorna
