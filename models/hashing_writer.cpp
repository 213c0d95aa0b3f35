#include "models/hashing_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zandrel_model_download {

HashingWriter::HashingWriter(int fd, std::unique_ptr<crypto::Hasher> digest, std::size_t buffer_size)
    : fd_(fd), digest_(std::move(digest)), buffer_size_(buffer_size) {
    for (std::size_t i = 0; i < kBuffers; ++i) {
        storage_.push_back(std::make_unique<char[]>(buffer_size_));
        free_.push_back(storage_.back().get());
    }
    current_ = free_.back();
    free_.pop_back();
    hasher_ = std::thread([this] { hash_loop(); });
}

HashingWriter::~HashingWriter() {
    stop_hasher();
    if (fd_ >= 0) ::close(fd_);
}

void HashingWriter::stop_hasher() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        done_ = true;
    }
    cv_.notify_all();
    if (hasher_.joinable()) hasher_.join();
}

void HashingWriter::hash_loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
        cv_.wait(lock, [this] { return done_ || !full_.empty(); });
        if (full_.empty()) return;  // done and drained
        auto [buf, len] = full_.front();
        full_.pop_front();
        lock.unlock();
        digest_->update(buf, len);
        lock.lock();
        free_.push_back(buf);
        cv_.notify_all();
    }
}

bool HashingWriter::flush_current() {
    std::size_t off = 0;
    while (off < current_len_) {
        ssize_t n = ::write(fd_, current_ + off, current_len_ - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = std::strerror(errno);
            failed_ = true;
            return false;
        }
        off += static_cast<std::size_t>(n);
    }
    std::unique_lock<std::mutex> lock(mu_);
    full_.emplace_back(current_, current_len_);
    cv_.notify_all();
    cv_.wait(lock, [this] { return !free_.empty(); });
    current_ = free_.back();
    free_.pop_back();
    current_len_ = 0;
    return true;
}

bool HashingWriter::write(std::string_view data) {
    if (failed_ || finished_) return false;
    while (!data.empty()) {
        std::size_t take = std::min(data.size(), buffer_size_ - current_len_);
        std::memcpy(current_ + current_len_, data.data(), take);
        current_len_ += take;
        data.remove_prefix(take);
        if (current_len_ == buffer_size_ && !flush_current()) return false;
    }
    return true;
}

bool HashingWriter::finish() {
    if (failed_) return false;
    if (finished_) return true;
    bool ok = current_len_ == 0 || flush_current();
    stop_hasher();
    if (fd_ >= 0) {
        if (::close(fd_) != 0 && ok) {
            error_ = std::strerror(errno);
            ok = false;
        }
        fd_ = -1;
    }
    finished_ = true;
    failed_ = !ok;
    return ok;
}

std::string HashingWriter::hex_digest() { return digest_->hex_digest(); }

}  // namespace zandrel_model_download
