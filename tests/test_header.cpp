// SPDX-License-Identifier: MIT
// The header block: cards, their columns, and the blank fill.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>

#include "converter/fits/fits_write.h"
#include "support/fits_expect.h"

namespace {

std::string header_of(const fits_layout& l)
{
    char block[fits_block];
    fits_formatheader(l, block);
    return std::string(block, fits_block);
}

fits_layout layout(int bitpix, int cols, int rows, int planes, double bscale, double datamin, double datamax,
                   std::uint32_t maxval)
{
    fits_layout l;
    l.bitpix = bitpix;
    l.cols = cols;
    l.rows = rows;
    l.planes = planes;
    l.bscale = bscale;
    l.datamin = datamin;
    l.datamax = datamax;
    l.maxval = maxval;
    return l;
}

}  // namespace

TEST(Header, CardsForEachKindOfImage)
{
    struct row {
        const char* what;
        fits_layout l;
        std::vector<std::string> cards;
    };
    const row rows[] = {
        {"gray 8-bit", layout(8, 3, 2, 1, 1.0, 0.0, 255.0, 255),
         fits_cards(8, 3, 2, false, "1.000000E+00", "0.000000E+00", "2.550000E+02", "0.000000E+00")},
        {"colour 16-bit", layout(16, 1, 1, 3, 1.0, 0.0, 300.0, 300),
         fits_cards(16, 1, 1, true, "1.000000E+00", "0.000000E+00", "3.000000E+02", "0.000000E+00")},
        {"-min 10 -max 20", layout(8, 2, 2, 1, 10.0 / 255.0, 10.0, 20.0, 255),
         fits_cards(8, 2, 2, false, "3.921569E-02", "1.000000E+01", "2.000000E+01", "1.000000E+01")},
        {"negative datamin", layout(8, 2, 2, 1, 5.0 / 255.0, -5.0, 0.0, 255),
         fits_cards(8, 2, 2, false, "1.960784E-02", "-5.000000E+00", "0.000000E+00", "-5.000000E+00")},
        {"three-digit exponents", layout(8, 2, 2, 1, -2e200 / 255.0, 1e200, -1e200, 255),
         fits_cards(8, 2, 2, false, "-7.843137E+197", "1.000000E+200", "-1.000000E+200", "1.000000E+200")},
        {"unsigned 16-bit", layout(16, 7, 5, 1, 1.0, 0.0, 65535.0, 65535),
         fits_cards(16, 7, 5, false, "1.000000E+00", "3.276800E+04", "6.553500E+04", "0.000000E+00")},
        // The offset form's BZERO keeps the digits it needs to read back as
        // the same double (from the shortest round trip of datamin + 32768 x
        // bscale), and "%E"'s text where that is enough.
        {"offset form, BZERO exact in 8 digits", layout(16, 2, 1, 1, 1.0, 0.125, 65535.125, 65535),
         fits_cards(16, 2, 1, false, "1.000000E+00", "3.2768125E+04", "6.553512E+04", "1.250000E-01")},
        {"offset form, BZERO in 12 digits", layout(16, 2, 1, 1, 1.0, -0.0078125, 65534.9921875, 65535),
         fits_cards(16, 2, 1, false, "1.000000E+00", "3.27679921875E+04", "6.553499E+04", "-7.812500E-03")},
        {"offset form, BZERO in 17 digits", layout(16, 2, 1, 1, 1.0 / 65535.0, 100.0, 101.0, 65535),
         fits_cards(16, 2, 1, false, "1.525902E-05", "1.0050000762951095E+02", "1.010000E+02", "1.000000E+02")},
        {"offset form, negative BZERO", layout(16, 2, 1, 1, 50.0 / 65535.0, -100.0, -50.0, 65535),
         fits_cards(16, 2, 1, false, "7.629511E-04", "-7.499961852445259E+01", "-5.000000E+01", "-1.000000E+02")},
        {"below the offset form, BZERO as %E", layout(16, 2, 1, 1, 1.0 / 32767.0, 100.50000762951095, 101.0, 32767),
         fits_cards(16, 2, 1, false, "3.051851E-05", "1.005000E+02", "1.010000E+02", "1.005000E+02")},
        {"largest sizes", layout(16, 2147483647, 2147483647, 1, 1.0, 0.0, 256.0, 256),
         fits_cards(16, 2147483647, 2147483647, false, "1.000000E+00", "0.000000E+00", "2.560000E+02",
                    "0.000000E+00")},
        {"zero maxval gives non-finite reals", layout(8, 0, 0, 1, INFINITY, 0.0, NAN, 0),
         fits_cards(8, 0, 0, false, "INF", "0.000000E+00", "NAN", "0.000000E+00")},
    };
    for (const row& r : rows) {
        EXPECT_EQ(header_of(r.l), fits_expected(r.cards, "")) << r.what;
    }
}

TEST(Header, FixedColumnsAndSizes)
{
    const std::string gray = header_of(layout(8, 3, 2, 1, 1.0, 0.0, 255.0, 255));
    const std::string colour = header_of(layout(8, 3, 2, 3, 1.0, 0.0, 255.0, 255));
    ASSERT_EQ(gray.size(), 2880u);
    // 11 cards for gray, 12 for colour; END is the last, blanks after it.
    EXPECT_EQ(gray.substr(800, 80), "END" + std::string(77, ' '));
    EXPECT_EQ(gray.find_first_not_of(' ', 803), std::string::npos);
    EXPECT_EQ(colour.substr(880, 80), "END" + std::string(77, ' '));
    EXPECT_EQ(colour.substr(400, 30), "NAXIS3  =                    3");
    EXPECT_EQ(colour.substr(160, 30), "NAXIS   =                    3");
    // Integer values end in column 30; reals begin in column 19.
    EXPECT_EQ(gray.substr(80 + 29, 1), "8");
    EXPECT_EQ(gray.substr(400 + 18, 12), "1.000000E+00");
}

TEST(Header, RealsUseAPointWhateverTheLocale)
{
    const char* comma_locales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"};
    const char* set = nullptr;
    for (const char* name : comma_locales) {
        if (std::setlocale(LC_NUMERIC, name) != nullptr) {
            set = name;
            break;
        }
    }
    if (set == nullptr) {
        GTEST_SKIP() << "no comma locale installed";
    }
    char printed[32];
    std::snprintf(printed, sizeof printed, "%E", 2.5);
    char ours[32];
    fits_formatreal(2.5, ours);
    std::setlocale(LC_NUMERIC, "C");
    EXPECT_STREQ(printed, "2,500000E+00") << "the locale " << set << " does not use a comma";
    EXPECT_STREQ(ours, "2.500000E+00");
}

TEST(Header, RealsMatchPercentEInTheCLocale)
{
    const double values[] = {0.0, -0.0, 1.0, 255.0, 10.0 / 255.0, 1e-300, 5e-324, 1.7976931348623157e308,
                             -123456.789, 0.5e-6, 9.9999995, 9.99999949, 1e100, 65535.0 / 3.0};
    for (double v : values) {
        char want[64];
        std::snprintf(want, sizeof want, "%E", v);
        char got[32];
        fits_formatreal(v, got);
        EXPECT_STREQ(got, want) << v;
    }
}

TEST(Header, TinyRangesFromTheOptions)
{
    // Ranges far below 1 on a 16-bit image (the offset form), through the
    // layout: results far below 2^-52, and below double's normal range,
    // where a build that narrows the x87 precision rounds twice unless it
    // takes care. Expected texts from exact rational arithmetic, each step
    // rounded once to double (Python's fractions).
    struct row {
        const char* what;
        std::uint32_t maxval;
        double min, max;
        const char* bscale;
        const char* bzero;
        const char* datamax;
        const char* datamin;
    };
    const row rows[] = {
        {"-max 1e-20", 65535, 0.0, 1e-20, "1.525902E-25", "5.000076295109483E-21", "1.000000E-20", "0.000000E+00"},
        {"-min 1e-20 -max 3e-20", 65535, 1e-20, 3e-20, "3.051804E-25", "2.0000152590218967E-20", "3.000000E-20",
         "1.000000E-20"},
        {"-min -1e-300 -max 1e-300: BZERO from a sum that cancels", 65535, -1e-300, 1e-300, "3.051804E-305",
         "1.5259021896672767E-305", "1.000000E-300", "-1.000000E-300"},
        {"-max 1e-310: subnormal BSCALE and BZERO", 65535, 0.0, 1e-310, "1.525902E-315", "5.00007630295E-311",
         "1.000000E-310", "0.000000E+00"},
        {"-min -1e-310 -max 1e-310", 65535, -1e-310, 1e-310, "3.051804E-315", "1.52589711E-315", "1.000000E-310",
         "-1.000000E-310"},
        // BSCALE below the normal range, whose exact value lies just above a
        // halfway point that a first rounding to 53 bits lands on; BZERO's
        // digits show its last bit.
        {"a quotient that must round once", 62276, 0.0, 0x1.ad1b72d7ac511p-1008, "9.812271E-309",
         "3.215284844051057E-304", "6.110690E-304", "0.000000E+00"},
    };
    for (const row& r : rows) {
        cli_options o;
        o.has_min = true;
        o.min = r.min;
        o.has_max = true;
        o.max = r.max;
        const fits_layout l = fits_derivelayout(2, 1, r.maxval, PNM_RAW_PGM, o);
        EXPECT_EQ(header_of(l), fits_expected(fits_cards(16, 2, 1, false, r.bscale, r.bzero, r.datamax, r.datamin), ""))
            << r.what;
    }
}
