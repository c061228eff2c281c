// SPDX-License-Identifier: MIT
// kestralin [-max f] [-min f] [pnmfile]: one PNM image in, a FITS file out.
#include <cerrno>
#include <cstdio>

#include "imagelib/pnm.h"
#include "kestralin.h"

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
        run_finishoutput(stdout);
        return 0;
    }
    std::FILE* in = opts.input >= 0 ? pm_openr(argv[opts.input]) : stdin;
    if (opts.surplus) {
        pm_usage(cli_usage);
    }
    run_convert(in, opts, stdout);
    return 0;
}
