/*
 * Serves a table of paths over loopback HTTP, with faults set per path. Setters replace or change
 * table entries under one mutex; handle() logs the request, copies the entry under that mutex and
 * then answers from the copy, so a change affects later requests and not a transfer under way.
 * Bodies are sent piece by piece through a callback that can cut, stall or slow them. The same
 * mutex and a condition variable let the destructor wake sleeping transfers before it joins the
 * threads.
 */
#include "fakes/file_server.h"

#include <zlib.h>

#include <httplib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace fakes {

namespace {

// The pattern repeats after this many bytes: byte 1048576 equals byte 0.
constexpr std::size_t kPatternSize = 1 << 20;
// Upper limit for one write, and the unit after which a pace pause falls: a 1 MiB body goes out as
// four pieces with four pauses.
constexpr std::size_t kPiece = 256 * 1024;

// Built once, on first use, by a xorshift generator with a fixed start value, so the bytes are the
// same in each run. The start value must not be zero, since xorshift would then yield zeros for
// ever.
const std::vector<unsigned char>& pattern_block() {
    static const std::vector<unsigned char> block = [] {
        std::vector<unsigned char> b(kPatternSize);
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        for (auto& c : b) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = static_cast<unsigned char>(x >> 24);
        }
        return b;
    }();
    return block;
}

// One thread per connection, so a stalled transfer never blocks another request.
class ThreadPerConnection : public httplib::TaskQueue {
public:
    // Destroying a thread that is still joinable would end the program. After an earlier
    // shutdown() the list is empty and this does nothing.
    ~ThreadPerConnection() override { shutdown(); }
    void enqueue(std::function<void()> fn) override {
        std::lock_guard<std::mutex> lock(mu_);
        threads_.emplace_back(std::move(fn));
    }
    // The list is swapped out under the lock and joined outside it, so the lock is not held while
    // a slow transfer ends.
    void shutdown() override {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(mu_);
            threads.swap(threads_);
        }
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }

private:
    std::mutex mu_;
    // Finished threads stay here too, until shutdown() joins them.
    std::vector<std::thread> threads_;
};

// One path of the table: held content, generated content (size only) or a redirect. A redirect is
// checked first and makes the other fields irrelevant.
struct Entry {
    bool generated = false;
    std::string content;
    std::uint64_t size = 0;
    FileServer::Behaviour behaviour;
    std::optional<std::pair<std::string, int>> redirect;
    int range_answers = 0;  // range requests answered with range_status so far
};

// One gzip member holding `data`.
std::string gzip_encoded(const std::string& data) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("file server: cannot start gzip");
    // deflateBound() gives room for the worst case, so a single deflate() with Z_FINISH must reach
    // the end of the stream; another result is an error.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("file server: gzip failed");
    return out;
}

}  // namespace

// mu guards entries, seen and stopping; stop_cv waits on it as well.
struct FileServer::Impl {
    httplib::Server server;
    std::thread thread;
    mutable std::mutex mu;
    std::condition_variable stop_cv;
    bool stopping = false;
    std::map<std::string, Entry> entries;
    std::vector<Seen> seen;

    void handle(const httplib::Request& req, httplib::Response& res);
};

unsigned char FileServer::pattern_byte(std::uint64_t offset) { return pattern_block()[offset % kPatternSize]; }

std::string FileServer::pattern(std::uint64_t size) {
    std::string out(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) out[i] = static_cast<char>(pattern_byte(i));
    return out;
}

// The first match wins: unknown path, redirect, fixed status, gzip, range error, then the body. A
// gzip answer therefore ignores the Range header and the drop, stall and pace settings.
void FileServer::Impl::handle(const httplib::Request& req, httplib::Response& res) {
    // The handler answers ranges itself; keep the library from applying them a second time.
    const_cast<httplib::Request&>(req).ranges.clear();

    Seen s;
    s.path = req.path;
    for (const auto& [k, v] : req.headers) {
        std::string key = k;
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        s.headers[key] = v;
    }
    Entry entry;
    bool range_forced = false;
    {
        std::lock_guard<std::mutex> lock(mu);
        // Logged before the lookup, so requests answered 404 count too.
        seen.push_back(s);
        auto it = entries.find(req.path);
        if (it == entries.end()) {
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        Entry& e = it->second;
        if (req.has_header("Range") && e.behaviour.range_status &&
            (e.behaviour.range_status_times < 0 || e.range_answers < e.behaviour.range_status_times)) {
            // Counted in the stored entry, not the copy, so the count lasts between requests. With
            // range_status_times = 2, the first two range requests are marked and the third is
            // served normally.
            ++e.range_answers;
            range_forced = true;
        }
        entry = e;  // content copied: files in tests are small; generated ones carry no content
    }
    if (entry.redirect) {
        res.status = entry.redirect->second;
        res.set_header("Location", entry.redirect->first);
        res.set_content("moved", "text/plain");
        return;
    }
    const Behaviour& b = entry.behaviour;
    if (b.status) {
        res.status = b.status;
        res.set_content("status " + std::to_string(b.status), "text/plain");
        return;
    }
    if (b.gzip && !entry.generated && req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos) {
        res.set_header("Content-Encoding", "gzip");
        res.set_content(gzip_encoded(entry.content), "application/octet-stream");
        return;
    }
    const std::uint64_t total = entry.generated ? entry.size : entry.content.size();
    std::uint64_t start = 0;
    bool partial = false;
    // With ignore_range this block is skipped, including a forced range status, and the whole file
    // goes out with 200.
    if (auto r = req.get_header_value("Range"); !r.empty() && !b.ignore_range) {
        if (range_forced) {
            res.status = b.range_status;
            res.set_header("Content-Range", "bytes */" + std::to_string(total));
            res.set_content("", "text/plain");
            return;
        }
        // Only the "bytes=N-" form the clients send.
        if (r.rfind("bytes=", 0) == 0 && r.back() == '-') {
            // For "bytes=400-" (10 characters) this takes the 3 characters after "bytes=", giving
            // 400.
            start = std::stoull(r.substr(6, r.size() - 7));
            // With 10 bytes in total, "bytes=9-" still yields one byte while "bytes=10-" gets 416.
            // An empty file has no valid start.
            if (start >= total) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(total));
                res.set_content("", "text/plain");
                return;
            }
            partial = true;
        }
    }
    const std::uint64_t length = total - start;
    res.status = partial ? 206 : 200;
    // For 1000 bytes and a start of 400 the true value is "bytes 400-999/1000". A scripted
    // content_range is sent even with a 200 answer.
    if (partial || b.content_range) {
        res.set_header("Content-Range", b.content_range.value_or("bytes " + std::to_string(start) + "-" +
                                                                 std::to_string(total - 1) + "/" +
                                                                 std::to_string(total)));
    }
    res.set_header("Accept-Ranges", "bytes");

    // Sends body bytes [start+from, start+to) honouring drop/stall; false ends the connection.
    auto shared = std::make_shared<Entry>(std::move(entry));
    // from, to and the drop and stall marks count from the start of this answer, not of the file:
    // with start 400 and drop_after 100, file bytes 400 to 499 are sent. Capturing the raw this is
    // sound because the destructor joins the threads before Impl goes away.
    auto send = [this, shared, start](std::uint64_t from, std::uint64_t to, httplib::DataSink& sink) -> bool {
        const Behaviour& bh = shared->behaviour;
        std::uint64_t limit = to;
        bool cut = false, stall = false;
        if (bh.drop_after && *bh.drop_after < limit) {
            limit = std::max(from, *bh.drop_after);
            cut = true;
        }
        // The earlier mark wins: drop at 100 and stall at 50 stalls at 50. On a tie the drop wins.
        // The max() keeps the limit from falling below from.
        if (bh.stall_after && *bh.stall_after < limit) {
            limit = std::max(from, *bh.stall_after);
            stall = true;
            cut = false;
        }
        std::string buf;
        for (std::uint64_t pos = from; pos < limit;) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, limit - pos));
            const std::uint64_t abs = start + pos;
            if (shared->generated) {
                buf.resize(n);
                const auto& block = pattern_block();
                std::size_t off = static_cast<std::size_t>(abs % kPatternSize);
                std::size_t done = 0;
                // Copies across the end of the block: 262144 bytes from offset 1048000 take 576
                // bytes first, then 261568 from the block's start.
                while (done < n) {
                    std::size_t take = std::min(n - done, kPatternSize - off);
                    std::memcpy(buf.data() + done, block.data() + off, take);
                    done += take;
                    off = 0;
                }
                if (!sink.write(buf.data(), n)) return false;
            } else {
                if (!sink.write(shared->content.data() + abs, n)) return false;
            }
            pos += n;
            if (bh.pace.count() > 0) {
                // Waiting on stop_cv instead of sleeping lets the destructor end a slow transfer
                // at once.
                std::unique_lock<std::mutex> lock(mu);
                if (stop_cv.wait_for(lock, bh.pace, [this] { return stopping; })) return false;
            }
        }
        if (stall) {
            // The wait gives up the mutex, so other requests go on. The connection ends after 60
            // seconds even if nobody stops the server.
            std::unique_lock<std::mutex> lock(mu);
            stop_cv.wait_for(lock, std::chrono::seconds(60), [this] { return stopping; });
            return false;
        }
        return !cut;
    };

    if (b.no_length || b.chunked) {
        // send() delivers the whole rest in one call. After a drop or stall done() is not called,
        // so a chunked body lacks its final chunk. If both flags are set, chunked wins.
        auto provider = [send, length](std::size_t offset, httplib::DataSink& sink) {
            if (!send(offset, length, sink)) return false;
            sink.done();
            return true;
        };
        if (b.chunked) {
            res.set_chunked_content_provider("application/octet-stream", provider);
        } else {
            // The end of a body without a length is the end of the connection.
            res.set_header("Connection", "close");
            res.set_content_provider("application/octet-stream", provider);
        }
        return;
    }
    // For a 100-byte body announced as 150, the first call sends 100 and the next, at offset 100,
    // fails and closes the connection early. Announced as 60, just 60 bytes are sent.
    const std::uint64_t announced = b.announce_length.value_or(length);
    res.set_content_provider(static_cast<std::size_t>(announced), "application/octet-stream",
                             [send, length](std::size_t offset, std::size_t n, httplib::DataSink& sink) {
                                 // Past the true end of the file there is nothing to send.
                                 std::uint64_t to = std::min<std::uint64_t>(offset + n, length);
                                 if (offset >= length) return false;
                                 return send(offset, to, sink);
                             });
}

FileServer::FileServer() : impl_(std::make_shared<Impl>()) {
    Impl* self = impl_.get();
    self->server.new_task_queue = [] { return new ThreadPerConnection(); };
    // One request per connection: a body without a length must end with the connection.
    self->server.set_keep_alive_max_count(1);
    self->server.Get(".*", [self](const httplib::Request& req, httplib::Response& res) { self->handle(req, res); });
    port_ = self->server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("file server: cannot bind a loopback port");
    // The port is already bound here. Waiting for the loop to run ensures that a stop() soon
    // afterwards finds a running server.
    self->thread = std::thread([self] { self->server.listen_after_bind(); });
    while (!self->server.is_running()) std::this_thread::yield();
}

FileServer::~FileServer() {
    {
        // Set under the mutex so that a transfer about to wait cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(impl_->mu);
        impl_->stopping = true;
    }
    impl_->stop_cv.notify_all();
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FileServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Replaces an earlier entry for the path, redirects included, and starts its range count afresh.
void FileServer::add_file(const std::string& path, std::string content, Behaviour behaviour) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Entry e;
    e.content = std::move(content);
    e.size = e.content.size();
    e.behaviour = behaviour;
    impl_->entries[path] = std::move(e);
}

void FileServer::add_generated(const std::string& path, std::uint64_t size, Behaviour behaviour) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Entry e;
    e.generated = true;
    e.size = size;
    e.behaviour = behaviour;
    impl_->entries[path] = std::move(e);
}

// The path must exist, or at() throws std::out_of_range. The range count restarts so that
// range_status_times applies in full again.
void FileServer::set_behaviour(const std::string& path, Behaviour behaviour) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto& e = impl_->entries.at(path);
    e.behaviour = behaviour;
    e.range_answers = 0;
}

void FileServer::remove(const std::string& path) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->entries.erase(path);
}

void FileServer::add_redirect(const std::string& path, const std::string& location, int status) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Entry e;
    e.redirect = std::make_pair(location, status);
    impl_->entries[path] = std::move(e);
}

// "beta" gives "/pub/parlena/beta/latest.json"; an empty channel leaves out that path segment.
std::string FileServer::manifest_path(const std::string& channel) {
    return channel.empty() ? "/pub/parlena/latest.json" : "/pub/parlena/" + channel + "/latest.json";
}

void FileServer::set_manifest(const std::string& channel, std::string json_text, Behaviour behaviour) {
    add_file(manifest_path(channel), std::move(json_text), behaviour);
}

// Returns a copy, which later requests do not change.
std::vector<FileServer::Seen> FileServer::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->seen;
}

std::size_t FileServer::request_count(const std::string& path) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return static_cast<std::size_t>(
        std::count_if(impl_->seen.begin(), impl_->seen.end(), [&](const Seen& s) { return s.path == path; }));
}

// Empties the log only; files and their range counts stay.
void FileServer::clear_requests() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->seen.clear();
}

}  // namespace fakes
