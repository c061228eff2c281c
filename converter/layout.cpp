// SPDX-License-Identifier: MIT
// From the image and the options to the FITS layout.
#include <cmath>

#include "imagelib/pnm.h"
#include "kestralin.h"

fits_layout fits_derivelayout(std::int32_t cols, std::int32_t rows, std::uint32_t maxval, std::int32_t format,
                              const cli_options& opts)
{
    fits_layout l;
    l.cols = cols;
    l.rows = rows;
    l.maxval = maxval;
    l.datamin = opts.has_min ? opts.min : 0.0;
    l.datamax = opts.has_max ? opts.max : static_cast<double>(maxval);
    // The difference is rounded to double before the division; each step
    // rounds as one IEEE double operation, whatever the evaluation mode.
    l.bscale = fits_div(fits_sub(l.datamax, l.datamin), static_cast<double>(maxval));
    l.bitpix = maxval > 255 ? 16 : 8;
    l.planes = format == PNM_PLAIN_PPM || format == PNM_RAW_PPM ? 3 : 1;
    return l;
}

const char* fits_checklayout(const fits_layout& l)
{
    // Finite option values give a finite DATAMIN and DATAMAX; only the
    // difference and what is built on it can overflow.
    if (!std::isfinite(l.bscale)) {
        return "-min and -max are too far apart: BSCALE would be infinite";
    }
    if (!std::isfinite(fits_bzero(l))) {
        return "-min and -max are too far apart: BZERO would be infinite";
    }
    return nullptr;
}
