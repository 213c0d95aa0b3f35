// A small tmpfs mounted over a test's folder, in a mount namespace of the test process's own
// (entered on first use), so a full disk can be met without touching the machine's mounts;
// children started afterwards see it too. Not mounted where mounting is refused: error()
// then says why and the test skips.
// In a process that already runs other threads, only the thread that first uses this enters
// the namespace (and the threads and children it starts later): threads started before it
// still see the folder as it was. Use it from the test's own thread.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

class SmallTmpfs {
public:
    explicit SmallTmpfs(const std::filesystem::path& at, const std::string& size = "64k");
    ~SmallTmpfs();
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    const std::string& error() const { return error_; }
    // Fills the file system to its last byte with a file named "filler".
    void fill() const;
    // Makes the file system read-only (its files stay readable), and writable again.
    bool make_read_only() const;
    bool make_writable() const;

private:
    std::filesystem::path dir_;
    std::string error_;
};

}  // namespace testsupport
