// SPDX-License-Identifier: MIT
// The image library's process-level operations: they report failures on
// standard error and end the process, so programs built on them need not.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pnm.h"
#include "pnm_memlimit.h"
#include "pnm_platform.h"

namespace {

// Turns failures of opening and reading into one line on standard error, prefixed with the
// program's name, and exit status 1, so callers go on only with usable results. The name is shared
// state: pnm_init replaces the default, so it has to run before anything that may report.
const char* progname = "kestralin";

// The name the program was run by, escaped as messages write names.
std::string& progname_text()
{
    // Static storage keeps the characters alive for as long as progname points at them.
    static std::string text;
    return text;
}

}  // namespace

const char* pm_progname() { return progname; }

void pnm_init(int* argc, char** argv)
{
    pnm_binarystdio();
    if (*argc < 1 || argv[0] == nullptr) {
        return;
    }
    pnm_utf8args(*argc, argv);
    // As long as argv[0]: a name in UTF-8 may be longer than the system's
    // longest file name, and argv[0] need not name a file at all.
    std::string name(std::strlen(argv[0]) + 1, '\0');
    pnm_programname(argv[0], name.data(), name.size());
    if (name[0] != '\0') {
        progname_text() = pnm_escapename(name.c_str());
        progname = progname_text().c_str();
    }
}

int pm_keymatch(const char* arg, const char* keyword, int minchars)
{
    // Lengths count the one dash that is left. With keyword "-max" and minchars 3, "--ma" becomes
    // "-ma" (3 characters) and matches, while "-maxi" (5) is longer than the keyword and does not.
    if (arg[0] == '-' && arg[1] == '-') {
        ++arg;
    }
    const std::size_t n = std::strlen(arg);
    if (n < static_cast<std::size_t>(minchars < 0 ? 0 : minchars) || n > std::strlen(keyword)) {
        return 0;
    }
    return std::strncmp(arg, keyword, n) == 0 ? 1 : 0;
}

void pm_usage(const char* usage)
{
    std::fprintf(stderr, "usage: %s %s\n", progname, usage);
    std::exit(1);
}

void pm_error(const char* message)
{
    std::fprintf(stderr, "%s: %s\n", progname, message);
    std::exit(1);
}

std::FILE* pm_openr(const char* name)
{
    if (std::strcmp(name, "-") == 0) {
        return stdin;
    }
    std::FILE* f = pnm_openread(name);
    if (f == nullptr) {
        pm_error(pnm_openmessage(name, errno).c_str());
    }
    return f;
}

std::string pnm_openmessage(const char* name, int why)
{
    return "cannot open '" + pnm_escapename(name) + "': " + std::strerror(why);
}

pnm_pixelrows pnm_readpnm(std::FILE* f, std::int32_t* cols, std::int32_t* rows, std::uint32_t* maxval,
                          std::int32_t* format)
{
    pnm_input in;
    if (!pnm_openinput(&in, f)) {
        pm_error("out of memory for the input buffer");
    }
    pnm_image img;
    pnm_error err;
    // With an empty root the control group files are looked up at their usual absolute paths.
    if (pnm_readbounded(&in, "", &img, &err) != PNM_OK) {
        char msg[256];
        pnm_describe(err, msg, sizeof msg);
        pm_error(msg);
    }
    pnm_closeinput(&in);
    *cols = img.cols;
    *rows = img.rows;
    *maxval = img.maxval;
    *format = img.format;
    // The structure is copied with its block pointers, so the caller now owns the rows and frees
    // them with pnm_freerows.
    return img.pixels;
}

void pm_close(std::FILE* f) { std::fclose(f); }
