// SPDX-License-Identifier: MIT
// Where double expressions are evaluated as double (FLT_EVAL_METHOD 0 or 1)
// the plain operators are exact IEEE operations. Elsewhere (x87 evaluates in
// long double) a store to double rounds a second time, which can differ from
// one rounding in the last bit; and the wider exponent hides overflow. So the
// operation is done in long double rounded toward zero, made odd when inexact
// ("round to odd"), and only then rounded to double: with at least two more
// bits than double, that gives the correctly rounded double result. The long
// double range holds every sum, product and quotient of two doubles, so
// nothing overflows or underflows before the final rounding. Where the
// precision control is narrowed to 53 bits, one rounding to nearest is the
// double result but below double's normal range, and there rounding to odd
// serves again.
#include "double_arith.h"

#include <cfloat>

#if !defined(FLT_EVAL_METHOD) || (FLT_EVAL_METHOD != 0 && FLT_EVAL_METHOD != 1)
#define FITS_ROUND_TO_ODD 1
#include <cfenv>
#include <cmath>
#endif

#if defined(FITS_ROUND_TO_ODD)

static_assert(LDBL_MANT_DIG >= DBL_MANT_DIG + 2, "round to odd needs two more bits than double");

namespace {

enum arith_op { op_add, op_sub, op_mul, op_div };

// False when the x87 precision control has been narrowed to double's 53 bits
// (a build with -mpc64): long double operations then round once to 53 bits
// themselves, and only results below double's normal range round twice.
bool long_double_is_wide()
{
    volatile long double one = 1.0L;
    volatile long double tiny = 0x1p-54L;
    return one + tiny != one;
}

// The operation in long double, in the rounding mode in force.
long double operate(long double a, arith_op op, long double b)
{
    // volatile keeps the operation between the mode switch and the flag test.
    volatile long double x = a;
    volatile long double y = b;
    volatile long double r = 0;
    switch (op) {
    case op_add:
        r = x + y;
        break;
    case op_sub:
        r = x - y;
        break;
    case op_mul:
        r = x * y;
        break;
    case op_div:
        r = x / y;
        break;
    }
    return r;
}

// Rounded toward zero, then made odd in the last bit that long double stores
// when inexact: every bit below the one double rounds at is kept apart from
// the halfway points. With the precision narrowed to 53 bits that holds only
// for results below double's normal range, whose last bits lie above the 53.
double rounded_to_odd(double a, arith_op op, double b)
{
    const int mode = std::fegetround();
    std::fesetround(FE_TOWARDZERO);
    std::feclearexcept(FE_INEXACT);
    long double t = operate(a, op, b);
    const bool inexact = std::fetestexcept(FE_INEXACT) != 0;
    std::fesetround(mode);
    if (inexact && std::isfinite(t)) {
        int e = 0;
        const long double lowbit = std::fmod(std::ldexp(std::frexp(t, &e), LDBL_MANT_DIG), 2.0L);
        if (lowbit == 0) {
            t = std::nextafter(t, t < 0 ? -HUGE_VALL : HUGE_VALL);
        }
    }
    volatile double d = static_cast<double>(t);
    return d;
}

double arith(double a, arith_op op, double b)
{
    static const bool wide = long_double_is_wide();
    if (!wide) {
        // One rounding to 53 bits, with long double's exponent: the double
        // result, unless it lies below double's normal range.
        const long double t = operate(a, op, b);
        if (!(std::fabs(t) < DBL_MIN) || t == 0) {
            volatile double d = static_cast<double>(t);
            return d;
        }
    }
    return rounded_to_odd(a, op, b);
}

}  // namespace

double fits_add(double a, double b) { return arith(a, op_add, b); }
double fits_sub(double a, double b) { return arith(a, op_sub, b); }
double fits_mul(double a, double b) { return arith(a, op_mul, b); }
double fits_div(double a, double b) { return arith(a, op_div, b); }

#else

// The store keeps a product from being fused with a later sum (contraction)
// should these calls be inlined, as link-time optimisation may do.
double fits_add(double a, double b)
{
    volatile double r = a + b;
    return r;
}

double fits_sub(double a, double b)
{
    volatile double r = a - b;
    return r;
}

double fits_mul(double a, double b)
{
    volatile double r = a * b;
    return r;
}

double fits_div(double a, double b)
{
    volatile double r = a / b;
    return r;
}

#endif
