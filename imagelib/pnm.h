// SPDX-License-Identifier: MIT
// Our image library: reads one PBM, PGM or PPM image (plain or raw, maximum
// values 1..65535) into pixel rows.
//
// Two layers:
//   - the core (pnm_readimage and friends) returns a pnm_status and fills a
//     pnm_error; it never prints and never ends the process, so it can be
//     unit-tested and fuzzed;
//   - the six process-level operations (pnm_init, pm_keymatch, pm_usage,
//     pm_openr, pnm_readpnm, pm_close) report on standard error and exit 1 on
//     failure, so a program built on them tests none of their results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// One pixel: red, green, blue. A gray or bilevel pixel carries its value in
// all three components (readers of gray images use the third).
struct pnm_pixel {
    std::uint32_t r;
    std::uint32_t g;
    std::uint32_t b;
};
static_assert(sizeof(pnm_pixel) == 12, "pixel rows are sized as 12 bytes a pixel");

// Format codes: 'P' in bits 15-8, the magic's digit in bits 7-0.
constexpr std::int32_t PNM_PLAIN_PBM = 0x5031;
constexpr std::int32_t PNM_PLAIN_PGM = 0x5032;
constexpr std::int32_t PNM_PLAIN_PPM = 0x5033;
constexpr std::int32_t PNM_RAW_PBM = 0x5034;
constexpr std::int32_t PNM_RAW_PGM = 0x5035;
constexpr std::int32_t PNM_RAW_PPM = 0x5036;

// Widths and heights are signed 32-bit.
constexpr std::uint64_t PNM_MAXDIM = 2147483647;
constexpr std::uint32_t PNM_MAXMAXVAL = 65535;

// The pixel rows, held in blocks of whole rows so that memory is only taken
// as the raster arrives: a header that claims a huge image over a short body
// fails after touching little. Row r is pnm_row(rows, r).
struct pnm_pixelrows {
    std::int32_t cols = 0;
    std::int32_t rows = 0;
    std::int32_t blockrows = 0;      // rows per block (0 when there are no pixels)
    std::size_t nblocks = 0;
    pnm_pixel** blocks = nullptr;    // nblocks entries; null until allocated
};

// Row r (0 <= r < rows) of an image with cols > 0 whose block is allocated.
inline pnm_pixel* pnm_row(const pnm_pixelrows& p, std::int32_t r)
{
    return p.blocks[r / p.blockrows] +
           static_cast<std::size_t>(r % p.blockrows) * static_cast<std::size_t>(p.cols);
}

// Frees the blocks and leaves p empty. Safe on an empty or partly filled p.
void pnm_freerows(pnm_pixelrows* p);

// ---- core -----------------------------------------------------------------

enum pnm_status {
    PNM_OK = 0,
    PNM_E_EMPTY,          // no byte at all
    PNM_E_MAGIC,          // not P1..P6
    PNM_E_HEADER_EOF,     // input ended inside the header (field says where)
    PNM_E_HEADER_CHAR,    // a byte that cannot stand where it stands in the header
    PNM_E_DIM,            // width or height above PNM_MAXDIM
    PNM_E_MAXVAL,         // maximum value outside 1..65535
    PNM_E_OVERFLOW,       // the pixel byte count overflows 64 bits
    PNM_E_TOO_LARGE,      // the pixel rows exceed the memory limit
    PNM_E_NOMEM,          // an allocation failed
    PNM_E_TRUNCATED,      // the raster ended early
    PNM_E_SAMPLE,         // a sample above the maximum value
    PNM_E_RASTER_CHAR,    // a byte other than digits and white space in a plain raster
    PNM_E_READ,           // the input stream reported an error
};

// Header fields, for messages about the header.
enum pnm_field { PNM_FIELD_WIDTH, PNM_FIELD_HEIGHT, PNM_FIELD_MAXVAL, PNM_FIELD_RASTER, PNM_FIELD_MAGIC };

// What went wrong and where. Rows and columns are counted from 0 here and
// printed from 1 by pnm_describe.
struct pnm_error {
    pnm_status code = PNM_OK;
    pnm_field field = PNM_FIELD_WIDTH;
    std::int64_t row = 0;
    std::int64_t col = 0;
    int component = -1;          // 0..2 for a colour sample, else -1
    std::uint64_t value = 0;     // the offending number or byte
    char number[41] = {};        // a header number or plain sample as written (its first 40 digits)
    std::uint64_t digits = 0;    // how many digits it has
    std::uint64_t limit = 0;     // the bound it broke
    const char* limit_name = nullptr;  // what sets a memory bound ("address-space limit")
    std::uint64_t limit_whole = 0;     // that limit itself when room was kept from it for the program
    std::int64_t cols = 0;       // image size, once known
    std::int64_t rows = 0;
    int sys_errno = 0;
};

// Writes a one-line description of err (no trailing newline) into buf.
void pnm_describe(const pnm_error& err, char* buf, std::size_t len);

// A file name as messages write it: printable ASCII and other printable
// UTF-8 as they are, every other byte (controls, bytes of no valid UTF-8
// sequence) as 0x07, the way messages write an unexpected input byte. So a
// name cannot break a message into lines or send a terminal an escape.
std::string pnm_escapename(const char* name);

// A buffered byte source: a stream read in large blocks, or a memory buffer.
struct pnm_input {
    std::FILE* file = nullptr;        // null for a memory source
    unsigned char* buf = nullptr;
    std::size_t cap = 0;
    std::size_t pos = 0;
    std::size_t len = 0;
    bool eof = false;
    int err = 0;                      // errno of a failed read
    bool owned = false;               // buf is ours to free
};

// Sets up in to read f through a buffer of its own. False when the buffer
// cannot be had.
bool pnm_openinput(pnm_input* in, std::FILE* f);
// Sets up in to read the size bytes at data (not copied; must outlive in).
void pnm_memoryinput(pnm_input* in, const unsigned char* data, std::size_t size);
void pnm_closeinput(pnm_input* in);

struct pnm_image {
    std::int32_t cols = 0;
    std::int32_t rows = 0;
    std::uint32_t maxval = 0;
    std::int32_t format = 0;
    pnm_pixelrows pixels;
};

// Reads the first image of in. On PNM_OK img holds the complete image (the
// caller frees img->pixels with pnm_freerows); on failure img holds no memory
// and err says what and where. The pixel rows may take at most max_bytes.
pnm_status pnm_readimage(pnm_input* in, std::uint64_t max_bytes, pnm_image* img, pnm_error* err);

// Reads only the header of the first image of in (its size, maximum value
// and format), leaving in at the raster; img->pixels stays empty. For a
// program that must know an image's size before it reads the image.
pnm_status pnm_readheader(pnm_input* in, pnm_image* img, pnm_error* err);

// ---- process-level operations ---------------------------------------------

// Records the program's name (the last component of argv[0]) for reports.
// Leaves the argument count and vector as they are.
void pnm_init(int* argc, char** argv);

// Non-zero when arg names keyword (a leading dash included): "--x" is read as
// "-x"; then arg must be a leading part of keyword, at least minchars long.
int pm_keymatch(const char* arg, const char* keyword, int minchars);

// Prints "usage: <program> <usage>" on standard error and exits 1.
[[noreturn]] void pm_usage(const char* usage);

// Opens name for reading as bytes ("-" is standard input). On failure reports
// the name and the system's reason and exits 1.
std::FILE* pm_openr(const char* name);

// What pm_openr reports when name cannot be opened for the reason why (an
// errno value), without the program's name.
std::string pnm_openmessage(const char* name, int why);

// Reads one whole image from f. On any failure reports and exits 1; returns
// only a complete image. The pixel rows may take at most the least of the
// machine's memory, the process's address-space and data-size limits and its
// control group's memory limit; a larger image is refused before anything is
// allocated.
pnm_pixelrows pnm_readpnm(std::FILE* f, std::int32_t* cols, std::int32_t* rows,
                          std::uint32_t* maxval, std::int32_t* format);

// Ends the use of f (standard input included).
void pm_close(std::FILE* f);

// Prints "<program>: <message>" on standard error and exits 1.
[[noreturn]] void pm_error(const char* message);

// The program name that pnm_init recorded ("kestralin" before it).
const char* pm_progname();
