// SPDX-License-Identifier: MIT
// The batch's command line: its own options, then kestralin's after "--".
#include <cstring>

#include "batch.h"

namespace {

// A count written in decimal digits alone, within 1..most.
bool scan_count(const char* text, std::uint64_t most, std::uint64_t* out)
{
    std::uint64_t v = 0;
    if (*text == '\0') {
        return false;
    }
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        v = v * 10 + static_cast<std::uint64_t>(*p - '0');
        if (v > most) {
            return false;
        }
    }
    *out = v;
    return true;
}

// "I/N" with 0 <= I < N.
bool scan_share(const char* text, std::uint64_t* i, std::uint64_t* n)
{
    const char* slash = std::strchr(text, '/');
    if (slash == nullptr) {
        return false;
    }
    const std::string first(text, slash);
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    if (!scan_count(first.c_str(), UINT64_MAX / 10, &a) ||
        !scan_count(slash + 1, UINT64_MAX / 10, &b) || b == 0 || a >= b) {
        return false;
    }
    *i = a;
    *n = b;
    return true;
}

// The value of an option that takes one: "--name=VALUE", "--name VALUE",
// and for a short one "-xVALUE" or "-x VALUE". Null when argv[*i] is not
// that option; sets *missing when it is but lacks its value.
const char* option_value(int argc, char** argv, int* i, const char* shortname, const char* longname, bool* missing)
{
    const char* a = argv[*i];
    const std::size_t n = std::strlen(longname);
    const char* value = nullptr;
    if (std::strncmp(a, longname, n) == 0 && (a[n] == '=' || a[n] == '\0')) {
        value = a[n] == '=' ? a + n + 1 : nullptr;
    } else if (shortname != nullptr && std::strncmp(a, shortname, 2) == 0) {
        value = a[2] != '\0' ? a + 2 : nullptr;
    } else {
        return nullptr;
    }
    if (value == nullptr) {
        if (*i + 1 >= argc) {
            *missing = true;
            return nullptr;
        }
        value = argv[++*i];
    }
    return value;
}

bool converter_options(int argc, char** argv, int first, cli_options* opts, std::string* why)
{
    // kestralin's own parse, over "kestralin OPTIONS...".
    std::vector<char*> args;
    static char name[] = "kestralin";
    args.push_back(name);
    for (int k = first; k < argc; ++k) {
        args.push_back(argv[k]);
    }
    args.push_back(nullptr);
    const int n = static_cast<int>(args.size()) - 1;
    if (!cli_parse(n, args.data(), opts)) {
        *why = "kestralin's options after '--' are not valid: usage: kestralin " + std::string(cli_usage);
        return false;
    }
    if (opts->action != cli_convert) {
        *why = "--help and --version are not options of a conversion";
        return false;
    }
    if (opts->input >= 0) {
        *why = "the images' names come on standard input or from --files0-from, not after '--'";
        return false;
    }
    return true;
}

}  // namespace

bool batch_parseargs(int argc, char** argv, batch_options* opts, std::string* why)
{
    *opts = batch_options{};
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        bool missing = false;
        const char* v = nullptr;
        if (std::strcmp(a, "--") == 0) {
            return converter_options(argc, argv, i + 1, &opts->convert, why);
        }
        if (std::strcmp(a, "--help") == 0) {
            opts->help = true;
            return true;
        }
        if (std::strcmp(a, "--version") == 0) {
            opts->version = true;
            return true;
        }
        if (std::strcmp(a, "--progress") == 0) {
            opts->progress = batch_progress_on;
        } else if (std::strcmp(a, "--no-progress") == 0) {
            opts->progress = batch_progress_off;
        } else if (std::strcmp(a, "--no-sync") == 0) {
            opts->sync = false;
        } else if ((v = option_value(argc, argv, &i, "-j", "--jobs", &missing)) != nullptr) {
            std::uint64_t j = 0;
            if (!scan_count(v, batch_maxjobs, &j) || j == 0) {
                *why = "-j takes a number of jobs from 1 to " + std::to_string(batch_maxjobs);
                return false;
            }
            opts->jobs = static_cast<unsigned>(j);
        } else if (!missing && (v = option_value(argc, argv, &i, "-o", "--output-dir", &missing)) != nullptr) {
            if (*v == '\0') {
                *why = "-o takes a folder";
                return false;
            }
            opts->outdir = v;
        } else if (!missing && (v = option_value(argc, argv, &i, nullptr, "--share", &missing)) != nullptr) {
            if (!scan_share(v, &opts->share_i, &opts->share_n)) {
                *why = "--share takes I/N, with 0 <= I < N";
                return false;
            }
        } else if (!missing && (v = option_value(argc, argv, &i, nullptr, "--files0-from", &missing)) != nullptr) {
            opts->files0 = v;
        } else if (!missing && (v = option_value(argc, argv, &i, nullptr, "--failures0", &missing)) != nullptr) {
            opts->failures0 = v;
        } else if (missing) {
            *why = std::string("option '") + a + "' needs a value";
            return false;
        } else if (a[0] == '-') {
            *why = std::string("unknown option '") + a + "'";
            return false;
        } else {
            *why = "the images' names come on standard input or from --files0-from, not as arguments";
            return false;
        }
        if (missing) {
            *why = std::string("option '") + a + "' needs a value";
            return false;
        }
    }
    return true;
}

std::string batch_helptext(const char* progname)
{
    return std::string("usage: ") + progname + " " + batch_usage +
           "\n"
           "Converts each image named on standard input (NUL-separated, as find -print0 writes them)\n"
           "to IMAGE.fits, as kestralin IMAGE > IMAGE.fits would, and lists the images that failed.\n"
           "  -j N, --jobs=N          conversions at a time (default: the CPUs it may use)\n"
           "  -o DIR, --output-dir=DIR  outputs under DIR, the names' folders mirrored\n"
           "  --share I/N             only the names numbered I, I+N, I+2N, ... (from 0)\n"
           "  --files0-from=FILE      the names from FILE instead of standard input\n"
           "  --failures0=FILE        also write the failed names to FILE, NUL-separated\n"
           "  --progress, --no-progress  a status line on standard error (default: on a terminal)\n"
           "  --no-sync               do not wait for the outputs to reach the disk\n"
           "  --help, --version       print this help or the version, and exit\n"
           "  -- OPTIONS              kestralin's options for every image (-min f, -max f)\n"
           "Manual: man kestralin-batch\n";
}
