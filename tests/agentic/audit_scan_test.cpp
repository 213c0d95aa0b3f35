#include "agentic/audit.h"
#include "agentic/audit_scan.h"
#include "platform/crypto.h"

#include <gtest/gtest.h>

using namespace agentic;

namespace {

// The general path's answer for one stored line.
std::string slow_hash_input(const std::string& line) {
    Json rec = Json::parse(line);
    rec.erase("hash");
    return _canonical(rec);
}

}  // namespace

// The verifier hashes a stored line's own bytes only when the line is provably its own
// canonical form; every other line takes the parse-and-re-encode path.
TEST(AuditScan, CanonicalLineDetection) {
    const std::pair<std::string, bool> rows[] = {
        {R"({"a":1,"hash":"h","prev_hash":"p","z":[true,false,null,{"k":"v"},[]]})", true},
        {R"({"detail":{},"hash":"h"})", true},
        {R"({"hash":"h"})", true},
        {R"({"a":"x","hash":"h"})", true},
        {R"({"hash":"h","z":1})", true},
        {R"({"a":"esc \" \\ \n \r \t \b \f \u0001 \u001f","hash":"h"})", true},
        {"{\"a\":\"raw \x7f é \u2028\",\"hash\":\"h\"}", true},
        {R"({"a":-9223372036854775808,"b":0,"c":18446744073709551615,"hash":"h"})", true},
        {R"({"c":18446744073709551616,"hash":"h"})", true},  // beyond 64 bits: digits kept
        {R"({"c":-9223372036854775809,"hash":"h","z":[1180591620717411303424]})", true},
        {R"({"a":1})", true},  // no hash member at all
        {R"({"b":1,"a":2,"hash":"h"})", false},          // unsorted
        {R"({"a":1,"a":2,"hash":"h"})", false},          // duplicate key
        {R"({"a": 1,"hash":"h"})", false},               // white space
        {R"({"a":"\/","hash":"h"})", false},             // needless escape
        {R"({"a":"\u0041","hash":"h"})", false},         // needless \u escape
        {R"({"a":"\u001F","hash":"h"})", false},         // upper-case hex
        {R"({"a":"\u000a","hash":"h"})", false},         // has a short escape
        {R"({"a":-0,"hash":"h"})", false},
        {R"({"a":1.0,"hash":"h"})", false},              // floats take the general path
        {R"({"a":1e5,"hash":"h"})", false},
        {R"({"hash":5})", false},                        // hash not a text
        {R"({"hash":"h\u0030"})", false},
        {R"({"a\"b":1,"hash":"h"})", false},             // escaped key
        {R"([1,2])", false},
        {R"({"a":1,"hash":"h"} )", false},
        {R"({"a":1,"hash":"h"}x)", false},
        {R"({"a":NaN,"hash":"h"})", false},
        {"{\"a\":\"tab\there\",\"hash\":\"h\"}", false},  // raw control character
    };
    for (const auto& [line, expected] : rows) {
        audit_scan::FastRecord fast;
        bool got = audit_scan::read_canonical_record(line, fast);
        EXPECT_EQ(got, expected) << line;
        if (!got) continue;
        // Whenever the shortcut is taken it must agree with the general path exactly.
        std::string input = line.substr(0, fast.hash_member_begin) + line.substr(fast.hash_member_end);
        EXPECT_EQ(audit_scan::canonical_without_hash(line), input) << line;
        if (line.find("18446744073709551616") == std::string::npos && line.find("9223372036854775809") == std::string::npos)
            EXPECT_EQ(input, slow_hash_input(line)) << line;
    }
}

// The general path re-encodes the line's own text: the same answer as re-encoding the parsed
// record for everything a parsed record holds exactly, and integers beyond 64 bits digit for
// digit.
TEST(AuditScan, GeneralCanonicalFormKeepsEveryDigit) {
    const std::string same[] = {
        R"({ "b" : [1.0, 2.50, 1E5, -0, -0.0, 1e-7, 0.1e1, 123456789012345678] , "a":{"y":null,"x":true}, "hash":"h"})",
        R"({"a":"\u0041\/\u00e9\ud83d\ude00 \"q\" \u001F","hash":"h","prev_hash":"p","hash":"again"})",
        R"({"dup":1,"dup":2,"z":false,"\u00e4":[],"Z":{}})",
        "{\"k\":\"raw \u00e9\",\n\t\"n\":-9223372036854775808}",
    };
    for (const auto& line : same) EXPECT_EQ(audit_scan::canonical_without_hash(line), slow_hash_input(line)) << line;
    EXPECT_EQ(audit_scan::canonical_without_hash(R"({"hash":"h", "n": 1180591620717411303424, "m":[-18446744073709551617]})"),
              R"({"m":[-18446744073709551617],"n":1180591620717411303424})");
    for (const char* bad : {"[1]", "{\"a\":1", "{\"a\":1} x", "", "{\"a\":-}"})
        EXPECT_EQ(audit_scan::canonical_without_hash(bad), std::nullopt) << bad;
    std::string deep = "{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}";
    EXPECT_EQ(audit_scan::canonical_without_hash(deep), std::nullopt);
}

TEST(AuditScan, LineSplittingAndCounting) {
    std::vector<std::string> seen;
    audit_scan::for_each_line(" a \r\n\r\nb\rc\n\u00a0\u3000\n\x1c" "d\x1f\n  \n", [&](std::string_view l) {
        seen.emplace_back(l);
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(audit_scan::count_lines("x\n\ny\r\n z"), 3);
    EXPECT_EQ(audit_scan::count_lines(""), 0);
    EXPECT_EQ(audit_scan::count_lines("x\ny\n"), 2);  // no CR at all: the memchr path

    // Backwards: the same lines in the other order, and it stops when told to.
    std::vector<std::string> back;
    audit_scan::for_each_line_backwards(" a \r\n\r\nb\rc\n\u00a0\u3000\n\x1c" "d\x1f\n  \n", [&](std::string_view l) {
        back.emplace_back(l);
        return true;
    });
    EXPECT_EQ(back, (std::vector<std::string>{"d", "c", "b", "a"}));
    back.clear();
    audit_scan::for_each_line_backwards("a\nb\nc", [&](std::string_view l) {
        back.emplace_back(l);
        return l != "b";
    });
    EXPECT_EQ(back, (std::vector<std::string>{"c", "b"}));
}
