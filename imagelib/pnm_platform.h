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

// Filling a block, the memory just ahead of the writes is faulted in ahead
// of them: one huge page at a time while huge pages come at once, else this
// many bytes of ordinary pages at a time (few enough that the cleared pages
// are still in the cache when the rows land in them).
constexpr std::size_t pnm_prefaultstep = 1u << 20;
constexpr std::size_t pnm_hugepage = 2u << 20;

// A fault-in slower than this did not find the pages at hand: on a virtual
// machine whose host has taken freed memory back, each page must be fetched
// and cleared again, and huge pages are then several times slower than
// ordinary ones.
constexpr double pnm_atonce_bytes_per_second = 1.5e9;

// From here on [p, p + bytes) of a block from pnm_alignedalloc takes
// ordinary pages, not huge ones. A hint.
void pnm_ordinarypages(void* p, std::size_t bytes);

// Asks the system to fault in the whole pages of [p, p + bytes), part of a
// block from pnm_alignedalloc, ready for writing: one call where the writes
// would fault page by page. False when that went slower than
// pnm_atonce_bytes_per_second; true otherwise, also where the call fails or
// the system lacks it (the writes then fault the pages in).
bool pnm_prefault(void* p, std::size_t bytes);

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

// ---- names, arguments and mapped memory -------------------------------------

// Where the system keeps arguments in a wider form than the program's char
// strings (Windows), replaces argv's entries with those arguments in UTF-8;
// elsewhere leaves them as they are. The strings last as long as the process.
void pnm_utf8args(int argc, char** argv);

// Opens the file named name (UTF-8 on Windows) to read bytes; a directory is
// refused with errno EISDIR. Null with errno set on failure.
std::FILE* pnm_openread(const char* name);

// True where the system has control groups (Linux) whose files bound the
// process's memory.
bool pnm_hascgroups();

// Bytes the process has mapped now: its whole address space, and the part an
// address-space or data-size limit counts as data (private writable memory and
// the stack). False where the system does not say.
bool pnm_mappedbytes(std::uint64_t* addressspace, std::uint64_t* data);
