// Writes a byte stream to a file descriptor while a helper thread computes its SHA-256, so
// hashing overlaps receiving and writing. Bytes are gathered into buffers of `buffer_size`;
// each full buffer is written by the caller's thread and then handed to the hasher, at most
// kBuffers of them in flight. One producer thread; the object owns the descriptor.
#pragma once

#include "platform/crypto.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zandrel_model_download {

class HashingWriter {
public:
    static constexpr std::size_t kBuffers = 4;

    // `digest` may already hold earlier bytes (a resumed file); it keeps being fed in order.
    HashingWriter(int fd, std::unique_ptr<crypto::Hasher> digest, std::size_t buffer_size);
    ~HashingWriter();
    HashingWriter(const HashingWriter&) = delete;
    HashingWriter& operator=(const HashingWriter&) = delete;

    // False after a write error (see error()); nothing further is written then.
    bool write(std::string_view data);
    // Writes what is buffered, closes the file and waits for the hasher. False on an error.
    bool finish();
    // Lower-case hex digest; valid after a successful finish().
    std::string hex_digest();
    const std::string& error() const { return error_; }

private:
    bool flush_current();
    void hash_loop();
    void stop_hasher();

    int fd_;
    std::unique_ptr<crypto::Hasher> digest_;
    std::size_t buffer_size_;
    std::vector<std::unique_ptr<char[]>> storage_;
    std::vector<char*> free_;
    std::deque<std::pair<char*, std::size_t>> full_;
    char* current_ = nullptr;
    std::size_t current_len_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    bool failed_ = false;
    bool finished_ = false;
    std::string error_;
    std::thread hasher_;
};

}  // namespace zandrel_model_download
