// SPDX-License-Identifier: MIT
// The FITS writers: the primary header block, then the data array with its
// fill, on one stream.
#pragma once

#include <cstddef>
#include <cstdio>

#include "converter/kestralin.h"
#include "imagelib/pnm.h"

constexpr std::size_t fits_block = 2880;
constexpr std::size_t fits_card = 80;

// Formats a real value as "%E" does in the C locale, whatever the locale
// (INF and NAN for the non-finite). out needs 32 bytes; returns the length.
std::size_t fits_formatreal(double v, char* out);

// The same form with as few significant digits, 7 to 17, as read back as
// exactly v: "%E"'s text when that does. out needs 32 bytes.
std::size_t fits_formatexactreal(double v, char* out);

// Fills block with the header: 11 cards (12 for colour) of 80 bytes, then
// blanks to the end of the block.
void fits_formatheader(const fits_layout& l, char block[fits_block]);

// Writes the header block to out. Write errors are left in out's error flag.
void fits_writeheader(std::FILE* out, const fits_layout& l);

// Bytes in the data array (without fill), exact in 64 bits.
std::uint64_t fits_datalength(const fits_layout& l);

// Writes the data array, plane by plane, row by row, big-endian, then zero
// bytes to the end of the last block. Write errors are left in out's error
// flag.
void fits_writedata(std::FILE* out, const fits_layout& l, const pnm_pixelrows& pixels);
