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
        {R"({"c":18446744073709551616,"hash":"h"})", false},  // read back as a float
        {R"({"c":-9223372036854775809,"hash":"h"})", false},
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
        ASSERT_EQ(_canonical(Json::parse(line)), line);
        std::string input = line.substr(0, fast.hash_member_begin) + line.substr(fast.hash_member_end);
        EXPECT_EQ(input, slow_hash_input(line)) << line;
    }
}

TEST(AuditScan, LineSplittingAndCounting) {
    std::vector<std::string> seen;
    audit_scan::for_each_line(" a \r\n\r\nb\rc\n\u00a0\u3000\n\x1c" "d\x1f\n  \n", [&](std::string_view l) {
        seen.emplace_back(l);
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(audit_scan::count_lines("x\n\ny\r\n z"), 3);
    EXPECT_EQ(audit_scan::count_lines(""), 0);
}
