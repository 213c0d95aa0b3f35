/*
 * Serves an in-memory document store over loopback HTTP from a background thread that the
 * constructor starts. GET and POST requests share one handler, which records the request, checks
 * the token, applies any scripted fault in a fixed order and only then routes to lookup, download,
 * search or upload. The setters and the handler meet in one state block under one mutex, so a
 * change applies from the next request handled. The destructor must end trickled answers before it
 * can join the server thread.
 */
#include "fakes/fake_receipt_store.h"

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

namespace fakes {

using Json = nlohmann::ordered_json;

// mu guards the documents, faults and recorded requests. token needs no lock because it is written
// before the server thread starts and only read afterwards.
struct FakeReceiptStore::Impl {
    httplib::Server server;
    std::thread thread;
    mutable std::mutex mu;
    std::string token;
    struct Doc {
        Json row;
        std::string content;
        // Without a value the download goes out with no Content-Type header.
        std::optional<std::string> type;
    };
    // Ordered by id, so search results come out in ascending id order.
    std::map<long long, Doc> docs;
    // Shared by add_document and upload, so seeded and uploaded documents never get the same id.
    long long next_id = 412;
    std::optional<std::string> garbage;
    std::optional<int> status;
    std::optional<std::string> upload_body;
    std::string upload_type;
    std::vector<Seen> seen;
    std::optional<std::chrono::milliseconds> trickle;
    int abandoned = 0;
    // Atomic because the trickle loop polls it without holding mu.
    std::atomic<bool> stopping{false};

    std::string lower(std::string s) const {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }

    // Holds mu for the whole request. route, search and upload rely on that and must not lock it
    // again, since std::mutex is not recursive.
    void handle(const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu);
        // Positional initialisation: the order must follow the fields of Seen.
        Seen s{req.method, req.path, req.target, {}, {}, {}, {}, {}};
        for (const auto& [k, v] : req.headers) s.headers[lower(k)] = v;
        if (req.is_multipart_form_data()) {
            for (const auto& [name, f] : req.files) {
                // A part without a filename is a text field. A part with one is kept only when it
                // is named "document".
                if (f.filename.empty()) s.fields[name] = f.content;
                else if (name == "document") s.file_name = f.filename, s.file_type = f.content_type, s.file_content = f.content;
            }
        }
        // Recorded before the token check, so rejected requests show up in requests() too.
        seen.push_back(s);
        auto auth = req.headers.find("Authorization");
        // The token comes before the faults: with set_status(500) a wrong token still gets 401.
        // After it, status beats trickle and trickle beats garbage.
        if (auth == req.headers.end() || auth->second != "Token " + token) return answer(res, 401, R"({"detail": "no"})");
        if (status) return answer(res, *status, "error");
        if (trickle) return trickle_answer(res, *trickle);
        if (garbage) return answer(res, 200, *garbage, "text/html");
        route(req, s, res);
    }

    void answer(httplib::Response& res, int code, const std::string& body, const std::string& type = "application/json") {
        res.status = code;
        res.set_content(body, type);
    }

    // One byte per pause for as long as the client reads; the pauses end early when the
    // server stops.
    void trickle_answer(httplib::Response& res, std::chrono::milliseconds every) {
        res.status = 200;
        // The server calls this again as long as it returns true, and sink.done() is never called,
        // so the body has no end. It runs after handle has returned and released mu, which is why
        // it takes the lock itself below.
        res.set_chunked_content_provider("application/json", [this, every](std::size_t, httplib::DataSink& sink) {
            const auto until = std::chrono::steady_clock::now() + every;
            // Waits in 20 ms slices so that a long pause still notices stopping quickly.
            while (!stopping && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!stopping && sink.write("{", 1)) return true;
            std::lock_guard lock(mu);
            ++abandoned;
            return false;
        });
    }

    void route(const httplib::Request& req, const Seen& s, httplib::Response& res) {
        // The row route ends in a slash and the download route does not; both patterns must match
        // the whole path.
        static const std::regex one(R"(^/api/documents/(\d+)/$)"), download(R"(^/api/documents/(\d+)/download$)");
        std::smatch m;
        if (req.method == "GET" && req.path == "/api/documents/") return search(req, res);
        if (req.method == "GET" && std::regex_match(req.path, m, one)) {
            auto it = docs.find(std::stoll(m[1]));
            return it == docs.end() ? answer(res, 404, R"({"detail": "Not found."})") : answer(res, 200, it->second.row.dump());
        }
        if (req.method == "GET" && std::regex_match(req.path, m, download)) {
            auto it = docs.find(std::stoll(m[1]));
            if (it == docs.end()) return answer(res, 404, "missing", "text/plain");
            res.status = 200;
            // Sets the body directly because set_content would always add a Content-Type.
            res.body = it->second.content;
            if (it->second.type) res.set_header("Content-Type", *it->second.type);
            return;
        }
        if (req.method == "POST" && req.path == "/api/documents/") return upload(s, res);
        answer(res, 404, "not found", "text/plain");
    }

    // An absent q reads as empty and matches every document. The match ignores ASCII case and runs
    // over title and name joined by a space. count is the number of rows returned, not the total:
    // 30 matches with page_size=5 give count 5.
    void search(const httplib::Request& req, httplib::Response& res) {
        std::string q = lower(req.get_param_value("q"));
        std::size_t page = req.has_param("page_size") ? std::stoul(req.get_param_value("page_size")) : 20;
        Json rows = Json::array();
        for (const auto& [id, d] : docs) {
            std::string hay = lower(d.row.value("title", "") + " " + d.row.value("original_name", ""));
            if ((q.empty() || hay.find(q) != std::string::npos) && rows.size() < page) rows.push_back(d.row);
        }
        answer(res, 200, Json{{"count", rows.size()}, {"results", rows}}.dump());
    }

    void upload(const Seen& s, httplib::Response& res) {
        // A scripted answer stores nothing and uses up no id.
        if (upload_body) return answer(res, 200, *upload_body, upload_type);
        if (s.file_name.empty()) return answer(res, 400, R"({"document": ["required"]})");
        long long id = next_id++;
        Json row = {{"id", id}, {"title", s.file_name}, {"original_name", s.file_name}, {"mime_type", s.file_type}};
        if (s.fields.count("source_mtime")) row["created_at"] = s.fields.at("source_mtime");
        docs[id] = Doc{row, s.file_content, s.file_type};
        answer(res, 201, row.dump());
    }
};

// The port is bound before the thread starts, so port_ is known and a bind failure throws with no
// thread to join. Waiting for is_running means that clients can connect, and that stop() takes
// effect, as soon as the constructor returns.
FakeReceiptStore::FakeReceiptStore(std::string token) : impl_(std::make_shared<Impl>()) {
    impl_->token = std::move(token);
    Impl* self = impl_.get();
    // Captures a plain pointer: a shared_ptr held by a handler inside Impl's own server would keep
    // Impl alive forever.
    auto h = [self](const httplib::Request& req, httplib::Response& res) { self->handle(req, res); };
    impl_->server.Get(R"(/.*)", h);
    impl_->server.Post(R"(/.*)", h);
    port_ = impl_->server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake receipt store: cannot bind a loopback port");
    impl_->thread = std::thread([self] { self->server.listen_after_bind(); });
    while (!impl_->server.is_running()) std::this_thread::yield();
}

FakeReceiptStore::~FakeReceiptStore() {
    // Must come before the join, or a trickle whose client is still reading would keep its worker
    // busy and the server thread would not end.
    impl_->stopping = true;
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeReceiptStore::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string FakeReceiptStore::add_document(const std::string& title, const std::string& original_name,
                                           const std::string& mime_type, std::string content, Json extra) {
    std::lock_guard lock(impl_->mu);
    long long id = impl_->next_id++;
    Json row = {{"id", id}, {"title", title}, {"original_name", original_name}, {"mime_type", mime_type}};
    // Applied last, so extra can replace the standard keys. An "id" in it changes only the row,
    // not the key used for lookup or the id returned.
    for (auto& [k, v] : extra.items()) row[k] = v;
    impl_->docs[id] = Impl::Doc{row, std::move(content), mime_type};
    return std::to_string(id);
}

// Changes the download header only; the row keeps its mime_type. An unknown id throws
// std::out_of_range.
void FakeReceiptStore::set_download_type(const std::string& id, std::string type) {
    std::lock_guard lock(impl_->mu);
    auto& d = impl_->docs.at(std::stoll(id));
    d.type = type.empty() ? std::nullopt : std::optional<std::string>(type);
}

void FakeReceiptStore::set_garbage(std::optional<std::string> body) {
    std::lock_guard lock(impl_->mu);
    impl_->garbage = std::move(body);
}

void FakeReceiptStore::set_status(std::optional<int> status) {
    std::lock_guard lock(impl_->mu);
    impl_->status = status;
}

// An empty body restores normal uploads; type matters only while a body is set.
void FakeReceiptStore::set_upload_answer(std::optional<std::string> body, std::string type) {
    std::lock_guard lock(impl_->mu);
    impl_->upload_body = std::move(body);
    impl_->upload_type = std::move(type);
}

void FakeReceiptStore::set_trickle(std::optional<std::chrono::milliseconds> every) {
    std::lock_guard lock(impl_->mu);
    impl_->trickle = every;
}

int FakeReceiptStore::trickles_abandoned() const {
    std::lock_guard lock(impl_->mu);
    return impl_->abandoned;
}

std::vector<FakeReceiptStore::Seen> FakeReceiptStore::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->seen;
}

}  // namespace fakes
