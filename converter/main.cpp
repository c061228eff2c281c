// SPDX-License-Identifier: MIT
// kestralin [-max f] [-min f] [pnmfile]: one PNM image in, a FITS file out.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fits/fits_write.h"
#include "imagelib/pnm.h"
#include "kestralin.h"

namespace {

// A full disk must not pass for success.
void finish_output()
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        char msg[256];
        std::snprintf(msg, sizeof msg, "error writing output: %s",
                      errno != 0 ? std::strerror(errno) : "write failed");
        pm_error(msg);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    pnm_init(&argc, argv);
    cli_options opts;
    if (!cli_parse(argc, argv, &opts)) {
        pm_usage(cli_usage);
    }
    if (opts.action != cli_convert) {
        errno = 0;
        if (opts.action == cli_help) {
            cli_writehelp(stdout, pm_progname());
        } else {
            cli_writeversion(stdout);
        }
        finish_output();
        return 0;
    }
    std::FILE* in = opts.input >= 0 ? pm_openr(argv[opts.input]) : stdin;
    if (opts.surplus) {
        pm_usage(cli_usage);
    }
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

    errno = 0;
    fits_writeheader(stdout, layout);
    fits_writedata(stdout, layout, pixels);
    pnm_freerows(&pixels);
    finish_output();
    return 0;
}
