// Debian's searx on a free loopback port, as the stand-in for the metasearch server in
// end-to-end tests. Its one engine (a json_engine) asks a loopback JSON stub run by this
// object, so the answer is fully known and nothing leaves the machine.
//
// Construction writes the settings file into a fresh temporary folder, starts
// `/usr/bin/python3 -m searx.webapp` with SEARX_SETTINGS_PATH pointing at it, and waits until
// it answers (about 3 s). It throws std::runtime_error with a clear message when searx is not
// installed or does not come up. Destruction stops searx and the stub.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

struct StubItem {
    std::string url;
    std::string title;
    std::string content;
};

class SearxServer {
public:
    explicit SearxServer(std::vector<StubItem> items);
    ~SearxServer();
    SearxServer(const SearxServer&) = delete;
    SearxServer& operator=(const SearxServer&) = delete;

    // "http://127.0.0.1:<port>" of searx itself.
    std::string base_url() const;
    int port() const;
    // The query texts that searx forwarded to the stub.
    std::vector<std::string> stub_queries() const;
    // searx's own output so far (for failure messages).
    std::string log_text() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
