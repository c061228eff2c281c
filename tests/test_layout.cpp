// SPDX-License-Identifier: MIT
// From image and options to the FITS layout.
#include <gtest/gtest.h>

#include <cmath>

#include "converter/fits/fits_write.h"
#include "converter/kestralin.h"
#include "imagelib/pnm.h"

namespace {

cli_options both_options(double min, double max)
{
    cli_options o;
    o.has_min = true;
    o.min = min;
    o.has_max = true;
    o.max = max;
    return o;
}

}  // namespace

TEST(Layout, BitpixPlanesAndScale)
{
    struct row {
        std::uint32_t maxval;
        std::int32_t format;
        bool has_min;
        double min;
        bool has_max;
        double max;
        int bitpix;
        int planes;
        double datamin;
        double datamax;
        double bscale;
        double bzero;
    };
    const row rows[] = {
        {255, PNM_RAW_PGM, false, 0, false, 0, 8, 1, 0, 255, 1, 0},
        {256, PNM_PLAIN_PGM, false, 0, false, 0, 16, 1, 0, 256, 1, 0},
        {255, PNM_RAW_PPM, false, 0, false, 0, 8, 3, 0, 255, 1, 0},
        {300, PNM_PLAIN_PPM, false, 0, false, 0, 16, 3, 0, 300, 1, 0},
        {1, PNM_RAW_PBM, false, 0, false, 0, 8, 1, 0, 1, 1, 0},
        {1, PNM_PLAIN_PBM, false, 0, false, 0, 8, 1, 0, 1, 1, 0},
        {255, PNM_RAW_PGM, true, 10, true, 20, 8, 1, 10, 20, 10.0 / 255.0, 10},
        // Values whose options were not given do not count.
        {255, PNM_RAW_PGM, false, 7, false, 9, 8, 1, 0, 255, 1, 0},
        {255, 0x5037, false, 0, false, 0, 8, 1, 0, 255, 1, 0},
        {32767, PNM_RAW_PGM, false, 0, false, 0, 16, 1, 0, 32767, 1, 0},
        // Above 32767 the array is stored offset by 32768; BZERO undoes it.
        {32768, PNM_RAW_PGM, false, 0, false, 0, 16, 1, 0, 32768, 1, 32768},
        {65535, PNM_RAW_PGM, false, 0, false, 0, 16, 1, 0, 65535, 1, 32768},
        {65535, PNM_RAW_PGM, true, -1, true, 1, 16, 1, -1, 1, 2.0 / 65535.0, -1 + 32768 * (2.0 / 65535.0)},
    };
    for (const row& r : rows) {
        cli_options o;
        o.has_min = r.has_min;
        o.min = r.min;
        o.has_max = r.has_max;
        o.max = r.max;
        const fits_layout l = fits_derivelayout(4, 3, r.maxval, r.format, o);
        EXPECT_EQ(l.cols, 4);
        EXPECT_EQ(l.rows, 3);
        EXPECT_EQ(l.bitpix, r.bitpix) << r.maxval;
        EXPECT_EQ(l.planes, r.planes) << r.format;
        EXPECT_EQ(l.datamin, r.datamin);
        EXPECT_EQ(l.datamax, r.datamax);
        EXPECT_EQ(l.bscale, r.bscale);
        EXPECT_EQ(fits_bzero(l), r.bzero);
    }
}

TEST(Layout, ScaleAndZeroAreSingleIeeeRoundings)
{
    // Each step rounds once to double, as IEEE double arithmetic does, also
    // where the compiler keeps wider intermediates. Expected values are the
    // IEEE results (worked out with Python's floats): a range of 2e308
    // overflows to infinity; a range kept wider than double before the
    // division prints ...59 instead of ...58; and a difference and a quotient
    // whose exact values sit just past a halfway point between doubles, which
    // a result first rounded to 64 bits lands on and then rounds the wrong way.
    struct row {
        const char* what;
        std::uint32_t maxval;
        double min, max;
        double bscale;
        const char* card;  // BSCALE as printed
    };
    const row rows[] = {
        {"overflowing range", 255, -1e308, 1e308, INFINITY, "INF"},
        {"range rounded before dividing", 100, -7.6e3, 0.1585, 0x1.30019f7f8ca81p+6, "7.600158E+01"},
        {"difference near a halfway point", 1, -(0x1p-53 + 0x1p-105), 1.0, 0x1.0000000000001p+0, "1.000000E+00"},
        {"negative difference near a halfway point", 1, 1.0, -(0x1p-53 + 0x1p-105), -0x1.0000000000001p+0,
         "-1.000000E+00"},
        {"quotient near a halfway point", 45903, 0.0, 0x1.24b6921e35303p+0, 0x1.a1e88e17657f1p-16, "2.490928E-05"},
        // 3/10 is exactly 0.3, so one rounding gives the double nearest it;
        // a rounded reciprocal, 3 x 0.1, gives the next double up.
        {"quotient, not a product with the reciprocal", 10, 0.0, 3.0, 0.3, "3.000000E-01"},
        // Below double's normal range, a quotient first rounded to 53 bits
        // lands on a halfway point between the doubles there and then rounds
        // to the even one, where the exact value lies nearer the odd one: it
        // lies above the halfway point, below it, and above it where the
        // doubles have 52 bits.
        {"quotient below the normal range just above a halfway point", 62276, 0.0, 0x1.ad1b72d7ac511p-1008,
         0x0.70e47a3a6afedp-1022, "9.812271E-309"},
        {"quotient below the normal range just below a halfway point", 5089, 0.0, 0x1.92b1d3f940426p-1011,
         0x0.a20f1f6e043abp-1022, "1.408568E-308"},
        {"quotient of 52 bits just above a halfway point", 42606, 0.0, 0x1.28518873f0ab1p-1007,
         0x0.e3e58a2c1acebp-1022, "1.980808E-308"},
        // An exact halfway point, after an inexact step: the even one.
        {"exact quotient halfway between two of the least doubles", 2, 0.0, 0x0.0000000000005p-1022,
         0x0.0000000000002p-1022, "9.881313E-324"},
    };
    for (const row& r : rows) {
        const fits_layout l = fits_derivelayout(1, 1, r.maxval, PNM_RAW_PGM, both_options(r.min, r.max));
        EXPECT_EQ(l.bscale, r.bscale) << r.what;
        char text[32];
        fits_formatreal(l.bscale, text);
        EXPECT_STREQ(text, r.card) << r.what;
    }
    // The offset form's BZERO: the sum 1 + 2^-53 + 2^-105 is just past
    // halfway between 1 and the next double.
    fits_layout l;
    l.bitpix = 16;
    l.maxval = 65535;
    l.datamin = 1.0;
    l.bscale = 0x1p-68 + 0x1p-120;
    EXPECT_EQ(fits_bzero(l), 0x1.0000000000001p+0);
    // A sum exact in 64 bits that is a tie between two doubles, after steps
    // that were inexact: it rounds to the even one, 1616.7539120853958, and
    // is not pushed to the odd one above by an inexact flag left from them.
    cli_options o;
    o.has_min = true;
    o.min = 1584.8903328865872;
    o.has_max = true;
    o.max = 1648.616518884937;
    const fits_layout tie = fits_derivelayout(1, 1, 65535, PNM_RAW_PGM, o);
    EXPECT_EQ(fits_bzero(tie), 1616.7539120853958);
    char text[32];
    fits_formatexactreal(fits_bzero(tie), text);
    EXPECT_STREQ(text, "1.6167539120853958E+03");
}

TEST(Layout, RealsThatNoReaderReadsAreRefused)
{
    const char* scale = "-min and -max are too far apart: BSCALE would be infinite";
    const char* zero = "-min and -max are too far apart: BZERO would be infinite";
    const double top = 1.7976931348623157e308;  // the largest double
    struct row {
        const char* what;
        std::uint32_t maxval;
        double min, max;
        const char* want;  // null: the header is fine
    };
    const row rows[] = {
        {"2e308 apart", 255, -1e308, 1e308, scale},
        {"2e308 apart, downwards", 255, 1e308, -1e308, scale},
        {"the widest range, unsigned 16-bit form", 65535, -top, top, scale},
        // A range just inside a double, and the largest values.
        {"1.79e308 apart", 255, -0.79e308, 1e308, nullptr},
        {"the largest double as DATAMAX", 32768, 0.0, top, nullptr},
        {"the largest double as both", 65535, top, top, nullptr},
        {"the lowest double to 0, unsigned 16-bit form", 65535, -top, 0.0, nullptr},
        {"subnormal values", 255, 5e-324, 1e-310, nullptr},
    };
    for (const row& r : rows) {
        const char* got = fits_checklayout(fits_derivelayout(1, 1, r.maxval, PNM_RAW_PGM, both_options(r.min, r.max)));
        EXPECT_STREQ(got, r.want) << r.what;
    }
    // No option values give a finite BSCALE and an infinite BZERO (it lies
    // between DATAMIN and DATAMAX); a layout made by hand can.
    fits_layout l;
    l.bitpix = 16;
    l.maxval = 65535;
    l.datamin = top;
    l.datamax = top;
    l.bscale = 1e304;
    EXPECT_STREQ(fits_checklayout(l), zero);
    l.maxval = 255;
    l.bitpix = 8;
    EXPECT_EQ(fits_checklayout(l), nullptr) << "BZERO is DATAMIN below the offset form";
}
