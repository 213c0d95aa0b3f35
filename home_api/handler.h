// The per-connection request handler of the home API: the frame (answers, bodies, the two
// token gates, the failure mapping), the routing table and the route handlers. One object
// serves the one request of one connection, on that connection's thread.
#pragma once

#include "home_api/zandrel_home_api.h"

namespace zandrel_home_api {

// Who a gate admitted: the master token, or a device token with its owner key.
struct Caller {
    std::string token;
    bool master = false;
    std::string owner;  // empty for the master
};

class HomeAPIHandler {
public:
    HomeAPIHandler(Connection& conn, const HomeAPIServer::App& app) : conn_(conn), app_(app) {}

    // The single entry of every accepted method.
    void _route();

private:
    const HomeAPIServer::App& app() const { return app_; }

    // Frame.
    void _send_json(int status, const Json& payload);
    void _send_error_json(int status, const std::string& detail);
    Json _read_json_body();
    std::string _auth();
    bool _check_master(const std::string& token) const;
    Caller _require_device_token();
    void _require_master_token();
    void _handle_exc(std::exception_ptr exc);

    // Routes.
    void _health();
    void _whoami();
    void _pair();
    void _pair_checked();
    void _list_conversations();
    void _get_conversation(const std::string& conversation_id);
    void _chat();
    void _stream_chat(const std::string& conversation_id, const Json& messages, const std::string& user_text);
    // Runs `ask` (which returns the prompt's size as the server reported it) with
    // the history (alternating turns) shortened so that the prompt and the reply fit the LLM
    // server's context; the system message and the new user message always stay. A message
    // that no context holds ends as LLMContextExceeded with a text of the node's own.
    // `ask` gets the completions URL to ask and the history. A secondary server that nothing
    // listens at leaves the request to the primary, fitted to the primary's context.
    void _fit_server_context(Json& messages, const std::string& user_text,
                             const std::function<chat_context::Sizes(const std::string&, const Json&)>& ask) const;
    void _shopping_route(const std::string& method, const std::string& path);
    void _shopping_items(const std::string& method, const std::string& path, const Json& body,
                         const std::map<std::string, std::string>& params);
    void _shopping_list(const std::string& method, const std::string& path, const Json& body);
    void _admin_tokens(const std::string& method);
    void _admin_tokens_revoke(const std::string& token_id);

    // The conversation, when the caller may see it.
    std::optional<Json> _owned(const Caller& caller, std::optional<Json> record) const;
    // Whether a request to the health route carries a token that passes the device gate.
    bool _health_caller_known();

    Connection& conn_;
    const HomeAPIServer::App& app_;
};

}  // namespace zandrel_home_api
