// SPDX-License-Identifier: MIT
// kestralin-batch: converts many images, each IMAGE to IMAGE.fits, in
// children forked from the batch that each run kestralin's own conversion.
// The pieces that need no process around them live here, so that they can
// be tested alone: the command line, the list of names, where outputs go,
// when an output is up to date, how much memory a conversion may take, and
// the status line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "converter/kestralin.h"

// ---- command line ---------------------------------------------------------

enum batch_progressmode { batch_progress_auto, batch_progress_on, batch_progress_off };

struct batch_options {
    unsigned jobs = 0;                 // 0: as many as the CPUs we may run on
    std::string outdir;                // empty: each output beside its image
    std::uint64_t share_i = 0;         // convert names share_i, share_i + share_n, ...
    std::uint64_t share_n = 1;
    std::string files0;                // empty: the names come on standard input
    std::string failures0;             // empty: no NUL-separated failure list
    batch_progressmode progress = batch_progress_auto;
    bool sync = true;                  // outputs reach the disk before they count
    cli_options convert;               // kestralin's options for every image
    bool help = false;
    bool version = false;
};

constexpr unsigned batch_maxjobs = 99999;

constexpr const char* batch_usage =
    "[-j N] [-o DIR] [--share I/N] [--files0-from=FILE] [--failures0=FILE] [--progress|--no-progress] "
    "[--no-sync] [-- kestralin options]";

// Parses the arguments after argv[0]. False with the reason in why for a
// usage error; kestralin's options after "--" are checked here, once, as
// kestralin checks them, and must hold no image name, --help or --version.
bool batch_parseargs(int argc, char** argv, batch_options* opts, std::string* why);

// --help's text, with the program's name.
std::string batch_helptext(const char* progname);

// ---- names ----------------------------------------------------------------

// The names of the list, NUL-separated, in one buffer: name k is at
// text[starts[k]] and ends in a NUL. Empty names are not kept.
struct batch_names {
    std::vector<char> text;
    std::vector<std::size_t> starts;
};

// Splits what the list holds into names: a last name without its NUL
// counts, an empty one does not.
void batch_splitnames(const char* data, std::size_t len, batch_names* names);

// Whether name k (counted from 0 among the list's names) is this share's.
inline bool batch_inshare(std::uint64_t k, const batch_options& o) { return k % o.share_n == o.share_i; }

// ---- outputs --------------------------------------------------------------

// Where an image's output goes: the folder (as a path that opens it) and
// the file's own name in it.
struct batch_target {
    std::string dir;
    std::string file;
    std::string path;   // the output's name, as messages give it
};

// The output of image name: name + ".fits" beside it, or under outdir with
// the name's relative path kept. False with the reason when the name cannot
// be mirrored under outdir (absolute, or with a ".." component) or names no
// file (empty, or ending in '/').
bool batch_targetof(const std::string& name, const std::string& outdir, batch_target* t, std::string* why);

// The temporary a conversion writes in the output's folder: a name of fixed
// length whatever the image's, so that any output name that fits fits it too.
std::string batch_tempname(std::uint64_t tag);
constexpr const char* batch_tempprefix = ".kestralin-";
constexpr const char* batch_tempsuffix = ".part";

// The image's header as far as an output depends on it.
struct batch_header {
    std::int32_t cols = 0;
    std::int32_t rows = 0;
    std::uint32_t maxval = 0;
    std::int32_t format = 0;
};

// What the first bytes of an image tell: its header, a header that is
// certainly bad (the conversion will fail before it takes memory), or that
// more bytes are needed to tell.
enum batch_peek { batch_peek_header, batch_peek_bad, batch_peek_more };
batch_peek batch_peekheader(const unsigned char* data, std::size_t len, bool whole, batch_header* h);

// The FITS header block and the whole file's size that a conversion of an
// image with header h and these options writes. False when the conversion
// would refuse the options for this image, or the image is too large for
// its size to be counted (no conversion could hold it).
bool batch_expected(const batch_header& h, const cli_options& opts, char block[2880], std::uint64_t* size);

// ---- memory ---------------------------------------------------------------

// What the batch may hand out to conversions at once: the least of the
// machine's memory and what the control group's limit leaves.
struct batch_memory {
    std::uint64_t physical = UINT64_MAX;   // the rows of all conversions together
    std::uint64_t group = UINT64_MAX;      // the group's room: limit less what it held at the start
};

// What a conversion of a cols x rows image charges: its rows (12 bytes a
// pixel) as kestralin sizes them, and what it holds under a control group
// besides: the rows' slack and overhead and the buffers, with the child's
// own pages.
struct batch_charge {
    std::uint64_t rows = 0;
    std::uint64_t group = 0;
};
batch_charge batch_chargeof(std::int64_t cols, std::int64_t rows);

// A charge that admits the conversion only when it runs alone: for an
// image whose size cannot be known before it is read.
constexpr batch_charge batch_alone = {UINT64_MAX, UINT64_MAX};

// Whether a conversion charged c may start while those running hold held.
// One that does not fit even alone starts when nothing else runs, so that
// kestralin's own check refuses it with its message.
bool batch_admits(const batch_memory& m, const batch_charge& held, const batch_charge& c, unsigned running);

// ---- status line ----------------------------------------------------------

// "[done/total] failed, images/s, time left" for a terminal's status line.
std::string batch_statusline(std::uint64_t done, std::uint64_t total, std::uint64_t failed, double seconds);
