// SPDX-License-Identifier: MIT
// kestralin: converts one PNM image into a FITS file. The pieces of the run
// that need no process around them: the command line and the FITS layout.
#pragma once

#include <cstdint>
#include <cstdio>

#include "double_arith.h"

// What the header block and the data array depend on.
struct fits_layout {
    std::int32_t cols = 0;      // NAXIS1
    std::int32_t rows = 0;      // NAXIS2
    std::int32_t planes = 1;    // 3 for colour (NAXIS3), else 1
    std::int32_t bitpix = 8;    // 8 or 16
    double bscale = 1.0;        // (datamax - datamin) / maxval
    double datamin = 0.0;       // physical value of a sample of 0
    double datamax = 0.0;       // physical value of a sample of maxval
    std::uint32_t maxval = 0;   // the image's maximum sample value
};

// A 16-bit array whose samples may have bit 15 set is stored offset by 32768
// (the unsigned 16-bit convention), so FITS readers do not see them as
// negative.
inline bool fits_unsignedform(const fits_layout& l) { return l.bitpix == 16 && l.maxval > 32767; }

// BZERO: datamin, or for the offset form the value that undoes the offset.
inline double fits_bzero(const fits_layout& l)
{
    return fits_unsignedform(l) ? fits_add(l.datamin, fits_mul(32768.0, l.bscale)) : l.datamin;
}

// What the command line asks for: a conversion, or one of the two texts.
enum cli_action { cli_convert, cli_help, cli_version };

struct cli_options {
    cli_action action = cli_convert;
    bool has_max = false;
    double max = 0.0;
    bool has_min = false;
    double min = 0.0;
    int input = -1;          // index of the input name, -1 for standard input
    bool surplus = false;    // arguments after the input name
};

constexpr const char* cli_usage = "[-max f] [-min f] [pnmfile]";

// Parses the arguments after argv[0]. False for misuse that ends in the usage
// report at once (a bad option or value); surplus arguments after the input
// name are only flagged, since they are reported after the input is opened.
// "--help" or "--version", exactly, in option position ends the parse with
// that action and the rest unread.
bool cli_parse(int argc, char** argv, cli_options* opts);

// The texts of --help (usage line with the program's name, one line for each
// option, where the manual is) and of --version ("kestralin <version>").
void cli_writehelp(std::FILE* out, const char* progname);
void cli_writeversion(std::FILE* out);

// Scans an option value like "%lf" (leading white space skipped, trailing
// text ignored). False unless it yields one finite number.
bool cli_scanvalue(const char* text, double* value);

// Reads the whole image from in, closes it, and writes its FITS file to out,
// flushed. Every failure is reported and ends the process with status 1
// before a byte reaches out, but for errors writing out itself.
void run_convert(std::FILE* in, const cli_options& opts, std::FILE* out);

// Flushes out; a write error there is reported and ends the process.
void run_finishoutput(std::FILE* out);

// The layout of the FITS file for an image, given the options.
fits_layout fits_derivelayout(std::int32_t cols, std::int32_t rows, std::uint32_t maxval, std::int32_t format,
                              const cli_options& opts);

// Why no FITS reader could read the layout's header: the message when BSCALE
// or BZERO is not finite (options too far apart), else null.
const char* fits_checklayout(const fits_layout& l);
