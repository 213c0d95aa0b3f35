// Signed skill manifests and the registry that loads them after signature review.
//
// A skill is a reviewable package described by skill.json in its own folder. SkillManifest is
// the validated, immutable record of one manifest: normalised ids, capabilities and roles,
// safe relative paths, and the canonical bytes its signature covers (signing_payload, which
// leaves the signature out). SkillRegistry loads every immediate subfolder's skill.json,
// records why each refused manifest is missing, and refuses unsigned skills unless told
// otherwise. Signature checking is delegated to a SignatureVerifier the caller supplies; a
// registry never picks one by itself. Ed25519Verifier checks Ed25519 signatures against the
// public keys of named signers.
//
// Thread safety: manifests are immutable; a registry takes no lock and is used from one
// thread. Errors: agentic::ValueError for a manifest that breaks a rule (the registry records
// these), agentic::TypeError for a value of the wrong kind (it ends a load).
#pragma once

#include "platform/json_text.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace agentic {

// Construction fields, in declaration order.
struct SkillManifestFields {
    std::string id;
    std::string name;
    std::string version;
    std::string description;
    std::string entrypoint;
    std::vector<std::string> capabilities = {};
    std::vector<std::string> model_roles = {};
    std::string signer = "";
    std::string signature = "";
    std::vector<std::string> files = {};
    Json metadata = Json::object();
};

class SkillManifest {
public:
    // Validates and normalises; ValueError with the first failing rule's message.
    explicit SkillManifest(SkillManifestFields fields);

    // Reads the eleven keys of a JSON object (others ignored); TypeError for a value that is not
    // an object, and for a list field or metadata given as a non-zero number or true.
    static SkillManifest from_dict(const Json& data);
    Json to_dict() const;
    // Canonical UTF-8 JSON of every field but the signature.
    std::string signing_payload() const;
    // SHA-256 of signing_payload, lower-case hex.
    std::string digest() const;

    const std::string& id() const { return f_.id; }
    const std::string& name() const { return f_.name; }
    const std::string& version() const { return f_.version; }
    const std::string& description() const { return f_.description; }
    const std::string& entrypoint() const { return f_.entrypoint; }
    const std::vector<std::string>& capabilities() const { return f_.capabilities; }
    const std::vector<std::string>& model_roles() const { return f_.model_roles; }
    const std::string& signer() const { return f_.signer; }
    const std::string& signature() const { return f_.signature; }
    const std::vector<std::string>& files() const { return f_.files; }
    const Json& metadata() const { return f_.metadata; }

    bool operator==(const SkillManifest& other) const;

private:
    SkillManifestFields f_;
};

class SignatureVerifier {
public:
    virtual ~SignatureVerifier() = default;
    // True when signature is a valid signature of payload made by signer.
    virtual bool verify(std::string_view payload, const std::string& signer, const std::string& signature) = 0;
};

// Signatures in base64 (64 Ed25519 bytes) checked against each signer's 32-byte public key.
class Ed25519Verifier : public SignatureVerifier {
public:
    // signer name -> raw public key bytes.
    explicit Ed25519Verifier(std::map<std::string, std::string> public_keys = {});
    // A key given in base64; false when it does not decode to 32 bytes.
    bool add_signer_base64(const std::string& signer, std::string_view public_key_base64);
    bool verify(std::string_view payload, const std::string& signer, const std::string& signature) override;

private:
    std::map<std::string, std::string> keys_;
};

struct SkillRejection {
    std::string path;    // the manifest file's path, or the manifest id for a review refusal
    std::string reason;
};

struct SkillRegistryOptions {
    bool allow_unsigned = false;
    std::shared_ptr<SignatureVerifier> verifier = nullptr;  // none: no signed manifest passes
    std::vector<std::string> trusted_signers = {};           // empty: every signer goes on to verification
};

class SkillRegistry {
public:
    explicit SkillRegistry(SkillRegistryOptions options = {});

    const bool allow_unsigned;
    const std::shared_ptr<SignatureVerifier> verifier;
    const std::set<std::string> trusted_signers;
    std::vector<SkillRejection> rejected;

    // Loads the skill.json of every immediate subfolder; returns all() (an empty list when
    // the folder does not exist). Registrations and records accumulate over calls.
    std::vector<SkillManifest> load_dir(const std::filesystem::path& directory);
    // Exactly this id (stored ids are lower-case).
    std::optional<SkillManifest> get(std::string_view skill_id) const;
    // Ascending by id.
    std::vector<SkillManifest> all() const;

    bool _accepted(const SkillManifest& manifest);

private:
    void load_candidate(const std::filesystem::path& file);
    std::map<std::string, SkillManifest, std::less<>> _skills;
};

}  // namespace agentic
