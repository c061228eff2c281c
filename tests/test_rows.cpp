// SPDX-License-Identifier: MIT
// Which pages the pixel rows get, span by span, and how far ahead of the
// rows being read their memory is faulted in, driven by made-up times.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "imagelib/pnm_platform.h"
#include "imagelib/pnm_rows.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

constexpr std::size_t span = pnm_hugepage;

// Seconds a span of each kind takes: huge pages at hand, huge pages the
// host must fetch again, ordinary pages.
constexpr double fast = 0.2e-3;
constexpr double slow = 5e-3;
constexpr double ordinary = 0.9e-3;

// What the spans cost: huge ones `huge` each, `then` from span `from` to
// before span `until` (with every, only every every-th span from `from`),
// and slow before span `slow_until`; ordinary ones `ord`.
struct costs {
    double huge;
    std::size_t from, until;
    double then;
    double ord;
    std::size_t every = 0;
    std::size_t slow_until = 0;
};

double cost_of(const costs& c, std::size_t i, bool huge)
{
    const bool then = i >= c.from && i < c.until && (c.every == 0 || (i - c.from) % c.every == 0);
    return !huge ? c.ord : i < c.slow_until ? slow : then ? c.then : c.huge;
}

// The kinds n spans get, one letter each: H huge, O ordinary.
std::string kinds(const costs& c, std::size_t n)
{
    pnm_rowsfill f;
    std::string got;
    for (std::size_t i = 0; i < n; ++i) {
        const bool huge = pnm_hugenext(&f);
        got += huge ? 'H' : 'O';
        pnm_notespan(&f, huge, cost_of(c, i, huge) / static_cast<double>(span));
    }
    return got;
}

std::string times(std::size_t n, char k) { return std::string(n, k); }

}  // namespace

TEST(Rows, PagesFollowWhatEachKindHasCostOfLate)
{
    // Ordinary pages at hand take about 1.4 ms a span; huge ones are tried
    // first, ordinary ones once the huge spans' mean (two at least) is
    // slower, and then whichever has the lower mean over its last spans, the
    // other tried after 16, 32, 64, 128 and at most 256 spans, and again at
    // once while its tries in a row cost less than the leading kind.
    const std::size_t never = 1000;
    struct row {
        const char* what;
        costs c;
        std::string want;
    };
    const row rows[] = {
        {"huge pages at hand", {fast, never, never, fast, ordinary}, times(200, 'H')},
        // The mean of six spans, 1 ms, is still below ordinary pages'.
        {"one slow huge page among fast ones", {fast, 5, 6, slow, ordinary}, times(200, 'H')},
        // The first two spans' mean is 2.6 ms: ordinary pages lead until
        // five fast huge tries in a row bring the huge mean to 0.89 ms.
        {"the first huge page slow", {fast, 0, 1, slow, ordinary},
         "HH" + times(16, 'O') + times(21, 'H') + "O" + times(32, 'H') + "O" + times(64, 'H') + "O" + times(62, 'H')},
        {"the second huge page slow", {fast, 1, 2, slow, ordinary},
         "HH" + times(16, 'O') + times(21, 'H') + "O" + times(32, 'H') + "O" + times(64, 'H') + "O" + times(62, 'H')},
        {"huge pages a little faster than ordinary ones at hand", {1.35e-3, never, never, 0, ordinary}, times(200, 'H')},
        {"every huge page slow",
         {slow, never, never, slow, ordinary},
         "HH" + times(16, 'O') + "H" + times(32, 'O') + "H" + times(64, 'O') + "H" + times(128, 'O') + "H" +
             times(256, 'O') + "H" + times(256, 'O') + "H"},
        {"huge pages a little slower than ordinary ones at hand", {1.5e-3, never, never, 0, 1.45e-3},
         "HH" + times(16, 'O') + "H" + times(32, 'O') + "H"},
        // Three slow huge spans, then fast ones: 18 fast tries in a row
        // bring the huge mean under ordinary pages'.
        {"slow huge pages, then fast ones",
         {slow, 20, never, fast, ordinary},
         "HH" + times(16, 'O') + "H" + times(32, 'O') + times(34, 'H') + "O" + times(32, 'H') + "O" +
             times(64, 'H') + "O" + times(128, 'H') + "O" + times(256, 'H') + "O"},
        // Ten fast spans and four slow ones: a mean of 1.57 ms.
        {"fast huge pages, then slow ones",
         {fast, 10, never, slow, ordinary},
         times(14, 'H') + times(16, 'O') + "H" + times(32, 'O') + "H"},
        {"ordinary pages slower still", {slow, never, never, slow, 2 * slow},
         "HHO" + times(16, 'H') + "O" + times(32, 'H') + "O"},
        // Huge pages cost 1.68 ms a span on the whole, most spans 0.2 ms:
        // each run of tries ends on the next slow one, and the wait doubles.
        {"one huge page in eight very slow",
         {fast, 3, never, 60 * fast, ordinary, 8},
         times(4, 'H') + times(16, 'O') + times(8, 'H') + times(32, 'O') + times(8, 'H') + times(64, 'O') +
             times(8, 'H') + times(128, 'O') + times(8, 'H')},
        // After two slow spans, huge ones cost 0.45 ms a span on the whole,
        // one in four 1.2 ms: a run of tries goes on past a span dearer than
        // ordinary pages while the run as a whole costs less, and the
        // eighteenth brings the huge mean to 0.88 ms.
        {"huge pages cheaper on the whole, one in four a little slow",
         {fast, 0, never, 1.2e-3, ordinary, 4, 2},
         "HH" + times(16, 'O') + times(34, 'H') + "O" + times(32, 'H') + "O"},
        // Thirty slow spans after thirty fast ones; ten of them bring the
        // mean to 1.4 ms, and it takes 35 fast tries to bring it under
        // ordinary pages' again.
        {"huge pages slow for a while",
         {fast, 30, 60, slow, ordinary},
         times(40, 'H') + times(16, 'O') + "H" + times(32, 'O') + times(51, 'H') + "O" + times(32, 'H') + "O"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(kinds(r.c, r.want.size()), r.want) << r.what;
    }
}

namespace {

// The fault-ins of filling rows of cols pixels, rows of them, with the
// made-up times seconds (the last again once they run out).
struct fill_run {
    std::vector<pnm_faultcall> calls;
    std::vector<std::size_t> ready;  // after each row
    std::vector<std::size_t> block_of_call;
    std::vector<std::int32_t> row_of_call;
    std::size_t ncalls = 0;
};

fill_run fill(std::int32_t cols, std::int32_t rows, const std::vector<double>& seconds, pnm_pixelrows* p)
{
    fill_run run;
    run.calls.resize(4096);
    pnm_fakefaults fake;
    fake.seconds = seconds.data();
    fake.nseconds = seconds.size();
    fake.calls = run.calls.data();
    fake.maxcalls = run.calls.size();
    EXPECT_EQ(pnm_initrows(p, cols, rows), PNM_OK);
    pnm_rowsfill f;
    pnm_fakefaultin(&fake);
    for (std::int32_t r = 0; r < rows; ++r) {
        EXPECT_EQ(pnm_blockfor(p, r), PNM_OK);
        const std::size_t before = fake.ncalls;
        pnm_rowsahead(p, r, &f);
        for (std::size_t k = before; k < fake.ncalls; ++k) {
            run.block_of_call.push_back(static_cast<std::size_t>(r / p->blockrows));
            run.row_of_call.push_back(r);
        }
        run.ready.push_back(f.ready);
    }
    pnm_fakefaultin(nullptr);
    run.ncalls = fake.ncalls;
    EXPECT_LE(run.ncalls, run.calls.size());
    run.calls.resize(run.ncalls);
    return run;
}

// Offset of a call in its block.
std::size_t offset(const pnm_pixelrows& p, const fill_run& run, std::size_t k)
{
    return static_cast<std::size_t>(static_cast<const unsigned char*>(run.calls[k].p) -
                                    reinterpret_cast<const unsigned char*>(p.blocks[run.block_of_call[k]]));
}

}  // namespace

TEST(Rows, EachRowIsFaultedInBeforeItIsReadAndAtMostASpanAhead)
{
    // Rows of 120000 bytes, two blocks of which the last is short; rows of
    // 2.4 MB, which span whole huge pages; rows of 1200 bytes in one short
    // block: before a row is read every span it will be written into is
    // faulted in, once, in order, never more than a span past the row's end
    // nor past its block's rows. Rows of 12 MB get two spans ahead of their
    // start, the rest left to their writes, and no span twice.
    struct row {
        std::int32_t cols, rows;
    };
    for (const row& r : {row{10000, 600}, row{200000, 30}, row{100, 7}, row{1000000, 7}}) {
        const std::string what = std::to_string(r.cols) + " x " + std::to_string(r.rows);
        pnm_pixelrows p;
        const fill_run run = fill(r.cols, r.rows, {fast}, &p);
        const std::size_t rowbytes = static_cast<std::size_t>(r.cols) * sizeof(pnm_pixel);
        const bool wide = rowbytes > 2 * span;
        std::size_t next = 0;  // where the next call must start in its block
        std::size_t block = 0;
        std::size_t total = 0;
        for (std::size_t k = 0; k < run.ncalls; ++k) {
            const std::size_t at = offset(p, run, k);
            if (run.block_of_call[k] != block) {
                block = run.block_of_call[k];
                next = 0;
            }
            if (wide) {
                EXPECT_GE(at, next) << what << ", call " << k;
            } else {
                EXPECT_EQ(at, next) << what << ", call " << k;
            }
            EXPECT_EQ(at % span, 0u) << what << ", call " << k;
            // Not into memory the rows before have written.
            EXPECT_GE(at, static_cast<std::size_t>(run.row_of_call[k] % p.blockrows) * rowbytes)
                << what << ", call " << k;
            EXPECT_LE(run.calls[k].bytes, span) << what << ", call " << k;
            // Huge pages come at once; a block's short last span takes
            // ordinary ones, which stop at its rows.
            EXPECT_EQ(run.calls[k].huge, run.calls[k].bytes == span) << what << ", call " << k;
            next = at + run.calls[k].bytes;
            total += run.calls[k].bytes;
        }
        for (std::int32_t i = 0; i < r.rows; ++i) {
            const auto inblock = static_cast<std::size_t>(i % p.blockrows);
            const bool last_block = i / p.blockrows == static_cast<std::int32_t>(p.nblocks) - 1;
            const auto in_last = static_cast<std::size_t>(r.rows - (static_cast<std::int32_t>(p.nblocks) - 1) *
                                                                       p.blockrows);
            const std::size_t rows_end = (last_block ? in_last : static_cast<std::size_t>(p.blockrows)) * rowbytes;
            const std::size_t start = inblock * rowbytes;
            const std::size_t row_end = start + rowbytes;
            const std::size_t ready = run.ready[static_cast<std::size_t>(i)];
            EXPECT_GE(ready, wide ? start + span : row_end) << what << ", row " << i;
            EXPECT_LE(ready, wide ? start + 3 * span : row_end + span) << what << ", row " << i;
            EXPECT_LE(ready, rows_end) << what << ", row " << i;
        }
        if (wide) {
            EXPECT_LT(total, static_cast<std::size_t>(r.rows) * rowbytes / 2) << what;
        } else {
            EXPECT_EQ(total, static_cast<std::size_t>(r.rows) * rowbytes) << what;
        }
        pnm_freerows(&p);
    }
}

TEST(Rows, PagesAreChosenAcrossBlocksAndOnlyWholeSpansAreTimed)
{
    // 559 rows of 120000 bytes to a block, whose 32nd span ends short of its
    // 64 MiB; three blocks, the last of 41 rows (3 spans). Huge spans are
    // slow throughout. Each block goes on from what the ones before it have
    // learnt, and a short span says nothing about a whole one: not counted,
    // it brings the next huge try no nearer.
    std::string want(67, 'O');
    for (const std::size_t k : {0u, 1u, 18u, 52u}) {
        want[k] = 'H';
    }
    std::vector<double> seconds;
    for (const char k : want) {
        seconds.push_back(k == 'H' ? slow : ordinary);
    }
    pnm_pixelrows p;
    const fill_run run = fill(10000, 2 * 559 + 41, seconds, &p);
    ASSERT_EQ(p.nblocks, 3u);
    std::string got;
    for (const pnm_faultcall& c : run.calls) {
        got += c.huge ? 'H' : 'O';
    }
    EXPECT_EQ(got, want);
    // The kind of page each block is told to take: the leading kind for the
    // rest of the block (R) when it changes, a try for its span only (S).
    std::string told;
    for (std::size_t k = 0; k < run.ncalls; ++k) {
        const std::size_t b = run.block_of_call[k];
        const std::size_t rows_end = static_cast<std::size_t>(b + 1 < p.nblocks ? p.blockrows : 41) * 120000;
        const std::size_t advise = run.calls[k].advise;
        told += advise == 0 ? '-' : advise == rows_end - offset(p, run, k) ? 'R' : advise == span ? 'S' : '?';
    }
    EXPECT_EQ(told, "--R" + times(15, '-') + "S" + times(13, '-') + "R" + times(19, '-') + "S" + times(11, '-') +
                        "R--");
    pnm_freerows(&p);
    // 315 rows in one block: 18 whole spans and a short one, on which the
    // huge try that is due then would tell nothing.
    const fill_run one = fill(10000, 315, seconds, &p);
    got.clear();
    for (const pnm_faultcall& c : one.calls) {
        got += c.huge ? 'H' : 'O';
    }
    EXPECT_EQ(got, "HH" + times(17, 'O'));
    pnm_freerows(&p);
}

TEST(Rows, WhereTheSystemTellsNoTimesTheWritesFaultThePagesIn)
{
    // A fault-in that cannot be done (no such call, or it failed) is not
    // tried again for that image, and says nothing about either kind.
    pnm_pixelrows p;
    const fill_run run = fill(10000, 600, {-1}, &p);
    ASSERT_EQ(run.ncalls, 1u);
    EXPECT_TRUE(run.calls[0].huge);
    pnm_freerows(&p);
    const fill_run again = fill(10000, 600, {fast, -1, fast}, &p);
    EXPECT_EQ(again.ncalls, 2u);
    pnm_freerows(&p);
}

#if defined(__linux__)
namespace {

// Bytes of [from, to) in a block that are in memory now (whole pages).
std::size_t resident_bytes(const unsigned char* block, std::size_t from, std::size_t to)
{
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    from = from / page * page;
    std::vector<unsigned char> in((to - from + page - 1) / page);
    if (in.empty() || mincore(const_cast<unsigned char*>(block) + from, to - from, in.data()) != 0) {
        return 0;
    }
    std::size_t n = 0;
    for (unsigned char c : in) {
        n += c & 1;
    }
    return n * page;
}

}  // namespace

TEST(Rows, OrdinaryPagesAreFaultedInASpanAheadAndNeverPastTheRows)
{
    // With huge pages slow, the spans take ordinary pages, which the system
    // really faults in: ahead of the rows read by a span at most, and never
    // into the short block's slack beyond its last row.
    const std::int32_t cols = 10000;  // 120000-byte rows
    pnm_pixelrows p;
    ASSERT_EQ(pnm_initrows(&p, cols, 600), PNM_OK);
    ASSERT_EQ(p.nblocks, 2u) << "the case wants a short last block";
    const std::size_t rowbytes = static_cast<std::size_t>(cols) * sizeof(pnm_pixel);
    const std::size_t lastrows = static_cast<std::size_t>(p.rows - p.blockrows);
    // Slow huge spans, tried now and then: the first block's last span, and
    // the second block's, take ordinary pages.
    std::vector<double> seconds(40, ordinary);
    for (const std::size_t k : {0u, 1u, 18u}) {
        seconds[k] = slow;
    }
    pnm_fakefaults fake;
    fake.seconds = seconds.data();
    fake.nseconds = seconds.size();
    pnm_rowsfill fill;
    // Past the two huge spans of the first block.
    const std::int32_t from = static_cast<std::int32_t>(2 * span / rowbytes) + 1;
    bool faults_ahead = false;
    pnm_fakefaultin(&fake);
    for (std::int32_t b = 0; b < 2; ++b) {
        const std::int32_t first = b * p.blockrows;
        ASSERT_EQ(pnm_blockfor(&p, first), PNM_OK);
        const auto* block = reinterpret_cast<const unsigned char*>(p.blocks[b]);
        const std::size_t rows_end = (b == 0 ? static_cast<std::size_t>(p.blockrows) : lastrows) * rowbytes;
        const std::size_t allocated = (rows_end + span - 1) / span * span;
        if (resident_bytes(block, 0, allocated) != 0) {
            // The short block may come from memory the heap has used before.
            if (b > 0) {
                break;
            }
            pnm_fakefaultin(nullptr);
            pnm_freerows(&p);
            GTEST_SKIP() << "the allocator hands out memory already touched";
        }
        const std::int32_t upto = first + (b == 0 ? from : 3);
        const std::int32_t last = b == 0 ? p.blockrows - 1 : p.rows - 1;
        for (std::int32_t r = first; r <= last; ++r) {
            pnm_rowsahead(&p, r, &fill);
            if (r != upto - 1) {
                continue;
            }
            const std::size_t start = static_cast<std::size_t>(upto - 1 - first) * rowbytes;
            const std::size_t ahead = resident_bytes(block, 0, allocated);
            EXPECT_LE(ahead, (start + rowbytes + span - 1) / span * span) << "block " << b;
            // Where the system faults in ahead at all, each new block is too.
            if (b == 0) {
                faults_ahead = ahead > 0;
            } else if (faults_ahead) {
                EXPECT_GT(ahead, 0u) << "block " << b;
            }
        }
        // The last row: the span would run past the block's rows.
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t past = (rows_end + page - 1) / page * page;
        EXPECT_EQ(resident_bytes(block, past, allocated), 0u) << "block " << b;
    }
    pnm_fakefaultin(nullptr);
    EXPECT_FALSE(fake.ncalls == 0);
    pnm_freerows(&p);
}
#endif
