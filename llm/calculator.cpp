/*
 * Evaluates an arithmetic expression given as text and returns the result, or the reason it
 * failed, as a sentence. Characters become tokens, a recursive-descent parser builds a tree from
 * them, and the tree is computed bottom-up on decimals held as sign, integer coefficient and power
 * of ten. The parser also accepts Python syntax that cannot be computed and marks it as
 * unsupported, so that it is reported differently from malformed input. The arithmetic functions
 * work on exact integers as far as they can and round through finish to 28 digits; the final
 * answer is then rounded to four decimal places.
 */
#include "llm/calculator.h"

#include "branding/zandrel_config.h"

#include "llm/py_text.h"
#include "platform/text.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace zandrel_calc {

namespace {

// Significant digits kept by finish, and the digit limit for remainder and quantize4_half_up.
constexpr long long kPrec = 28;
constexpr long long kEmax = 999999;
constexpr long long kEmin = -999999;
// Lowest exponent a rounded coefficient may have: -999999 - 28 + 1 = -1000026. Results near it
// keep fewer than 28 digits.
constexpr long long kEtiny = kEmin - kPrec + 1;
// Limits the parser's nesting directly; eval_node allows four times as much, since long chains
// make deep trees without nesting.
constexpr int kMaxDepth = 200;

[[noreturn]] void invalid() { throw CalcError("invalid operation"); }

mpz_class pow10(unsigned long n) {
    mpz_class r;
    mpz_ui_pow_ui(r.get_mpz_t(), 10, n);
    return r;
}

// Counts decimal digits, with zero counting as one. GMP's size estimate for base 10 may be one too
// high, so it is corrected by comparing with the power of ten below it.
long long ndigits(const mpz_class& c) {
    if (c == 0) return 1;
    long long s = static_cast<long long>(mpz_sizeinbase(c.get_mpz_t(), 10));
    if (s > 1 && c < pow10(static_cast<unsigned long>(s - 1))) --s;
    return s;
}

// Exponent of the leading digit: 123.45 is 12345 * 10^-2, which gives -2 + 5 - 1 = 2. It allows
// sizes to be compared without expanding the numbers. For a zero it says nothing about size, so
// callers handle zero first.
long long adjusted(const Decimal& d) { return d.exp + ndigits(d.coef) - 1; }

// The two modes differ only on an exact tie. HalfEven serves the arithmetic, HalfUp the final
// four-place rounding.
enum class Mode { HalfEven, HalfUp };

// Rounds coef * 10^exp to exponent new_exp (> exp). `sticky` tells that the true value is a
// little more than coef (in magnitude).
void rescale(mpz_class& coef, long long& exp, long long new_exp, bool sticky, Mode mode) {
    long long drop = new_exp - exp;
    if (drop <= 0) return;
    mpz_class q, r;
    // Answers without building 10^drop, which could be enormous for a tiny number.
    if (drop > ndigits(coef) + 1) {
        // Everything lies below half a unit of the new last digit.
        coef = 0;
        exp = new_exp;
        return;
    }
    mpz_class p = pow10(static_cast<unsigned long>(drop));
    mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), coef.get_mpz_t(), p.get_mpz_t());
    // Comparing twice the remainder with the divisor finds the half without fractions. Dropping
    // one digit of 12345 leaves q = 1234 and r = 5, a tie: HalfUp gives 1235, HalfEven keeps the
    // even 1234, and sticky gives 1235 because the true value lies above the half.
    mpz_class twice = r * 2;
    int cmp = twice < p ? -1 : (twice > p ? 1 : 0);
    bool up;
    if (cmp > 0) up = true;
    else if (cmp < 0) up = false;
    else if (sticky) up = true;
    else up = mode == Mode::HalfUp ? true : mpz_odd_p(q.get_mpz_t()) != 0;
    if (up) q += 1;
    coef = q;
    exp = new_exp;
}

// Rounds a finite result to the context and checks its range. The result is rounded once: to
// 28 digits, or for a subnormal result straight to the smallest exponent.
Decimal finish(bool neg, mpz_class coef, long long exp, bool sticky = false) {
    if (coef != 0) {
        // The larger bound wins, so a subnormal value is cut once at the smallest exponent and not
        // first to 28 digits and then again.
        long long target = std::max(exp + ndigits(coef) - kPrec, kEtiny);
        if (exp < target) {
            rescale(coef, exp, target, sticky, Mode::HalfEven);
            // Rounding up can carry into a new digit: 29 nines become 10^28, which has 29 digits.
            // The division by ten is then exact.
            if (ndigits(coef) > kPrec) {
                coef /= 10;
                exp += 1;
            }
        }
        // Tested after rounding, since a carry may push the leading digit over the limit. Zeros
        // are exempt whatever their exponent.
        if (coef != 0 && exp + ndigits(coef) - 1 > kEmax) throw CalcError("overflow");
    }
    Decimal d;
    d.neg = neg;
    d.coef = std::move(coef);
    d.exp = exp;
    return d;
}

Decimal one() { return Decimal::from_int(1); }

bool is_integral(const Decimal& d) {
    if (!d.is_finite()) return false;
    if (d.exp >= 0 || d.coef == 0) return true;
    // A nonzero coefficient with fewer digits than decimal places is below 1, so the power of ten
    // need not be built.
    if (-d.exp > ndigits(d.coef)) return false;
    return mpz_divisible_p(d.coef.get_mpz_t(), pow10(static_cast<unsigned long>(-d.exp)).get_mpz_t()) != 0;
}

// Integer value of an integral decimal with small magnitude.
long long small_int(const Decimal& d) {
    mpz_class v = d.coef;
    if (d.exp > 0) v *= pow10(static_cast<unsigned long>(d.exp));
    else if (d.exp < 0) v /= pow10(static_cast<unsigned long>(-d.exp));
    long long r = v.get_si();
    return d.neg ? -r : r;
}

// ---- fixed-point helpers for fractional powers (values scaled by 10^W) ----
constexpr unsigned long W = 80;

const mpz_class& scale() {
    static const mpz_class s = pow10(W);
    return s;
}

// 2 * atanh(z) for a fixed-point |z| well below 1.
mpz_class two_atanh(const mpz_class& z) {
    const mpz_class& S = scale();
    mpz_class z2 = z * z / S;
    mpz_class term = z, sum = 0;
    for (unsigned long k = 1; term != 0; k += 2) {
        sum += term / k;
        term = term * z2 / S;
    }
    return sum * 2;
}

// Uses 2 * atanh(z) = ln((1+z)/(1-z)): z = 1/3 gives (4/3)/(2/3) = 2. The value is computed once,
// on first use.
const mpz_class& ln2() {
    static const mpz_class v = two_atanh(scale() / 3);
    return v;
}

// Since 10 = 8 * 1.25, ln 10 is 3 * ln 2 + ln 1.25, and z = 1/9 gives (10/9)/(8/9) = 1.25.
const mpz_class& ln10() {
    static const mpz_class v = ln2() * 3 + two_atanh(scale() / 9);
    return v;
}

// ln of a positive finite decimal, fixed point.
mpz_class ln_fixed(const Decimal& x) {
    const mpz_class& S = scale();
    long long nd = ndigits(x.coef);
    long long k10 = x.exp + nd - 1;
    // m in [1, 10)
    mpz_class m = x.coef * S;
    m /= pow10(static_cast<unsigned long>(nd - 1));
    long long k2 = 0;
    mpz_class limit = S * 3 / 2;
    // Halving until m is at most 1.5 keeps |z| at 0.2 or below, where the series converges
    // quickly. Since m starts below 10, three halvings are enough.
    while (m > limit) {
        m /= 2;
        ++k2;
    }
    // This z makes (1+z)/(1-z) equal to m, so two_atanh(z) is ln m.
    mpz_class z = (m - S) * S / (m + S);
    return two_atanh(z) + ln2() * static_cast<long>(k2) + ln10() * static_cast<long>(k10);
}

// exp of a fixed-point r in [0, ln 10).
mpz_class exp_fixed(mpz_class r) {
    const mpz_class& S = scale();
    const int halvings = 10;
    r >>= halvings;
    mpz_class term = S, sum = 0;
    for (unsigned long k = 1; term != 0; ++k) {
        sum += term;
        term = term * r / S / k;
    }
    for (int i = 0; i < halvings; ++i) sum = sum * sum / S;
    return sum;
}

// Computes x^y as e^(y * ln x), split into 10^n * e^r so that only a small exponential is needed.
// For 200 ** 0.5, t is about 2.649, n is 1 and r about 0.3466; e^r is 1.4142, giving 14.142.
// Requires a positive, finite x.
Decimal fractional_power(const Decimal& x, const Decimal& y) {
    const mpz_class& S = scale();
    mpz_class lx = ln_fixed(x);
    // t = y * ln x
    mpz_class t = lx * y.coef;
    // Applies the power of ten of y to the scaled product: 0.5 is 5 * 10^-1, so t becomes 5 * lx /
    // 10.
    if (y.exp > 0) t *= pow10(static_cast<unsigned long>(y.exp));
    else if (y.exp < 0) t /= pow10(static_cast<unsigned long>(-y.exp));
    if (y.neg) t = -t;
    mpz_class n;
    // Floor division, not truncation, so that r stays between 0 and ln 10 for a negative t too, as
    // exp_fixed requires.
    mpz_fdiv_q(n.get_mpz_t(), t.get_mpz_t(), ln10().get_mpz_t());
    // Both range checks come before n is narrowed to a machine integer. A result too large is an
    // error, one too small becomes zero.
    if (n > static_cast<long>(kEmax + 1)) throw CalcError("overflow");
    if (n < static_cast<long>(kEtiny - 2)) return finish(false, 0, kEtiny);
    mpz_class r = t - n * ln10();
    mpz_class e = exp_fixed(r);  // in [1, 10) * S
    long long nexp = n.get_si() - static_cast<long long>(W);
    (void)S;
    // The exponent -80 from the scale is folded into nexp. The value counts as inexact, so an
    // apparent tie at the 28th digit rounds up.
    return finish(false, e, nexp, true);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Decimal values

Decimal Decimal::from_int(const mpz_class& v) {
    Decimal d;
    d.neg = v < 0;
    d.coef = abs(v);
    return d;
}

Decimal Decimal::infinity(bool negative) {
    Decimal d;
    d.kind = Kind::Infinite;
    d.neg = negative;
    return d;
}

// Reads the text of a number without rounding: "1.50" becomes 150 with exponent -2, and "2.5e3"
// becomes 25 with exponent -1 + 3 = 2. Reading stops at the first foreign character and no digits
// at all give zero, so callers must pass well-formed text.
Decimal Decimal::parse(std::string_view s) {
    Decimal d;
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) d.neg = s[i++] == '-';
    if (s.substr(i) == "inf" || s.substr(i) == "Infinity") return infinity(d.neg);
    std::string digits;
    long long exp = 0;
    bool dot = false;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c >= '0' && c <= '9') {
            digits += c;
            if (dot) --exp;
        } else if (c == '.') {
            dot = true;
        } else if (c == 'e' || c == 'E') {
            exp += std::strtoll(std::string(s.substr(i + 1)).c_str(), nullptr, 10);
            break;
        } else if (c == '_') {
            continue;
        } else {
            break;
        }
    }
    if (digits.empty()) digits = "0";
    d.coef.set_str(digits, 10);
    d.exp = exp;
    return d;
}

// Compares magnitudes and ignores signs; two infinities count as equal.
int compare_abs(const Decimal& a, const Decimal& b) {
    if (!a.is_finite() || !b.is_finite()) {
        if (!a.is_finite() && !b.is_finite()) return 0;
        return a.is_finite() ? -1 : 1;
    }
    // Zeros are settled first because their exponent is meaningless for size: 0 * 10^50 would
    // otherwise look larger than 1.
    if (a.coef == 0 || b.coef == 0) return (a.coef != 0) - (b.coef != 0);
    long long aa = adjusted(a), ab = adjusted(b);
    if (aa != ab) return aa < ab ? -1 : 1;
    // With leading digits at the same place, the exponents differ by no more than the coefficient
    // lengths, so aligning stays cheap.
    long long e = std::min(a.exp, b.exp);
    mpz_class x = a.coef * pow10(static_cast<unsigned long>(a.exp - e));
    mpz_class y = b.coef * pow10(static_cast<unsigned long>(b.exp - e));
    return x < y ? -1 : (x > y ? 1 : 0);
}

// A unary plus is not a no-op: it rounds to 28 digits and turns minus zero into zero.
Decimal plus(const Decimal& a) {
    if (!a.is_finite()) return a;
    Decimal r = finish(a.neg, a.coef, a.exp);
    if (r.coef == 0) r.neg = false;
    return r;
}

Decimal negate(const Decimal& a) {
    if (!a.is_finite()) return Decimal::infinity(!a.neg);
    Decimal r = finish(!a.neg, a.coef, a.exp);
    if (r.coef == 0) r.neg = false;  // minus zero is zero
    return r;
}

Decimal add(const Decimal& a, const Decimal& b) {
    if (!a.is_finite() || !b.is_finite()) {
        // Infinities of opposite sign have no defined sum; with equal signs either one is the
        // answer.
        if (!a.is_finite() && !b.is_finite() && a.neg != b.neg) invalid();
        return !a.is_finite() ? a : b;
    }
    // A zero sum keeps the finer exponent and is negative only when both operands are.
    if (a.coef == 0 && b.coef == 0) return finish(a.neg && b.neg, 0, std::min(a.exp, b.exp));
    // Zeros leave before the size comparison below, because adjusted would misjudge them. The
    // other operand is still rounded.
    if (a.coef == 0) return finish(b.neg, b.coef, b.exp);
    if (b.coef == 0) return finish(a.neg, a.coef, a.exp);

    // An operand far below the other's rounding window only decides the rounding: keep its
    // leading digits and one sticky digit instead of aligning huge exponents.
    const Decimal* big = adjusted(a) >= adjusted(b) ? &a : &b;
    const Decimal* small = big == &a ? &b : &a;
    mpz_class cs = small->coef;
    long long es = small->exp;
    bool inexact = false;
    long long window = adjusted(*big) - kPrec - 3;
    // Take 1 + 10^-40: the window is 0 - 28 - 3 = -31, so the small operand is cut there to 0 with
    // a nonzero remainder. Appending the sticky digit makes it 1 * 10^-32, which still sits beyond
    // the 28 kept digits and stands for "a little more than nothing".
    if (adjusted(*small) < window) {
        long long low = std::min(big->exp, window);
        if (es < low) {
            mpz_class r;
            mpz_class p = pow10(static_cast<unsigned long>(low - es));
            mpz_tdiv_qr(cs.get_mpz_t(), r.get_mpz_t(), cs.get_mpz_t(), p.get_mpz_t());
            inexact = r != 0;
            es = low;
        }
        cs = cs * 10 + (inexact ? 1 : 0);
        es -= 1;
    }
    // Both coefficients are brought to the lower exponent, so the integer sum is exact and finish
    // does the only rounding.
    long long e = std::min(big->exp, es);
    mpz_class cb = big->coef * pow10(static_cast<unsigned long>(big->exp - e));
    cs *= pow10(static_cast<unsigned long>(es - e));
    mpz_class sum = (big->neg ? mpz_class(-cb) : cb) + (small->neg ? mpz_class(-cs) : cs);
    // Equal amounts that cancel give a positive zero, whatever the operand signs.
    if (sum == 0) return finish(false, 0, std::min(a.exp, b.exp));
    bool neg = sum < 0;
    return finish(neg, abs(sum), e);
}

// Flips the sign directly and not through negate, which would round b first and so round twice.
Decimal subtract(const Decimal& a, const Decimal& b) {
    Decimal nb = b;
    nb.neg = !b.neg;
    return add(a, nb);
}

Decimal multiply(const Decimal& a, const Decimal& b) {
    bool neg = a.neg != b.neg;
    if (!a.is_finite() || !b.is_finite()) {
        // Infinity times zero is undefined and must be refused before the general infinite case.
        if (a.is_zero() || b.is_zero()) invalid();
        return Decimal::infinity(neg);
    }
    // The product is exact before rounding: 1.50 * 5 is 150 * 5 with exponent -2, that is 750 *
    // 10^-2.
    return finish(neg, a.coef * b.coef, a.exp + b.exp);
}

Decimal divide(const Decimal& a, const Decimal& b) {
    bool neg = a.neg != b.neg;
    if (!a.is_finite() || !b.is_finite()) {
        if (!a.is_finite() && !b.is_finite()) invalid();
        if (!a.is_finite()) return Decimal::infinity(neg);
        // A finite value over infinity is zero at the smallest exponent.
        return finish(neg, 0, kEtiny);
    }
    if (b.coef == 0) {
        if (a.coef == 0) invalid();
        throw CalcError("division by zero");
    }
    if (a.coef == 0) return finish(neg, 0, a.exp - b.exp);
    // Scales the dividend so that the integer quotient has at least 30 digits, two more than are
    // kept. For 1 / 3 the shift is 28 + 2 + 1 - 1 = 30, giving thirty threes and a remainder.
    long long shift = std::max<long long>(0, kPrec + 2 + ndigits(b.coef) - ndigits(a.coef));
    mpz_class num = a.coef * pow10(static_cast<unsigned long>(shift));
    mpz_class q, r;
    mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), num.get_mpz_t(), b.coef.get_mpz_t());
    long long exp = a.exp - b.exp - shift;
    if (r == 0) {
        // An exact quotient sheds the zeros added by the shift but goes no higher than the natural
        // exponent: 1 / 4 shrinks to 25 * 10^-2, while 100 / 4 stops at 25 with exponent 0.
        while (q != 0 && mpz_divisible_ui_p(q.get_mpz_t(), 10) && exp < a.exp - b.exp) {
            q /= 10;
            ++exp;
        }
        return finish(neg, q, exp);
    }
    // A remainder means the true quotient is slightly larger, which sticky passes on to the tie
    // decision.
    return finish(neg, q, exp, true);
}

// The quotient is truncated toward zero, so the result takes the sign of a: -7 % 3 is -1, unlike
// Python's integer rule. With fractions, 7.5 % 2 aligns to 75 and 20, leaving 15 * 10^-1 = 1.5.
Decimal remainder(const Decimal& a, const Decimal& b) {
    if (!a.is_finite()) invalid();
    if (!b.is_finite()) return plus(a);
    if (b.coef == 0) invalid();
    if (a.coef == 0) return finish(a.neg, 0, std::min(a.exp, b.exp));
    long long aa = adjusted(a), ab = adjusted(b);
    // The quotient is zero when a is clearly smaller, so a itself is the remainder, rounded.
    if (aa < ab) return plus(a);
    if (aa - ab > kPrec) invalid();  // integer quotient would need more than 28 digits
    long long e = std::min(a.exp, b.exp);
    mpz_class x = a.coef * pow10(static_cast<unsigned long>(a.exp - e));
    mpz_class y = b.coef * pow10(static_cast<unsigned long>(b.exp - e));
    mpz_class q, r;
    mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), x.get_mpz_t(), y.get_mpz_t());
    // The test on leading digits lets through a difference of 28, where the quotient has 28 or 29
    // digits; the longer case is refused here.
    if (ndigits(q) > kPrec) invalid();
    return finish(a.neg, r, e);
}

// Special values are settled first: zero to the power zero is an error, zero to a negative power
// is infinite, and a negative base needs an integral exponent. Integral exponents then use exact
// integer powers, the others logarithms.
Decimal power(const Decimal& x, const Decimal& y) {
    if (!y.is_finite()) invalid();
    bool y_int = is_integral(y);
    bool odd = false;
    if (y_int) {
        Decimal two = Decimal::from_int(2);
        // Parity decides the sign for a negative base. It is tested on the decimal itself, so that
        // 3.0 counts as odd like 3.
        Decimal r = remainder(y, two);
        odd = r.coef != 0;
    }
    bool neg = x.neg && y_int && odd;
    if (!x.is_finite()) {
        if (y.coef == 0) return one();
        if (x.neg && !y_int) invalid();
        if (!y.neg) return Decimal::infinity(neg);
        return finish(neg, 0, kEtiny);
    }
    if (x.coef == 0) {
        if (y.coef == 0) invalid();
        if (y.neg) return Decimal::infinity(neg);
        return finish(neg, 0, 0);
    }
    if (y.coef == 0) return one();
    if (x.neg && !y_int) invalid();
    if (y_int) {
        long long n = small_int(y);
        unsigned long m = static_cast<unsigned long>(n < 0 ? -n : n);
        mpz_class c;
        // The full power is computed exactly and rounded once: 1.5 ** 2 is 15^2 = 225 with
        // exponent -1 * 2. This stays affordable only because eval_node caps the exponent at 100.
        mpz_pow_ui(c.get_mpz_t(), x.coef.get_mpz_t(), m);
        long long e = x.exp * static_cast<long long>(m);
        if (n > 0) return finish(neg, c, e);
        Decimal denom;
        denom.coef = c;
        denom.exp = e;
        // A negative exponent divides 1 by the unrounded power and sets the sign afterwards: (-2)
        // ** -3 divides 1 by 8 and becomes -0.125.
        Decimal r = divide(one(), denom);
        r.neg = neg;
        return r;
    }
    if (x.coef == 1 && x.exp == 0) return one();
    return fractional_power(x, y);
}

// Brings a finite value to exactly four decimal places, with ties away from zero: 2.00005 becomes
// 2.0001. Fails when that would take more than 28 digits.
Decimal quantize4_half_up(const Decimal& a) {
    if (!a.is_finite()) invalid();
    mpz_class c = a.coef;
    long long e = a.exp;
    if (e > -4) {
        // The digits needed are adjusted + 1 before the point and 4 after it. Checking first
        // avoids expanding a huge exponent: 10^23 needs 28 digits and passes, 10^24 is refused.
        if (c != 0 && adjusted(a) + 5 > kPrec) throw CalcError("result too large to round to four decimal places");
        c *= pow10(static_cast<unsigned long>(e + 4));
        e = -4;
    } else if (e < -4) {
        rescale(c, e, -4, false, Mode::HalfUp);
    }
    // Rounding up may have added a digit, and values that already had four places were not checked
    // above.
    if (ndigits(c) > kPrec) throw CalcError("result too large to round to four decimal places");
    Decimal d;
    d.neg = a.neg;
    d.coef = c;
    d.exp = e;
    return d;
}

Decimal normalize(const Decimal& a) {
    if (!a.is_finite()) return a;
    Decimal d = a;
    // Zero is divisible by ten without end, so it must not reach the loop.
    if (d.coef == 0) {
        d.exp = 0;
        return d;
    }
    // Removes trailing zeros without changing the value: 25000 * 10^-4 becomes 25 * 10^-1. Whole
    // numbers shrink as well, 100 to 1 * 10^2, and to_plain writes their zeros back.
    while (mpz_divisible_ui_p(d.coef.get_mpz_t(), 10)) {
        d.coef /= 10;
        ++d.exp;
    }
    return d;
}

// Writes every digit out without an exponent, so the length grows with the exponent; calculate
// passes only values already limited by quantize4_half_up.
std::string to_plain(const Decimal& a) {
    if (!a.is_finite()) return a.neg ? "-Infinity" : "Infinity";
    std::string digits = a.coef.get_str(10);
    std::string out;
    if (a.exp >= 0) {
        out = digits;
        if (a.coef != 0) out.append(static_cast<std::size_t>(a.exp), '0');
    } else {
        std::size_t frac = static_cast<std::size_t>(-a.exp);
        // Pads so that at least one digit stands before the point: 5 * 10^-3 gets three zeros,
        // "0005", and is split into "0.005".
        if (digits.size() <= frac) digits.insert(0, frac - digits.size() + 1, '0');
        out = digits.substr(0, digits.size() - frac) + "." + digits.substr(digits.size() - frac);
    }
    return a.neg ? "-" + out : out;
}

// ---------------------------------------------------------------------------------------------
// Expression language

namespace {

enum class Tok { Number, Name, String, Op, End };

// The defaults describe the end marker, so an empty Token closes the list. String tokens carry no
// text, because their content is not used.
struct Token {
    Tok kind = Tok::End;
    std::string text;
    enum class NumKind { Int, Float, Imag } num = NumKind::Int;
    int radix = 10;
};

// Bytes from 0x80 up count as letters, so a UTF-8 word becomes one name and is reported as
// unsupported, not as bad syntax. The unsigned parameter matters, as isalpha is undefined for
// negative values.
bool ident_start(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool ident_char(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

[[noreturn]] void syntax(const std::string& why = "invalid syntax") { throw CalcError(why); }

// Splits the text by Python's lexical rules and checks that brackets balance. The list ends with
// an End token, which the parser relies on to stop.
std::vector<Token> tokenize(std::string_view s) {
    std::vector<Token> out;
    int depth = 0;
    std::size_t i = 0;
    // Consumes a run of digits and advances i. An underscore is taken only between two digits, so
    // "1_" leaves the underscore behind, and the check after the number rejects it.
    auto digitpart = [&](auto is_digit) {
        std::size_t start = i;
        if (i >= s.size() || !is_digit(s[i])) return std::string_view();
        ++i;
        while (i < s.size()) {
            if (is_digit(s[i])) ++i;
            else if (s[i] == '_' && i + 1 < s.size() && is_digit(s[i + 1])) i += 2;
            else break;
        }
        return s.substr(start, i - start);
    };
    auto dec = [](char c) { return c >= '0' && c <= '9'; };
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == ' ' || c == '\t' || c == '\f') {
            ++i;
            continue;
        }
        if (c == '\\' && i + 1 < s.size() && s[i + 1] == '\n') {
            i += 2;
            continue;
        }
        if (c == '\n' || c == '\r') {
            // A line break is plain space inside brackets but an error outside them, since one
            // expression must fill one logical line.
            if (depth == 0) syntax();
            ++i;
            continue;
        }
        if (c == '#') {
            while (i < s.size() && s[i] != '\n') ++i;
            continue;
        }
        if (dec(static_cast<char>(c)) || (c == '.' && i + 1 < s.size() && dec(s[i + 1]))) {
            Token t;
            t.kind = Tok::Number;
            std::size_t start = i;
            // The test for a null character is needed because strchr also finds the terminating
            // null of its list.
            if (c == '0' && i + 1 < s.size() && std::strchr("xXoObB", s[i + 1]) && s[i + 1] != 0) {
                char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i + 1])));
                i += 2;
                auto ok = [p](char d) {
                    if (p == 'x') return std::isxdigit(static_cast<unsigned char>(d)) != 0;
                    if (p == 'o') return d >= '0' && d <= '7';
                    return d == '0' || d == '1';
                };
                // One underscore may follow the prefix, as in 0x_ff.
                if (i < s.size() && s[i] == '_') ++i;
                if (digitpart(ok).empty()) syntax("invalid number literal");
                t.radix = p == 'x' ? 16 : (p == 'o' ? 8 : 2);
                t.text = std::string(s.substr(start, i - start));
            } else {
                std::string_view whole = digitpart(dec);
                bool is_float = false;
                if (i < s.size() && s[i] == '.') {
                    ++i;
                    digitpart(dec);
                    is_float = true;
                }
                if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
                    std::size_t save = i;
                    ++i;
                    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
                    // An exponent mark must be followed by digits, so "1e" and "1e+" are refused.
                    if (digitpart(dec).empty()) {
                        i = save;
                        syntax("invalid number literal");
                    }
                    is_float = true;
                }
                if (i < s.size() && (s[i] == 'j' || s[i] == 'J')) {
                    ++i;
                    t.num = Token::NumKind::Imag;
                } else if (is_float) {
                    t.num = Token::NumKind::Float;
                } else {
                    // "007" is refused, "00" is zero.
                    if (whole.size() > 1 && whole[0] == '0' && whole.find_first_not_of("0_") != std::string_view::npos)
                        syntax("leading zeros in decimal integer literals are not permitted");
                }
                // The text keeps its prefix and underscores; literal_value removes them.
                t.text = std::string(s.substr(start, i - start));
            }
            // A number running straight into a letter, as in "2x" or "0b12x", is an error and not
            // two tokens.
            if (i < s.size() && ident_char(static_cast<unsigned char>(s[i]))) syntax("invalid number literal");
            out.push_back(std::move(t));
            continue;
        }
        if (ident_start(c)) {
            std::size_t start = i;
            while (i < s.size() && ident_char(static_cast<unsigned char>(s[i]))) ++i;
            Token t;
            t.kind = Tok::Name;
            t.text = std::string(s.substr(start, i - start));
            // A string prefix such as r'' or b"".
            if (i < s.size() && (s[i] == '\'' || s[i] == '"') && t.text.size() <= 2 &&
                t.text.find_first_not_of("rRbBuUfF") == std::string::npos) {
                continue;  // the string literal follows as its own token
            }
            out.push_back(std::move(t));
            continue;
        }
        if (c == '\'' || c == '"') {
            char q = static_cast<char>(c);
            ++i;
            while (i < s.size() && s[i] != q) {
                // Skips the escaped character, so that an escaped quote does not end the literal.
                if (s[i] == '\\') ++i;
                if (i < s.size() && s[i] == '\n') syntax("unterminated string literal");
                ++i;
            }
            if (i >= s.size()) syntax("unterminated string literal");
            ++i;
            Token t;
            t.kind = Tok::String;
            out.push_back(std::move(t));
            continue;
        }
        static const char* const kOps3[] = {"**=", "//=", ">>=", "<<=", "..."};
        static const char* const kOps2[] = {"**", "//", "<<", ">>", "<=", ">=", "==", "!=", "->", ":=",
                                            "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "@="};
        std::string op;
        // Longer operators are tried first, so that "**" is not read as two multiplications nor
        // "**=" as a power.
        for (const char* o : kOps3)
            if (s.substr(i, 3) == o) op = o;
        if (op.empty())
            for (const char* o : kOps2)
                if (s.substr(i, 2) == o) op = o;
        if (op.empty()) {
            if (std::strchr("+-*/%@&|^~<>()[]{},:.;=", static_cast<char>(c)) && c != 0) op = std::string(1, static_cast<char>(c));
            else syntax();
        }
        if (op == "(" || op == "[" || op == "{") ++depth;
        if (op == ")" || op == "]" || op == "}") {
            // Only the count is checked here; a mismatched pair such as "(]" is left for the
            // parser to refuse.
            if (depth == 0) syntax("unmatched closing bracket");
            --depth;
        }
        i += op.size();
        Token t;
        t.kind = Tok::Op;
        t.text = op;
        out.push_back(std::move(t));
    }
    if (depth != 0) syntax("unclosed bracket");
    out.push_back(Token{});
    return out;
}

// A tree node that owns its children. Number uses literal, Unary uses op and left, Binary uses op
// and both sides; Unsupported and Bool carry nothing, since evaluating them fails.
struct Node {
    enum class Kind { Number, Bool, Unsupported, Unary, Binary } kind = Kind::Unsupported;
    Token literal;
    char op = 0;  // '+', '-', '*', '/', '%', 'p' (power)
    std::unique_ptr<Node> left, right;

    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    // A long chain such as 1+1+...+1 is a tree as deep as it is long: take it apart without
    // recursion (each node is released only once its children are detached).
    ~Node() {
        std::vector<std::unique_ptr<Node>> pending;
        auto detach = [&pending](Node& n) {
            if (n.left) pending.push_back(std::move(n.left));
            if (n.right) pending.push_back(std::move(n.right));
        };
        detach(*this);
        while (!pending.empty()) {
            std::unique_ptr<Node> n = std::move(pending.back());
            pending.pop_back();
            detach(*n);
        }
    }
};
using NodeP = std::unique_ptr<Node>;

NodeP make(Node::Kind k) {
    auto n = std::make_unique<Node>();
    n->kind = k;
    return n;
}

bool is_keyword(const std::string& s) {
    static const char* const kw[] = {"False", "None",   "True",     "and",      "as",     "assert", "async",
                                     "await", "break",  "class",    "continue", "def",    "del",    "elif",
                                     "else",  "except", "finally",  "for",      "from",   "global", "if",
                                     "import", "in",    "is",       "lambda",   "nonlocal", "not",  "or",
                                     "pass",  "raise",  "return",   "try",      "while",  "with",   "yield"};
    for (const char* k : kw)
        if (s == k) return true;
    return false;
}

// One method per precedence level, from test as the loosest down to atom, each calling the next
// tighter one. A construct that is valid but not computable is still read to its end and its tree
// dropped for an Unsupported node: "1 < 2" is unsupported, while "1 <" is a syntax error.
class Parser {
public:
    explicit Parser(std::vector<Token> toks) : t_(std::move(toks)) {}

    NodeP parse() {
        NodeP n = test();
        if (peek_op(",")) {  // a bare tuple
            while (accept_op(",")) {
                if (at_end()) break;
                test();
            }
            n = make(Node::Kind::Unsupported);
        }
        // Leftover tokens mean that the text holds more than one expression, as in "1 2".
        if (!at_end()) syntax();
        return n;
    }

private:
    // The index stays valid because the helpers step only over operators and names, never over the
    // End token.
    const Token& cur() const { return t_[p_]; }
    bool at_end() const { return cur().kind == Tok::End; }
    bool peek_op(const char* op) const { return cur().kind == Tok::Op && cur().text == op; }
    bool peek_name(const char* n) const { return cur().kind == Tok::Name && cur().text == n; }
    bool accept_op(const char* op) {
        if (!peek_op(op)) return false;
        ++p_;
        return true;
    }
    bool accept_name(const char* n) {
        if (!peek_name(n)) return false;
        ++p_;
        return true;
    }
    void expect_op(const char* op) {
        if (!accept_op(op)) syntax();
    }

    // Counts the guards now alive, so that hostile or accidental nesting ends in an error before
    // the call stack runs out. A parenthesis passes four guarded methods, so 49 nested pairs
    // around a number fit within 200 and 50 do not.
    struct Depth {
        explicit Depth(int& d) : d_(d) {
            if (++d_ > kMaxDepth) throw CalcError("expression is too deeply nested");
        }
        ~Depth() { --d_; }
        int& d_;
    };

    NodeP unsupported() { return make(Node::Kind::Unsupported); }

    NodeP test() {
        Depth guard(depth_);
        if (accept_name("lambda")) {
            while (cur().kind == Tok::Name && !is_keyword(cur().text)) {
                ++p_;
                if (!accept_op(",")) break;
            }
            expect_op(":");
            test();
            return unsupported();
        }
        NodeP n = or_test();
        if (accept_name("if")) {
            or_test();
            if (!accept_name("else")) syntax();
            test();
            return unsupported();
        }
        return n;
    }

    NodeP or_test() {
        NodeP n = and_test();
        bool any = false;
        while (accept_name("or")) {
            and_test();
            any = true;
        }
        return any ? unsupported() : std::move(n);
    }

    NodeP and_test() {
        NodeP n = not_test();
        bool any = false;
        while (accept_name("and")) {
            not_test();
            any = true;
        }
        return any ? unsupported() : std::move(n);
    }

    NodeP not_test() {
        Depth guard(depth_);
        if (accept_name("not")) {
            not_test();
            return unsupported();
        }
        return comparison();
    }

    bool comp_op() {
        static const char* const ops[] = {"<", ">", "==", ">=", "<=", "!="};
        for (const char* o : ops)
            if (accept_op(o)) return true;
        if (accept_name("in")) return true;
        // Needs a look ahead of one token, because "not" alone does not continue a comparison. The
        // next token exists, since End follows any name.
        if (peek_name("not") && t_[p_ + 1].kind == Tok::Name && t_[p_ + 1].text == "in") {
            p_ += 2;
            return true;
        }
        if (accept_name("is")) {
            accept_name("not");
            return true;
        }
        return false;
    }

    NodeP comparison() {
        NodeP n = bit_expr(0);
        bool any = false;
        while (comp_op()) {
            bit_expr(0);
            any = true;
        }
        return any ? unsupported() : std::move(n);
    }

    // Levels: 0 "|", 1 "^", 2 "&", 3 "<<" ">>"; all unsupported operators.
    NodeP bit_expr(int level) {
        // Recursion here is fixed at four levels, so it needs no depth guard.
        if (level == 4) return arith();
        static const char* const ops[4][2] = {{"|", nullptr}, {"^", nullptr}, {"&", nullptr}, {"<<", ">>"}};
        NodeP n = bit_expr(level + 1);
        for (;;) {
            bool hit = accept_op(ops[level][0]) || (ops[level][1] && accept_op(ops[level][1]));
            if (!hit) break;
            bit_expr(level + 1);
            n = unsupported();
        }
        return n;
    }

    NodeP binary(char op, NodeP l, NodeP r) {
        auto n = make(Node::Kind::Binary);
        n->op = op;
        n->left = std::move(l);
        n->right = std::move(r);
        return n;
    }

    // Loops instead of recursing, which makes the operators group to the left: 10 - 4 - 3 becomes
    // (10 - 4) - 3. The tree grows one level deeper on its left side with each operator.
    NodeP arith() {
        NodeP n = term();
        for (;;) {
            if (accept_op("+")) n = binary('+', std::move(n), term());
            else if (accept_op("-")) n = binary('-', std::move(n), term());
            else break;
        }
        return n;
    }

    NodeP term() {
        NodeP n = factor();
        for (;;) {
            if (accept_op("*")) n = binary('*', std::move(n), factor());
            else if (accept_op("/")) n = binary('/', std::move(n), factor());
            else if (accept_op("%")) n = binary('%', std::move(n), factor());
            else if (accept_op("//") || accept_op("@")) {
                factor();
                n = unsupported();
            } else break;
        }
        return n;
    }

    NodeP factor() {
        Depth guard(depth_);
        if (accept_op("+") || accept_op("-")) {
            // accept_op has already stepped on, so the sign is the token before the current one.
            char op = t_[p_ - 1].text[0];
            auto n = make(Node::Kind::Unary);
            n->op = op;
            n->left = factor();
            return n;
        }
        if (accept_op("~")) {
            factor();
            return unsupported();
        }
        return power();
    }

    // The base binds tighter than a sign before it, so -2 ** 2 is -4. The exponent is read by
    // factor, which permits 2 ** -1 and groups to the right: 2 ** 3 ** 2 is 2 ** 9 = 512.
    NodeP power() {
        NodeP base = primary();
        if (accept_op("**")) return binary('p', std::move(base), factor());
        return base;
    }

    // Shared by calls, subscripts, lists and braces, hence both "=" for named arguments and ":"
    // for slices and dictionary entries. A trailing comma is allowed. Consumes the closing
    // bracket.
    void arglist(const char* close) {
        while (!peek_op(close)) {
            if (accept_op("**") || accept_op("*")) {
                test();
            } else {
                test();
                if (accept_op("=") || accept_op(":")) test();
                else if (accept_name("for")) comprehension_tail();
            }
            if (!accept_op(",")) break;
        }
        expect_op(close);
    }

    void comprehension_tail() {
        // for <target> in <or_test> [if ...]*
        or_test();
        if (!accept_name("in")) syntax();
        or_test();
        while (accept_name("if") || accept_name("for")) or_test();
    }

    NodeP primary() {
        NodeP n = atom();
        for (;;) {
            if (accept_op("(")) {
                arglist(")");
                n = unsupported();
            } else if (accept_op("[")) {
                // Unlike a call or a list, a subscript may not be empty.
                if (peek_op("]")) syntax();
                arglist("]");
                n = unsupported();
            } else if (accept_op(".")) {
                if (cur().kind != Tok::Name) syntax();
                ++p_;
                n = unsupported();
            } else {
                break;
            }
        }
        return n;
    }

    NodeP atom() {
        Depth guard(depth_);
        const Token& t = cur();
        if (t.kind == Tok::Number) {
            auto n = make(Node::Kind::Number);
            n->literal = t;
            ++p_;
            return n;
        }
        if (t.kind == Tok::String) {
            while (cur().kind == Tok::String) ++p_;
            return unsupported();
        }
        if (t.kind == Tok::Name) {
            // Booleans get their own node kind so that eval_node can name them in its message.
            if (t.text == "True" || t.text == "False") {
                ++p_;
                return make(Node::Kind::Bool);
            }
            // Names are valid syntax without a value here; the remaining keywords cannot start an
            // operand and fall through to the syntax error.
            if (t.text == "None" || !is_keyword(t.text)) {
                ++p_;
                return unsupported();
            }
            syntax();
        }
        if (accept_op("...")) return unsupported();
        if (accept_op("(")) {
            if (accept_op(")")) return unsupported();
            NodeP inner = test();
            if (accept_name("for")) {
                comprehension_tail();
                expect_op(")");
                return unsupported();
            }
            // The comma, not the parentheses, makes a tuple, so "(1,)" is unsupported while "(1)"
            // is the number.
            if (accept_op(",")) {
                while (!peek_op(")")) {
                    test();
                    if (!accept_op(",")) break;
                }
                expect_op(")");
                return unsupported();
            }
            expect_op(")");
            // Grouping needs no node of its own; the shape of the tree holds it.
            return inner;
        }
        if (accept_op("[")) {
            arglist("]");
            return unsupported();
        }
        if (accept_op("{")) {
            arglist("}");
            return unsupported();
        }
        syntax();
    }

    std::vector<Token> t_;
    std::size_t p_ = 0;
    int depth_ = 0;
};

Decimal literal_value(const Token& t) {
    std::string digits;
    for (char c : t.text)
        if (c != '_') digits += c;
    // Integers are taken exactly, whatever their length. For other radixes the two-character
    // prefix is cut first: 0x1F is read as "1F" in base 16, that is 31.
    if (t.num == Token::NumKind::Int) {
        mpz_class v;
        if (t.radix == 10) v.set_str(digits, 10);
        else v.set_str(digits.substr(2), t.radix);
        return Decimal::from_int(v);
    }
    // A literal with a fraction or exponent goes through the nearest binary double and its
    // shortest round-trip text in the classic form (2.000000000000001e+16, not the exact
    // 20000000000000008 that the shortest fixed form would give).
    double d = 0;
    if (!text::parse_double(digits, d)) syntax("invalid number literal");
    // A literal beyond the range of a double becomes infinity, which calculate later refuses if it
    // survives to the result.
    if (std::isinf(d)) return Decimal::infinity(false);
    return Decimal::parse(json_text::float_repr(d));
}

// Computes children before their parent and the left side first, so the leftmost failure is the
// one reported. Literals are returned unrounded; the first operation on them rounds.
Decimal eval_node(const Node& n, int depth) {
    // Allows a depth of 800. A chain of additions is one level deeper for each operator, so a very
    // long sum is refused here although its parentheses are not nested.
    if (depth > kMaxDepth * 4) throw CalcError("expression is too deeply nested");
    switch (n.kind) {
        case Node::Kind::Number:
            if (n.literal.num == Token::NumKind::Imag) throw CalcError("unsupported expression");
            return literal_value(n.literal);
        case Node::Kind::Bool: throw CalcError("booleans are not numbers");
        case Node::Kind::Unsupported: throw CalcError("unsupported expression");
        case Node::Kind::Unary: {
            Decimal v = eval_node(*n.left, depth + 1);
            return n.op == '-' ? negate(v) : plus(v);
        }
        case Node::Kind::Binary: {
            Decimal l = eval_node(*n.left, depth + 1);
            Decimal r = eval_node(*n.right, depth + 1);
            switch (n.op) {
                case '+': return add(l, r);
                case '-': return subtract(l, r);
                case '*': return multiply(l, r);
                case '/': return divide(l, r);
                case '%': return remainder(l, r);
                case 'p':
                    // The magnitude is compared, so -101 is refused like 101, and so is infinity.
                    // The limit bounds the size of the exact power and lets small_int use a
                    // machine integer.
                    if (compare_abs(r, Decimal::from_int(100)) > 0) throw CalcError("exponent too large");
                    return power(l, r);
            }
        }
    }
    throw CalcError("unsupported expression");
}

}  // namespace

// Throws CalcError for malformed or unsupported input and failed arithmetic. The result may be
// infinite, so the caller must check.
Decimal _eval_arithmetic(std::string_view expression) {
    Parser p(tokenize(expression));
    NodeP root = p.parse();
    return eval_node(*root, 0);
}

// Arguments that are not an object throw to the caller; failures while computing come back as
// text. For example, "$1,234.50 * 2" is cleaned to "1234.50 * 2" and answered with 2469.
std::string calculate(const Json& args) {
    if (!args.is_object()) throw std::invalid_argument("tool arguments must be a mapping");
    std::string expr;
    if (auto it = args.find("expression"); it != args.end() && zandrel_config::truthy(*it))
        expr = zandrel_tools::py_str(*it);
    expr = text::strip(expr);
    if (expr.empty()) return "Error: No expression provided. Use something like 1.50 * 5.";
    // Dollar signs and commas go before parsing, so commas serve as thousands separators and
    // cannot separate values. The two Unicode multiplication signs become "*".
    std::string cleaned = text::replace_all(expr, "$", "");
    cleaned = text::replace_all(cleaned, ",", "");
    cleaned = text::replace_all(cleaned, "\u00d7", "*");
    cleaned = text::replace_all(cleaned, "\u22c5", "*");
    cleaned = text::strip(cleaned);
    try {
        Decimal v = _eval_arithmetic(cleaned);
        // Infinity is refused here to give a clearer message than the "invalid operation"
        // quantize4_half_up would raise.
        if (!v.is_finite()) throw CalcError("result is not finite");
        // Rounds first and strips zeros afterwards: 1 / 3 shows as 0.3333, and 1.50 * 5 as 7.5
        // rather than 7.5000.
        Decimal q = normalize(quantize4_half_up(v));
        return "Calculation: " + cleaned + " = " + to_plain(q);
    } catch (const CalcError& e) {
        return std::string("Calculation error: ") + e.what() + ". Use a simple expression such as 1.50 * 5.";
    } catch (const std::exception& e) {
        return std::string("Calculation error: ") + e.what() + ". Use a simple expression such as 1.50 * 5.";
    }
}

}  // namespace zandrel_calc
