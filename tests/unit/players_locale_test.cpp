// The native side's texts under a player's locale, as the window's GTK sets it at its start
// (setlocale(LC_ALL, "")): a German desktop's, whose C library writes "3,15" and words the system's
// errors in German. The launcher's texts keep numbers with '.' and the system's words in English. The
// tests skip where the machine has no such locale (scripts/install-deps makes it).
#include "vorna/core_error.hpp"
#include "vorna/delay_load.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/http.hpp"
#include "vorna/json_reader.hpp"
#include "vorna/sync/mirror.hpp"
#include "vorna/text.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace vorna {
namespace {

constexpr const char* GERMAN = "de_DE.UTF-8";

// The whole process runs in the German locale while a test runs (as the window's does).
class PlayersLocale : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::setlocale(LC_ALL, GERMAN))
            GTEST_SKIP() << "the locale " << GERMAN
                         << " is not on this machine (scripts/install-deps makes it)";
        char figure[16];
        std::snprintf(figure, sizeof figure, "%.2f", 3.15);
        ASSERT_STREQ(figure, "3,15") << "the C library writes numbers as the locale says";
    }
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(PlayersLocale, SizesAndFiguresAreWrittenWithAPoint) {
    const struct {
        std::uint64_t bytes;
        const char* text;
    } sizes[] = {
        {999, "999 bytes"},         {20'000, "20.0 KB"},
        {20'480, "20.5 KB"},        {999'949, "999.9 KB"},
        {999'950, "1.00 MB"},       {3'150'000, "3.15 MB"},
        {3'354'000, "3.35 MB"},     {9'994'999, "9.99 MB"},
        {12'345'678, "12.3 MB"},    {999'949'999, "999.9 MB"},
        {1'250'000'000, "1.25 GB"}, {18'446'744'073'709'551'615u, "18446744073.71 GB"},
    };
    for (const auto& s : sizes)
        EXPECT_EQ(size_text(s.bytes), s.text) << s.bytes;
    // The sentences that carry them, as the footer and the Disk errors show them.
    EXPECT_EQ(
        transfer_failure_reason({HttpErrorKind::Network, "u: Network Error: closed"}, 20'000, 3'150'000),
        "the connection broke after 20.0 KB of 3.15 MB");
    EXPECT_EQ(fmt_core_error(disk_write_error("data/core.sga", ENOSPC, 3'150'000)),
              "Disk: data/core.sga: No space left on device (3.15 MB of free space is needed for it)");
    // Numbers in the reading errors of records.
    EXPECT_EQ(format_shortest_double(1.5), "1.5");
    EXPECT_EQ(format_shortest_double(1.5e-7), "1.5e-7");
}

TEST_F(PlayersLocale, TheSystemsWordsAreEnglish) {
    EXPECT_EQ(system_error_text(EROFS), "Read-only file system");
    EXPECT_EQ(error_code_text(std::error_code(ENOENT, std::generic_category())), "No such file or directory");
    EXPECT_EQ(error_code_text(std::error_code(EACCES, std::system_category())), "Permission denied");
    EXPECT_EQ(error_code_text(std::make_error_code(std::future_errc::no_state)),
              std::make_error_code(std::future_errc::no_state).message());
    EXPECT_EQ(exception_text(std::system_error(EAGAIN, std::generic_category(), "failed to spawn thread")),
              "failed to spawn thread: Resource temporarily unavailable");
    const std::filesystem::path missing = "/nonexistent-vorna/Datei";
    try {
        (void)std::filesystem::file_size(missing);
        ADD_FAILURE() << "no such file";
    } catch (const std::filesystem::filesystem_error& e) {
        EXPECT_EQ(exception_text(e), "filesystem error: cannot get file size: No such file or directory [" +
                                         missing.native() + "]");
    }
    EXPECT_EQ(exception_text(std::runtime_error("nicht gefunden")), "nicht gefunden");
}

// libcurl words a broken connection with the system's text ("Recv failure: {strerror}").
TEST_F(PlayersLocale, AConnectionResetIsToldInEnglish) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    // Reads the request, then drops the connection with a reset.
    std::thread server([listener] {
        const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        const linger abort_now{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
        ::close(c);
    });
    const auto got = HttpClient().get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/");
    server.join();
    ::close(listener);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text.find("Connection reset by peer"), std::string::npos) << got.error().text;
}

// A library the program was built against that cannot be found is named with the loader's reason.
TEST_F(PlayersLocale, AMissingLibraryIsToldInEnglish) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DelayLoadedLibrary absent("libvorna-absent.so.0");
    EXPECT_DEATH(absent.function<void()>("anything"),
                 "cannot open libvorna-absent.so.0: libvorna-absent.so.0: cannot open shared object file: No "
                 "such file or directory");
}

} // namespace
} // namespace vorna
