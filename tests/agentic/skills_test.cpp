/*
 * Checks how skill manifests are parsed, signed and loaded, by comparing exact values and exact
 * error texts. The manifest tests change a few fields of one valid JSON object and look at the
 * parsed result or at the refusal. The registry tests write manifests into a temporary folder,
 * sign some with a key made for that fixture, load the folder, and then compare both the accepted
 * skills and the rejected records. The signature covers the payload of the parsed manifest, so a
 * field changed after signing makes the check fail.
 */
#include "agentic/agentic.h"
#include "agentic/errors.h"
#include "platform/crypto.h"
#include "support/agentic_fakes.h"
#include "support/test_support.h"
#include "support/error_text.h"

#include <gtest/gtest.h>

using testsupport::error_of;
using namespace agentic;
using testsupport::TempDir;

namespace {

// Keys in extra replace the defaults and new keys are added, so a test names just the fields it is
// about. A null value is stored as JSON null and does not fall back to the default.
Json base(Json extra = Json::object()) {
    Json m = {{"id", "demo"}, {"name", "Demo"}, {"version", "1.0"}, {"description", "d"}, {"entrypoint", "run.py"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) m[it.key()] = it.value();
    return m;
}

// The parsed manifest is thrown away, as just the message matters. When nothing is thrown the
// result is "<no error>", which the id table below relies on.
std::string build_error(Json extra) {
    return error_of([&] { SkillManifest::from_dict(base(std::move(extra))); });
}

}  // namespace

TEST(SkillManifest, NormalisesIdsNamesAndLists) {
    // Capabilities are lower-cased before duplicates are dropped, so "Mail.Read" and "mail.read"
    // become one entry. The lists come out sorted, and an empty file name is kept and sorts first.
    SkillManifest m = SkillManifest::from_dict(base({{"id", " Mail_Tool "},
                                                     {"capabilities", {"Mail.Read", "mail.read", "ledger.write"}},
                                                     {"model_roles", {"Planner", "guard", "planner"}},
                                                     {"files", {"b.txt", "a.txt", "b.txt", ""}}}));
    EXPECT_EQ(m.id(), "mail_tool");
    EXPECT_EQ(m.capabilities(), (std::vector<std::string>{"ledger.write", "mail.read"}));
    EXPECT_EQ(m.model_roles(), (std::vector<std::string>{"guard", "planner"}));
    EXPECT_EQ(m.files(), (std::vector<std::string>{"", "a.txt", "b.txt"}));
    // The Kelvin sign lower-cases to k.
    EXPECT_EQ(SkillManifest::from_dict(base({{"id", "\u212Aelvin"}})).id(), "kelvin");

    struct IdCase {
        std::string id;
        bool ok;
    };
    // Length runs from 2 to 64: "a" and 65 letters fail, "ab" and 64 letters pass. A leading
    // digit, a dot or an inner space is refused, while digits, hyphens and underscores pass after
    // the first letter.
    const IdCase ids[] = {{"a", false}, {std::string(65, 'a'), false}, {"1ab", false}, {"a.b", false},
                          {"a b", false}, {"ab", true}, {std::string(64, 'a'), true}, {"a-b_c9", true}};
    for (const auto& c : ids) EXPECT_EQ(build_error({{"id", c.id}}) == "<no error>", c.ok) << c.id;
    EXPECT_EQ(build_error({{"id", "Bad Id"}}), "invalid skill id: 'bad id'");
    EXPECT_EQ(build_error({{"name", "   "}}), "skill name and version are required");
    EXPECT_EQ(build_error({{"version", ""}}), "skill name and version are required");
    // Both fields are bad here and the id is reported, so the id check has to come before the name
    // check.
    EXPECT_EQ(build_error({{"id", "x"}, {"name", ""}}), "invalid skill id: 'x'");
    EXPECT_EQ(build_error({{"capabilities", {"mail-read"}}}), "invalid capability name: 'mail-read'");
    // The message shows the null itself, without quotes, where a text entry such as 'mail-read' is
    // quoted.
    EXPECT_EQ(build_error({{"capabilities", {nullptr}}}), "invalid capability name: None");
    // Roles are lower-cased but not trimmed, unlike the id, so one leading space makes the role
    // unknown.
    EXPECT_EQ(build_error({{"model_roles", {" guard"}}}), "unknown model role: ' guard'");
    EXPECT_EQ(error_of([] { SkillManifest::from_dict(Json::object()); }), "invalid skill id: ''");
}

TEST(SkillManifest, PathRules) {
    struct Case {
        std::string entry;
        std::string stored;  // empty: refused
    };
    // Backslashes count as separators, and "." and empty segments are dropped, so "./bin\run.py"
    // is stored as "bin/run.py". A ".." segment is refused even where the path would stay inside,
    // as in "a/../b", yet "..." is an ordinary name. A drive prefix is refused with or without a
    // slash after it.
    const Case entries[] = {{"run.py", "run.py"},   {"./run.py", "run.py"}, {"bin//run.py/", "bin/run.py"},
                            {"./bin\\run.py", "bin/run.py"}, {"...", "..."}, {"", ""},
                            {".", ""},               {"../x", ""},           {"a/../b", ""},
                            {"/x", ""},              {"C:/x", ""},           {"C:x", ""},
                            {"\\x", ""},             {"\\\\server\\share", ""}};
    for (const auto& c : entries) {
        if (c.stored.empty()) {
            // The message carries the entry as the manifest gave it, not the normalised path.
            EXPECT_EQ(build_error({{"entrypoint", c.entry}}), "unsafe skill entrypoint: " + text::repr(c.entry)) << c.entry;
        } else {
            EXPECT_EQ(SkillManifest::from_dict(base({{"entrypoint", c.entry}})).entrypoint(), c.stored);
        }
    }
    EXPECT_EQ(build_error({{"files", {"ok.txt", "../notes.txt"}}}), "unsafe skill file path: '../notes.txt'");
    EXPECT_EQ(build_error({{"files", {"C:/x"}}}), "unsafe skill file path: 'C:/x'");
}

TEST(SkillManifest, FromDictKinds) {
    // Text given where a list belongs is walked character by character, so "ab" becomes two files.
    EXPECT_EQ(SkillManifest::from_dict(base({{"files", "ab"}})).files(), (std::vector<std::string>{"a", "b"}));
    EXPECT_THROW(SkillManifest::from_dict(base({{"capabilities", 7}})), TypeError);
    EXPECT_THROW(SkillManifest::from_dict(base({{"metadata", true}})), TypeError);
    EXPECT_THROW(SkillManifest::from_dict(Json::array()), TypeError);
    // Zero and false count as an empty list, whereas 7 and true above raise TypeError.
    EXPECT_TRUE(SkillManifest::from_dict(base({{"capabilities", 0}, {"files", false}})).capabilities().empty());
    EXPECT_EQ(SkillManifest::from_dict(base({{"id", nullptr}})).id(), "none");
    EXPECT_EQ(SkillManifest::from_dict(base({{"version", 1e2}})).version(), "100.0");
    // With a repeated key the last value wins, so k ends as 2. The list of pairs below follows the
    // same rule.
    EXPECT_EQ(SkillManifest::from_dict(base({{"metadata", json_text::parse(R"({"k": 1, "j": 0, "k": 2})")}})).metadata(),
              json_text::parse(R"({"k": 2, "j": 0})"));
    EXPECT_EQ(SkillManifest::from_dict(base({{"metadata", Json::array({Json::array({"k", 1}), Json::array({"k", 2})})}})).metadata(),
              (Json{{"k", 2}}));
    EXPECT_THROW(SkillManifest::from_dict(base({{"metadata", "text"}})), ValueError);
}

TEST(SkillManifest, SigningPayloadAndRoundTrip) {
    SkillManifest m = SkillManifest::from_dict(base({{"description", "caf\u00e9\nline\x7f"},
                                                     {"capabilities", {"mail.read"}},
                                                     {"metadata", {{"b", 1.5e-5}, {"a", 1e16}, {"n", NAN}}},
                                                     {"signer", "me"},
                                                     {"signature", "sig"}}));
    std::string payload = m.signing_payload();
    // The signature is made over these exact bytes, so key order, spacing, escapes and number
    // forms must not drift. Keys are sorted, non-ASCII letters stay unescaped, 1.5e-5 is written
    // as 1.5e-05, and the signature field is left out.
    EXPECT_EQ(payload,
              "{\"capabilities\":[\"mail.read\"],\"description\":\"caf\u00e9\\nline\x7f\",\"entrypoint\":\"run.py\","
              "\"files\":[],\"id\":\"demo\",\"metadata\":{\"a\":1e+16,\"b\":1.5e-05,\"n\":NaN},\"model_roles\":[],"
              "\"name\":\"Demo\",\"signer\":\"me\",\"version\":\"1.0\"}");
    EXPECT_EQ(m.digest(), crypto::sha256_hex(payload));
    SkillManifest back = SkillManifest::from_dict(m.to_dict());
    // Payload texts are compared because the metadata holds NaN, which is unequal to itself. Plain
    // equality is tried further down on a manifest without it.
    EXPECT_EQ(back.signing_payload(), payload);
    Json other = m.to_dict();
    // Replacing the signature keeps the digest, but changing the signer alters it, since the
    // signer is part of the payload.
    other["signature"] = "different";
    EXPECT_EQ(SkillManifest::from_dict(other).digest(), m.digest());
    other["signer"] = "someone";
    EXPECT_NE(SkillManifest::from_dict(other).digest(), m.digest());
    SkillManifest plain = SkillManifest::from_dict(base());
    EXPECT_TRUE(SkillManifest::from_dict(plain.to_dict()) == plain);
}

namespace {

// A skills folder with one subfolder per manifest.
struct SkillsDir {
    TempDir dir;
    // Each fixture has its own key pair, so a signature passes just with the verifier of the same
    // instance.
    crypto::Ed25519KeyPair key = crypto::ed25519_generate();

    // The bytes are written as given, which lets a test plant broken JSON or a wrong encoding.
    void put(const std::string& sub, const std::string& bytes, const std::string& file = "skill.json") {
        std::filesystem::create_directories(dir / sub);
        testsupport::write_text(dir / sub / file, bytes);
    }
    // A manifest signed by "team" with the test key; tamper changes it after signing.
    void put_signed(const std::string& sub, Json fields, const std::function<void(Json&)>& tamper = {}) {
        // Set before the payload is built, because the signer is signed too.
        fields["signer"] = "team";
        Json dict = SkillManifest::from_dict(fields).to_dict();
        // The dictionary is parsed again to get the payload that a loader would compute. Adding
        // the signature afterwards does not invalidate it, as the payload leaves that field out.
        dict["signature"] = crypto::base64_encode(crypto::ed25519_sign(key.private_key, SkillManifest::from_dict(dict).signing_payload()));
        if (tamper) tamper(dict);
        put(sub, dict.dump());
    }
    std::shared_ptr<Ed25519Verifier> verifier() const {
        return std::make_shared<Ed25519Verifier>(std::map<std::string, std::string>{{"team", key.public_key}});
    }
    std::string path_of(const std::string& sub, const std::string& file = "skill.json") const {
        return (dir.path() / sub / file).string();
    }
};

std::vector<std::string> ids(const std::vector<SkillManifest>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.id());
    return out;
}

}  // namespace

TEST(SkillRegistry, ReviewListsUnsignedTamperedAndUntrusted) {
    SkillsDir s;
    s.put_signed("good", base({{"id", "good"}}));
    s.put_signed("tampered", base({{"id", "tampered"}}), [](Json& d) { d["capabilities"] = {"ledger.write"}; });
    s.put("unsigned", base({{"id", "unsigned"}}).dump());
    // The changed signer breaks the signature as well, yet the reason is "untrusted signer": the
    // trust list is consulted first, and it is case-sensitive.
    s.put_signed("stranger", base({{"id", "stranger"}}), [](Json& d) { d["signer"] = "Team"; });

    SkillRegistry reg({.verifier = s.verifier(), .trusted_signers = {"team"}});
    EXPECT_EQ(ids(reg.load_dir(s.dir.path())), (std::vector<std::string>{"good"}));
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& r : reg.rejected) got.emplace_back(r.path, r.reason);
    // Records follow the folder names in sorted order, not the order in which the manifests were
    // written.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"stranger", "untrusted signer"},
                                                                     {"tampered", "bad signature"},
                                                                     {"unsigned", "unsigned skill rejected"}}));
    ASSERT_TRUE(reg.get("good"));
    EXPECT_FALSE(reg.get("Good"));

    // No verifier: a signed manifest never passes, also with unsigned ones allowed.
    SkillRegistry none({.allow_unsigned = true});
    EXPECT_EQ(ids(none.load_dir(s.dir.path())), (std::vector<std::string>{"unsigned"}));
    EXPECT_EQ(none.rejected.size(), 3u);
    for (const auto& r : none.rejected) EXPECT_EQ(r.reason, "bad signature");

    // The test-only verifier accepts everything; only the trust list stops a signer then.
    SkillRegistry all({.verifier = std::make_shared<testsupport::AllowAllVerifier>()});
    EXPECT_EQ(ids(all.load_dir(s.dir.path())), (std::vector<std::string>{"good", "stranger", "tampered"}));
}

TEST(SkillRegistry, InvalidFilesDuplicatesAndOrder) {
    SkillsDir s;
    s.put("b_second", base({{"id", "Demo"}}).dump());
    // "Demo" above lower-cases to the same id. This folder sorts first and so keeps the id,
    // although it was written second.
    s.put("A_first", base({{"id", "demo"}, {"name", "first"}}).dump(), "SKILL.json");
    s.put("bom", "\xEF\xBB\xBF" + base({{"id", "bom"}}).dump());
    s.put("empty", "");
    s.put("syntax", "{\"id\": ");
    s.put("latin1", "{\"id\": \"caf\xe9\"}");
    s.put("unsafe", base({{"id", "unsafe"}, {"entrypoint", "../x"}}).dump());
    s.put("nan", "{\"id\": \"nan-ok\", \"name\": \"n\", \"version\": \"1\", \"entrypoint\": \"r\", \"metadata\": {\"x\": NaN, \"x\": Infinity}}");
    s.put("surrogate", "{\"id\": \"sur\", \"name\": \"\\ud800\", \"version\": \"1\", \"entrypoint\": \"r\"}");
    // Manifests are looked for exactly one level down, so this one and the skill.json at the top
    // are passed over without a record.
    s.put("deep/inner", base({{"id", "deep"}}).dump());
    std::filesystem::create_directories(s.dir / "dirfile" / "skill.json");
    testsupport::write_text(s.dir / "skill.json", base({{"id", "top"}}).dump());

    SkillRegistry reg({.allow_unsigned = true});
    EXPECT_EQ(ids(reg.load_dir(s.dir.path())), (std::vector<std::string>{"demo", "nan-ok"}));
    EXPECT_EQ(reg.get("demo")->name(), "first");
    EXPECT_EQ(reg.get("nan-ok")->metadata()["x"], HUGE_VAL);
    std::map<std::string, std::string> reasons;
    for (const auto& r : reg.rejected) reasons[r.path] = r.reason;
    EXPECT_EQ(reasons[s.path_of("b_second")], "duplicate id: demo");
    EXPECT_EQ(reasons[s.path_of("unsafe")], "invalid manifest: unsafe skill entrypoint: '../x'");
    for (const char* sub : {"bom", "empty", "syntax", "latin1", "surrogate", "dirfile"})
        EXPECT_TRUE(text::starts_with(reasons[s.path_of(sub)], "invalid manifest: ")) << sub << " " << reasons[s.path_of(sub)];
    // One duplicate, one unsafe entrypoint and the six files of the loop above.
    EXPECT_EQ(reg.rejected.size(), 8u);

    // A second load registers nothing new: the invalid files again, and one duplicate record
    // per manifest that passes the review.
    std::size_t before = reg.rejected.size();
    reg.load_dir(s.dir.path());
    // Seven invalid files are recorded again, and A_first, b_second and nan now all collide with
    // registered ids.
    EXPECT_EQ(reg.rejected.size(), before + 7 + 3);

    // A missing folder gives an empty list and no record.
    EXPECT_TRUE(reg.load_dir(s.dir / "missing").empty());
    EXPECT_EQ(reg.rejected.size(), before + 10);
}

TEST(SkillRegistry, TypeErrorEndsTheLoad) {
    SkillsDir s;
    s.put("a", base({{"id", "alpha"}}).dump());
    // Valid JSON that is not an object raises TypeError, which is not turned into a record. It
    // leaves load_dir after alpha is registered and before gamma is reached.
    s.put("b", "[1, 2]");
    s.put("c", base({{"id", "gamma"}}).dump());
    SkillRegistry reg({.allow_unsigned = true});
    EXPECT_THROW(reg.load_dir(s.dir.path()), TypeError);
    EXPECT_EQ(ids(reg.all()), (std::vector<std::string>{"alpha"}));
}

TEST(PackageSurface, OffersTheSkillNames) {
    SkillRegistry reg;
    EXPECT_TRUE(reg.all().empty());
    EXPECT_FALSE(reg.allow_unsigned);
    EXPECT_EQ(reg.verifier, nullptr);
}
