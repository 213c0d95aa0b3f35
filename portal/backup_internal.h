// Internal to the backup module: helpers shared between its source files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel_backup::internal {

namespace fs = std::filesystem;

// The random part of a temporary file's or folder's name: crypto::token_hex of this many
// bytes. The start-up sweep matches exactly that many digits.
inline constexpr std::size_t kTempTokenBytes = 8;

// Compressor threads of a backup: one per CPU the process may use (at most 16).
unsigned gzip_workers();

// encrypt_bytes that releases the plaintext as soon as it is sealed.
std::string encrypt_consuming(std::string_view key, std::string& plaintext);

// The envelope file could not be created or written.
struct SaveError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Seals plaintext into an envelope file as it arrives (same bytes as encrypt_bytes) and
// hashes what it writes. The file is made new (never replaces one); unless finish() returned,
// the destructor removes it.
class EnvelopeFileWriter {
public:
    EnvelopeFileWriter(std::string_view key, const fs::path& file);
    ~EnvelopeFileWriter();
    EnvelopeFileWriter(const EnvelopeFileWriter&) = delete;
    EnvelopeFileWriter& operator=(const EnvelopeFileWriter&) = delete;

    void write(std::string_view plain);
    // Writes the tag, syncs and closes; returns the envelope's sum.
    std::string finish();
    std::uint64_t size() const { return written_; }

private:
    void flush();
    struct Impl;
    std::unique_ptr<Impl> impl_;
    fs::path file_;
    int fd_ = -1;
    std::uint64_t written_ = 0;
    bool done_ = false;
};

// The opened (plaintext) archive of a restore test: a file without a name (O_TMPFILE) in
// `dir` where the file system allows it, so a killed test leaves nothing behind; elsewhere an
// owner-only ".opened-<random>.tar.gz", which the next start or backup operation sweeps. Goes away
// with the object.
class OpenedArchiveFile {
public:
    explicit OpenedArchiveFile(const fs::path& dir);
    ~OpenedArchiveFile();
    OpenedArchiveFile(const OpenedArchiveFile&) = delete;
    OpenedArchiveFile& operator=(const OpenedArchiveFile&) = delete;
    int fd() const { return fd_; }
    // A path that opens this file for reading.
    fs::path path() const;

private:
    int fd_ = -1;
    fs::path named_;  // empty when the file has no name
};

// Reads up to n bytes of an envelope into buf; 0 at its end.
using EnvelopeReader = std::function<std::size_t(char* buf, std::size_t n)>;

// Opens the envelope given by `read` into the empty file out, with the checks and errors of
// decrypt_bytes. The plaintext is written as it is decrypted but counts only once the tag
// verified (the function returned). Returns the envelope's sum.
std::string open_envelope_to_file(std::string_view key, const EnvelopeReader& read, const OpenedArchiveFile& out);

// A link member that named no member of the archive and was passed over, or a folder the
// backup could not read (stored without its content; `unread` then says why).
struct SkippedLink {
    std::string member;
    std::string target;
    std::string unread;
};

// extract_archive of a gzip-compressed tar file, read in chunks; on_file runs after each
// regular file is written. A stop requested on `stop` throws BackupStopped. Returns the link
// members passed over and the folders stored without their content.
std::vector<SkippedLink> extract_archive_file(const fs::path& gz_file, const fs::path& dest,
                                              const std::function<void()>& on_file = {}, std::stop_token stop = {});

}  // namespace zandrel_backup::internal
