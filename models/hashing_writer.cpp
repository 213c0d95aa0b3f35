/*
 * Appends a stream to a descriptor while a second thread hashes the same bytes read back from it.
 * write advances written_end_ and hash_loop follows with hashed_end_; both offsets are shared
 * under mu_, while the file reads and writes happen outside the lock. finish, called after the
 * last write, drains the hasher and only then closes the descriptor. error_ and failed_ belong to
 * the caller's thread; the hasher leaves its own failure in hash_error_ for finish to collect.
 */
#include "models/hashing_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zandrel_model_download {

HashingWriter::HashingWriter(int fd, std::unique_ptr<crypto::Hasher> digest, std::size_t chunk)
    : fd_(fd), digest_(std::move(digest)), chunk_(chunk), buf_(chunk) {
    off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) {
        failed_ = true;
        error_ = std::strerror(errno);
        end = 0;
    }
    written_end_ = hashed_end_ = static_cast<std::uint64_t>(end);
    // Started last, since the thread works from the offsets set above.
    hasher_ = std::thread([this] { hash_loop(); });
}

HashingWriter::~HashingWriter() {
    // Joined before the close, because the thread may still be reading from fd_.
    stop_hasher();
    if (fd_ >= 0) ::close(fd_);
}

void HashingWriter::stop_hasher() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Set under the lock so that the hasher cannot miss it between testing its condition and
        // going to sleep.
        done_ = true;
    }
    cv_.notify_all();
    if (hasher_.joinable()) hasher_.join();
}

void HashingWriter::hash_loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
        // Full chunks only, until done_ lets the rest through: with a chunk of 4 and 10 bytes
        // written, 4 and 4 are hashed right away and 2 after done_.
        cv_.wait(lock, [this] { return done_ || written_end_ - hashed_end_ >= chunk_; });
        std::uint64_t pending = written_end_ - hashed_end_;
        if (pending == 0) {
            if (done_) return;
            continue;
        }
        const std::uint64_t at = hashed_end_;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(pending, chunk_));
        lock.unlock();
        std::size_t got = 0;
        std::string err;
        while (got < want) {
            // pread leaves the file position alone; write depends on it staying at the end.
            ssize_t n = ::pread(fd_, buf_.data() + got, want - got, static_cast<off_t>(at + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                err = n < 0 ? std::strerror(errno) : "file shorter than written";
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        if (err.empty()) digest_->update(buf_.data(), got);
        lock.lock();
        if (!err.empty()) {
            hash_error_ = "cannot read back the partial file: " + err;
            return;  // finish() reports it
        }
        hashed_end_ += got;
    }
}

bool HashingWriter::write(std::string_view data) {
    if (failed_ || finished_) return false;
    while (!data.empty()) {
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = std::strerror(errno);
            failed_ = true;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
        bool wake;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Advanced only after the write returned, so the hasher is not sent past what was
            // written.
            written_end_ += static_cast<std::uint64_t>(n);
            wake = written_end_ - hashed_end_ >= chunk_;
        }
        if (wake) cv_.notify_one();
    }
    return true;
}

bool HashingWriter::finish() {
    if (failed_) return false;
    if (finished_) return true;
    stop_hasher();  // drains what is left before it returns
    bool ok = true;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!hash_error_.empty()) {
            error_ = hash_error_;
            ok = false;
        } else if (hashed_end_ != written_end_) {
            error_ = "hashing stopped short of the written bytes";
            ok = false;
        }
    }
    if (fd_ >= 0) {
        if (::close(fd_) != 0 && ok) {
            error_ = std::strerror(errno);
            ok = false;
        }
        // Keeps the destructor from closing the descriptor a second time.
        fd_ = -1;
    }
    finished_ = true;
    failed_ = !ok;
    return ok;
}

std::string HashingWriter::hex_digest() { return digest_->hex_digest(); }

}  // namespace zandrel_model_download
