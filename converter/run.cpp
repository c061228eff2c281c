// SPDX-License-Identifier: MIT
// One conversion from an open image to an output stream: what kestralin does
// once its command line is parsed, and what each child of the batch does.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fits/fits_write.h"
#include "imagelib/pnm.h"
#include "kestralin.h"

void run_finishoutput(std::FILE* out)
{
    // A full disk must not pass for success.
    if (std::fflush(out) != 0 || std::ferror(out)) {
        char msg[256];
        std::snprintf(msg, sizeof msg, "error writing output: %s",
                      errno != 0 ? std::strerror(errno) : "write failed");
        pm_error(msg);
    }
}

void run_convert(std::FILE* in, const cli_options& opts, std::FILE* out)
{
    std::int32_t cols = 0;
    std::int32_t rows = 0;
    std::uint32_t maxval = 0;
    std::int32_t format = 0;
    pnm_pixelrows pixels = pnm_readpnm(in, &cols, &rows, &maxval, &format);
    const fits_layout layout = fits_derivelayout(cols, rows, maxval, format, opts);
    // A header that every reader refuses is no success.
    if (const char* why = fits_checklayout(layout)) {
        pm_error(why);
    }
    pm_close(in);

    // The header and a small image's data leave in one write, where the
    // stream's own buffer of a few KiB would take three. Called once a
    // process, so the one buffer serves.
    static char outbuf[64u << 10];
    std::setvbuf(out, outbuf, _IOFBF, sizeof outbuf);
    errno = 0;
    fits_writeheader(out, layout);
    fits_writedata(out, layout, pixels);
    pnm_freerows(&pixels);
    run_finishoutput(out);
}
