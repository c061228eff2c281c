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
