// From image and options to the FITS layout.
#include <gtest/gtest.h>

#include "converter/kestralin.h"
#include "imagelib/pnm.h"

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
