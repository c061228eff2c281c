// SPDX-License-Identifier: MIT
// The image library's one seam to the operating system: everything that
// differs between POSIX systems and Windows lives behind these functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// The raster loops use the compiler's vector extensions where it has them
// (GCC 12 and later, Clang), and plain loops of the same bytes elsewhere or
// when KESTRALIN_PORTABLE is defined.
#if !defined(KESTRALIN_PORTABLE) && defined(__GNUC__) && defined(__has_builtin)
#if __has_builtin(__builtin_shufflevector)
#define PNM_VECTORS 1
#endif
#endif

#if defined(PNM_VECTORS)
// Which half of a lane comes first in memory, by which the vector loops
// pick their lanes: the high one on a big-endian system.
constexpr bool pnm_bigendian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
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

// Blocks are faulted in a huge page's span at a time, each span in huge
// pages or in ordinary ones.
constexpr std::size_t pnm_hugepage = 2u << 20;

// Faults in the whole pages of [p, p + bytes), part of a block from
// pnm_alignedalloc, ready for writing: one call where the writes would fault
// page by page. Where advise is not 0, [p, p + advise) is first told to take
// pages of the kind huge says from then on, huge or ordinary ones (the block
// takes huge pages from its allocation on). Returns the seconds it took;
// negative where the call failed or the system lacks it (the writes then
// fault the pages in).
double pnm_faultin(void* p, std::size_t bytes, bool huge, std::size_t advise);

// For tests: while set by pnm_fakefaultin, pnm_faultin still does its work
// but returns the next of seconds (the last again once they run out) and
// notes each call in calls, up to maxcalls of them; where seen is set, it is
// told of each call before the work, so that a test can look at what its
// caller has done by then.
struct pnm_faultcall {
    const void* p;
    std::size_t bytes;
    bool huge;
    std::size_t advise;
};
struct pnm_fakefaults {
    const double* seconds = nullptr;
    std::size_t nseconds = 0;
    pnm_faultcall* calls = nullptr;
    std::size_t maxcalls = 0;
    std::size_t ncalls = 0;  // calls so far, also past maxcalls
    void (*seen)(const pnm_faultcall& call, void* context) = nullptr;
    void* context = nullptr;
};
void pnm_fakefaultin(pnm_fakefaults* fake);  // null: real times again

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

// The whole of the small file named path (a control group's or /proc's) in
// text; false, with text empty or partial, where it cannot be opened or read.
bool pnm_readsmallfile(const char* path, std::string* text);

// Bytes the process has mapped now: its whole address space, and the part an
// address-space or data-size limit counts as data (private writable memory and
// the stack). False where the system does not say.
bool pnm_mappedbytes(std::uint64_t* addressspace, std::uint64_t* data);
