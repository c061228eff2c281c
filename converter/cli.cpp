// SPDX-License-Identifier: MIT
// The command line: options "-max f" and "-min f", then at most one input name.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "imagelib/pnm.h"
#include "kestralin.h"

// Infinities and NaNs that sscanf accepts are refused here, and *value is written only on success,
// so a failed scan leaves the caller's number as it was.
bool cli_scanvalue(const char* text, double* value)
{
    double v = 0.0;
    if (std::sscanf(text, "%lf", &v) != 1 || !std::isfinite(v)) {
        return false;
    }
    *value = v;
    return true;
}

// False means an unknown option or a missing or bad value; opts may then be partly filled, since a
// flag is set before its value is scanned.
bool cli_parse(int argc, char** argv, cli_options* opts)
{
    *opts = cli_options{};
    int i = 1;
    // A lone "-" ends the options and is taken as the input name.
    while (i < argc && argv[i][0] == '-' && argv[i][1] != '\0') {
        // Whole words only: "--he" stays an unknown option.
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "--version") == 0) {
            // Either word returns at once, so later arguments go unchecked, though an earlier bad
            // option has already failed.
            opts->action = argv[i][2] == 'h' ? cli_help : cli_version;
            return true;
        }
        // A repeated option overwrites its value: "-max 5 -max 7" leaves 7.
        bool* flag = nullptr;
        double* value = nullptr;
        if (pm_keymatch(argv[i], "-max", 3) != 0) {
            flag = &opts->has_max;
            value = &opts->max;
        } else if (pm_keymatch(argv[i], "-min", 3) != 0) {
            flag = &opts->has_min;
            value = &opts->min;
        } else {
            return false;
        }
        *flag = true;
        ++i;
        // The value is never tested as an option: "-max -5" sets -5.
        if (i == argc || !cli_scanvalue(argv[i], value)) {
            return false;
        }
        ++i;
    }
    if (i < argc) {
        opts->input = i;
        ++i;
    }
    // Extra names still return true: with "a b", i is 2 and argc 3, so surplus is set.
    opts->surplus = i < argc;
    return true;
}

void cli_writehelp(std::FILE* out, const char* progname)
{
    std::fprintf(out,
                 "usage: %s %s\n"
                 "  -max f     physical value of a sample equal to the maximum value (DATAMAX)\n"
                 "  -min f     physical value of a sample of 0 (DATAMIN, default 0)\n"
                 "  --help     print this help and exit\n"
                 "  --version  print the version and exit\n"
                 "Manual: man kestralin\n",
                 progname, cli_usage);
}

void cli_writeversion(std::FILE* out) { std::fprintf(out, "kestralin %s\n", KESTRALIN_VERSION); }
