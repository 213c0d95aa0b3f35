// Exact decimal arithmetic for the calculate tool.
//
// Numbers are decimal floating-point values (sign, integer coefficient, power-of-ten exponent)
// under one context: 28 significant digits, results rounded half-to-even, adjusted exponents
// within -999999..999999; invalid operations, division by zero and overflow are errors.
// The expression language is a small arithmetic subset of a scripting language's expression
// grammar: + - * / % ** with unary signs, parentheses and number literals (decimal, 0x, 0o,
// 0b, underscores, exponents). Other well-formed constructs are refused as unsupported.
// Thread-safe: pure functions.
#pragma once

#include "platform/json_text.h"

#include <gmpxx.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace zandrel_calc {

// A failure of evaluation; what() is the description placed into the tool's error text.
struct CalcError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Decimal {
    enum class Kind { Finite, Infinite };
    Kind kind = Kind::Finite;
    bool neg = false;
    mpz_class coef = 0;  // >= 0
    long long exp = 0;

    bool is_finite() const { return kind == Kind::Finite; }
    bool is_zero() const { return is_finite() && coef == 0; }
    static Decimal from_int(const mpz_class& v);
    static Decimal infinity(bool negative);
    // Parses a decimal text such as "1.5", "-0.25", "1e+20" exactly (no rounding).
    static Decimal parse(std::string_view text);
};

// Context arithmetic (28 digits, half-even). Throw CalcError on invalid operation, division
// by zero and overflow.
Decimal add(const Decimal& a, const Decimal& b);
Decimal subtract(const Decimal& a, const Decimal& b);
Decimal multiply(const Decimal& a, const Decimal& b);
Decimal divide(const Decimal& a, const Decimal& b);
Decimal remainder(const Decimal& a, const Decimal& b);
Decimal power(const Decimal& a, const Decimal& b);
Decimal negate(const Decimal& a);
Decimal plus(const Decimal& a);
// Rounds to four decimal places, halves away from zero; fails when more than 28 digits result.
Decimal quantize4_half_up(const Decimal& a);
Decimal normalize(const Decimal& a);
// Plain positional text, never an exponent ("7.5", "100", "-0").
std::string to_plain(const Decimal& a);
int compare_abs(const Decimal& a, const Decimal& b);

// Parses and evaluates an expression. Throws CalcError with the description of the first
// problem met ("unsupported expression", "booleans are not numbers", "exponent too large",
// syntax and arithmetic conditions).
Decimal _eval_arithmetic(std::string_view expression);

// The calculate tool: reads args["expression"], cleans it ("$" and "," removed, × and ⋅ as
// "*"), evaluates and answers "Calculation: <cleaned> = <value>" or an error text.
// Throws std::invalid_argument only when args is not a mapping.
std::string calculate(const Json& args);

}  // namespace zandrel_calc
