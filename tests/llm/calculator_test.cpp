/*
 * Feeds arithmetic expressions to the calculator tool and compares its replies, then checks the
 * decimal arithmetic underneath. The tables go through calc(), which wraps a text as the tool's
 * JSON argument, and compare whole replies or, where the wording is left open, their beginning and
 * end. The last two tests call the decimal functions directly, because a reply shows four decimals
 * at most and would hide rounding in the 28th digit. The tests share only constants and helpers,
 * so they can run in any order.
 */
#include "llm/calculator.h"
#include "llm/zandrel_tools.h"

#include <gtest/gtest.h>

using zandrel_calc::calculate;

namespace {

// Starts with the full stop because it follows straight after the description. The reply for a
// missing expression has its own wording and does not use it.
const std::string kTail = ". Use a simple expression such as 1.50 * 5.";

std::string calc(const std::string& expr) { return calculate(Json::object({{"expression", expr}})); }

// `term` repeated `n` times with `op` between.
std::string chain(const std::string& term, const std::string& op, std::size_t n) {
    // n terms need n - 1 operators: chain("1", "+", 3) gives 1+1+1. The result holds at least one
    // term, even for n = 0.
    std::string out = term;
    for (std::size_t i = 1; i < n; ++i) out += op + term;
    return out;
}

}  // namespace

// The reply repeats the expression after cleaning: outer spaces, dollar signs and commas go, and
// the two multiplication signs become *. So "$1,234.50 × 2" is shown as 1234.50 * 2 with the
// result 2469.
TEST(Calculator, ResultsTable) {
    struct Case {
        std::string expr, out;
    };
    // Only the final result is rounded to four decimals, with halves going away from zero: 0.00005
    // gives 0.0001. So 1/3*3 is 0.999... inside and 1 in the reply. A negative result that rounds
    // to zero keeps its sign, as in -1/3000000. Powers group from the right, 3**3**2 = 3**9 =
    // 19683, and bind tighter than a minus in front. The remainder takes the sign of the left
    // operand: -7 % 3 = -1.
    const Case cases[] = {
        {"1.50 * 5", "Calculation: 1.50 * 5 = 7.5"},
        {"(19.99 + 4.25) * 2", "Calculation: (19.99 + 4.25) * 2 = 48.48"},
        {"$1,234.50 \u00d7 2", "Calculation: 1234.50 * 2 = 2469"},
        {"5 \u22c5 3", "Calculation: 5 * 3 = 15"},
        {"1/3", "Calculation: 1/3 = 0.3333"},
        {"2/3", "Calculation: 2/3 = 0.6667"},
        {"1/3*3", "Calculation: 1/3*3 = 1"},
        {"1e-5", "Calculation: 1e-5 = 0"},
        {"1e20", "Calculation: 1e20 = 100000000000000000000"},
        {"-1/3000000", "Calculation: -1/3000000 = -0"},
        {"-0", "Calculation: -0 = 0"},
        {"2**79", "Calculation: 2**79 = 604462909807314587353088"},
        {"123456789012345678901234 + 1", "Calculation: 123456789012345678901234 + 1 = 123456789012345678901235"},
        {"0.1+0.2", "Calculation: 0.1+0.2 = 0.3"},
        {"0.00005", "Calculation: 0.00005 = 0.0001"},
        {"-0.00005", "Calculation: -0.00005 = -0.0001"},
        {"1.00015", "Calculation: 1.00015 = 1.0002"},
        {"100.0000", "Calculation: 100.0000 = 100"},
        {"3**3**2", "Calculation: 3**3**2 = 19683"},
        {"2**-2", "Calculation: 2**-2 = 0.25"},
        {"-2**2", "Calculation: -2**2 = -4"},
        {"(-2)**3", "Calculation: (-2)**3 = -8"},
        {"2**0.5", "Calculation: 2**0.5 = 1.4142"},
        {"4**0.5", "Calculation: 4**0.5 = 2"},
        {"10**-3", "Calculation: 10**-3 = 0.001"},
        {"-7 % 3", "Calculation: -7 % 3 = -1"},
        {"7.5 % 2", "Calculation: 7.5 % 2 = 1.5"},
        {"7 % 2.5", "Calculation: 7 % 2.5 = 2"},
        {"1_000 + 0x10 + 0o10 + 0b10", "Calculation: 1_000 + 0x10 + 0o10 + 0b10 = 1026"},
        {"00 + .5 + 5.", "Calculation: 00 + .5 + 5. = 5.5"},
        {"1E3 - 1e-3", "Calculation: 1E3 - 1e-3 = 999.999"},
        {"  +--+4  ", "Calculation: +--+4 = 4"},
        {"10 - 2 - 3", "Calculation: 10 - 2 - 3 = 5"},
        {"2 * 3 + 4 * 5", "Calculation: 2 * 3 + 4 * 5 = 26"},
        {"100 / 7 * 7", "Calculation: 100 / 7 * 7 = 100"},
        {"1234567890123456789012345678901234567890 - 1234567890123456789012345678901234567889",
         "Calculation: 1234567890123456789012345678901234567890 - 1234567890123456789012345678901234567889 = 1"},
        {"1e300**2 / 1e300 / 1e300", "Calculation: 1e300**2 / 1e300 / 1e300 = 1"},
        {"1e100 + 1e-100 - 1e100", "Calculation: 1e100 + 1e-100 - 1e100 = 0"},
        {"1e309**0", "Calculation: 1e309**0 = 1"},
        {"(1 +\n 2)", "Calculation: (1 +\n 2) = 3"},
        // A literal with a fraction is the value of its shortest round-trip text.
        {"20000000000000010.0", "Calculation: 20000000000000010.0 = 20000000000000010"},
        {"2.000000000000001e16 - 20000000000000010", "Calculation: 2.000000000000001e16 - 20000000000000010 = 0"},
        {"123456789012345678.5", "Calculation: 123456789012345678.5 = 123456789012345680"},
                {"(-1e309)**0", "Calculation: (-1e309)**0 = 1"},
        {"(-0.0)**0.5", "Calculation: (-0.0)**0.5 = 0"},
        {"5 # five", "Calculation: 5 # five = 5"},
    };
    for (const auto& c : cases) EXPECT_EQ(calc(c.expr), c.out) << c.expr;
}

TEST(Calculator, ErrorsTable) {
    struct Case {
        std::string expr, description;  // empty description: any wording
    };
    // The order of evaluation decides the wording: "True + x" fails on its left operand, "x +
    // True" on the unknown name, and "True // 2" on the operator before either operand. A result
    // has room for 24 digits before the point: 2**79 has 24 and passes in the table above, while
    // 2**80 and 10**24 have 25 and fail. That matches 28 digits less the four decimals. A line
    // break is allowed only inside parentheses.
    const Case cases[] = {
        {"2**101", "exponent too large"},
        {"2**100.5", "exponent too large"},
        {"2**1e309", "exponent too large"},
        {"True", "booleans are not numbers"},
        {"-True", "booleans are not numbers"},
        {"True + x", "booleans are not numbers"},
        {"x + True", "unsupported expression"},
        {"True // 2", "unsupported expression"},
        {"abs(3)", "unsupported expression"},
        {"x", "unsupported expression"},
        {"5//2", "unsupported expression"},
        {"2^3", "unsupported expression"},
        {"1 < 2", "unsupported expression"},
        {"not 1", "unsupported expression"},
        {"1 and 2", "unsupported expression"},
        {"~1", "unsupported expression"},
        {"2j", "unsupported expression"},
        {"'a'", "unsupported expression"},
        {"[1]", "unsupported expression"},
        {"[1, 2]", ""},  // commas are removed first: a syntax error
        {"{1}", "unsupported expression"},
        {"1 if 2 else 3", "unsupported expression"},
        {"None", "unsupported expression"},
        {"1 << 2", "unsupported expression"},
        {"1e309", "result is not finite"},
        {"0**-1", "result is not finite"},
        {"1e309 - 1", "result is not finite"},
        {"2**80", ""},
        {"10**24", ""},
        {"2**100", ""},
        {"10/0", ""},
        {"5%0", ""},
        {"0/0", ""},
        {"0**0", ""},
        {"(-8)**0.5", ""},
        {"1e309 - 1e309", ""},
        {"007", ""},
        {"1 +", ""},
        {"(1", ""},
        {"1)", ""},
        {"5 apples", ""},
        {"1__0", ""},
        {"1_", ""},
        {"0x", ""},
        {"1e", ""},
        {"0b102", ""},
        {"1 = 1", ""},
        {"1 +\n 2", ""},
        {"((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((1))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))", ""},
        {"(10**100)**100**100", ""},
        {"(-1e309)**0.5", "invalid operation"},
        {"(-1e309)**-0.5", "invalid operation"},
        {"(-1e309)**3", "result is not finite"},
        // Long chains: a clear error, not a crash while the tree is taken apart.
        {chain("1", "+", 400000), ""},
        {chain("2", "*", 400000), ""},
        {"(" + chain("1", "-", 400000) + ")", ""},
        {std::string(400000, '-') + "1", ""},
        {std::string(400000, '(') + "1" + std::string(400000, ')'), ""},
        {chain("2", "**", 400000), ""},
    };
    for (const auto& c : cases) {
        std::string out = calc(c.expr);
        // Matches only at the start of the reply. Cases with an empty description are held to this
        // and to the common ending, so the parser's wording may change without breaking them.
        EXPECT_EQ(out.rfind("Calculation error: ", 0), 0u) << c.expr << " -> " << out;
        if (!c.description.empty()) {
            EXPECT_EQ(out, "Calculation error: " + c.description + kTail) << c.expr;
        }
        // Must come before the next line: for a shorter reply the subtraction would wrap to a huge
        // position and substr would throw. ASSERT ends the test at that point.
        ASSERT_GE(out.size(), kTail.size());
        EXPECT_EQ(out.substr(out.size() - kTail.size()), kTail) << c.expr;
    }
}

TEST(Calculator, ArgumentReading) {
    // Given for a missing key, null, false, the number 0 and a blank text, all of which count as
    // no expression. The text "-0" in the table above is evaluated, so zero is refused only as a
    // JSON number.
    const std::string none = "Error: No expression provided. Use something like 1.50 * 5.";
    EXPECT_EQ(calculate(Json::object()), none);
    EXPECT_EQ(calculate(Json::object({{"expression", nullptr}})), none);
    EXPECT_EQ(calculate(Json::object({{"expression", false}})), none);
    EXPECT_EQ(calculate(Json::object({{"expression", 0}})), none);
    EXPECT_EQ(calculate(Json::object({{"expression", "   "}})), none);
    EXPECT_EQ(calculate(Json::object({{"expression", 42}})), "Calculation: 42 = 42");
    EXPECT_EQ(calculate(Json::object({{"expression", 1.5}})), "Calculation: 1.5 = 1.5");
    // Values that are neither empty nor text are turned into text and evaluated: 42 becomes "42",
    // while true and [1] reach the evaluator and fail there like the same words typed by a user.
    EXPECT_EQ(calculate(Json::object({{"expression", true}})), "Calculation error: booleans are not numbers" + kTail);
    EXPECT_EQ(calculate(Json::object({{"expression", Json::array({1})}})), "Calculation error: unsupported expression" + kTail);
    // Only dollar signs: reaches the parser as an empty text.
    std::string only_dollars = calculate(Json::object({{"expression", "$$"}}));
    // The check for a blank expression comes before the dollar signs are removed, so this is a
    // calculation error and not the reply for a missing expression.
    EXPECT_EQ(only_dollars.rfind("Calculation error: ", 0), 0u);
    // Arguments that are not a JSON object are a caller's mistake and raise an exception; mistakes
    // in the expression come back as text.
    EXPECT_THROW(calculate(Json::array()), std::invalid_argument);
}

TEST(Calculator, ReachedThroughTheExecutor) {
    zandrel_tools::ToolExecutor tools;
    // Shows that the tool is registered under this name and that its reply passes through the
    // executor unchanged.
    EXPECT_EQ(tools.execute("calculate", Json::object({{"expression", "1.50 * 5"}})), "Calculation: 1.50 * 5 = 7.5");
}

TEST(DecimalArithmetic, RoundsToTwentyEightDigitsHalfEven) {
    using namespace zandrel_calc;
    auto v = [](const char* s) { return Decimal::parse(s); };
    // Leading zeros do not count as digits, so 28 of them follow the point here, while the square
    // root of 2 below has 27 after its leading 1.
    EXPECT_EQ(to_plain(divide(v("1"), v("3"))), "0.3333333333333333333333333333");
    EXPECT_EQ(to_plain(divide(v("2"), v("3"))), "0.6666666666666666666666666667");
    // 29 nines + 0.5 ulp ties to even
    EXPECT_EQ(to_plain(add(v("1000000000000000000000000000"), v("0.5"))), "1000000000000000000000000000");
    // Together with the line above this pins down ties: ...000.5 goes down to the even 0 and
    // ...001.5 goes up to the even 2. Rounding halves up would pass here but fail above.
    EXPECT_EQ(to_plain(add(v("1000000000000000000000000001"), v("0.5"))), "1000000000000000000000000002");
    EXPECT_EQ(to_plain(power(v("2"), v("0.5"))), "1.414213562373095048801688724");
    // normalize strips trailing zeros from the coefficient, so the text ends at the 1 however many
    // digits the power was computed with.
    EXPECT_EQ(to_plain(normalize(power(v("10"), v("-28")))), "0.0000000000000000000000000001");
    // The product would be 1E+1000000, one step above the largest exponent. It is reported as an
    // error and not as infinity.
    EXPECT_THROW(multiply(v("1e999999"), v("10")), CalcError);
}

TEST(DecimalArithmetic, SubnormalResultsAreRoundedOnce) {
    using namespace zandrel_calc;
    // 1.2349999...(35 digits, then more)E-1000024 has room for three digits at the smallest
    // exponent: 1.23E-1000024. Rounding first to 28 digits (1.235000...) and then again to
    // three would tie and give 1.24E-1000024.
    const char* tiny = "(1e-100**100)**100";  // exactly 1E-1000000
    // The tiny number takes two powers because one exponent may be at most 100: 1e-100**100 is
    // 1E-10000, and that to the power of 100 is 1E-1000000.
    Decimal d = _eval_arithmetic(std::string(tiny) + " * 1235 * 10**8 / 100000000000000000000000000000000001");
    EXPECT_FALSE(d.neg);
    EXPECT_EQ(d.coef, 123);
    // The value is coef times ten to exp, so 123 at -1000026 is 1.23E-1000024. That exponent is
    // the smallest possible one: -999999 less the 27 digits that can follow the first.
    EXPECT_EQ(d.exp, -1000026);
    // Still exact where nothing is dropped, and far below the range the result is zero.
    Decimal e = _eval_arithmetic(std::string(tiny) + " * 5");
    EXPECT_EQ(e.coef, 5);
    EXPECT_EQ(e.exp, -1000000);
    // 1E-1000027 is a tenth of the smallest unit, so it rounds to zero without an error.
    Decimal z = _eval_arithmetic(std::string(tiny) + " / 10**27");
    EXPECT_EQ(z.coef, 0);
    // Half of the smallest unit ties to even (zero); a little more rounds up.
    Decimal half = _eval_arithmetic(std::string(tiny) + " / 10**26 * 0.5");
    EXPECT_EQ(half.coef, 0);
    // Dividing by 10**26 gives exactly one smallest unit, 1E-1000026. Half of it is a tie, but
    // 0.5000001 of it is just above the middle and must become one whole unit. Dropping the small
    // remainder before rounding would give zero.
    Decimal more = _eval_arithmetic(std::string(tiny) + " / 10**26 * 0.5000001");
    EXPECT_EQ(more.coef, 1);
    EXPECT_EQ(more.exp, -1000026);
}
