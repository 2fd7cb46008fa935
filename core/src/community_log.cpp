#include "vorna/community_log.hpp"

#include "vorna/clock.hpp"
#include "vorna/platform.hpp"
#include "vorna/text.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <system_error>
#include <unistd.h>

namespace vorna {

void append_community_log(const std::filesystem::path& folder, std::string_view message,
                          std::int64_t unix_seconds) {
    namespace fs = std::filesystem;
    const fs::path path = folder / COMMUNITY_LOG_NAME;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (!ec && size > COMMUNITY_LOG_LIMIT) fs::rename(path, folder / COMMUNITY_LOG_OLD_NAME, ec);

    // An append-only log: a temporary file and a rename per line would lose concurrent lines.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    std::string line = std::to_string(unix_seconds < 0 ? 0 : unix_seconds);
    line += ' ';
    // Server answers, names and errors go into these lines, and Send logs uploads the file: one message
    // is one line, whatever it holds.
    line += log_text(message);
    line += '\n';
    ssize_t n;
    do {
        n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    ::close(fd);
}

void community_log(std::string_view message) {
    if (const auto data = data_dir()) append_community_log(*data, message, unix_seconds_now());
}

} // namespace vorna
