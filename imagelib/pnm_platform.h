// SPDX-License-Identifier: MIT
// The image library's one seam to the operating system: everything that
// differs between POSIX systems and Windows lives behind these functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The raster loops use the compiler's vector extensions where it has them
// (GCC 12 and later, Clang), and plain loops of the same bytes elsewhere or
// when KESTRALIN_PORTABLE is defined.
#if !defined(KESTRALIN_PORTABLE) && defined(__GNUC__) && defined(__has_builtin)
#if __has_builtin(__builtin_shufflevector)
#define PNM_VECTORS 1
#endif
#endif

// Bytes of physical memory; UINT64_MAX when the system does not say.
std::uint64_t pnm_physicalmemory();

// The soft limits on the process's address space and data size in bytes;
// UINT64_MAX when unlimited or on a system without such limits.
std::uint64_t pnm_addressspacelimit();
std::uint64_t pnm_datasizelimit();

// A block of bytes (a multiple of align, a power of two) aligned to align.
// Null when the memory cannot be had. Freed only with
// pnm_alignedfree.
void* pnm_alignedalloc(std::size_t align, std::size_t bytes);
void pnm_alignedfree(void* p);

// For tests: the n-th call of pnm_alignedalloc from now on (1 for the next)
// fails, as when memory runs out part-way through an image; 0 for none.
void pnm_failalignedalloc(unsigned n);

// True when f is open on a directory.
bool pnm_isdirectory(std::FILE* f);

// Makes standard input and output byte streams where the system tells text
// streams from binary ones (no newline or end-of-file translation).
void pnm_binarystdio();

// The last component of a program path (after '/', and on Windows also '\',
// without ".exe"), copied into buf. Empty when path ends in a separator.
void pnm_programname(const char* path, char* buf, std::size_t len);
