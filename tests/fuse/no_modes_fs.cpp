// A FUSE pass-through of a folder that keeps no modes, for the tests of disks that refuse chmod: every
// change of a mode is refused with EPERM, as exFAT, vfat and many FUSE file systems do, and
// RENAME_EXCHANGE is refused with EINVAL, as FUSE pass-throughs without it do. Two kinds:
//
//   vorna-test-no-modes-fs --backing DIR --mount DIR --kind root-0777
//       every entry shows as root's with mode 0777 (exFAT or vfat mounted by root without uid=): every
//       user may write, only root would be the owner, and the kernel refuses a chmod by anyone else
//   vorna-test-no-modes-fs --backing DIR --mount DIR --kind pass-through
//       owners and modes as in the backing folder (what a user makes is theirs), but chmod refused
//
// It prints "mounted" once the mount is there and serves until SIGTERM, then unmounts. Runs as root.
#define FUSE_USE_VERSION 31
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

std::string g_backing;
bool g_root_0777 = false;

std::string real(const char* path) {
    return g_backing + path;
}

int err(int rc) {
    return rc < 0 ? -errno : rc;
}

void shown_as(struct stat* st) {
    if (!g_root_0777) return;
    st->st_uid = 0;
    st->st_gid = 0;
    st->st_mode = (st->st_mode & S_IFMT) | 0777;
}

// What a user makes is theirs (pass-through); on the 0777 disk everything stays root's.
void own(const std::string& p) {
    if (g_root_0777) return;
    const fuse_context* c = fuse_get_context();
    (void)::lchown(p.c_str(), c->uid, c->gid);
}

void* fs_init(fuse_conn_info*, fuse_config* cfg) {
    cfg->use_ino = 1;
    cfg->readdir_ino = 1;
    cfg->hard_remove = 1;
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    return nullptr;
}

int fs_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    const int rc = fi ? ::fstat(static_cast<int>(fi->fh), st) : ::lstat(real(path).c_str(), st);
    if (rc != 0) return -errno;
    shown_as(st);
    return 0;
}

int fs_access(const char* path, int mask) {
    return err(::access(real(path).c_str(), mask));
}

int fs_readlink(const char* path, char* buf, size_t size) {
    const ssize_t n = ::readlink(real(path).c_str(), buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = '\0';
    return 0;
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
    DIR* d = ::opendir(real(path).c_str());
    if (!d) return -errno;
    while (dirent* e = ::readdir(d)) {
        struct stat st {};
        st.st_ino = e->d_ino;
        st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
        if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
    }
    ::closedir(d);
    return 0;
}

int fs_mkdir(const char* path, mode_t mode) {
    const std::string p = real(path);
    if (::mkdir(p.c_str(), mode) != 0) return -errno;
    own(p);
    return 0;
}

int fs_unlink(const char* path) {
    return err(::unlink(real(path).c_str()));
}

int fs_rmdir(const char* path) {
    return err(::rmdir(real(path).c_str()));
}

int fs_symlink(const char* target, const char* path) {
    const std::string p = real(path);
    if (::symlink(target, p.c_str()) != 0) return -errno;
    own(p);
    return 0;
}

int fs_rename(const char* from, const char* to, unsigned int flags) {
    if (flags & RENAME_EXCHANGE) return -EINVAL;
    return err(static_cast<int>(
        ::syscall(SYS_renameat2, AT_FDCWD, real(from).c_str(), AT_FDCWD, real(to).c_str(), flags)));
}

int fs_link(const char* from, const char* to) {
    return err(::link(real(from).c_str(), real(to).c_str()));
}

int fs_chmod(const char*, mode_t, fuse_file_info*) {
    return -EPERM;
}

int fs_chown(const char*, uid_t, gid_t, fuse_file_info*) {
    return -EPERM;
}

int fs_truncate(const char* path, off_t size, fuse_file_info* fi) {
    if (fi) return err(::ftruncate(static_cast<int>(fi->fh), size));
    return err(::truncate(real(path).c_str(), size));
}

int fs_utimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
    if (fi) return err(::futimens(static_cast<int>(fi->fh), tv));
    return err(::utimensat(AT_FDCWD, real(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int fs_create(const char* path, mode_t mode, fuse_file_info* fi) {
    const std::string p = real(path);
    const int fd = ::open(p.c_str(), fi->flags | O_CLOEXEC, mode);
    if (fd < 0) return -errno;
    own(p);
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int fs_open(const char* path, fuse_file_info* fi) {
    const int fd = ::open(real(path).c_str(), (fi->flags & ~O_NOFOLLOW) | O_CLOEXEC);
    if (fd < 0) return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int fs_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    const ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int fs_write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int fs_statfs(const char*, struct statvfs* st) {
    return err(::statvfs(g_backing.c_str(), st));
}

int fs_release(const char*, fuse_file_info* fi) {
    ::close(static_cast<int>(fi->fh));
    return 0;
}

int fs_fsync(const char*, int, fuse_file_info* fi) {
    return err(::fsync(static_cast<int>(fi->fh)));
}

} // namespace

int main(int argc, char** argv) {
    std::string mount, kind;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--backing")
            g_backing = argv[i + 1];
        else if (key == "--mount")
            mount = argv[i + 1];
        else if (key == "--kind")
            kind = argv[i + 1];
    }
    if (g_backing.empty() || mount.empty() || (kind != "root-0777" && kind != "pass-through")) {
        std::fprintf(stderr, "usage: %s --backing DIR --mount DIR --kind root-0777|pass-through\n", argv[0]);
        return 2;
    }
    g_root_0777 = kind == "root-0777";
    ::umask(0);

    fuse_operations ops{};
    ops.init = fs_init;
    ops.getattr = fs_getattr;
    ops.access = fs_access;
    ops.readlink = fs_readlink;
    ops.readdir = fs_readdir;
    ops.mkdir = fs_mkdir;
    ops.unlink = fs_unlink;
    ops.rmdir = fs_rmdir;
    ops.symlink = fs_symlink;
    ops.rename = fs_rename;
    ops.link = fs_link;
    ops.chmod = fs_chmod;
    ops.chown = fs_chown;
    ops.truncate = fs_truncate;
    ops.utimens = fs_utimens;
    ops.create = fs_create;
    ops.open = fs_open;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.statfs = fs_statfs;
    ops.release = fs_release;
    ops.fsync = fs_fsync;

    // The kernel checks permissions from what getattr shows, as it does for a disk's own modes.
    char name[] = "vorna-test-no-modes-fs";
    char opt[] = "-o";
    char opts[] = "allow_other,default_permissions,fsname=vorna-no-modes,subtype=vorna";
    char* fuse_argv[] = {name, opt, opts, nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
    fuse* f = fuse_new(&args, &ops, sizeof ops, nullptr);
    fuse_opt_free_args(&args);
    if (!f) return 1;
    if (fuse_mount(f, mount.c_str()) != 0) {
        std::fprintf(stderr, "cannot mount %s\n", mount.c_str());
        fuse_destroy(f);
        return 3;
    }
    if (fuse_set_signal_handlers(fuse_get_session(f)) != 0) {
        fuse_unmount(f);
        fuse_destroy(f);
        return 1;
    }
    std::printf("mounted\n");
    std::fflush(stdout);
    const int rc = fuse_loop(f);
    fuse_remove_signal_handlers(fuse_get_session(f));
    fuse_unmount(f);
    fuse_destroy(f);
    return rc == 0 ? 0 : 1;
}
