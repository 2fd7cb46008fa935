// Test-only program for the single-instance tests: claims the launcher's instance in the folder
// given first and reports on standard output.
//   instance_probe DIR [ARGS...]   "first" then one "handover <json>" line per hand-over, until
//                                  killed; or "second" and exit 0
//   instance_probe --hang DIR      holds the lock without listening, until killed
//   instance_probe --own [ARGS...] as the first form, in the folder the launcher chooses itself
//                                  (single_instance_dir); "no folder" and exit 3 when there is none
#include "vorna/single_instance.hpp"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--hang") == 0) {
        std::string lock = std::string(argv[2]) + "/mod.vorna.launcher.lock";
        int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return 2;
        std::printf("holding\n");
        std::fflush(stdout);
        for (;;)
            ::pause();
    }
    if (argc < 2) return 2;
    std::filesystem::path folder(argv[1]);
    if (std::strcmp(argv[1], "--own") == 0) {
        auto own = vorna::single_instance_dir();
        if (!own) {
            std::printf("no folder\n");
            return 3;
        }
        folder = *own;
    }
    auto role = vorna::claim_single_instance(
        "mod.vorna.launcher", vorna::current_process_hand_over(),
        [](vorna::InstanceHandOver h) {
            std::printf("handover %s\n", vorna::encode_hand_over(h).c_str());
            std::fflush(stdout);
        },
        folder);
    if (role == vorna::InstanceRole::Second) {
        std::printf("second\n");
        std::fflush(stdout);
        return 0;
    }
    std::printf("first\n");
    std::fflush(stdout);
    for (;;)
        ::pause();
}
