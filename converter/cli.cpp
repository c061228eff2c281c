// SPDX-License-Identifier: MIT
// The command line: options "-max f" and "-min f", then at most one input name.
#include <cmath>
#include <cstdio>

#include "imagelib/pnm.h"
#include "kestralin.h"

bool cli_scanvalue(const char* text, double* value)
{
    double v = 0.0;
    if (std::sscanf(text, "%lf", &v) != 1 || !std::isfinite(v)) {
        return false;
    }
    *value = v;
    return true;
}

bool cli_parse(int argc, char** argv, cli_options* opts)
{
    *opts = cli_options{};
    int i = 1;
    while (i < argc && argv[i][0] == '-' && argv[i][1] != '\0') {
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
    opts->surplus = i < argc;
    return true;
}
