// A scripted gnucash-mcp server for the ledger tests: newline-delimited JSON-RPC 2.0 on stdio
// over a small book kept in the JSON file that GNUCASH_BOOK_PATH names:
//   {"transactions": [{"guid", "date", "description", "amount", "doc_link"}...],
//    "updates": [every update_transactions call as received], "die_on": "<tool>" (optional)}
// Tools: get_book_summary, search_transactions {query, field, limit, verbose},
// get_transaction {guid}, update_transactions {updates, on_error, force}. An update sets a
// transaction's doc_link; an unknown guid, or a link already on a transaction, is answered
// with {"error": ...} inside the JSON, as the server reports refused updates. A tool named in
// "die_on" ends the process without an answer.
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>

using Json = nlohmann::ordered_json;

namespace {

std::string book_path() {
    const char* p = std::getenv("GNUCASH_BOOK_PATH");
    return p ? p : "";
}

Json load_book() {
    std::ifstream in(book_path());
    Json book = Json::parse(in, nullptr, false);
    if (book.is_discarded() || !book.is_object()) book = Json{{"transactions", Json::array()}};
    if (!book.contains("updates")) book["updates"] = Json::array();
    return book;
}

void save_book(const Json& book) {
    std::ofstream out(book_path(), std::ios::trunc);
    out << book.dump(2);
}

void send(const Json& j) {
    std::string line = j.dump() + "\n";
    if (::write(1, line.data(), line.size()) < 0) std::exit(0);
}

Json text_result(const Json& payload) {
    return Json{{"content", Json::array({Json{{"type", "text"}, {"text", payload.dump()}}})}};
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

Json update(Json& book, const Json& args) {
    book["updates"].push_back(args);
    std::istringstream lines(args.value("updates", ""));
    std::string header, line;
    std::getline(lines, header);
    if (header != "guid\tlink") return Json{{"error", "bad update header"}};
    int updated = 0;
    while (std::getline(lines, line)) {
        auto tab = line.find('\t');
        std::string guid = line.substr(0, tab), link = tab == std::string::npos ? "" : line.substr(tab + 1);
        Json* target = nullptr;
        for (auto& t : book["transactions"]) {
            if (t.value("doc_link", "") == link) return Json{{"error", "document already linked to " + t.value("guid", "")}};
            if (t.value("guid", "") == guid) target = &t;
        }
        if (!target) return Json{{"error", "transaction not found: " + guid}};
        (*target)["doc_link"] = link;
        ++updated;
    }
    return Json{{"updated", updated}};
}

Json call(const std::string& name, const Json& args) {
    Json book = load_book();
    if (book.value("die_on", "") == name) std::_Exit(3);
    if (name == "get_book_summary") {
        int linked = 0;
        for (const auto& t : book["transactions"]) linked += t.value("doc_link", "").empty() ? 0 : 1;
        return text_result({{"transactions", book["transactions"].size()}, {"linked", linked}});
    }
    if (name == "search_transactions") {
        Json rows = Json::array();
        std::string q = lower(args.value("query", "")), field = args.value("field", "description");
        for (const auto& t : book["transactions"])
            if (lower(t.contains(field) ? t[field].dump() : "").find(q) != std::string::npos &&
                static_cast<int>(rows.size()) < args.value("limit", 50))
                rows.push_back(t);
        return text_result({{"transactions", rows}, {"seen", args}});
    }
    if (name == "get_transaction") {
        for (const auto& t : book["transactions"])
            if (t.value("guid", "") == args.value("guid", "")) return text_result(t);
        return text_result({{"error", "transaction not found"}});
    }
    if (name == "update_transactions") {
        Json answer = update(book, args);
        save_book(book);
        return text_result(answer);
    }
    return Json{{"content", {{{"type", "text"}, {"text", "unknown tool " + name}}}}, {"isError", true}};
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        Json msg = Json::parse(line, nullptr, false);
        if (msg.is_discarded() || !msg.is_object() || !msg.contains("id")) continue;
        std::string method = msg.value("method", "");
        Json result;
        if (method == "initialize")
            result = {{"protocolVersion", "2025-06-18"}, {"capabilities", {{"tools", Json::object()}}},
                      {"serverInfo", {{"name", "scripted-gnucash"}, {"version", "1"}}}};
        else if (method == "tools/list")
            result = {{"tools", Json::array()}};
        else if (method == "tools/call")
            result = call(msg["params"].value("name", ""), msg["params"].value("arguments", Json::object()));
        else {
            send({{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"error", {{"code", -32601}, {"message", "method not found"}}}});
            continue;
        }
        send({{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", result}});
    }
    return 0;
}
