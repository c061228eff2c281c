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

// How far the block of the row being read is faulted in, and whether huge
// pages have stopped coming at once (for this image, ordinary pages then).
struct pnm_rowsfill {
    std::size_t ready = 0;
    bool ordinary = false;
};

// Before row r is read: faults in the memory ahead of it, so that the rows
// are written into pages at hand. While huge pages come at once, the next
// huge page once row r would run into it; else pnm_prefaultstep bytes beyond
// where row r starts, at least half a step a call. Never past the block's
// rows, nor more than a huge page past the end of row r: a short body under
// a huge header touches little more than it delivers. f starts as {}.
void pnm_rowsahead(const pnm_pixelrows* p, std::int32_t r, pnm_rowsfill* f);
