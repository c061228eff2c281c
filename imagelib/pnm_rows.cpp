// SPDX-License-Identifier: MIT
// Allocation of the pixel rows: sizes checked before anything is allocated,
// memory taken block by block as the raster arrives.
#include "pnm_rows.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "pnm_platform.h"

#if defined(PNM_ROWSLOG)
#include <cstdio>
namespace {
// Built with PNM_ROWSLOG defined, each whole span's kind, the leading kind,
// its milliseconds, both kinds' mean and the wait go to the file named by
// the environment's PNM_ROWSLOG, a "# run" line before each process's.
std::FILE* rows_log()
{
    static std::FILE* f = std::getenv("PNM_ROWSLOG") ? std::fopen(std::getenv("PNM_ROWSLOG"), "a") : nullptr;
    static bool begun = false;
    if (f != nullptr && !begun) {
        begun = true;
        std::fprintf(f, "# run\n");
    }
    return f;
}
}  // namespace
#endif

namespace {

// A block holds this many bytes of rows at most (but always one whole row):
// large enough that allocation costs nothing per row, small enough that a
// short body under a huge header touches little.
constexpr std::uint64_t block_target_bytes = 64ull << 20;

// Huge pages cut the page faults of filling gigabytes of rows; blocks are
// aligned to them so the kernel can use them. A block too small to hold one
// can never have one: it is ordinary memory of its rows' size, aligned to a
// cache line, so that a small image takes no more than it needs.
constexpr std::size_t block_align = pnm_hugepage;
constexpr std::size_t small_align = 64;

bool small_block(std::uint64_t bytes) { return bytes < pnm_hugepage; }

bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t* out)
{
    if (a != 0 && b > UINT64_MAX / a) {
        return true;
    }
    *out = a * b;
    return false;
}

// Rows per block for rows of cols pixels (cols, rows > 0).
std::uint64_t rows_per_block(std::uint64_t cols, std::uint64_t rows)
{
    const std::uint64_t per = block_target_bytes / (cols * sizeof(pnm_pixel));
    return per < 1 ? 1 : per > rows ? rows : per;
}

// Bytes to allocate for nrows rows of cols pixels, and their alignment: the
// rows rounded up to the block alignment, or a small block's. False when that
// does not fit in a size_t (on a 32-bit system the rounding alone can push a
// size just below SIZE_MAX over).
bool block_bytes(std::uint64_t nrows, std::uint64_t cols, std::size_t* out, std::size_t* align)
{
    std::uint64_t bytes = 0;
    if (mul_overflows(nrows, cols, &bytes) || mul_overflows(bytes, sizeof(pnm_pixel), &bytes) ||
        bytes > UINT64_MAX - (block_align - 1)) {
        return false;
    }
    if (small_block(bytes)) {
        *align = small_align;
        *out = static_cast<std::size_t>((bytes + small_align - 1) / small_align * small_align);
        return true;
    }
    const std::uint64_t whole = (bytes + block_align - 1) / block_align * block_align;
    if (whole > SIZE_MAX) {
        return false;
    }
    *align = block_align;
    *out = static_cast<std::size_t>(whole);
    return true;
}

// Rows in block b: blockrows, fewer in the last block.
std::int64_t rows_in_block(const pnm_pixelrows* p, std::size_t b)
{
    std::int64_t nrows = static_cast<std::int64_t>(p->rows) - static_cast<std::int64_t>(b) * p->blockrows;
    if (nrows > p->blockrows) {
        nrows = p->blockrows;
    }
    return nrows;
}

}  // namespace

pnm_status pnm_sizerows(std::int64_t cols, std::int64_t rows, std::uint64_t max_bytes,
                        pnm_error* err)
{
    std::uint64_t rowbytes = 0;
    std::uint64_t total = 0;
    if (mul_overflows(static_cast<std::uint64_t>(cols), sizeof(pnm_pixel), &rowbytes) ||
        mul_overflows(rowbytes, static_cast<std::uint64_t>(rows), &total)) {
        err->code = PNM_E_OVERFLOW;
        return PNM_E_OVERFLOW;
    }
    // Every block, rounded up to the alignment, must fit in a size_t.
    const std::uint64_t addressable = SIZE_MAX / block_align * block_align;
    if (total > max_bytes || total > addressable) {
        err->code = PNM_E_TOO_LARGE;
        err->value = total;
        err->limit = max_bytes < addressable ? max_bytes : addressable;
        if (addressable < max_bytes) {
            err->limit_name = "address space";  // the caller's limit did not bind
        }
        return PNM_E_TOO_LARGE;
    }
    return PNM_OK;
}

pnm_status pnm_initrows(pnm_pixelrows* p, std::int32_t cols, std::int32_t rows)
{
    *p = pnm_pixelrows{};
    p->cols = cols;
    p->rows = rows;
    if (cols <= 0 || rows <= 0) {
        return PNM_OK;  // no pixels: no blocks
    }
    p->blockrows =
        static_cast<std::int32_t>(rows_per_block(static_cast<std::uint64_t>(cols), static_cast<std::uint64_t>(rows)));
    const std::size_t per_block = static_cast<std::size_t>(p->blockrows);
    p->nblocks = (static_cast<std::size_t>(rows) + per_block - 1) / per_block;
    p->blocks = static_cast<pnm_pixel**>(std::calloc(p->nblocks, sizeof(pnm_pixel*)));
    if (p->blocks == nullptr) {
        *p = pnm_pixelrows{};
        return PNM_E_NOMEM;
    }
    return PNM_OK;
}

pnm_status pnm_blockfor(pnm_pixelrows* p, std::int32_t r)
{
    const std::size_t b = static_cast<std::size_t>(r / p->blockrows);
    if (p->blocks[b] != nullptr) {
        return PNM_OK;
    }
    const std::int64_t nrows = rows_in_block(p, b);
    std::size_t bytes = 0;
    std::size_t align = 0;
    void* mem = nullptr;
    if (!block_bytes(static_cast<std::uint64_t>(nrows), static_cast<std::uint64_t>(p->cols), &bytes, &align) ||
        (mem = pnm_alignedalloc(align, bytes)) == nullptr) {
        return PNM_E_NOMEM;
    }
    p->blocks[b] = static_cast<pnm_pixel*>(mem);
    return PNM_OK;
}

namespace {

// Ordinary pages at hand fault in at about this rate or faster: huge pages
// slower than this are worth trying ordinary ones for.
constexpr double ordinary_seconds_per_byte = 1 / 1.5e9;

// What n spans of one kind have cost a byte of late: the mean of the last
// pnm_costspans of them, infinite for none.
double recent_cost(const double* s, std::uint32_t n)
{
    if (n == 0) {
        return HUGE_VAL;
    }
    const std::uint32_t k = n < pnm_costspans ? n : pnm_costspans;
    double sum = 0;
    for (std::uint32_t i = 0; i < k; ++i) {
        sum += s[i];
    }
    return sum / k;
}

// The kind that has cost less: huge pages on a tie.
bool huge_leads(const pnm_rowsfill* f)
{
    const double huge = recent_cost(f->huge, f->nhuge);
    if (f->nhuge == 0) {
        return true;
    }
    if (f->nordinary == 0) {
        return f->nhuge < 2 || huge <= ordinary_seconds_per_byte;
    }
    return huge <= recent_cost(f->ordinary, f->nordinary);
}

}  // namespace

bool pnm_hugenext(const pnm_rowsfill* f)
{
    const bool lead = huge_leads(f);
    const bool both = f->nhuge > 0 && f->nordinary > 0;
    return both && (f->since >= f->wait || f->tries > 0) ? !lead : lead;
}

void pnm_notespan(pnm_rowsfill* f, bool huge, double seconds_per_byte)
{
    const bool lead = huge_leads(f);
    const bool tried = f->nhuge > 0 && f->nordinary > 0 && huge != lead;
    const double leading = lead ? recent_cost(f->huge, f->nhuge) : recent_cost(f->ordinary, f->nordinary);
    if (huge) {
        f->huge[f->nhuge++ % pnm_costspans] = seconds_per_byte;
    } else {
        f->ordinary[f->nordinary++ % pnm_costspans] = seconds_per_byte;
    }
    if (tried) {
        f->since = 0;
        // Tries in a row that have cost less than the leading kind have it
        // tried again at once: it may be taking the lead.
        f->tried += seconds_per_byte;
        if (f->tried >= leading * ++f->tries || f->tries == pnm_costspans) {
            f->tries = 0;
            f->tried = 0;
            f->wait = f->wait * 2 > pnm_longestwait ? pnm_longestwait : f->wait * 2;
        }
    } else {
        ++f->since;
    }
    if (huge_leads(f) != lead) {
        f->since = 0;
        f->tries = 0;
        f->tried = 0;
        f->wait = pnm_firstwait;
    }
}

void pnm_rowsahead(const pnm_pixelrows* p, std::int32_t r, pnm_rowsfill* f)
{
    const std::int32_t inblock = r % p->blockrows;
    const auto b = static_cast<std::size_t>(r / p->blockrows);
    const std::size_t rowbytes = static_cast<std::size_t>(p->cols) * sizeof(pnm_pixel);
    unsigned char* block = reinterpret_cast<unsigned char*>(p->blocks[b]);
    // Never into the block's slack beyond its rows.
    const std::size_t rows_end = static_cast<std::size_t>(rows_in_block(p, b)) * rowbytes;
    if (inblock == 0) {
        f->ready = 0;  // a new block
        f->rest_huge = true;
    }
    // A small block's rows are faulted in at once, as they are, with no
    // advice: they are ordinary memory, maybe of the heap, and no span of
    // theirs is whole, so their time tells nothing.
    if (small_block(rows_end)) {
        if (f->ready == 0 && !f->blind) {
            f->blind = pnm_faultin(block, rows_end, false, 0) < 0;
        }
        f->ready = rows_end;
        return;
    }
    const std::size_t start = static_cast<std::size_t>(inblock) * rowbytes;
    if (f->ready < start) {
        // A wide row's writes ran past the fault-ins: the span they reached
        // is theirs, and its time would say nothing.
        f->ready = (start + pnm_hugepage - 1) / pnm_hugepage * pnm_hugepage;
        if (f->ready > rows_end) {
            f->ready = rows_end;
        }
    }
    // Two spans at most a row: a wide row's writes fault the rest.
    std::size_t row_end = start + rowbytes;
    if (row_end > f->ready + 2 * pnm_hugepage) {
        row_end = f->ready + 2 * pnm_hugepage;
    }
    while (!f->blind && f->ready < row_end) {
        const std::size_t from = f->ready;
        std::size_t to = (from / pnm_hugepage + 1) * pnm_hugepage;
        if (to > rows_end) {
            to = rows_end;
        }
        // A part of a huge page takes as long as a whole one: its time says
        // nothing, and it takes ordinary pages, so that no huge page runs
        // into the block's slack.
        const bool whole = to - from == pnm_hugepage;
        const bool lead = huge_leads(f);
        const bool huge = whole && pnm_hugenext(f);
        // The leading kind is given for the rest of the block, a try for its
        // span only.
        std::size_t advise = 0;
        if (huge != f->rest_huge) {
            advise = huge == lead ? rows_end - from : to - from;
            if (huge == lead) {
                f->rest_huge = huge;
            }
        }
        const double seconds = pnm_faultin(block + from, to - from, huge, advise);
        f->ready = to;
        if (seconds < 0) {
            f->blind = true;
        } else if (whole) {
#if defined(PNM_ROWSLOG)
            if (rows_log() != nullptr) {
                std::fprintf(rows_log(), "%c %c %.3f %.3f %.3f %u %u\n", huge ? 'H' : 'O', lead ? 'h' : 'o',
                             seconds * 1e3, recent_cost(f->huge, f->nhuge) * pnm_hugepage * 1e3,
                             recent_cost(f->ordinary, f->nordinary) * pnm_hugepage * 1e3, f->since, f->wait);
            }
#endif
            pnm_notespan(f, huge, seconds / static_cast<double>(pnm_hugepage));
        }
    }
}

void pnm_freerows(pnm_pixelrows* p)
{
    if (p->blocks != nullptr) {
        for (std::size_t b = 0; b < p->nblocks; ++b) {
            pnm_alignedfree(p->blocks[b]);
        }
        std::free(p->blocks);
    }
    *p = pnm_pixelrows{};
}
