#include "support/small_tmpfs.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace testsupport {

namespace {

// The process's own mount namespace, whose mounts do not reach the machine's; "" or why not.
std::string private_mounts() {
    static const std::string error = [] {
        if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("private mounts: ") + std::strerror(errno);
        return std::string();
    }();
    return error;
}

}  // namespace

SmallTmpfs::SmallTmpfs(const std::filesystem::path& at, const std::string& size) : dir_(at) {
    std::filesystem::create_directories(at);
    error_ = private_mounts();
    if (error_.empty() &&
        ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) != 0)
        error_ = std::string("mount: ") + std::strerror(errno);
}

SmallTmpfs::~SmallTmpfs() {
    if (error_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
}

void SmallTmpfs::fill() const {
    std::ofstream filler(dir_ / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
    // The last block did not fit: the bytes that did are added one at a time.
    filler.clear();
    while (filler.put('f') && filler.flush()) {
    }
}

bool SmallTmpfs::make_read_only() const {
    return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
}

bool SmallTmpfs::make_writable() const {
    return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, nullptr) == 0;
}

}  // namespace testsupport
