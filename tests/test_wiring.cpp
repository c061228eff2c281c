// SPDX-License-Identifier: MIT
// The page strategy as the reader, the platform and the writer put it to
// work: which spans the reader asks to be faulted in as it reads an image,
// whether a fault-in really makes pages resident, and how many writes the
// data array goes out in.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "converter/fits/fits_write.h"
#include "imagelib/pnm.h"
#include "imagelib/pnm_platform.h"
#include "imagelib/pnm_rows.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace {

constexpr std::size_t span = pnm_hugepage;

// Seconds a span takes: huge pages the host must fetch again, ordinary pages.
constexpr double slow = 5e-3;
constexpr double ordinary = 0.8e-3;

// A fault-in as the test compares it: where in its block, how much, which kind.
struct span_call {
    std::size_t block;
    std::size_t at;
    std::size_t bytes;
    bool huge;
    std::size_t advise;
    bool operator==(const span_call&) const = default;
};

std::string text(const span_call& c)
{
    return "block " + std::to_string(c.block) + " at " + std::to_string(c.at) + ", " + std::to_string(c.bytes) +
           " bytes" + (c.huge ? " huge" : " ordinary") + ", advice " + std::to_string(c.advise);
}

// Bytes of rows in block b of p.
std::size_t rows_bytes(const pnm_pixelrows& p, std::size_t b)
{
    const std::int64_t left = static_cast<std::int64_t>(p.rows) - static_cast<std::int64_t>(b) * p.blockrows;
    const std::int64_t n = left < p.blockrows ? left : p.blockrows;
    return static_cast<std::size_t>(n) * static_cast<std::size_t>(p.cols) * sizeof(pnm_pixel);
}

// The recorded calls, placed in the blocks of p.
std::vector<span_call> placed(const pnm_pixelrows& p, const std::vector<pnm_faultcall>& calls)
{
    std::vector<span_call> out;
    for (const pnm_faultcall& c : calls) {
        span_call s{p.nblocks, 0, c.bytes, c.huge, c.advise};
        const auto* at = static_cast<const unsigned char*>(c.p);
        for (std::size_t b = 0; b < p.nblocks; ++b) {
            const auto* base = reinterpret_cast<const unsigned char*>(p.blocks[b]);
            if (base != nullptr && at >= base && at < base + rows_bytes(p, b)) {
                s.block = b;
                s.at = static_cast<std::size_t>(at - base);
            }
        }
        out.push_back(s);
    }
    return out;
}

// Records the fault-ins made while it lives, with made-up times.
struct fault_log {
    std::vector<double> seconds;
    std::vector<pnm_faultcall> calls = std::vector<pnm_faultcall>(4096);
    pnm_fakefaults fake;
    explicit fault_log(std::vector<double> s) : seconds(std::move(s))
    {
        fake.seconds = seconds.data();
        fake.nseconds = seconds.size();
        fake.calls = calls.data();
        fake.maxcalls = calls.size();
        pnm_fakefaultin(&fake);
    }
    ~fault_log() { pnm_fakefaultin(nullptr); }
    std::vector<pnm_faultcall> made() const
    {
        return std::vector<pnm_faultcall>(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(fake.ncalls));
    }
};

// A raw 8-bit gray image, cols x rows: its header, and the header with the
// first body bytes of its raster.
std::string gray_header(std::int32_t cols, std::int32_t rows)
{
    return "P5 " + std::to_string(cols) + " " + std::to_string(rows) + " 255\n";
}

std::vector<unsigned char> gray_image(std::int32_t cols, std::int32_t rows, std::size_t body)
{
    const std::string head = gray_header(cols, rows);
    std::vector<unsigned char> img(head.begin(), head.end());
    for (std::size_t i = 0; i < body; ++i) {
        img.push_back(static_cast<unsigned char>(i * 7 % 251));
    }
    return img;
}

// What the reader has done when a fault-in comes: the input it has
// consumed, the rows it fills; and each fault-in into rows it had read by then.
struct reading {
    const pnm_input* in = nullptr;
    const pnm_image* img = nullptr;
    std::size_t header = 0;  // bytes before the raster
    std::vector<std::string> late;
};

void check_unread(const pnm_faultcall& call, void* context)
{
    auto* r = static_cast<reading*>(context);
    const pnm_pixelrows& p = r->img->pixels;
    const std::size_t done = (r->in->pos - r->header) / static_cast<std::size_t>(p.cols);  // rows read
    const span_call c = placed(p, {call}).front();
    const auto blockrows = static_cast<std::size_t>(p.blockrows);
    const std::size_t rowbytes = static_cast<std::size_t>(p.cols) * sizeof(pnm_pixel);
    const std::size_t unread = c.block * blockrows > done ? 0 : (done - c.block * blockrows) * rowbytes;
    if (c.block >= p.nblocks || c.block != done / blockrows || c.at < unread) {
        r->late.push_back(text(c) + " with " + std::to_string(done) + " rows read");
    }
}

// Reads it with the reader; the image is kept in got when the read succeeds.
// With watch, each fault-in is checked by check_unread.
pnm_status read_gray(const std::vector<unsigned char>& data, std::size_t header, pnm_image* got,
                     reading* watch = nullptr)
{
    pnm_input in;
    pnm_memoryinput(&in, data.data(), data.size());
    if (watch != nullptr) {
        *watch = reading{&in, got, header, {}};
    }
    pnm_error err;
    const pnm_status s = pnm_readimage(&in, 1ull << 32, got, &err);
    pnm_closeinput(&in);
    return s;
}

// Seconds for the calls a fill is to make: huge spans slow, so that what
// the spans have cost of late decides the kinds.
std::vector<double> slow_huge()
{
    std::vector<double> s(200, ordinary);
    for (const std::size_t k : {0u, 1u, 18u, 52u, 118u}) {
        s[k] = slow;
    }
    return s;
}

}  // namespace

TEST(Wiring, TheReaderFaultsInTheRowsAsOneFillAcrossRowsAndBlocks)
{
    // 10000 x 1159 gray: rows of 120000 bytes in memory, 559 to a block,
    // three blocks of which the last is short. The reader asks for the same
    // spans, of the same kinds, as the rows' own fill driven row by row with
    // one state for the whole image: what the spans have cost carries over
    // from row to row and from block to block. Each comes before the row
    // that needs it is read, never into rows read already.
    const std::int32_t cols = 10000;
    const std::int32_t rows = 2 * 559 + 41;
    pnm_image got;
    std::vector<span_call> read;
    reading watch;
    {
        fault_log log(slow_huge());
        log.fake.seen = check_unread;
        log.fake.context = &watch;
        ASSERT_EQ(read_gray(gray_image(cols, rows, static_cast<std::size_t>(cols) * rows),
                            gray_header(cols, rows).size(), &got, &watch),
                  PNM_OK);
        read = placed(got.pixels, log.made());
    }
    EXPECT_TRUE(watch.late.empty()) << watch.late.size() << " fault-ins late, the first: " << watch.late.front();
    ASSERT_EQ(got.pixels.nblocks, 3u);
    pnm_pixelrows p;
    std::vector<span_call> driven;
    {
        fault_log log(slow_huge());
        ASSERT_EQ(pnm_initrows(&p, cols, rows), PNM_OK);
        pnm_rowsfill fill;
        for (std::int32_t r = 0; r < rows; ++r) {
            ASSERT_EQ(pnm_blockfor(&p, r), PNM_OK);
            pnm_rowsahead(&p, r, &fill);
        }
        driven = placed(p, log.made());
    }
    ASSERT_FALSE(driven.empty());
    ASSERT_EQ(read.size(), driven.size());
    for (std::size_t k = 0; k < read.size(); ++k) {
        EXPECT_EQ(read[k], driven[k]) << "call " << k << ": " << text(read[k]) << ", not " << text(driven[k]);
    }
    // Each block's rows whole, in order, from its start.
    std::vector<std::size_t> covered(3, 0);
    for (const span_call& c : read) {
        ASSERT_LT(c.block, 3u);
        EXPECT_EQ(c.at, covered[c.block]) << text(c);
        covered[c.block] = c.at + c.bytes;
    }
    for (std::size_t b = 0; b < 3; ++b) {
        EXPECT_EQ(covered[b], rows_bytes(got.pixels, b)) << "block " << b;
    }
    pnm_freerows(&got.pixels);
    pnm_freerows(&p);
}

TEST(Wiring, AShortBodyHasItsRowsFaultedInAndLittleMore)
{
    // A body that ends inside row k: before the reader found it short, it
    // had row k faulted in, and not more than a span past it. The rows are
    // 120000 bytes in memory, 559 to a block of 600; row 17 is the first
    // to reach into a second span, 559 the first of the second block.
    const std::int32_t cols = 10000;
    const std::int32_t rows = 600;
    const std::size_t rowbytes = static_cast<std::size_t>(cols) * sizeof(pnm_pixel);
    pnm_pixelrows p;
    ASSERT_EQ(pnm_initrows(&p, cols, rows), PNM_OK);
    const auto blockrows = static_cast<std::size_t>(p.blockrows);
    ASSERT_EQ(blockrows, 559u);
    pnm_freerows(&p);
    for (const std::size_t k : {0u, 1u, 16u, 17u, 18u, 35u, 558u, 559u, 560u, 599u}) {
        for (const std::size_t part : {std::size_t{1}, static_cast<std::size_t>(cols) - 1}) {
            const std::size_t body = k * static_cast<std::size_t>(cols) + part;
            const std::string what = "row " + std::to_string(k) + " cut after " + std::to_string(part);
            std::size_t faulted = 0;
            pnm_image got;
            {
                fault_log log({1e-4});
                ASSERT_NE(read_gray(gray_image(cols, rows, body), gray_header(cols, rows).size(), &got), PNM_OK) << what;
                for (const pnm_faultcall& c : log.made()) {
                    faulted += c.bytes;
                }
            }
            // The blocks before in whole; of row k's block, its rows up to
            // the end of row k at least and a span past it at most.
            const std::size_t before = k / blockrows * blockrows * rowbytes;
            const std::size_t inblock = (k % blockrows + 1) * rowbytes;
            const std::size_t block_end = (k < blockrows ? blockrows : rows - blockrows) * rowbytes;
            EXPECT_GE(faulted, before + inblock) << what;
            EXPECT_LE(faulted, before + std::min(inblock + span, block_end)) << what;
        }
    }
}

#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
namespace {

// Which of the pages of [p, p + bytes) are in memory, one flag a page; p
// and bytes whole pages.
std::vector<bool> resident(const void* p, std::size_t bytes)
{
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> in(bytes / page);
    std::vector<bool> out(in.size(), false);
    if (mincore(const_cast<void*>(p), bytes, in.data()) == 0) {
        for (std::size_t i = 0; i < in.size(); ++i) {
            out[i] = (in[i] & 1) != 0;
        }
    }
    return out;
}

std::size_t count_resident(const void* p, std::size_t bytes)
{
    std::size_t n = 0;
    for (const bool r : resident(p, bytes)) {
        n += r ? 1 : 0;
    }
    return n * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Whether the system itself makes pages resident on that call, and mincore
// sees it: false under a user-mode emulator that only says it did.
bool system_populates()
{
    const std::size_t bytes = 16 * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
        return false;
    }
    const bool ok = count_resident(m, bytes) == 0 && madvise(m, bytes, MADV_POPULATE_WRITE) == 0 &&
                    count_resident(m, bytes) == bytes;
    munmap(m, bytes);
    return ok;
}

}  // namespace

TEST(Wiring, AFaultInMakesItsPagesResidentAndNoOthers)
{
    // Fresh memory of three spans, a span's alignment as a block has: the
    // first faulted in in ordinary pages, the second in huge ones, the third
    // left alone. (Mapped here: the allocator may hand out memory used before.)
    if (!system_populates()) {
        GTEST_SKIP() << "the system does not fault pages in on request here";
    }
    const std::size_t mapped = 4 * span;
    void* m = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    auto* p = reinterpret_cast<unsigned char*>((reinterpret_cast<std::uintptr_t>(m) + span - 1) / span * span);
    ASSERT_EQ(count_resident(p, 3 * span), 0u);
    EXPECT_GE(pnm_faultin(p, span, false, 3 * span), 0.0);
    EXPECT_EQ(count_resident(p, span), span);
    EXPECT_EQ(count_resident(p + span, 2 * span), 0u);
    EXPECT_GE(pnm_faultin(p + span, span, true, 2 * span), 0.0);
    EXPECT_EQ(count_resident(p + span, span), span);
    EXPECT_EQ(count_resident(p + 2 * span, span), 0u);
    munmap(m, mapped);
}
#endif

#if defined(__GLIBC__)
namespace {

// A stream that keeps the size of each write it is given and nothing else.
ssize_t count_write(void* cookie, const char*, std::size_t n)
{
    static_cast<std::vector<std::size_t>*>(cookie)->push_back(n);
    return static_cast<ssize_t>(n);
}

}  // namespace

TEST(Wiring, TheDataGoOutInWritesOfTheWholeBuffer)
{
    // The data array and its fill in writes of the writer's 256 KiB buffer,
    // the last one shorter: 1002240 bytes of gray (1000 x 1000 samples and
    // 2240 of fill) in 4 writes, 3 x 700 x 500 samples of 2 bytes and 2880 -
    // 2100000 % 2880 = 2400 bytes of fill in 9. Every write reaches the
    // stream: it has no buffer of its own.
    struct row {
        std::int32_t cols, rows, planes, bitpix;
        std::size_t bytes;
    };
    for (const row& r : {row{1000, 1000, 1, 8, 1002240}, row{700, 500, 3, 16, 2102400}}) {
        const std::string what = std::to_string(r.cols) + " x " + std::to_string(r.rows) + " x " +
                                 std::to_string(r.planes) + ", BITPIX " + std::to_string(r.bitpix);
        fits_layout l;
        l.cols = r.cols;
        l.rows = r.rows;
        l.planes = r.planes;
        l.bitpix = r.bitpix;
        l.maxval = r.bitpix == 8 ? 255 : 65535;
        pnm_pixelrows pixels;
        ASSERT_EQ(pnm_initrows(&pixels, r.cols, r.rows), PNM_OK);
        for (std::int32_t y = 0; y < r.rows; ++y) {
            ASSERT_EQ(pnm_blockfor(&pixels, y), PNM_OK);
            pnm_pixel* row = pnm_row(pixels, y);
            for (std::int32_t x = 0; x < r.cols; ++x) {
                const auto v = static_cast<std::uint32_t>(x + y) & l.maxval;
                row[x] = pnm_pixel{v, v, v};
            }
        }
        std::vector<std::size_t> writes;
        cookie_io_functions_t io{};
        io.write = count_write;
        std::FILE* out = fopencookie(&writes, "w", io);
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(std::setvbuf(out, nullptr, _IONBF, 0), 0);
        fits_writedata(out, l, pixels);
        EXPECT_EQ(std::fclose(out), 0);
        pnm_freerows(&pixels);
        const std::size_t whole = 256u << 10;
        ASSERT_EQ(writes.size(), (r.bytes + whole - 1) / whole) << what;
        for (std::size_t k = 0; k + 1 < writes.size(); ++k) {
            EXPECT_EQ(writes[k], whole) << what << ", write " << k;
        }
        EXPECT_EQ(writes.back(), r.bytes - (writes.size() - 1) * whole) << what;
    }
}
#endif
