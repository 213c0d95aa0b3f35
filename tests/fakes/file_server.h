// A loopback stand-in for the maker's download server: serves files over HTTP/1.1 from its
// own socket (127.0.0.1, port 0) with single-range requests ("Range: bytes=N-") answered
// 206 with Content-Range, and can be told to misbehave per path: drop the connection after
// some bytes, answer 200 (the whole file) to a range request, announce a wrong length, send
// no length at all, stall, send slowly, answer a fixed status, redirect, or send a held file gzip-encoded. It also serves the update feed
// manifests (latest.json per channel under /pub/parlena/).
//
// Files are held in memory or generated on the fly (a repeating pseudo-random pattern, for
// multi-gigabyte transfers without disk). Thread-safe: one thread per connection; every
// setter and getter takes a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fakes {

// How the server answers requests for one path.
struct FileBehaviour {
    std::optional<std::uint64_t> drop_after;    // close the connection after this many body bytes
    std::optional<std::uint64_t> stall_after;   // stop sending after this many bytes until stopped
    bool ignore_range = false;                  // answer a range request with 200 and the whole file
    std::optional<std::uint64_t> announce_length;  // Content-Length to announce instead of the true one
    bool no_length = false;                     // no Content-Length; the body ends when the connection closes
    bool chunked = false;                       // chunked transfer coding (no Content-Length)
    int status = 0;                             // answer every request with this status and a short body
    int range_status = 0;                       // answer range requests with this status (e.g. 416)
    int range_status_times = -1;                // how many range requests get range_status (-1: all)
    std::optional<std::string> content_range;   // Content-Range to send instead of the true one
    bool gzip = false;  // gzip content encoding (held files only) when the request accepts it
    std::chrono::milliseconds pace{0};          // a pause after every piece of the body (a slow server)
};

class FileServer {
public:
    using Behaviour = FileBehaviour;
    struct Seen {
        std::string path;
        std::map<std::string, std::string> headers;  // names in lower case
    };

    FileServer();
    ~FileServer();
    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" + path
    std::string url(const std::string& path) const;

    void add_file(const std::string& path, std::string content, Behaviour behaviour = {});
    // size bytes of generated content; byte i is pattern_byte(i).
    void add_generated(const std::string& path, std::uint64_t size, Behaviour behaviour = {});
    void set_behaviour(const std::string& path, Behaviour behaviour);
    void remove(const std::string& path);
    // GET path answers `status` with Location: location.
    void add_redirect(const std::string& path, const std::string& location, int status = 302);
    // The manifest of a channel at /pub/parlena/<channel>/latest.json ("" channel: the root alias).
    void set_manifest(const std::string& channel, std::string json_text, Behaviour behaviour = {});
    static std::string manifest_path(const std::string& channel);

    static unsigned char pattern_byte(std::uint64_t offset);
    // The whole generated content of `size` bytes (for small files in tests).
    static std::string pattern(std::uint64_t size);

    std::vector<Seen> requests() const;
    std::size_t request_count(const std::string& path) const;
    void clear_requests();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace fakes
