#include "vorna/sync/catalogue_fetch.hpp"

#include "vorna/fsutil.hpp"
#include "vorna/platform.hpp"
#include "vorna/signature.hpp"
#include "vorna/sync/sync.hpp"
#include "vorna/text.hpp"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace vorna {

namespace {

constexpr std::string_view PENDING_MARK = ".pending.";

// A sibling name that no other writer uses: write_file_atomic's temporaries end differently.
fs::path pending_name(const fs::path& target) {
    fs::path p = target;
    p += std::string(PENDING_MARK) + std::to_string(::getpid());
    return p;
}

// The pending files that refreshes of killed launchers left ("{file}.pending.{pid}" of either file of
// the pair), once their writer has ended and nothing has written them for `min_age`.
void sweep_stale_pending(const fs::path& data_dir, std::chrono::seconds min_age) {
    const int self = current_process_id();
    TemporaryWriters writers;
    std::error_code ec;
    fs::directory_iterator it(data_dir, ec);
    if (ec) return;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().native();
        std::optional<int> pid;
        for (std::string_view file : {CATALOGUE_FILE_NAME, CATALOGUE_SIGNATURE_FILE_NAME}) {
            const std::string prefix = std::string(file) + std::string(PENDING_MARK);
            if (name.starts_with(prefix))
                pid = parse_process_id(std::string_view(name).substr(prefix.size()));
        }
        if (!pid || *pid == self || !writers.stale(*pid, it->path(), min_age)) continue;
        (void)::unlink(it->path().c_str());
    }
}

Status write_synced(const fs::path& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(path.string() + ": " + system_error_text(errno));
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return fail(path.string() + ": " + system_error_text(e));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        return fail(path.string() + ": " + system_error_text(e));
    }
    if (::close(fd) != 0) return fail(path.string() + ": " + system_error_text(errno));
    return {};
}

void sync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

Status rename_into_place(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(to.string() + ": " + system_error_text(errno));
    return {};
}

} // namespace

CoreResult<FetchedCatalogue> fetch_catalogue(Downloader& downloader) {
    const std::string sig_name = std::string(CATALOGUE_FILE_NAME) + ".sig";
    auto document = get_document(downloader, CATALOGUE_FILE_NAME);
    if (!document) return std::unexpected(document.error());
    auto sig_bytes = get_document(downloader, sig_name);
    if (!sig_bytes) return std::unexpected(sig_bytes.error());
    std::string signature = utf8_sanitize(sig_bytes->body);
    if (!verify_with_builtin_key(document->body, signature)) {
        // A portal's or a parked domain's page is named as what it is, not as a forgery.
        if (looks_like_web_page(document->body))
            return std::unexpected(CoreError::other(web_page_text(document->host, CATALOGUE_FILE_NAME)));
        if (looks_like_web_page(signature))
            return std::unexpected(CoreError::other(web_page_text(sig_bytes->host, sig_name)));
        return std::unexpected(CoreError::other(std::string(CATALOGUE_SIGNATURE_INVALID)));
    }
    auto config = read_launcher_config(document->body);
    if (!config) return std::unexpected(CoreError::other("launcher.json: " + config.error()));
    return FetchedCatalogue{std::move(*config), current_mirror_url(downloader), std::move(document->body),
                            std::move(signature)};
}

Status store_catalogue_pair(const fs::path& data_dir, std::string_view document, std::string_view signature,
                            std::chrono::seconds min_age) {
    // Two refreshes of this process share the temporary names: one pair is stored at a time.
    static std::mutex store_lock;
    std::lock_guard guard(store_lock);
    // The pair is stored whole before the launcher may end.
    const SaveInProgress saving;
    sweep_stale_pending(data_dir, min_age);
    const fs::path doc_path = data_dir / CATALOGUE_FILE_NAME;
    const fs::path sig_path = data_dir / CATALOGUE_SIGNATURE_FILE_NAME;
    const fs::path doc_tmp = pending_name(doc_path);
    const fs::path sig_tmp = pending_name(sig_path);
    auto cleanup = [&] {
        ::unlink(doc_tmp.c_str());
        ::unlink(sig_tmp.c_str());
    };
    // Both new files are complete on disk before anything old is touched.
    if (auto w = write_synced(doc_tmp, document); !w) {
        cleanup();
        return w;
    }
    if (auto w = write_synced(sig_tmp, signature); !w) {
        cleanup();
        return w;
    }
    // The old signature goes first: from here on a crash leaves a catalogue without a signature,
    // which is never used, rather than a mismatched pair.
    if (::unlink(sig_path.c_str()) != 0 && errno != ENOENT) {
        int e = errno;
        cleanup();
        return fail(sig_path.string() + ": " + system_error_text(e));
    }
    sync_dir(data_dir);
    if (auto r = rename_into_place(doc_tmp, doc_path); !r) {
        cleanup();
        return r;
    }
    sync_dir(data_dir);
    if (auto r = rename_into_place(sig_tmp, sig_path); !r) {
        cleanup();
        return r;
    }
    sync_dir(data_dir);
    return {};
}

} // namespace vorna
