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

// The data writer's buffer: large enough that writes cost little per byte,
// but no larger than the data with its fill, and taken from the heap, since
// thread stacks may be far smaller. Without it a small one on the stack
// serves (a whole fill block fits in it).
constexpr std::size_t fits_outbuffer = 256u << 10;
constexpr std::size_t fits_fallbackbuffer = 4096;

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
// flag. A colour image's rows are used up: the writer keeps its later
// planes' samples in their memory, and what the rows hold afterwards is
// unspecified.
void fits_writedata(std::FILE* out, const fits_layout& l, pnm_pixelrows& pixels);

// The same through the cap bytes at buf (cap even, at least 2), which the
// writer never touches past cap. fits_writedata passes its large heap buffer,
// or a small one of its own when that cannot be had; tests pass others.
void fits_writedatabuffered(std::FILE* out, const fits_layout& l, pnm_pixelrows& pixels, unsigned char* buf,
                            std::size_t cap);
