// Failure kinds of the home API, and how the request routing sorts them into answers:
// HttpError (its status and detail), LLMError and PortalProxyError (their status and
// message), ValueError and NotFoundError (400 "bad request"), anything else 500.
#pragma once

#include <stdexcept>
#include <string>

namespace zandrel_home_api {

// Ends a request with a chosen status; `detail` is the answer's "error" text.
struct _HttpError : std::runtime_error {
    _HttpError(int status_, std::string detail_) : std::runtime_error(detail_), status(status_), detail(std::move(detail_)) {}
    int status;
    std::string detail;
};

// A failure of the local LLM server, answered with `status_code`.
struct LLMError : std::runtime_error {
    explicit LLMError(const std::string& message, int status_code_ = 503)
        : std::runtime_error(message), status_code(status_code_) {}
    int status_code;
};

// Nothing listens at the LLM server (the connection was refused): "LLM unavailable: ...".
struct LLMUnreachable : LLMError {
    using LLMError::LLMError;
};

// The LLM server refused the request for its size: the history outgrew its context.
struct LLMContextExceeded : LLMError {
    LLMContextExceeded(const std::string& message, long long n_prompt_tokens_, long long n_ctx_)
        : LLMError(message), n_prompt_tokens(n_prompt_tokens_), n_ctx(n_ctx_) {}
    long long n_prompt_tokens;  // the sizes the server named; 0 where it named none
    long long n_ctx;
};

// A failure of the maker's portal as the proxies report it.
struct PortalProxyError : std::runtime_error {
    PortalProxyError(int status_code_, const std::string& message_)
        : std::runtime_error(message_), status_code(status_code_), message(message_) {}
    int status_code;
    std::string message;
};

// A value that cannot be converted or decoded (malformed id, text that is not UTF-8 or not
// JSON, a number that is not one).
struct ValueError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Bytes that are not valid UTF-8 where text is expected.
struct TextDecodeError : ValueError {
    using ValueError::ValueError;
};

// A lookup by a key that is absent (e.g. a conversation id with no file).
struct NotFoundError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A store file that exists but cannot be read or parsed; never taken as empty.
struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace zandrel_home_api
