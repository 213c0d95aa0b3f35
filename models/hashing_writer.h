// Writes a byte stream to a file while a helper thread computes its SHA-256, so hashing
// overlaps receiving and writing. Each piece is written at once by the caller's thread; the
// hasher trails the writer, reading the bytes just written back from the file (they are
// still in the page cache), so no extra copy of the stream is kept in memory and the digest
// covers exactly what is on disk. One producer thread; the object owns the descriptor,
// which must be open for reading and writing.
#pragma once

#include "platform/crypto.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zandrel_model_download {

class HashingWriter {
public:
    // `digest` may already hold the file's first bytes (a resumed file): hashing starts at the
    // file's current end, where writing starts. `chunk` is the hasher's read size.
    HashingWriter(int fd, std::unique_ptr<crypto::Hasher> digest, std::size_t chunk);
    ~HashingWriter();
    HashingWriter(const HashingWriter&) = delete;
    HashingWriter& operator=(const HashingWriter&) = delete;

    // False after a write error (see error()); nothing further is written then.
    bool write(std::string_view data);
    // Waits for the hasher to catch up and closes the file. False on any error.
    bool finish();
    // Lower-case hex digest; valid after a successful finish().
    std::string hex_digest();
    const std::string& error() const { return error_; }

private:
    void hash_loop();
    void stop_hasher();

    int fd_;
    std::unique_ptr<crypto::Hasher> digest_;
    std::size_t chunk_;
    std::vector<char> buf_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t written_end_ = 0;  // file offset up to which bytes are written
    std::uint64_t hashed_end_ = 0;   // file offset up to which bytes are hashed
    bool done_ = false;
    bool failed_ = false;
    bool finished_ = false;
    std::string error_;
    std::string hash_error_;
    std::thread hasher_;
};

}  // namespace zandrel_model_download
