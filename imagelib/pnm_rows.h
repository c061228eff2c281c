// SPDX-License-Identifier: MIT
// Inside the image library: sizing and block allocation of pixel rows.
#pragma once

#include "pnm.h"

// Checks that cols x rows pixels fit in max_bytes without overflow. Fills
// err's code (and value/limit) on failure. Allocates nothing.
pnm_status pnm_sizerows(std::int64_t cols, std::int64_t rows, std::uint64_t max_bytes,
                        pnm_error* err);

// Prepares p for cols x rows pixels, already sized by pnm_sizerows: only the
// small table of blocks is allocated.
pnm_status pnm_initrows(pnm_pixelrows* p, std::int32_t cols, std::int32_t rows);

// Makes sure the block that holds row r is allocated.
pnm_status pnm_blockfor(pnm_pixelrows* p, std::int32_t r);

// Before each row is read, the memory it will be written into is faulted in
// a span at a time (a huge page's worth, pnm_hugepage bytes), each span in
// huge pages or in ordinary ones, whichever has cost less a byte of late.
// Huge pages are several times faster than ordinary ones while the host has
// the memory at hand, and several times slower where it has taken it back
// and must fetch and clear it again; a block may hold both kinds of memory.

// The leading kind runs this many spans before the other is tried again
// once it takes the lead. Tries go on at once while those in a row have cost
// less a byte together than the leading kind, up to pnm_costspans of them
// (by then the other's cost is all of fresh spans); a run of tries that ends
// without the lead doubles the wait, up to the longest.
constexpr std::uint32_t pnm_firstwait = 16;
constexpr std::uint32_t pnm_longestwait = 256;

// A kind's cost is the mean over its last this many whole spans, in which a
// slow span among fast ones counts for all it cost: where huge pages come
// slow only now and then, those few make most of their time, and a median
// of the last few, which passed them over, kept huge pages at twice the
// cost of ordinary ones.
constexpr std::uint32_t pnm_costspans = 128;

// What the fill of one image has learnt of its pages. f starts as {}.
struct pnm_rowsfill {
    std::size_t ready = 0;                 // bytes of the current block faulted in
    bool rest_huge = true;                 // the kind the block is told to take beyond
    double huge[pnm_costspans] = {};       // seconds a byte of the last whole spans of
    double ordinary[pnm_costspans] = {};   // each kind, the n-th at n % pnm_costspans
    std::uint32_t nhuge = 0;               // whole spans timed of each kind
    std::uint32_t nordinary = 0;
    std::uint32_t since = 0;               // spans of the leading kind since the other's try
    std::uint32_t wait = pnm_firstwait;
    std::uint32_t tries = 0;               // tries in a row of the other kind
    double tried = 0;                      // and their seconds a byte together
    bool blind = false;                    // the system tells no times: the writes fault
};

// Whether the next span takes huge pages. Huge pages until one has been
// timed; ordinary ones are tried once the huge spans (two at least) have
// cost more than ordinary pages at hand usually do; after that the kind
// that has cost less, the other now and then.
bool pnm_hugenext(const pnm_rowsfill* f);

// Notes that a whole span of the kind pnm_hugenext chose took
// seconds_per_byte.
void pnm_notespan(pnm_rowsfill* f, bool huge, double seconds_per_byte);

// Before row r is read: faults in the spans of its block that the row will
// be written into, so that it lands in pages at hand; two spans at most,
// beyond what is faulted in already. Never past the block's rows, nor more
// than a span past the end of row r: a short body under a huge header
// touches little more than it delivers.
void pnm_rowsahead(const pnm_pixelrows* p, std::int32_t r, pnm_rowsfill* f);

// ---- the rows after the header ------------------------------------------------

// Grows the buffer of a stream source (from pnm_openinput) whose header has
// been read to what the raster of img needs, up to its largest size; left as
// it is when that memory cannot be had.
void pnm_sizeinput(pnm_input* in, const pnm_image& img);

// Reads the rows of img, whose header pnm_readheader has read from in, as
// pnm_readimage does after the header: within max_bytes, and on failure
// holding no memory, err saying what and where.
pnm_status pnm_readrows(pnm_input* in, std::uint64_t max_bytes, pnm_image* img, pnm_error* err);
