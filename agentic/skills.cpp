/*
 * Loads skill manifests from disk, brings their fields into one normal form and admits to a
 * registry those that pass the signature rules. load_dir finds candidate files in a fixed order
 * and hands each to load_candidate, which reads it, builds a SkillManifest, asks _accepted and
 * then checks for a duplicate id. The manifest constructor normalizes and validates, so the
 * signing payload, digest and comparison work on normalized fields. Refusals by value, signature
 * or duplicate id are collected in rejected with a reason, and the scan goes on.
 */
#include "agentic/skills.h"

#include "agentic/capabilities.h"
#include "agentic/errors.h"
#include "agentic/models.h"
#include "platform/crypto.h"
#include "platform/fs_util.h"
#include "platform/text.h"

#include <algorithm>
#include <system_error>

namespace agentic {

namespace fs = std::filesystem;

namespace {

// ^[a-z][a-z0-9_-]{1,63}$
bool valid_skill_id(std::string_view id) {
    // The length test comes first, which makes reading id[0] valid on empty input. "a" is too
    // short, "a1" passes, and upper case fails, so callers lower-case beforehand.
    if (id.size() < 2 || id.size() > 64 || !(id[0] >= 'a' && id[0] <= 'z')) return false;
    return std::all_of(id.begin() + 1, id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// Components split at "/" and "\", empty and "." components dropped.
std::vector<std::string> path_components(std::string_view path) {
    // Both separators count on every platform, so a manifest is judged the same everywhere:
    // "a//b\.\c" gives a, b, c. A ".." component is kept for unsafe_path to find.
    std::vector<std::string> out;
    std::string part;
    auto flush = [&] {
        if (!part.empty() && part != ".") out.push_back(part);
        part.clear();
    };
    for (char c : path) {
        if (c == '/' || c == '\\') flush();
        else part += c;
    }
    // Stores the last component, which has no separator after it.
    flush();
    return out;
}

// Rooted, drive-named, or holding a ".." component.
bool unsafe_path(std::string_view path) {
    // Root and drive are tested on the raw text because path_components drops empty components:
    // "/etc" would come out as plain "etc".
    if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
    if (path.size() >= 2 && path[1] == ':' && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')))
        return true;
    auto parts = path_components(path);
    // Compares whole components, so "a..b" is allowed while "a/../b" is refused, even though it
    // would resolve inside the folder.
    return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

// std::unique drops only neighbouring duplicates, so the sort must come first. The sorted form
// also makes the signing payload independent of the order in which a manifest lists its entries.
void sort_unique(std::vector<std::string>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

std::string quote_text(std::string_view s) { return text::repr(s); }

// Text field of a manifest object: missing "", a string as it is, anything else its text form.
std::string text_field(const Json& data, const char* key) {
    auto it = data.find(key);
    if (it == data.end()) return "";
    return it->is_string() ? it->get<std::string>() : json_text::text_form(*it);
}

// List field: empty-like values give no entries; an array its elements; a text its
// characters; an object its keys; a non-zero number or true is a type error.
std::vector<Json> list_field(const Json& data, const char* key) {
    std::vector<Json> out;
    auto it = data.find(key);
    if (it == data.end() || !json_text::is_set(*it)) return out;
    const Json& v = *it;
    if (v.is_array()) {
        for (const auto& e : v) out.push_back(e);
    } else if (v.is_string()) {
        // Splits by code point rather than by byte, so a character of several UTF-8 bytes stays
        // one valid entry.
        for (char32_t cp : text::to_u32(v.get_ref<const std::string&>())) out.emplace_back(text::to_utf8(std::u32string(1, cp)));
    } else if (v.is_object()) {
        for (auto e = v.begin(); e != v.end(); ++e) out.emplace_back(e.key());
    } else {
        throw TypeError(std::string(key) + " must be a list, not " + v.type_name());
    }
    return out;
}

// Returns an object or throws. Missing and empty-like values give {}, numbers and true are type
// errors, and a non-empty text is a value error.
Json metadata_field(const Json& data) {
    auto it = data.find("metadata");
    if (it == data.end() || !json_text::is_set(*it)) return Json::object();
    const Json& v = *it;
    if (v.is_object()) return v;
    if (v.is_number() || v.is_boolean()) throw TypeError(std::string("metadata must be an object, not ") + v.type_name());
    if (!v.is_array()) throw ValueError("metadata must be an object");
    Json out = Json::object();
    for (const auto& pair : v) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string())
            throw ValueError("metadata must be an object or a list of [key, value] pairs");
        // A repeated key overwrites the earlier one: [["a", 1], ["a", 2]] gives {"a": 2}.
        out[pair[0].get<std::string>()] = pair[1];
    }
    return out;
}

// Text form with empty-like entries as empty text, the way capability names are read.
std::string capability_text(const Json& entry) {
    return json_text::is_set(entry) ? json_text::text_form(entry) : std::string();
}

// "invalid manifest: " text of a JSON reader error, without the library's bracketed tag.
std::string parse_error_text(const std::exception& e) {
    std::string_view what = e.what();
    if (!what.empty() && what[0] == '[') {
        auto close = what.find("] ");
        // Skips the bracket and the space after it: in "[tag] text" the match is at 4, so 6
        // characters go and "text" remains. Without a closing "] " the message stays whole.
        if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return std::string(what);
}

}  // namespace

// Every manifest is built through here, so once constructed its id, roles and paths have passed
// these checks. Values are normalized before they are tested, and a failure throws ValueError,
// leaving no half-built object.
SkillManifest::SkillManifest(SkillManifestFields fields) : f_(std::move(fields)) {
    f_.id = text::lower(text::strip(f_.id));
    if (!valid_skill_id(f_.id)) throw ValueError("invalid skill id: " + quote_text(f_.id));
    f_.name = text::strip(f_.name);
    f_.version = text::strip(f_.version);
    if (f_.name.empty() || f_.version.empty()) throw ValueError("skill name and version are required");
    // Normalizing has to precede sort_unique, or two spellings of one capability could both
    // survive. The roles below follow the same order.
    for (auto& c : f_.capabilities) c = normalize_capability(c);
    sort_unique(f_.capabilities);
    for (auto& r : f_.model_roles) {
        std::string lowered = text::lower(r);
        if (!role_from_value(lowered)) throw ValueError("unknown model role: " + quote_text(r));
        r = std::move(lowered);
    }
    sort_unique(f_.model_roles);
    // The entrypoint is rewritten with "/" and without empty or "." parts: "./bin//run.py" becomes
    // "bin/run.py". A text with no real component, such as "" or "./", is refused.
    std::vector<std::string> entry_parts = path_components(f_.entrypoint);
    if (unsafe_path(f_.entrypoint) || entry_parts.empty())
        throw ValueError("unsafe skill entrypoint: " + quote_text(f_.entrypoint));
    f_.entrypoint = text::join(entry_parts, "/");
    // File paths are checked but kept as written, so two spellings of one path remain separate
    // entries.
    for (const auto& file : f_.files)
        if (unsafe_path(file)) throw ValueError("unsafe skill file path: " + quote_text(file));
    sort_unique(f_.files);
    if (!f_.metadata.is_object()) f_.metadata = Json::object();
}

SkillManifest SkillManifest::from_dict(const Json& data) {
    if (!data.is_object()) throw TypeError(std::string("skill manifest must be an object, not ") + data.type_name());
    SkillManifestFields f;
    f.id = text_field(data, "id");
    f.name = text_field(data, "name");
    f.version = text_field(data, "version");
    f.description = text_field(data, "description");
    f.entrypoint = text_field(data, "entrypoint");
    f.signer = text_field(data, "signer");
    f.signature = text_field(data, "signature");
    // The list and metadata fields are read before any value is validated, so a wrong type in them
    // is reported ahead of a bad id or name.
    std::vector<Json> capabilities = list_field(data, "capabilities");
    std::vector<Json> roles = list_field(data, "model_roles");
    std::vector<Json> files = list_field(data, "files");
    f.metadata = metadata_field(data);
    // Capabilities and roles are checked here so that a message quotes the entry as given.
    if (!valid_skill_id(text::lower(text::strip(f.id))) || text::strip(f.name).empty() ||
        text::strip(f.version).empty())
        return SkillManifest(std::move(f));
    // Reached only with a valid id, name and version; otherwise the early return above lets the
    // constructor throw its own message for them first.
    for (const auto& c : capabilities) {
        try {
            f.capabilities.push_back(normalize_capability(capability_text(c)));
        } catch (const ValueError&) {
            throw ValueError("invalid capability name: " + json_text::quoted_form(c));
        }
    }
    for (const auto& r : roles) {
        // The role is tested in lower case but stored as given, since the constructor lower-cases
        // it again.
        std::string text_of = json_text::text_form(r);
        if (!role_from_value(text::lower(text_of))) throw ValueError("unknown model role: " + json_text::quoted_form(r));
        f.model_roles.push_back(text_of);
    }
    for (const auto& file : files) f.files.push_back(json_text::text_form(file));
    return SkillManifest(std::move(f));
}

// Also the basis of signing_payload: adding, renaming or reformatting a member here changes the
// signed bytes, and signatures made over the former payload stop verifying.
Json SkillManifest::to_dict() const {
    return Json::object({{"id", f_.id},
                         {"name", f_.name},
                         {"version", f_.version},
                         {"description", f_.description},
                         {"entrypoint", f_.entrypoint},
                         {"capabilities", Json(f_.capabilities)},
                         {"model_roles", Json(f_.model_roles)},
                         {"signer", f_.signer},
                         {"signature", f_.signature},
                         {"files", Json(f_.files)},
                         {"metadata", f_.metadata}});
}

std::string SkillManifest::signing_payload() const {
    Json payload = to_dict();
    // A signature cannot cover itself, so it is taken out. The signer stays in, so changing the
    // signer's name also changes the payload.
    payload.erase("signature");
    return json_text::dumps_canonical(payload);
}

// Manifests that differ only in their signature share a digest, though operator== treats them as
// different.
std::string SkillManifest::digest() const { return crypto::sha256_hex(signing_payload()); }

bool SkillManifest::operator==(const SkillManifest& o) const {
    return f_.id == o.f_.id && f_.name == o.f_.name && f_.version == o.f_.version &&
           f_.description == o.f_.description && f_.entrypoint == o.f_.entrypoint &&
           f_.capabilities == o.f_.capabilities && f_.model_roles == o.f_.model_roles && f_.signer == o.f_.signer &&
           f_.signature == o.f_.signature && f_.files == o.f_.files && f_.metadata == o.f_.metadata;
}

// The map goes from signer name to raw key bytes, not base64 text.
Ed25519Verifier::Ed25519Verifier(std::map<std::string, std::string> public_keys) : keys_(std::move(public_keys)) {}

bool Ed25519Verifier::add_signer_base64(const std::string& signer, std::string_view public_key_base64) {
    std::string key;
    // An Ed25519 public key is 32 bytes long. On bad base64 or another length nothing is stored
    // and an earlier key for the signer stays; on success it is replaced.
    if (!crypto::base64_decode(public_key_base64, key) || key.size() != 32) return false;
    keys_[signer] = std::move(key);
    return true;
}

// The signature arrives as base64 text. An unknown signer or undecodable text gives false instead
// of an exception, which _accepted reports as a bad signature.
bool Ed25519Verifier::verify(std::string_view payload, const std::string& signer, const std::string& signature) {
    auto key = keys_.find(signer);
    std::string raw;
    if (key == keys_.end() || !crypto::base64_decode(signature, raw)) return false;
    return crypto::ed25519_verify(key->second, payload, raw);
}

SkillRegistry::SkillRegistry(SkillRegistryOptions options)
    : allow_unsigned(options.allow_unsigned),
      verifier(std::move(options.verifier)),
      trusted_signers(options.trusted_signers.begin(), options.trusted_signers.end()) {}

namespace {

struct Candidate {
    std::string sort_key;  // lower-cased subfolder name
    fs::path file;
};

// Every entry named skill.json (any case) directly inside an immediate subfolder.
std::vector<Candidate> find_candidates(const fs::path& directory) {
    std::vector<Candidate> out;
    // The error-code overloads keep file system errors from throwing. An error on the top level
    // ends the scan with what was found so far, while one inside a subfolder, held in sub_ec, ends
    // just that subfolder.
    std::error_code ec;
    // The default-constructed iterator is the end marker for both the outer and the inner loop.
    fs::directory_iterator top(directory, ec), end;
    for (; !ec && top != end; top.increment(ec)) {
        std::error_code sub_ec;
        if (!top->is_directory(sub_ec)) continue;
        std::string sub = top->path().filename().string();
        fs::directory_iterator inner(top->path(), sub_ec);
        for (; !sub_ec && inner != end; inner.increment(sub_ec)) {
            std::string name = inner->path().filename().string();
            if (text::lower(name) == "skill.json") out.push_back({text::lower(sub), directory / sub / name});
        }
    }
    // Directory iteration has no specified order, and the first manifest with an id wins, so
    // sorting makes the winner predictable. Subfolders "B" and "b" share a key and are then
    // ordered by path.
    std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
        return a.sort_key != b.sort_key ? a.sort_key < b.sort_key : a.file < b.file;
    });
    return out;
}

// The manifest of a file; ValueError with the reason text for every refusal of reading or
// building, TypeError passed through.
SkillManifest read_manifest(const fs::path& file) {
    std::string bytes;
    try {
        bytes = fs_util::read_file(file);
    } catch (const fs_util::FileError& e) {
        // Read and parse errors become ValueError, the type that load_candidate turns into a
        // rejected entry.
        throw ValueError(e.what());
    }
    // Checked before parsing, so badly encoded files get a plain reason of their own instead of a
    // parser message.
    if (!text::is_valid_utf8(bytes)) throw ValueError("file is not valid UTF-8 text");
    json_text::ParseOptions options;
    options.nan_and_infinity = options.overflow_to_infinity = options.refuse_bom = true;
    Json data;
    try {
        data = json_text::parse(bytes, options);
    } catch (const nlohmann::json::exception& e) {
        throw ValueError(parse_error_text(e));
    }
    return SkillManifest::from_dict(data);
}

}  // namespace

std::vector<SkillManifest> SkillRegistry::load_dir(const fs::path& directory) {
    std::error_code ec;
    // A missing directory gives an empty list rather than an error. Otherwise the result is the
    // whole registry, including skills from earlier calls.
    if (!fs::exists(directory, ec)) return {};
    for (const auto& candidate : find_candidates(directory)) load_candidate(candidate.file);
    return all();
}

void SkillRegistry::load_candidate(const fs::path& file) {
    std::optional<SkillManifest> manifest;
    try {
        // Only ValueError is turned into a rejection here; other exceptions leave the scan and
        // reach the caller of load_dir.
        manifest.emplace(read_manifest(file));
    } catch (const ValueError& e) {
        rejected.push_back({file.string(), std::string("invalid manifest: ") + e.what()});
        return;
    }
    // Acceptance is tested before the duplicate check, so a refused manifest does not take up its
    // id and a later valid one can still use it. _accepted has already recorded the reason.
    if (!_accepted(*manifest)) return;
    if (_skills.count(manifest->id())) {
        rejected.push_back({file.string(), "duplicate id: " + manifest->id()});
        return;
    }
    // The id is copied out first, so the key does not depend on the manifest that is moved in the
    // same call.
    std::string id = manifest->id();
    _skills.emplace(std::move(id), std::move(*manifest));
}

bool SkillRegistry::_accepted(const SkillManifest& manifest) {
    // Records the refusal under the manifest's id, whereas load_candidate records its own refusals
    // under the file path.
    auto refuse = [&](const char* reason) {
        rejected.push_back({manifest.id(), reason});
        return false;
    };
    // A manifest without a signature is decided by allow_unsigned alone; its signer field is not
    // compared with trusted_signers.
    if (manifest.signature().empty()) return allow_unsigned ? true : refuse("unsigned skill rejected");
    // An empty trusted_signers set means no restriction by name: any signer whose signature
    // verifies is accepted.
    if (!trusted_signers.empty() && !trusted_signers.count(manifest.signer())) return refuse("untrusted signer");
    // Without a verifier every signed manifest is refused as a bad signature, so signatures are
    // not skipped when none is configured.
    if (!verifier || !verifier->verify(manifest.signing_payload(), manifest.signer(), manifest.signature()))
        return refuse("bad signature");
    return true;
}

std::optional<SkillManifest> SkillRegistry::get(std::string_view skill_id) const {
    // The id is looked up as given, without the stripping and lower-casing that the constructor
    // applied to the stored ids.
    auto it = _skills.find(skill_id);
    if (it == _skills.end()) return std::nullopt;
    return it->second;
}

// Returns copies in the registry's own key order, so changes a caller makes to the list do not
// reach the registry.
std::vector<SkillManifest> SkillRegistry::all() const {
    std::vector<SkillManifest> out;
    for (const auto& [id, m] : _skills) out.push_back(m);
    return out;
}

}  // namespace agentic
