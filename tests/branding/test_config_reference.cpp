// config.yaml read side by side with the reference YAML 1.1 loader (Debian's python3-yaml,
// safe_load): every document reads to the same values, or both refuse it; and whatever the
// write-back writes, both read back as the record that was written.
#include "branding/zandrel_config.h"

#include "platform/crypto.h"
#include "platform/json_text.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>

using zandrel_config::ConfigRecord;
using testsupport::TempDir;

namespace {

// An absolute path, so the search path has no say in which interpreter runs: a python3 from an
// activated virtual environment is not used. The yaml package has to be importable by this
// interpreter.
const char* kPython = "/usr/bin/python3";

// The script is taken from the source tree, so these tests need that tree at run time as well as
// at build time. The build has to define ZANDREL_SOURCE_DIR as a string.
std::string reference_script() { return std::string(ZANDREL_SOURCE_DIR) + "/tests/branding/yaml_reference.py"; }

// The form both sides are compared in: NaN and infinities as markers (JSON has neither).
Json comparable(const Json& v) {
    // NaN does not compare equal to itself, so two readings of .nan would count as different
    // without a marker. Finite numbers pass through unchanged.
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isnan(d)) return {{"$float", "nan"}};
        if (std::isinf(d)) return {{"$float", d > 0 ? "inf" : "-inf"}};
        return v;
    }
    // The recursion reaches numbers at any depth: [1, [.inf]] becomes [1, [{"$float": "inf"}]].
    if (v.is_array()) {
        Json out = Json::array();
        for (const auto& x : v) out.push_back(comparable(x));
        return out;
    }
    // Values are converted, keys are kept as they are, since a key is already text here.
    if (v.is_object()) {
        Json out = Json::object();
        for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = comparable(it.value());
        return out;
    }
    return v;
}

// Turns the parser's answer into the shape the script gives for a document. A ConfigError alone
// counts as a refusal; any other exception leaves this function and fails the running test, so a
// crash in the parser cannot pass as agreement with a reference that also refuses.
Json ours(const std::string& doc) {
    try {
        return {{"value", comparable(zandrel_config::parse_yaml_document(doc))}};
    } catch (const zandrel_config::ConfigError& e) {
        return {{"error", e.what()}};
    }
}

// One interpreter for all documents: {"value": ...} or {"error": ...} each.
std::vector<Json> reference(const std::vector<std::string>& docs) {
    // The documents hold control characters, lone carriage returns, stray bytes and text cut
    // inside a character, none of which JSON strings carry unchanged. As hex digits they arrive
    // byte for byte: "a 1" travels as 612031.
    Json hex = Json::array();
    for (const auto& d : docs) hex.push_back(crypto::to_hex(d));
    // The time limit covers the whole batch, not one document, which is why callers with very many
    // documents split them up.
    auto r = process::run({kPython, reference_script()}, std::chrono::seconds(120), hex.dump());
    EXPECT_EQ(r.exit_code, 0) << r.err << r.error;
    std::vector<Json> out;
    // Answers come one per line in the order of the documents and are matched by position alone. A
    // line that is not JSON makes the parse throw and ends the test.
    for (const auto& line : text::splitlines(r.out)) out.push_back(Json::parse(line));
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
    // function has to return one.
    EXPECT_EQ(out.size(), docs.size()) << r.err;
    // Callers index the result by document, so it must be as long as docs. With five documents and
    // three answers, entries 3 and 4 become "no answer" errors; the count check above has failed
    // by then, so this filler cannot make a test pass as a refusal.
    out.resize(docs.size(), Json{{"error", "no answer"}});
    return out;
}

// The two readers word their errors differently, so the messages are not compared: two refusals
// agree whatever they say, and a refusal beside a value does not. Both sides must have gone
// through the comparable form first, or NaN would break the equality.
bool same_reading(const Json& a, const Json& b) {
    if (a.contains("error") || b.contains("error")) return a.contains("error") && b.contains("error");
    return a == b;
}

// Makes a document printable for a failure message. The cut at 400 bytes can fall inside a
// multi-byte character, so the text is sanitized after cutting, not before; as a JSON string its
// line breaks and control characters show as escapes.
std::string shown(const std::string& doc) { return json_text::dumps(Json(text::sanitize_utf8(doc.substr(0, 400)))); }

// Compares every document; the number that both read (not refuse) is returned.
int compare_all(const std::vector<std::string>& docs) {
    // One call for the whole list, because starting an interpreter per document would dominate the
    // run time.
    auto ref = reference(docs);
    int read = 0;
    for (std::size_t i = 0; i < docs.size(); ++i) {
        Json mine = ours(docs[i]);
        EXPECT_TRUE(same_reading(mine, ref[i])) << shown(docs[i]) << "\n  ours:      " << mine.dump()
                                                << "\n  reference: " << ref[i].dump();
        // Counted from the reference alone, so a mistake in the parser under test cannot shift the
        // number that the generated test checks its documents with.
        if (!ref[i].contains("error")) ++read;
    }
    return read;
}

}  // namespace

// Each case is checked twice: the reference has to give the verdict in the table, then the parser
// has to give the same reading as the reference. The first check keeps the table honest, since a
// case that both sides refuse for an unexpected reason or accept by surprise would otherwise pass
// unnoticed. A new case needs its verdict from the reference, not from the parser.
TEST(ConfigReference, IssueDocumentsReadAsTheReferenceReadsThem) {
    // Three valid lines placed after a broken one. A reader that silently closed an open quote at
    // the line end would go on to load max_tokens as 2048, and the comparison would show it.
    const std::string rest = "llm_primary_url: http://127.0.0.1:8080\nmax_tokens: 2048\nhome_api_enabled: false\n";
    struct Case {
        std::string doc;
        // The verdict expected of the reference. The parser is tied to it through the comparison
        // with the reference.
        bool refused;
    } cases[] = {
        // Unclosed quotes at the end of a value swallow the rest of the file: refused.
        {"wake_word: \"hey tavio\n" + rest, true},
        {"wake_word: 'hey tavio\n" + rest, true},
        {text::replace_all("wake_word: \"hey tavio\n" + rest, "\n", "\r\n"), true},
        {"items:\n- a\n- \"b\n" + rest, true},
        {"wake_word: \"hey tavio", true},
        {"wake_word: 'it''s\n", true},
        {"wake_word: \"ends in a backslash\\", true},
        {"wake_word: 'it''s'\nname: \"a \\\" quote\"\n", false},
        // Escapes read as the reference reads them, always as UTF-8.
        {"city: \"S\\_Paulo\"\n", false},
        {"v: \"a\\Nb\"\n", false},
        {"v: \"\\_\\N\\L\\P\\x41\\xe9\\u00e9\\U0001F600\\/\\e\\a\\b\\v\\f\\0\\ \\\t\"\n", false},
        {"v: \"caf\\xE9\"\nw: \"\\u20AC\"\n", false},
        {"v: \"\\'\"\n", true},
        {"v: \"\\q\"\n", true},
        {"v: \"S\\_Paulo\\\n  next line\"\n", false},
        // Directive-like first lines and colon-less last lines are refused.
        {"%APPDATA%/models: x\nmax_tokens: 2048\n", true},
        {"%YAML 1.1\nmax_tokens: 2048\n", true},
        {"%YAML 1.1\n---\nmax_tokens: 2048\n", false},
        {"# settings\n%TAG ! tag:example.com,2026:\n--- \nmax_tokens: 2048\n", false},
        {"max_tokens: 2048\nhome_api_enabled", true},
        {"max_tokens: 2048\nhome_api_enabled\n", true},
        {"outer:\n  a: 1\n  home_api_enabled\n", true},
        {"? explicit\nmax_tokens: 2048\n", false},
        {"flow: {a, b: 1}\n", false},
        {"empty:\nnext: 1\n", false},
        // Digit-less integers, merge and value indicators as values.
        {"v: 0x_\n", true},
        {"v: 0b_\n", true},
        {"v: -0x__\n", true},
        {"v: 0_\n", false},
        {"v: <<\n", true},
        {"v: =\n", true},
        {"- <<\n", true},
        {"=: 1\n", false},
        {"\"<<\": 1\n", false},
        {"v: ._\n", false},
        // Merge keys.
        {"base: &base {x: 1}\nuse: {<<: *base, y: 2}\n", false},
        {"base: &b\n  max_tokens: 2048\n  temperature: 0.5\n<<: *b\nmax_tokens: 4096\n", false},
        {"a: &a {x: 1}\nb: &b {x: 2, y: 3}\nc:\n  <<: [*a, *b]\n  z: 4\n", false},
        {"a: &a {x: 1}\nc: {y: 2, <<: *a, x: 5}\n", false},
        {"a: &a {x: 1, <<: {w: 0}}\nc:\n  <<: *a\n  <<: {q: 9}\n", false},
        {"c:\n  <<: {x: 1}\n  <<: [{x: 2, y: 2}]\n", false},
        {"c:\n  <<: []\n  k: v\n", false},
        {"<<: 1\n", true},
        {"<<: [1]\n", true},
        {"<<:\n", true},
        // Keep-folded block scalars keep their last line breaks.
        {"a: >+\n  x\n\n\nb: 1\n", false},
        {"a: >+\n  x\n  y\n\n  z\n\n\n", false},
        {"a: >+\n  x\n\n\n# c\nb: 1\n", false},
        {"a: >+ # comment\n  x\n\n", false},
        {"a: >+\n  x", false},
        {"a: >+\n  x\n", false},
        {"a: >+\n\n\n  x\n\n", false},
        {"a: |+\n  x\n\n\n", false},
        {"a: >-\n  x\n\n", false},
        {"a: >\n  x\n\n\n", false},
        {"- >+\n  x\n\n- b\n", false},
        {"a:\n  b: >+\n    x\n\n  c: 1\n", false},
        // Block scalars with an indentation indicator, before or after the chomping one.
        {"system_prompt_small: >2+\n  text\n\n\nb: 1\n", false},
        {"system_prompt_small: >2+\n  text\n\n", false},
        {"a: |2-\n   x\n  y\n\n", false},
        {"a: >1\n  x\n y\n", false},
        {"a: |1+\n x\n\n\n", false},
        {"a: >2-\n    x\n  y\n  z\n\n", false},
        {"a: |3\n     x\n   y\n\nb: 1\n", false},
        {"a: >+2\n  x\n\n", false},
        {"a: |-1\n  x\n", false},
        {"a: |2\n  x\n y\n", true},
        {"a: |0\n  x\n", true},
        {"a: |2+-\n  x\n", true},
        {"a: |\t\n  x\n", true},
        {"a: |2 # note\n   x\n", false},
        {"a: >2\n\n   more\n  x\n  y\n\n   z\n", false},
        {"a: |2\n\n\n  x\n", false},
        {"a: >\n\n      \n  x\n", true},
        {"a: |\n    \n  x\n", true},
        {"a: >\n  x\n\n    indented\n  y\n", false},
        {"- >2+\n   x\n\n- |1-\n  y\n\n\n- z\n", false},
        {"a:\n  - |2\n     x\n  - b\n", false},
        {"a:\n- |1\n  x\nb: 1\n", false},
        {"a:\n  b: >2+\n      x\n\n\n  c: |-2\n     y\n", false},
        {"a:\n  b:\n    c: |3\n         x\n      d: 1\n", true},
        {"? |2\n  k\n: v\n", false},
        {"? |\n  k\n", false},
        {"- ? >1\n   k\n  : |1\n   v\n", false},
        {"a: &anchor !!str |2\n   x\n", false},
        {"a:\n  |1\n   x\n", false},
        {"a:\n|\n x\n", false},
        {"a: >2+\n  x\n\n\n", false},
        {"a: >2+\n  x\n\n  ", false},
        {"a: |2-\n  x", false},
        {"a: |1\n x\n\n", false},
        {"a: >2\n  x\n  \n  y", false},
        {"a: |2\n  x\n...\n", false},
        {"a: |2\n  x\n---\nb: 1\n", true},
        {"a: |\n  x\n# comment\nb: |+1\n x\n\n", false},
        // Anchor and alias names end where the reference ends them.
        {"a: &a:b \"True\"\n", false},
        {"a: &a:b 1\nb: *a\n", false},
        {"a: &a,b\n", true},
        {"a: &a]\n", true},
        {"a: &a}\n", true},
        {"&x: y\n", false},
        {"a: &a?b\n", false},
        {"a: &a%b\n", true},
        {"a: &a.b 1\n", true},
        {"a: &caf\u00e9 1\n", true},
        {"a: &a:b 1\nb: &a 2\n", true},
        {"a: &a:b 1\nb: *a:b\n", true},
        {"a: [&a]\n", false},
        {"a: {&a: b}\n", false},
        {"a: &a x\nb: [*a:c]\n", false},
        {"a: &a x\nb: {*a:c}\n", false},
        {"a: &a-b_1 x\nb: *a-b_1\n", false},
        // Only real anchors and aliases are split: not "&" or "*" inside quoted, block or plain
        // scalars or comments on the way to a name the parser reads on.
        {"a: &b x\nl:\n- \"note: &y:z\"\n- *b:\n", false},
        {"a: &b x\nl:\n- 'note: &y:z'\n- *b:\n", false},
        {"a: &b x\nl:\n- \"a \\\" &y:z\"\n- *b:\n", false},
        {"a: &b x\nl:\n- 'it''s &y:z'\n- *b:\n", false},
        {"a: &b x\nl:\n- \"multi\n  line &y:z\"\n- *b:\n", false},
        {"a: &b x\nl:\n- x  # c: &y:z\n- *b:\n", false},
        {"a: &b x\nl:\n- x\n# &y:z\n- *b:\n", false},
        {"a: &b x\nl:\n- |\n  note: &y:z\n- *b:\n", false},
        {"a: &b x\nl:\n- >\n  &y:z\n  more\n- *b:\n", false},
        {"a: &b x\nl:\n- |2\n   &y:z\n- *b:\n", false},
        {"a: &b x\nl:\n- note &y:z\n- *b:\n", false},
        {"a: &b x\nl:\n- a - &y:z\n- *b:\n", false},
        {"a: &b x\nl:\n- note\n  &y:z\n- *b:\n", false},
        {"a: &b x\nl:\n- a\n  - &y:z\n- *b:\n", false},
        {"a: &b x\nl:\n  - \"note: &y:z\"\n  - *b:\n", false},
        {"a: &b x\nl: [\"note: &y:z\", *b:]\n", false},
        {"a: &b x\nl: [plain\n  line &y:z, *b:]\n", false},
        {"a: &b x\nl: {q: \"note: &y:z\", *b: 1}\n", false},
        {"a: &b x\n? \"&y:z\"\n: *b:\n", false},
        {"a: &b x\nl:\n- &y:z v\n- *b:\n", false},
        {"a: &b x\nl: [*b:, \"&y:z\"]\n", false},
        // Explicit tags type the value as the reference's constructors do, or refuse it.
        {"a: !!null yES\n", false},
        {"a: !!null '2001-12-14'\n", false},
        {"a: !!null\nb: !!null ~\nc: !!null \"\"\n", false},
        {"a: !!null [1]\n", true},
        {"a: !!str 123\nb: !!str ~\nc: !!str 0x_\nd: !!str\ne: !!str yes\n", false},
        {"a: !!str |\n  x\nb: !!str >-\n  x\n  y\n", false},
        {"a: !!str [1]\n", true},
        {"a: !!int \"12\"\nb: !!int 0x1F\nc: !!int 0b101\nd: !!int 017\ne: !!int 0o7\nf: !!int -0\n", false},
        {"a: !!int 190:20:30\nb: !!int -1:30\nc: !!int 1:-30\nd: !!int 1_000\ne: !!int \" 12 \"\n", false},
        {"a: !!int \"- 5\"\nb: !!int \"--5\"\nc: !!int 0b-1\nd: !!int 0x0x1\ne: !!int 0xfF\n", false},
        {"a: !!int 18446744073709551615\nb: !!int -9223372036854775808\n", false},
        {"a: !!int 1.5\n", true},
        {"a: !!int \"\"\n", true},
        {"a: !!int\n", true},
        {"a: !!int 0x\n", true},
        {"a: !!int 0x_\n", true},
        {"a: !!int 0B1\n", true},
        {"a: !!int 09\n", true},
        {"a: !!int 1::2\n", true},
        {"a: !!int +\n", true},
        {"a: !!int '1e3'\n", true},
        {"a: !!float 1\nb: !!float \"1\"\nc: !!float 1e5\nd: !!float 1.\ne: !!float 1_0.5\n", false},
        {"a: !!float .inf\nb: !!float -.INF\nc: !!float .NaN\nd: !!float inf\ne: !!float -infinity\nf: !!float +nan\n", false},
        {"a: !!float 1:30.5\nb: !!float 1:-30\nc: !!float 1e400\nd: !!float 1e-400\ne: !!float \" 2.5 \"\n", false},
        {"a: !!float 1:2:3:4:5:6:7:8:9:10:11:12:13:14:15:16:17:18:19:20\nb: !!float inf:-inf\n", false},
        {"a: !!float abc\n", true},
        {"a: !!float 0x10\n", true},
        {"a: !!float .\n", true},
        {"a: !!float\n", true},
        {"a: !!bool \"yes\"\nb: !!bool YeS\nc: !!bool OFF\nd: !!bool |-\n  on\n", false},
        {"a: !!bool |\n  on\n", true},
        {"a: !!bool y\n", true},
        {"a: !!bool 1\n", true},
        {"a: !!bool\n", true},
        {"a: !!bool \" yes\"\n", true},
        // The non-specific tag has even quoted text typed as plain; unknown tags are refused.
        {"a: ! 12\nb: ! \"12\"\nc: ! 'yes'\nd: !\ne: [! 1, ! \"1\"]\n", false},
        {"b: &b {x: 1}\nc: {! \"<<\": *b}\nd: {!!str <<: *b}\n", false},
        {"a: ! 0x_\n", true},
        {"a: !local x\n", true},
        {"a: !!merge x\n", true},
        {"a: !!Int 1\n", true},
        {"a: !<tag:yaml.org,2002:int> \"7\"\nb: !<!> 12\n", false},
        {"%TAG !e! tag:yaml.org,2002:\n---\na: !e!int \"5\"\n", false},
        {"%TAG !! tag:example.com,2000:\n---\na: !!int 1\n", true},
        // Tags on keys, in flow collections and on collections, with anchors before or after.
        {"!!str 1: x\n!!int \"2\": y\n!!bool yes: z\n!!null ~: w\n!!float 2.5: v\n", false},
        {"!!int 1: x\n\"1\": y\n", false},
        {"a: {!!str 1: !!int \"2\", !!null : 3}\n", false},
        {"a: [!!int \"3\", !!str 4, !!bool on, !!null x, !!float 2]\n", false},
        {"a: [!!str , x]\nb: {!!str : x}\n", false},
        {"!!str : x\n", false},
        {"- !!str\n- !!null\n- x\n", false},
        {"a: [!!int , x]\n", true},
        {"a: !!int &x \"5\"\nb: *x\nc: &y !!float \"1\"\nd: [*y]\ne: &z !!str 5\nf: {g: *z}\n", false},
        {"a: &x !!null 5\nb: *x\n", false},
        {"a: !!seq [1]\nb: !!map {c: 1}\nc: !!map\n  d: 1\nd: !!seq\n- 1\ne: ! [1]\nf: ! {g: 1}\n", false},
        {"--- !!map\nb: 1\n", false},
        // A tagged empty document.
        {"!!int\n", true},
        {"--- !!bool\n", true},
        {"&a !!float\n", true},
        {"!!str\n", false},
        {"!!str &a\n", false},
        {"!!null\n", false},
        {"!\n", false},
        {"a: !", false},
        {"a: !!seq {b: 1}\n", true},
        {"a: !!map [1]\n", true},
        {"a: !!int [1]\n", true},
        {"a: !!str {b: 1}\n", true},
        // NEL ends a line wherever it stands: in quoted and plain scalars, flow and block.
        {"a: \"x\u0085y\"\nb: 'x\u0085y'\nc: [x\u0085y, \"p\u0085q\"]\nd: {k: x\u0085y}\n", false},
        {"a: \"x\u0085  y\"\nb: 'x \u0085 y'\nc: \"x\\\u0085  y\"\nd: \"\u0085\"\n", false},
        {"a: x\u0085  y\n", false},
        {"a: x\u0085y\n", true},
        {"a: 1\u0085b: 2\u0085# c\u0085c: 3 # d\u0085e: 4\n", false},
        {"- x\u0085- y\n", false},
        {"a:\u0085  - 1\u0085  - 2\n", false},
        {"a: |\n  x\u0085\u0085  y\n", false},
        {"a: >\n  x\u0085  y\u0085\u0085  z\n", false},
        {"a: x\r\u0085b: 1\n", false},
        {"\"k\u0085ey\": 1\n", true},
        {"? \"k\u0085ey\"\n: 1\n", false},
        {"a: \"x\\N y\"\n", false},
        // Quoted scalars of blanks and line breaks only, or ending in several line breaks, and
        // the other line breaks the reference knows (kept as they are, blanks around them go).
        {"a: \"x\n\n\n\"\nb: 'x \n \n \n '\nc: [\"a\n\n\n\", b]\nd: \"x\n\n\ny\n\n\n\"\ne: \"x\\\n\n\n \"\n", false},
        {"a: \"x \u2028  y\"\nb: 'x \u2028  y'\nc: \"x\u2028\u2028y\"\nd: \" \u2029 \"\n", false},
        {"? \"x\n\n\n\"\n: 1\n", false},
        // A tag at a line end with nothing after it, before a quoted key.
        {"a: !!null \n'b': &base\n  x: 1\nc: !!str\n\"d\": 2\ne: !\n'f': 3\n", false},
        {"a:\n  b: !!str\n  \"c\": 1\n  d: !!str\n    \"e\"\n", false},
        {"- !!str\n  \"x\"\n- !!str\n- 'y'\n", false},
        {"a: &t !!str \n!!str \"b\": 1\n", false},
        {"a: \"\n \n \"\nb: ' \n \n'\nc: [\"\n\n\"]\nd: \"\u0085 \u0085 \"\ne: \" \u0085 \u0085\"\n", false},
        {"a: \"\n\"\nb: \" \t\n\"\nc: \"\n\n\n\"\nd: '\t'\ne: \"  \"\nf: \"\"\n", false},
        // CR-only line ends are line ends.
        {"a: 1\rb: two\r", false},
        {"a: |\r  x\r  y\r", false},
        {"a: 1\r\nb: 2\rc: 3\n", false},
        {"a: \"x\r  y\"\r", false},
        {"a: >+\r  x\r\r\rb: 1\r", false},
        {"a: >\n  x\n  ", false},
        {"a: >-\n  x\n  ", false},
        {"a: >+\n  x\n\n  ", false},
        {"a: >\n  x  \n  ", false},
        {"a: |\n  x\n     ", false},
        // An anchor name used twice.
        {"a: &v 1\nb: *v\nc: &v 2\n", true},
        {"a: &v {b: &v 1}\n", true},
        {"a: &v 1\nb: &w 2\nc: [*v, *w]\n", false},
        // Characters the reference refuses in a stream.
        {"a: \"x\x01\"\n", true},
        {"a: x\x7f\n", true},
        {"a: \"\xC2\x81\"\n", true},
        {"a: \"x\tand tab\"\n", false},
    };
    // docs, cases and ref share one index, so the documents are copied out in table order and none
    // may be skipped.
    std::vector<std::string> docs;
    for (const auto& c : cases) docs.push_back(c.doc);
    auto ref = reference(docs);
    for (std::size_t i = 0; i < docs.size(); ++i) {
        Json mine = ours(docs[i]);
        // Failures here are about the reference, for instance another release of its library
        // reading a document otherwise. They are reported apart from the disagreements checked
        // next.
        EXPECT_EQ(ref[i].contains("error"), cases[i].refused) << shown(docs[i]) << "\n  reference: " << ref[i].dump();
        EXPECT_TRUE(same_reading(mine, ref[i])) << shown(docs[i]) << "\n  ours:      " << mine.dump()
                                                << "\n  reference: " << ref[i].dump();
    }
    // The values the issue names, spelled out.
    EXPECT_EQ(zandrel_config::parse_yaml_record("city: \"S\\_Paulo\"\n")["city"], "S\u00a0Paulo");
    // These expectations are literal and so do not depend on the interpreter. The merge brings x
    // from the anchored mapping, y comes from the mapping itself, and the "<<" key does not stay
    // in the result.
    EXPECT_EQ(zandrel_config::parse_yaml_record("base: &b {x: 1}\nuse: {<<: *b, y: 2}\n")["use"],
              Json({{"x", 1}, {"y", 2}}));
    // Three line breaks: one ends the line with x, and the two empty lines add one each. Without
    // the "+" a single one would be left.
    EXPECT_EQ(zandrel_config::parse_yaml_record("a: >+\n  x\n\n\nb: 1\n")["a"], "x\n\n\n");
    // A lone carriage return ends a line, so b is a second key and not part of the value of a.
    EXPECT_EQ(zandrel_config::parse_yaml_record("a: 1\rb: two\r"), Json({{"a", 1}, {"b", "two"}}));
    // The reference ends the alias name before the colon, and the colon then makes the alias a
    // mapping key without a value. The anchor b stands for "x", so the second entry is {"x":
    // null}, while the quoted text beside it keeps its "&y:z".
    EXPECT_EQ(zandrel_config::parse_yaml_record("a: &b x\nl:\n- \"note: &y:z\"\n- *b:\n")["l"],
              Json::array({"note: &y:z", {{"x", nullptr}}}));
    // The null tag drops whatever text it stands on, even quoted text that would otherwise be a
    // string.
    EXPECT_EQ(zandrel_config::parse_yaml_record("a: !!null yES\nb: !!null '2001-12-14'\n"), Json({{"a", nullptr}, {"b", nullptr}}));
    // U+0085 is a line break here and folds to one space, in quotes and in plain text alike. The
    // two blanks that begin the continued line are dropped, so both values are "x y".
    EXPECT_EQ(zandrel_config::parse_yaml_record("a: \"x\u0085y\"\nb: x\u0085  y\n"), Json({{"a", "x y"}, {"b", "x y"}}));
}

// Values the reference reads that a record cannot hold (integers past 64 bits, digits other
// than ASCII, dates, bytes, sets, pairs) or that it reads past their tags (a tagged mapping
// merged in, a "=" key under a scalar tag): the file is refused rather than read otherwise.
TEST(ConfigReference, TaggedValuesThatCannotBeReadAlikeAreRefused) {
    // The integers lie just outside or far beyond 64 bits: -9223372036854775809 is one below the
    // smallest signed value, and of the thirteen base-60 places in 1:2:...:13 the first weighs
    // 60^12, about 2.2e21, against 1.8e19 for 2^64. U+0661 is the Arabic-Indic digit one, which
    // Python's number conversions accept.
    const std::vector<std::string> docs = {
        "a: !!int 99999999999999999999999\n", "a: !!int -9223372036854775809\n",
        "a: !!int 1:2:3:4:5:6:7:8:9:10:11:12:13\n", "a: !!int \"\u0661\"\n", "a: !!float \"\u0661.5\"\n",
        "a: !!null {=: 1}\n", "a: !!set {b}\n", "a: !!omap [{b: 1}]\n", "a: !!pairs [{b: 1}]\n",
        "a: !!timestamp 2001-12-14\n", "a: !!binary aGk=\n", "a: {<<: !!null {k: 1}}\n", "a: {<<: !!bool [{k: 1}]}\n"};
    auto ref = reference(docs);
    for (std::size_t i = 0; i < docs.size(); ++i) {
        // The reference must read each of these. If it refused one, both sides would agree and the
        // document would belong in the table of the test before.
        EXPECT_TRUE(ref[i].contains("value")) << shown(docs[i]) << "\n  reference: " << ref[i].dump();
        Json mine = ours(docs[i]);
        // Fatal, because the next statement takes the error text out of the answer and a reading
        // without one has no such string.
        ASSERT_TRUE(mine.contains("error")) << shown(docs[i]) << "\n  ours: " << mine.dump();
        EXPECT_EQ(mine["error"].get<std::string>().rfind("line 1, column ", 0), 0u) << mine.dump();
    }
}

// A text that holds "&y:z" beside an alias the parser reads on is written back as it was read.
TEST(ConfigReference, WriteBackKeepsTextsBesideSplitAliases) {
    // Runs the whole path from file to record to file: load, change one setting, then read the
    // file anew with both readers. The change is needed to have something to write, and the other
    // keys must come through it untouched.
    TempDir dir;
    auto path = dir / "config.yaml";
    testsupport::write_text(path, "a: &b x\nl:\n- \"note: &y:z\"\n- *b:\nm: ['k: &q:r', *b:]\n");
    ConfigRecord c;
    c.set_path(path);
    c.load();
    // _set_config has to write the file itself, since nothing else saves the record before it is
    // read again. It is fatal because an unwritten file would make the comparisons below
    // meaningless.
    ASSERT_TRUE(c._set_config("max_tokens", 4096));
    // The expected record holds values, not notation: the anchor b has become plain "x", and each
    // "*b:" a mapping with the key x and no value. max_tokens is the one key the loaded file did
    // not have.
    const Json expected = {{"a", "x"}, {"l", Json::array({"note: &y:z", {{"x", nullptr}}})},
                           {"m", Json::array({"k: &q:r", {{"x", nullptr}}})}, {"max_tokens", 4096}};
    // Read from disk rather than taken from the record in memory, which would hide a mistake in
    // the writing.
    const std::string written = testsupport::read_text(path);
    EXPECT_EQ(reference({written})[0], Json({{"value", expected}})) << written;
    EXPECT_EQ(zandrel_config::parse_yaml_record(written), expected) << written;
}

// The result stays small while the work to get there explodes, so a limit on the size of the
// finished record would not catch it. Counting copied pairs with repeats, each level has twice the
// pairs of the one before plus its own: 2, 5, 11, 23 and so on, about 1.6 billion at a29, though
// that mapping has just 31 different keys. The parser has to stop early with an error.
TEST(ConfigReference, MergesStayWithinTheAliasBudget) {
    std::string doc = "a0: &a0 {k: 1, j: 2}\n";
    // Each level merges the one before it twice. Naming it once would let the copies grow by one
    // pair per level instead of doubling.
    for (int i = 1; i < 30; ++i)
        doc += text::format("a%d: &a%d {<<: [*a%d, *a%d], k%d: %d}\n", i, i, i - 1, i - 1, i, i);
    try {
        zandrel_config::parse_yaml_record(doc);
        FAIL() << "loaded";
    } catch (const zandrel_config::ConfigError& e) {
        // The wording is checked because any syntax error in the built document would also raise a
        // ConfigError and make the test pass without reaching the budget.
        EXPECT_NE(std::string(e.what()).find("anchors and aliases copy more than"), std::string::npos) << e.what();
    }
}

namespace {

// Documents of the kinds people write into config.yaml, with the mistakes they make.
class DocumentMaker {
public:
    // The seed alone fixes the sequence, and the picks are drawn straight from the generator. An
    // added, removed or reordered pick therefore changes all documents that follow it, also under
    // the fixed seed.
    explicit DocumentMaker(std::uint32_t seed) : rng_(seed) {}

    // Builds top-level entries one after another, then damages the text and last changes its line
    // ends. Nothing here makes sure that the result is valid; repeated keys, unknown aliases and
    // broken quotes are wanted, as both readers have to agree on those too.
    std::string document() {
        std::string doc;
        if (pick(8) == 0) doc += "# settings\n";
        // Added after the optional comment line, so when both are drawn, one document in 160, the
        // byte order mark stands in the middle of the stream instead of at its start.
        if (pick(20) == 0) doc += "\xEF\xBB\xBF";
        if (pick(20) == 0) doc += "---\n";
        const int keys = 1 + pick(6);
        // At most one mapping is anchored as base, since a name used twice is refused. The flag
        // also keeps "*base" out of documents until the anchor stands above it.
        bool anchored = false;
        for (int k = 0; k < keys; ++k) {
            std::string key = one_of(kKeys);
            if (pick(12) == 0) key = one_of(kKeyTags) + " " + key;
            if (pick(3) == 0 && !anchored) {
                doc += key + ": &base\n  x: " + scalar() + "\n  y: " + scalar() + "\n";
                anchored = true;
                continue;
            }
            // The two merge forms differ on purpose. The flow form overrides the merged y with its
            // own; the block form merges a list of two mappings and overrides x. In both, the key
            // in the mapping itself has to win over the merged one.
            if (anchored && pick(5) == 0) {
                doc += pick(2) ? key + ": {<<: *base, y: " + scalar() + "}\n" : key + ":\n  <<: [*base, {z: 1}]\n  x: 2\n";
                continue;
            }
            doc += key + ":" + value(key) + "\n";
        }
        // Done before the damage, so an appended "max_tokens" can land on the end of the last
        // value: "theme: yes" becomes "theme: yesmax_tokens".
        if (pick(6) == 0) doc.pop_back();  // no line break at the end of the file
        // The damage comes before the line ends are changed, so a line break it adds is converted
        // with the rest. Two documents in three keep plain line feeds.
        doc = damaged(std::move(doc));
        switch (pick(6)) {
        case 0: return text::replace_all(doc, "\n", "\r\n");
        case 1: return text::replace_all(doc, "\n", "\r");
        default: return doc;
        }
    }

private:
    // Keys are written into the document as they stand here, quotes included. The quoted "<<" is
    // an ordinary key and not a merge, and "=" is allowed as a key though it is refused as a
    // value.
    static inline const std::vector<std::string> kKeys = {
        "wake_word", "max_tokens", "temperature", "theme", "city", "\"quoted key\"", "'single key'", "caf\u00e9",
        "\"<<\"", "=", "home_api_enabled", "list", "nested"};
    // These are used bare and inside single quotes, with different readings: a bare "x # comment"
    // is x followed by a comment, while in quotes the whole text is the value. Each entry must
    // stay on one line.
    static inline const std::vector<std::string> kPlain = {
        "hey tavio", "2048", "0.65", "yes", "Off", "~", "null", "-12", "0x1F", "010", "1_000", "1:30", ".5",
        "1e5", ".inf", "-.Inf", ".NaN", "-0.0", "0o7", "http://127.0.0.1:8080", "a:b", "x # comment", "caf\u00e9",
        "%APPDATA%/models", "It's", "0b101", "+12", "._", "0_"};
    // Pieces for the inside of double quotes. Those with a doubled backslash reach the reader as
    // escapes, while U+0085 and the accented letter stand in the document as raw characters. The
    // pieces with "&" and "*" look like an anchor and an alias but are text.
    static inline const std::vector<std::string> kEscapes = {
        "\\_", "\\N", "\\L", "\\P", "\\x41", "\\xe9", "\\u00e9", "\\u20AC", "\\U0001F600", "\\/", "\\e", "\\t",
        "\\\"", "\\\\", "\\n", "\\0", "\\ ", "plain", " ", "\u00e9", "note: &y:z", " *b:", "\u0085", " \u0085 "};
    // Explicit tags, and texts that each of them reads or refuses (the keys without the real
    // numbers that have no key text both sides agree on).
    static inline const std::vector<std::string> kTags = {"!!str", "!!int", "!!float", "!!bool", "!!null", "!",
                                                          "!!map", "!!seq", "!local"};
    // Not "!": on a "<<" key it merges even a tagged mapping, which is refused here.
    static inline const std::vector<std::string> kKeyTags = {"!!str", "!!null"};
    // The empty entry leaves a tag with nothing after it, and the entry with U+0085 writes an
    // escape for the reader to resolve, not the raw character.
    static inline const std::vector<std::string> kTaggedKeys = {
        "yES", "123", "\"12\"", "1", "\"yes\"", "0x1F", "1:30", "-1:30", "1.5", "1e5", "1.", "~",
        "", "<<", "0b101", "-0b1", "0o7", "017", "09", "\" 12 \"", "+-5", "0x_", "abc", "Off", "'on'", "1_000", "-0",
        "1::2", "'-'", "\"a\\u0085b\""};
    // Copies the key list and adds the infinities and NaNs, so it has to be declared after that
    // list: statics of a class are initialized in order, and an earlier place would copy a vector
    // not yet constructed.
    static inline const std::vector<std::string> kTagged = [] {
        auto v = kTaggedKeys;
        v.insert(v.end(), {".inf", "inf", "-.NaN", "nan", "1e400", "-1:inf"});
        return v;
    }();

    // Gives 0 to n-1; n must be above zero, as the remainder by zero is undefined. The slight bias
    // of the remainder does not matter for test data.
    int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }
    // The list must not be empty. The returned reference points into that list and is good as long
    // as the list lives, which for the lists here is the whole run.
    const std::string& one_of(const std::vector<std::string>& v) { return v[static_cast<std::size_t>(pick(static_cast<int>(v.size())))]; }

    // Half of the results are plain, a quarter in single and a quarter in double quotes. Inside
    // single quotes an apostrophe has to be doubled, so It's is written as 'It''s'.
    std::string scalar() {
        switch (pick(4)) {
        case 0: return double_quoted();
        case 1: return "'" + text::replace_all(one_of(kPlain), "'", "''") + "'";
        default: return one_of(kPlain);
        }
    }

    // Counting down to and including zero gives one to four pieces, so the quotes are not left
    // empty. The result contains no raw line feed, which lets it stand inside a flow collection or
    // before a comment.
    std::string double_quoted() {
        std::string s = "\"";
        for (int i = pick(4); i >= 0; --i) s += one_of(kEscapes);
        return s + "\"";
    }

    // A block scalar inside a collection indented by parent columns: chomping and indentation
    // indicators in either order, leading empty lines (some wider than the text), lines more
    // indented, less indented or of bare spaces, and runs of empty lines.
    std::string block_scalar(int parent) {
        const std::string chomp = pick(3) == 0 ? "" : pick(2) ? "+" : "-";
        // One header in three has no digit. The rest have 1 to 3, or now and then 1 to 10, where
        // 10 is written as its last digit: the header then says 0, which is refused, above text
        // indented by ten columns.
        const int digit = pick(3) == 0 ? 0 : 1 + pick(pick(6) == 0 ? 10 : 3);
        std::string header = std::string(pick(2) ? "|" : ">");
        if (digit == 0) header += chomp;
        else header += pick(2) ? chomp + std::to_string(digit % 10) : std::to_string(digit % 10) + chomp;
        if (pick(8) == 0) header += " # note";
        // The digit counts from the enclosing collection and not from the left margin, so the
        // parent's columns are added: with parent 2 and digit 2 the text begins in column 4.
        // Without a digit the reader has to find the depth from the first line with text.
        const std::size_t indent = static_cast<std::size_t>(parent + (digit ? digit : 1 + pick(3)));
        std::string s = header + "\n";
        // Up to two blank lines before the text, as wide as two columns beyond it. Without a digit
        // such an overly wide line is refused, while with a digit its extra spaces belong to the
        // value.
        for (int b = pick(4) == 0 ? 1 + pick(2) : 0; b > 0; --b) s += std::string(static_cast<std::size_t>(pick(indent + 3)), ' ') + "\n";
        // One to four lines of text. In ten lines, on average, one goes one to three columns too
        // deep and one stops a column short, which ends the scalar early or makes the document
        // invalid.
        for (int i = pick(4); i >= 0; --i) {
            std::size_t pad = indent;
            switch (pick(10)) {
            case 0: pad += 1 + static_cast<std::size_t>(pick(3)); break;
            case 1: pad = pad > 0 ? pad - 1 : 0; break;
            default: break;
            }
            s += std::string(pad, ' ') + one_of(kPlain) + (pick(10) == 0 ? "  " : "") + "\n";
            // Up to two blank lines follow each line of text, also the last, where the chomping
            // sign decides how many breaks survive. Some hold spaces instead of being empty.
            for (int b = pick(3); b > 0; --b) s += std::string(pick(5) == 0 ? static_cast<std::size_t>(pick(indent + 3)) : 0, ' ') + "\n";
        }
        s.pop_back();  // the key loop ends the line
        return s;
    }

    // Anchor names the parser and the reference may end in different places, and aliases of
    // them (or of the part the reference reads).
    std::string odd_anchor(const std::string& key) {
        static const std::vector<std::string> names = {"a:b", "a,b", "a]", "a}", "x:", "a?b", "a-b_1", "a.b",
                                                       "caf\u00e9", "a%b", "v", "a::", "a:", "a:b", "x:", "a?b"};
        // The repeated names in the list above make a:b, x: and a?b twice as likely as the others.
        const std::string name = one_of(names);
        // The shorter form is the leading run of the characters listed: "a:b" gives "a". A name
        // made of those characters alone gives no position and stays whole, and one that starts
        // with another letter gives an empty alias, a bare "*".
        std::string alias = pick(2) ? name : name.substr(0, name.find_first_not_of("abvx-_1"));
        // The value follows after a space in two cases of three; otherwise it is either missing or
        // glued to the name, where the reader must decide how much of it still belongs to the
        // anchor.
        std::string s = " &" + name + (pick(3) ? " " + scalar() : pick(2) ? scalar() : "");
        // The alias goes on a top-level line of its own, so the calling code must not place this
        // value inside a nested block. A quoted key yields text after its closing quote, such as
        // "quoted key"_alias, which is a mistake both readers have to treat alike.
        switch (pick(4)) {
        case 0: return s + "\n" + key + "_alias: *" + alias;
        case 1: return s + "\n" + key + "_alias: [*" + alias + "]";
        case 2: return s + "\n" + key + "_alias: {x: *" + alias + "}";
        default: return s;
        }
    }

    // A tag with an anchor before it, after it or none, on a scalar or a collection.
    std::string tagged() {
        // The tag list mixes known tags, the bare "!" and an unknown local one, and nothing
        // matches them to the value that follows: a sequence tag on a mapping is as welcome as a
        // number tag on text.
        std::string tag = one_of(kTags);
        switch (pick(3)) {
        case 0: tag = "&t " + tag; break;
        case 1: tag += " &t"; break;
        default: break;
        }
        switch (pick(6)) {
        case 0: return tag + " [" + one_of(kTagged) + "]";
        case 1: return tag + " {k: " + one_of(kTagged) + "}";
        case 2: return tag + " " + scalar();
        default: return tag + " " + one_of(kTagged);
        }
    }

    // Returns what follows the colon, including its own leading space or line break, and ends
    // without a line feed of its own making, because the document loop adds that. The key is
    // needed for the forms that add a second top-level line with an alias. Four of the twenty
    // picks have no case of their own and give a simple scalar.
    std::string value(const std::string& key) {
        switch (pick(20)) {
        // The alias is added whether or not an anchor t was drawn, so part of these documents
        // refer to an unknown name and have to be refused.
        case 16: return " " + tagged() + (pick(2) ? "\n" + key + "_alias: *t" : "");
        case 17: return " [" + tagged() + ", " + one_of(kTags) + " " + one_of(kTagged) + "]";
        // The key comes from the shorter list, without the infinities and NaNs, whose text as a
        // key would differ between the two readers even when the value is the same.
        case 18: return " {" + one_of(kTags) + " " + one_of(kTaggedKeys) + ": " + one_of(kTags) + " " + one_of(kTagged) + "}";
        case 0: return "";
        case 1: return " " + block_scalar(0);
        // The number passed in has to match the indentation written before it: inner stands in
        // column 2. The optional next key shows whether the block scalar ended where it should.
        case 13: return "\n  inner: " + block_scalar(2) + (pick(2) ? "\n  next: " + scalar() : "");
        // A sequence may stand at the column of its parent key or deeper. The second entry follows
        // the block scalar directly, so a scalar that runs on too far would swallow it.
        case 14: return (pick(2) ? "\n- " + block_scalar(0) + "\n- " : "\n  - " + block_scalar(2) + "\n  - ") + scalar();
        case 15: return odd_anchor(key);
        case 2: return " [" + scalar() + ", " + scalar() + "]";
        case 3: return " {a: " + scalar() + ", b: " + scalar() + "}";
        case 4: return "\n- " + scalar() + "\n- " + scalar();
        case 5: return "\n  inner: " + scalar();
        case 6: return " " + scalar() + " # note";
        // Inserted just after the opening quote, this gives a scalar over three lines. The first
        // break folds to a space, and the second, behind a backslash, vanishes with the blanks
        // after it.
        case 7: return " " + double_quoted().insert(1, "line one\n  line two\\\n  ");
        // The anchor name is fixed, so a document that draws this form twice defines v twice and
        // must be refused.
        case 8: return " &v " + scalar() + "\nalias_of_v: *v";
        case 9: return "\n  - " + scalar() + "\n  - [" + scalar() + "]";
        default: return " " + scalar();
        }
    }

    // The hand-editing mistakes: a closing quote lost, a colon lost, a line cut short.
    std::string damaged(std::string doc) {
        // Half of the documents are left alone; each kind of damage takes an eighth. A lost quote
        // needs a quote to lose, so a document without one also stays as it was.
        switch (pick(8)) {
        case 0: {
            auto q = doc.rfind('"');
            if (q != std::string::npos) doc.erase(q, 1);
            return doc;
        }
        case 1: {
            // The last apostrophe can also be the one in a bare It's, and then the document stays
            // readable with another value.
            auto q = doc.rfind('\'');
            if (q != std::string::npos) doc.erase(q, 1);
            return doc;
        }
        case 2: return doc + "max_tokens" + (pick(2) ? "\n" : "");
        // Cuts anywhere from nothing left to nothing lost, counted in bytes. An empty document is
        // possible, and so is a character broken in the middle.
        case 3: return doc.substr(0, static_cast<std::size_t>(pick(static_cast<int>(doc.size()) + 1)));
        default: return doc;
        }
    }

    std::mt19937 rng_;
};

}  // namespace

namespace {

// ZANDREL_YAML_CAMPAIGN="seed count" runs a campaign of its own instead of the fixed one.
struct Campaign {
    std::uint32_t seed = 20261227;  // fixed: the same documents every run
    int count = 0;
    // Decides whether the seed and the counts are printed; the checks are the same for both kinds
    // of run.
    bool fixed = true;
};

// Both the generated documents and the written records use this, each with its own fixed count, so
// the variable replaces both. "7 100000" runs seed 7 with 100000 items in each test.
Campaign campaign(int fixed_count) {
    Campaign c;
    c.count = fixed_count;
    if (const char* env = std::getenv("ZANDREL_YAML_CAMPAIGN")) {
        unsigned long seed = 0;
        int count = 0;
        // Both numbers must be there, otherwise the fixed campaign runs. A seed wider than 32 bits
        // is cut to its low 32.
        if (std::sscanf(env, "%lu %d", &seed, &count) == 2) c = {static_cast<std::uint32_t>(seed), count, false};
    }
    return c;
}

}  // namespace

TEST(ConfigReference, GeneratedDocumentsReadAsTheReferenceReadsThem) {
    const Campaign run = campaign(3000);
    DocumentMaker maker(run.seed);
    std::vector<std::string> docs;
    for (int i = 0; i < run.count; ++i) docs.push_back(maker.document());
    int read = 0;
    // Each slice starts an interpreter of its own and gets the full time limit, so a long campaign
    // does not run into it: 50000 documents go out as 20000, 20000 and 10000.
    for (std::size_t from = 0; from < docs.size(); from += 20000)
        read += compare_all({docs.begin() + static_cast<long>(from), docs.begin() + static_cast<long>(std::min(docs.size(), from + 20000))});
    if (!run.fixed) std::printf("seed %u: %d documents, %d read by the reference\n", run.seed, run.count, read);
    // These two bounds check the generator, not the parser. Agreement says little if nearly all
    // documents are refused or if none is, so with 3000 documents the reference must read more
    // than 1000 and fewer than 3000. A campaign of one document cannot meet both.
    EXPECT_GT(read, run.count / 3);
    EXPECT_LT(read, run.count);
}

namespace {

// Makes records in memory, where the other maker writes text. The writer has to find a notation
// for whatever comes, so the texts are strung together from pieces that mean something in YAML.
class RecordMaker {
public:
    explicit RecordMaker(std::uint32_t seed) : rng_(seed) {}

    Json record() {
        Json r = Json::object();
        // One to eight assignments, but a repeated key overwrites the earlier one, so the record
        // can have fewer entries. The empty string is a possible key.
        for (int i = 1 + pick(8); i > 0; --i) r[text_value(true)] = value(0);
        return r;
    }

private:
    int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }

    std::string piece() {
        // The NUL is built with a length, as a literal "\0" would end at once and add nothing.
        // 18446744073709551616 is 2^64, the first integer past 64 unsigned bits; it is text here
        // and must not come back as a number.
        static const std::vector<std::string> pieces = {
            "a", "Z", "0", "9", " ", "-", "?", ":", ",", "[", "]", "{", "}", "#", "&", "*", "!", "|", ">", "'",
            "\"", "%", "@", "`", "\\", "<<", "=", "0x", "0b", "_", ".", "e", "+", "~", "yes", "null", "\n", "\t",
            "\r", std::string(1, '\0'), "\x7f", "\u00a0", "\u0085", "\u00e9", "\u20ac", "\u2028", "\U0001F600",
            "---", "...", "18446744073709551616", ".inf", ".nan", "1:30"};
        return pieces[static_cast<std::size_t>(pick(static_cast<int>(pieces.size())))];
    }

    std::string text_value(bool key) {
        std::string s;
        // Counts pieces, not characters. Nine texts in ten have at most five and can be empty; the
        // others have 40 to 159, long enough to raise the question of folding.
        int n = pick(10) == 0 ? 40 + pick(120) : pick(6);
        if (key && pick(12) == 0) n = 103;  // long keys, also of characters outside the BMP
        bool emoji = pick(3) == 0;
        for (int i = 0; i < n; ++i) s += emoji && n == 103 ? std::string("\U0001F600") : piece();
        return s;
    }

    Json value(int depth) {
        // From depth 3 on, the cases for arrays and objects are out of reach, which is what ends
        // the recursion. Picks 4 to 6 have no case and give a text, the most frequent kind.
        switch (pick(depth < 3 ? 10 : 7)) {
        case 0: return nullptr;
        case 1: return pick(2) == 0;
        case 2: {
            static const long long edges[] = {0, -1, 7, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max()};
            // Subtracting 2^31 as a 64-bit number spreads the 32-bit draw over -2147483648 to
            // 2147483647; in unsigned 32-bit arithmetic it would wrap and give no negative
            // numbers. The number passed to pick has to follow the length of the edge list.
            return pick(2) ? Json(edges[pick(5)]) : Json(static_cast<long long>(rng_()) - (1LL << 31));
        }
        case 3: {
            // Doubles that are hard to write so that they read back exactly: the sign of zero, the
            // smallest subnormal, the largest finite value and infinity. The 9 below is the length
            // of this list.
            static const double reals[] = {0.1, -0.0, 1e16, 1e-300, 5e-324, 1.7976931348623157e308, 0.65, 2.5,
                                           std::numeric_limits<double>::infinity()};
            return reals[pick(9)];
        }
        case 7: {
            Json a = Json::array();
            for (int i = pick(3); i >= 0; --i) a.push_back(value(depth + 1));
            // The loop makes at least one element, so empty arrays have to be produced separately,
            // one time in five. They need a notation of their own, since a key with nothing after
            // it reads as null.
            return pick(5) ? a : Json::array();
        }
        case 8:
        case 9: {
            Json m = Json::object();
            for (int i = pick(3); i >= 0; --i) m[text_value(true)] = value(depth + 1);
            return pick(5) ? m : Json::object();
        }
        default: return text_value(false);
        }
    }

    std::mt19937 rng_;
};

}  // namespace

// Writes each record through its own ConfigRecord and file, then reads all files with the
// reference in one batch and with the parser one by one. Both are held to the record itself and
// not merely to each other, so a writer error that both readers take the same way still fails.
TEST(ConfigReference, WrittenRecordsReadBackTheSameWithBothReaders) {
    TempDir dir;
    const Campaign run = campaign(400);
    RecordMaker maker(run.seed);
    std::vector<Json> records;
    std::vector<std::string> written;
    for (int i = 0; i < run.count; ++i) {
        Json rec = maker.record();
        ConfigRecord c;
        c.set_path(dir / ("config" + std::to_string(i) + ".yaml"));
        for (auto it = rec.begin(); it != rec.end(); ++it) c.set(it.key(), it.value());
        // The path must be set before this call, and a failed write has to stop the test, because
        // the file is read just below.
        ASSERT_TRUE(c._persist_config());
        // The expectation comes from what the record holds, not from the generated input, so it is
        // the step from record to file that is tested here.
        records.push_back(c.snapshot());
        written.push_back(testsupport::read_text(dir / ("config" + std::to_string(i) + ".yaml")));
    }
    auto ref = reference(written);
    for (std::size_t i = 0; i < written.size(); ++i) {
        // An empty record is expected to read as an empty mapping, whatever kind of empty value
        // the snapshot is. Infinities become markers, as they do in both readings.
        const Json expected = {{"value", comparable(records[i].empty() ? Json::object() : records[i])}};
        EXPECT_EQ(ref[i], expected) << written[i].substr(0, 600);
        EXPECT_EQ(ours(written[i]), expected) << written[i].substr(0, 600);
    }
    // Texts that end in several line breaks or begin with spaces, as block scalars with an
    // indentation indicator read them, come back whole.
    Json edges = Json::object();
    const char* texts[] = {"text\n\n\n", "  x\n", " x\ny", "x\n\n", "\n\nx", "  ", "x\n  y\n\n", " \n"};
    for (std::size_t i = 0; i < std::size(texts); ++i) edges["system_prompt_" + std::to_string(i)] = texts[i];
    // The same kinds of text inside a list inside a mapping, where the indentation number has to
    // count from a deeper parent than at the top level.
    edges["nested"] = Json({{"list", Json::array({"a\n\n", "  b"})}});
    // Dumped straight to text, so these checks cover the writer and the readers without a
    // ConfigRecord or a file between them.
    const std::string edge_text = zandrel_config::dump_yaml_record(edges);
    EXPECT_EQ(reference({edge_text})[0], Json({{"value", edges}})) << edge_text;
    EXPECT_EQ(zandrel_config::parse_yaml_record(edge_text), edges) << edge_text;

    // The key of 103 characters outside the BMP that was once written as one plain line.
    Json emoji_key = Json::object();
    std::string key;
    // Raw, the key has 103 characters in 412 bytes. Written as \U escapes of ten characters each
    // it takes 1030, more than the 1024 that YAML allows for a key on one line without a "?"
    // before it.
    for (int i = 0; i < 103; ++i) key += "\U0001F600";
    emoji_key[key] = "v";
    const std::string text = zandrel_config::dump_yaml_record(emoji_key);
    EXPECT_EQ(reference({text})[0], Json({{"value", emoji_key}})) << text.substr(0, 200);
    EXPECT_EQ(zandrel_config::parse_yaml_record(text), emoji_key);
}

// A refusal has to leave no trace: no setting taken over from the valid lines, and no change to
// the user's file, which is still there to be corrected by hand.
TEST(ConfigReference, RefusedFilesStopTheLoadAndStayByteForByte) {
    // These valid settings are part of each document below, so a load that kept what it had read
    // before or after the bad line would show up in the snapshot.
    const std::string rest = "llm_primary_url: http://127.0.0.1:8080\nmax_tokens: 2048\nhome_api_enabled: false\n";
    const std::string refused[] = {
        "wake_word: \"hey tavio\n" + rest,
        "wake_word: 'hey tavio\r\n" + text::replace_all(rest, "\n", "\r\n"),
        "items:\n- a\n- \"b\n" + rest,
        "%APPDATA%/models: x\n" + rest,
        rest + "max_tokens",
        "v: \"\\'\"\n" + rest,
        "<<: [1]\n" + rest,
        "v: 0x_\n" + rest,
        // Where the two readers cannot agree: a line break the parser does not know inside a
        // block scalar, an odd anchor name, lines the two would split otherwise.
        "system_prompt_small: |2\n  x\u2028  y\n" + rest,
        "city: &a.b x\n" + rest,
        "system_prompt_small: |\n    \n  x\n" + rest,
        // Tags the reference refuses or reads as nothing a record holds.
        "max_tokens: !!int 1.5\n" + rest,
        "city: !!binary aGk=\n" + rest,
        "home_api_enabled: !!bool 1\n" + rest,
    };
    TempDir dir;
    auto path = dir / "config.yaml";
    for (const auto& doc : refused) {
        testsupport::write_text(path, doc);
        // A fresh record per document, so settings from an earlier round cannot be mistaken for a
        // partial load.
        ConfigRecord c;
        c.set_path(path);
        try {
            c.load();
            // Not fatal, so the remaining checks and documents still run and one run shows all
            // that load by mistake.
            ADD_FAILURE() << shown(doc) << ": loaded";
        } catch (const zandrel_config::ConfigError& e) {
            // The message has to begin with the file's path and a line number, so that the user
            // can find the place to correct.
            EXPECT_EQ(std::string(e.what()).rfind(path.string() + ": line ", 0), 0u) << e.what();
        }
        EXPECT_TRUE(c.snapshot().empty());
        EXPECT_FALSE(c.has("home_api_enabled"));
        // Compared after the failed load, since loading must not write the file back, not even to
        // even out its mixed line ends.
        EXPECT_EQ(testsupport::read_text(path), doc);
    }
}
