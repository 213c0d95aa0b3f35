// The home API's two file-backed stores, both in the home API data folder:
//   DeviceTokenStore: device_tokens.json, the records of issued device tokens (digests only);
//   ConversationStore: conversations/<uuid>.json, one file per conversation.
// Each store object has its own re-entrant lock, held across every read-modify-write of its
// files; the two locks never nest. Files are replaced through a temporary sibling; a store's
// constructor removes the temporaries of its own names that killed writers left behind.
//
// A token file that exists but cannot be read or parsed is a StoreError for every operation
// that needs it: it is never taken as empty (and so never overwritten by an issue).
#pragma once

#include "branding/zandrel_config.h"
#include "platform/json_text.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zandrel_home_api {

namespace fs = std::filesystem;

// "pldev_" + 64 lower-case hex digits of 32 random bytes.
std::string generate_token();
// SHA-256 of the token's UTF-8 bytes, lower-case hex.
std::string _hash_token(const std::string& token);
// "2025-03-01T14:05:09.123456Z" (no fraction when the microseconds are 0).
std::string utcnow();
// "2025-03-01T14:05:09Z".
std::string utcnow_sec();
// The text form of a request or record member: absent and false-like values are empty,
// numbers their decimal text; trimmed.
std::string member_text(const Json& obj, const std::string& key);
// Truth of a JSON value: false for null, false, 0, "", [] and {}.
using zandrel_config::truthy;

class DeviceTokenStore {
public:
    explicit DeviceTokenStore(const fs::path& data_dir);

    // True when the token belongs to a record that is not revoked (stamps last_used_at).
    bool verify(const std::string& token);
    // The matching record (after stamping), or no value.
    std::optional<Json> verify_record(const std::string& token);
    bool revoke(const std::string& token_id);
    int revoke_by_external(const std::string& external_key);
    // The new record plus "token", the only copy of the plain token.
    Json issue(const std::string& device_name = "", const std::string& external_key = "");
    Json list(bool include_revoked = false);

    const fs::path& path() const { return path_; }

    Json _read();
    void _write(const Json& entries);

private:
    void stamp_last_use(const Json& entries);

    fs::path path_;
    std::recursive_mutex _lock;
    bool stamp_failing_ = false;  // the last stamp could not be written (guarded by _lock)
};

class ConversationStore {
public:
    explicit ConversationStore(const fs::path& data_dir, int max_history_messages = 40);

    // Throws ValueError for an id that is not a UUID.
    fs::path _path(const std::string& conversation_id) const;
    std::optional<Json> _read(const fs::path& path) const;
    void _write(const fs::path& path, const Json& data) const;

    // The record, or no value for a malformed id or no file; unreadable files throw.
    std::optional<Json> get(const std::string& conversation_id);
    // `owner` is kept in the record so that only its owner (or the master) sees it.
    Json ensure(const std::string& conversation_id, const std::string& title_hint = "",
                const std::string& owner = "");
    Json create(const std::string& title = "", const std::string& owner = "");
    // Summaries, newest first; with an owner filter only that owner's conversations.
    Json list(int limit = 20, const std::optional<std::string>& owner = std::nullopt);
    Json append_message(const std::string& conversation_id, const std::string& role, const std::string& content,
                        const std::string& message_id = "");
    Json history_for_llm(const Json& conversation, const std::string& system_prompt, long long max_context_chars) const;

    const fs::path& root() const { return root_; }
    int max_history_messages() const { return max_history_messages_; }

private:
    fs::path root_;
    int max_history_messages_;
    std::recursive_mutex _lock;
};

}  // namespace zandrel_home_api
