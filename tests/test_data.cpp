// SPDX-License-Identifier: MIT
// The data array: sample order, byte order, the offset form and the fill.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "converter/fits/fits_write.h"
#include "imagelib/pnm_rows.h"
#include "support/fits_expect.h"

namespace {

// Pixel rows from a row-major list of pixels.
pnm_pixelrows make_rows(int cols, int rows, const std::vector<pnm_pixel>& px)
{
    pnm_pixelrows p;
    EXPECT_EQ(pnm_initrows(&p, cols, rows), PNM_OK);
    for (int r = 0; r < rows && cols > 0; ++r) {
        EXPECT_EQ(pnm_blockfor(&p, r), PNM_OK);
        for (int c = 0; c < cols; ++c) {
            pnm_row(p, r)[c] = px[static_cast<std::size_t>(r * cols + c)];
        }
    }
    return p;
}

std::vector<pnm_pixel> gray(const std::vector<unsigned>& v)
{
    std::vector<pnm_pixel> px;
    for (unsigned x : v) {
        px.push_back({x, x, x});
    }
    return px;
}

// A copy of p's pixels: the writer uses a colour image's rows up, and the
// tests write the same rows in several ways.
pnm_pixelrows copy_of(const pnm_pixelrows& p)
{
    pnm_pixelrows q;
    EXPECT_EQ(pnm_initrows(&q, p.cols, p.rows), PNM_OK);
    for (int r = 0; r < p.rows && p.cols > 0; ++r) {
        EXPECT_EQ(pnm_blockfor(&q, r), PNM_OK);
        std::memcpy(pnm_row(q, r), pnm_row(p, r), static_cast<std::size_t>(p.cols) * sizeof(pnm_pixel));
    }
    return q;
}

// The writer's output from a copy of p; through the cap bytes at buf when
// buf is given.
std::string data_of(const fits_layout& l, const pnm_pixelrows& p, unsigned char* buf = nullptr, std::size_t cap = 0)
{
    char* mem = nullptr;
    std::size_t len = 0;
    std::FILE* f = open_memstream(&mem, &len);
    pnm_pixelrows q = copy_of(p);
    if (buf != nullptr) {
        fits_writedatabuffered(f, l, q, buf, cap);
    } else {
        fits_writedata(f, l, q);
    }
    pnm_freerows(&q);
    std::fclose(f);
    std::string s(mem, len);
    std::free(mem);
    return s;
}

fits_layout layout(int cols, int rows, int planes, int bitpix, std::uint32_t maxval)
{
    fits_layout l;
    l.cols = cols;
    l.rows = rows;
    l.planes = planes;
    l.bitpix = bitpix;
    l.maxval = maxval;
    return l;
}

// The data bytes padded with zeros to a whole block, as a FITS file ends.
std::string padded(std::string data)
{
    data.resize((data.size() + 2879) / 2880 * 2880, '\0');
    return data;
}

}  // namespace

TEST(Data, GrayEightBitRowsInOrderThenZeroFill)
{
    pnm_pixelrows p = make_rows(3, 2, gray({0, 1, 2, 200, 254, 255}));
    EXPECT_EQ(data_of(layout(3, 2, 1, 8, 255), p), padded(std::string("\x00\x01\x02\xc8\xfe\xff", 6)));
    pnm_freerows(&p);
}

TEST(Data, ColourSixteenBitPlanesInOrder)
{
    pnm_pixelrows one = make_rows(1, 1, {{1, 2, 300}});
    EXPECT_EQ(data_of(layout(1, 1, 3, 16, 300), one), padded(std::string("\x00\x01\x00\x02\x01\x2c", 6)));
    pnm_freerows(&one);

    // 2 x 2: all reds (row by row), then all greens, then all blues.
    pnm_pixelrows p = make_rows(2, 2, {{10, 20, 30}, {11, 21, 31}, {12, 22, 32}, {13, 23, 33}});
    EXPECT_EQ(data_of(layout(2, 2, 3, 8, 255), p), padded("\x0a\x0b\x0c\x0d\x14\x15\x16\x17\x1e\x1f\x20\x21"));
    EXPECT_EQ(data_of(layout(2, 2, 3, 16, 256), p),
              padded(be16({10, 11, 12, 13, 20, 21, 22, 23, 30, 31, 32, 33})));
    pnm_freerows(&p);
}

TEST(Data, OneBlockExactlyHasNoFill)
{
    std::vector<unsigned> v(48 * 60);
    for (std::size_t i = 0; i < v.size(); ++i) {
        v[i] = static_cast<unsigned>(i * 7 % 256);
    }
    pnm_pixelrows p = make_rows(48, 60, gray(v));
    const std::string d = data_of(layout(48, 60, 1, 8, 255), p);
    ASSERT_EQ(d.size(), 2880u);
    for (std::size_t i = 0; i < v.size(); ++i) {
        ASSERT_EQ(static_cast<unsigned char>(d[i]), v[i]) << i;
    }
    // 1440 16-bit samples are one block too.
    pnm_pixelrows q = make_rows(40, 36, gray(std::vector<unsigned>(1440, 0x1234)));
    const std::string e = data_of(layout(40, 36, 1, 16, 65535 / 2), q);
    EXPECT_EQ(e, be16(std::vector<unsigned>(1440, 0x1234)));
    pnm_freerows(&p);
    pnm_freerows(&q);
}

TEST(Data, OffsetFormAboveFifteenBits)
{
    // Stored = sample - 32768 in two's complement, that is sample XOR 0x8000.
    pnm_pixelrows p = make_rows(4, 1, gray({0, 32767, 32768, 65535}));
    EXPECT_EQ(data_of(layout(4, 1, 1, 16, 65535), p), padded(be16({0x8000, 0xffff, 0x0000, 0x7fff})));
    EXPECT_EQ(data_of(layout(4, 1, 1, 16, 32768), p), padded(be16({0x8000, 0xffff, 0x0000, 0x7fff})));
    // Up to 32767 samples are stored as they are.
    pnm_pixelrows q = make_rows(2, 1, gray({0, 32767}));
    EXPECT_EQ(data_of(layout(2, 1, 1, 16, 32767), q), padded(be16({0, 32767})));
    pnm_freerows(&p);
    pnm_freerows(&q);
}

TEST(Data, OnePlaneTakesTheThirdComponentAndLowBits)
{
    pnm_pixelrows p = make_rows(2, 1, {{9, 8, 7}, {1, 2, 0x12345}});
    EXPECT_EQ(data_of(layout(2, 1, 1, 8, 255), p), padded("\x07\x45"));
    EXPECT_EQ(data_of(layout(2, 1, 1, 16, 1000), p), padded(be16({7, 0x2345})));
    pnm_freerows(&p);
}

TEST(Data, EmptyImagesWriteNothing)
{
    for (auto [cols, rows] : {std::pair{0, 5}, std::pair{5, 0}, std::pair{0, 0}}) {
        pnm_pixelrows p = make_rows(cols, rows, {});
        EXPECT_EQ(data_of(layout(cols, rows, 3, 16, 1000), p), "") << cols << "x" << rows;
        pnm_freerows(&p);
    }
}

TEST(Data, EveryRowLengthAroundTheWidthsPackedAtOnce)
{
    // Rows of 1 to 40 pixels: whole groups of 4, 8 and 16 samples and every
    // tail after them, each plane, both sample widths, with and without the
    // offset form. Every component has bits above 16 that must not show and
    // differs from its neighbours, so a sample from the wrong pixel, plane
    // or half shows.
    for (int cols = 1; cols <= 40; ++cols) {
        const int rows = 3;
        std::vector<pnm_pixel> px;
        for (int i = 0; i < cols * rows; ++i) {
            const auto u = static_cast<unsigned>(i);
            px.push_back({0xA0000u + u * 0x0101u, 0x50000u + u * 0x0301u + 0x80u, 0xF0000u + u * 0x0705u + 0x40u});
        }
        pnm_pixelrows p = make_rows(cols, rows, px);
        for (int planes : {1, 3}) {
            for (std::uint32_t maxval : {255u, 32767u, 65535u}) {
                const int bitpix = maxval > 255 ? 16 : 8;
                const unsigned flip = maxval > 32767 ? 0x8000u : 0u;
                std::string want;
                std::vector<unsigned> words;
                for (int plane = 0; plane < planes; ++plane) {
                    for (const pnm_pixel& x : px) {
                        const unsigned v = planes == 1 ? x.b : plane == 0 ? x.r : plane == 1 ? x.g : x.b;
                        if (bitpix == 8) {
                            want += static_cast<char>(v & 0xFFu);
                        } else {
                            words.push_back((v & 0xFFFFu) ^ flip);
                        }
                    }
                }
                if (bitpix == 16) {
                    want = be16(words);
                }
                EXPECT_EQ(data_of(layout(cols, rows, planes, bitpix, maxval), p), padded(want))
                    << cols << " columns, " << planes << " planes, maximum " << maxval;
            }
        }
        pnm_freerows(&p);
    }
}

TEST(Data, RowsSpanningBlocksAndBuffers)
{
    // Wide enough that a row fills several output buffers and the rows fill
    // more than one block of pixel rows.
    const int cols = 300000;
    const int rows = 30;
    pnm_pixelrows p;
    ASSERT_EQ(pnm_initrows(&p, cols, rows), PNM_OK);
    ASSERT_GT(p.nblocks, 1u);
    for (int r = 0; r < rows; ++r) {
        ASSERT_EQ(pnm_blockfor(&p, r), PNM_OK);
        for (int c = 0; c < cols; ++c) {
            const unsigned v = static_cast<unsigned>((r * 31 + c) % 65536);
            pnm_row(p, r)[c] = {v, v, v};
        }
    }
    const std::string d = data_of(layout(cols, rows, 1, 16, 65535), p);
    ASSERT_EQ(d.size(), padded(std::string(static_cast<std::size_t>(cols) * rows * 2, '\0')).size());
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; c += 997) {
            const std::size_t i = (static_cast<std::size_t>(r) * cols + static_cast<std::size_t>(c)) * 2;
            const unsigned v = static_cast<unsigned>((r * 31 + c) % 65536) ^ 0x8000u;
            ASSERT_EQ(static_cast<unsigned char>(d[i]), v >> 8) << r << "," << c;
            ASSERT_EQ(static_cast<unsigned char>(d[i + 1]), v & 0xff) << r << "," << c;
        }
    }
    pnm_freerows(&p);
}

TEST(Data, StopsAtTheFirstFailedWrite)
{
    // A stream whose every write fails, as a pipe whose reader has gone, and
    // 2 MB of data that must not be tried again buffer by buffer. Buffered,
    // the header sits in the stream's buffer and the first data write flushes
    // it and fails; unbuffered, the header's own write fails, and the data is
    // not tried at all.
    struct row {
        const char* what;
        int mode;
        int data_writes;  // write calls after the header's
    };
    const row rows[] = {{"buffered", _IOFBF, 1}, {"unbuffered", _IONBF, 0}};
    const int side = 1024;
    pnm_pixelrows p = make_rows(side, side, gray(std::vector<unsigned>(side * side, 40000)));
    const fits_layout l = layout(side, side, 1, 16, 65535);
    for (const row& r : rows) {
        int calls = 0;
        cookie_io_functions_t io{};
        io.write = [](void* cookie, const char*, std::size_t) -> ssize_t {
            ++*static_cast<int*>(cookie);
            errno = EPIPE;
            return -1;
        };
        std::FILE* f = fopencookie(&calls, "w", io);
        ASSERT_NE(f, nullptr);
        std::setvbuf(f, nullptr, r.mode, BUFSIZ);
        fits_writeheader(f, l);
        const int header_writes = calls;
        fits_writedata(f, l, p);
        EXPECT_TRUE(std::ferror(f)) << r.what;
        EXPECT_EQ(calls - header_writes, r.data_writes) << r.what;
        std::fclose(f);
        EXPECT_EQ(calls - header_writes, r.data_writes) << r.what;
    }
    pnm_freerows(&p);
}

TEST(Data, WritesFromASmallThreadStack)
{
    // 128 KiB of stack, as threads elsewhere may have: the writer's buffer
    // must not live there.
    struct job {
        pnm_pixelrows p;
        std::string got;
    } j;
    j.p = make_rows(3, 1, gray({1, 2, 3}));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 << 10), 0);
    pthread_t t;
    ASSERT_EQ(pthread_create(
                  &t, &attr,
                  [](void* arg) -> void* {
                      job* jp = static_cast<job*>(arg);
                      jp->got = data_of(layout(3, 1, 1, 8, 255), jp->p);
                      return nullptr;
                  },
                  &j),
              0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(j.got, padded("\x01\x02\x03"));
    pnm_freerows(&j.p);
}

namespace {

// A component of pixel (r, c) of the generated images: each component its
// own value, over all 16 bits and more.
std::uint32_t component_at(std::int64_t r, std::int64_t c, int comp)
{
    return static_cast<std::uint32_t>((r * 7919 + c * 31) * (2 * comp + 3) + comp) % 0x30000u;
}

pnm_pixelrows generated_rows(int cols, int rows)
{
    pnm_pixelrows p;
    EXPECT_EQ(pnm_initrows(&p, cols, rows), PNM_OK);
    for (int r = 0; r < rows; ++r) {
        EXPECT_EQ(pnm_blockfor(&p, r), PNM_OK);
        pnm_pixel* row = pnm_row(p, r);
        for (int c = 0; c < cols; ++c) {
            row[c] = {component_at(r, c, 0), component_at(r, c, 1), component_at(r, c, 2)};
        }
    }
    return p;
}

// The whole data array of a generated image, from the format's rules: plane
// by plane, row by row, the low 16 bits of each sample (less 32768 in two's
// complement in the offset form), high byte first; then zeros to a whole
// number of 2880-byte blocks.
std::string generated_data(const fits_layout& l)
{
    std::string d;
    d.reserve(static_cast<std::size_t>(fits_datalength(l)) + 2880);
    for (int p = 0; p < l.planes; ++p) {
        for (int r = 0; r < l.rows; ++r) {
            for (int c = 0; c < l.cols; ++c) {
                const std::uint32_t v = component_at(r, c, l.planes == 3 ? p : 2) & 0xffffu;
                if (l.bitpix == 8) {
                    d += static_cast<char>(v & 0xffu);
                } else {
                    const std::uint32_t w = l.maxval > 32767 ? (v + 0x10000u - 0x8000u) & 0xffffu : v;
                    d += static_cast<char>(w >> 8);
                    d += static_cast<char>(w & 0xffu);
                }
            }
        }
    }
    const std::size_t rem = d.size() % 2880;
    return rem == 0 ? d : d + std::string(2880 - rem, '\0');
}

// Through a buffer of cap bytes with guard bytes behind it: the output, and
// whether the writer left the guard alone.
std::string data_through(const fits_layout& l, const pnm_pixelrows& p, std::size_t cap, bool* guard_intact)
{
    const std::size_t guard = 4096;
    std::vector<unsigned char> buf(cap + guard, 0xa5);
    const std::string s = data_of(l, p, buf.data(), cap);
    *guard_intact = std::all_of(buf.begin() + static_cast<std::ptrdiff_t>(cap), buf.end(),
                                [](unsigned char b) { return b == 0xa5; });
    return s;
}

}  // namespace

TEST(Data, FillAroundTheEndsOfTheBufferAndOfABlock)
{
    // Data that ends 0, 1 and 2879 bytes before and after the output
    // buffer's end, a block boundary below it and one above it, and two
    // buffers' end: the fill starts in a full buffer, crosses its end, or
    // is cut to the room left. Written through the large buffer, through the
    // small one that serves when the large cannot be had, and by
    // fits_writedata itself; each as one row and as rows of about equal
    // sides; every byte compared.
    struct kind {
        const char* what;
        int planes;
        int bitpix;
        std::uint32_t maxval;
    };
    const kind kinds[] = {
        {"gray 8-bit", 1, 8, 255},
        {"gray 16-bit", 1, 16, 1000},
        {"gray 16-bit offset form", 1, 16, 65535},
        {"colour 8-bit", 3, 8, 255},
        {"colour 16-bit", 3, 16, 65535},
    };
    const long offsets[] = {-2879, -1, 0, 1, 2879};
    for (const std::size_t cap : {fits_outbuffer, fits_fallbackbuffer}) {
        const std::size_t block_below = cap / 2880 * 2880;
        const std::size_t ends[] = {cap, block_below, block_below + 2880, 2 * cap};
        for (const kind& k : kinds) {
            const std::size_t unit = static_cast<std::size_t>(k.planes * k.bitpix / 8);
            std::vector<std::size_t> sizes;
            for (const std::size_t end : ends) {
                for (const long off : offsets) {
                    // Other kinds take the nearest whole pixel at or below.
                    const std::size_t n = (end + static_cast<std::size_t>(off)) / unit * unit;
                    if (n > 0 && std::find(sizes.begin(), sizes.end(), n) == sizes.end()) {
                        sizes.push_back(n);
                    }
                }
            }
            for (const std::size_t n : sizes) {
                const int pixels = static_cast<int>(n / unit);
                int side = 1;
                for (int d = 1; d * d <= pixels; ++d) {
                    side = pixels % d == 0 ? d : side;
                }
                for (const int rows : {1, side}) {
                    const fits_layout l = layout(pixels / rows, rows, k.planes, k.bitpix, k.maxval);
                    const std::string what = std::string(k.what) + " " + std::to_string(l.cols) + " x " +
                                             std::to_string(l.rows) + ", buffer " + std::to_string(cap);
                    pnm_pixelrows p = generated_rows(l.cols, l.rows);
                    const std::string want = generated_data(l);
                    bool intact = false;
                    EXPECT_EQ(fits_mismatch(data_through(l, p, cap, &intact), want), "") << what;
                    EXPECT_TRUE(intact) << what << ": written past the buffer";
                    if (cap == fits_outbuffer) {
                        EXPECT_EQ(fits_mismatch(data_of(l, p), want), "") << what << ", by fits_writedata";
                    }
                    pnm_freerows(&p);
                }
            }
        }
    }
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(Data, SmallBufferServesWhenTheLargeCannotBeHad)
{
    // In a child whose memory is used up (an address-space limit a little
    // above what it holds, then allocations until they fail), fits_writedata
    // must write through its small buffer: the whole output of data that
    // fills it more than once, with the fill crossing its end.
    const fits_layout l = layout(3 * 2880 + 7, 1, 1, 8, 255);
    pnm_pixelrows p = generated_rows(l.cols, l.rows);
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    static char stream_buffer[BUFSIZ];
    std::setvbuf(f, stream_buffer, _IOFBF, sizeof stream_buffer);
    const pid_t pid = fork();
    if (pid == 0) {
        long pages = 0;
        std::FILE* statm = std::fopen("/proc/self/statm", "r");
        if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) {
            _exit(77);
        }
        std::fclose(statm);
        const rlim_t held = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
        // The hard limit too: lowering it needs no privilege, and a hard
        // limit already set may not read back whole through a 32-bit rlim_t.
        const struct rlimit lim = {held + (rlim_t{4} << 20), held + (rlim_t{4} << 20)};
        setrlimit(RLIMIT_AS, &lim);
        // Each block holds the previous one's address, so nothing else needs
        // memory; past 256 MiB the limit does not bite here.
        void* chain = nullptr;
        std::size_t taken = 0;
        for (std::size_t size = 64u << 10; size >= 16; size /= 2) {
            while (void* b = std::malloc(size)) {
                std::memcpy(b, &chain, sizeof chain);
                chain = b;
                taken += size;
                if (taken > (256u << 20)) {
                    _exit(77);
                }
            }
        }
        if (std::malloc(fits_outbuffer) != nullptr) {
            _exit(77);
        }
        fits_writedata(f, l, p);
        _exit(std::fflush(f) == 0 ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    if (WIFEXITED(st) && WEXITSTATUS(st) == 77) {
        std::fclose(f);
        pnm_freerows(&p);
        GTEST_SKIP() << "memory cannot be used up here";
    }
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the child ended with status " << st;
    std::string got;
    std::rewind(f);
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) {
        got.append(chunk, n);
    }
    std::fclose(f);
    EXPECT_EQ(fits_mismatch(got, generated_data(l)), "");
    pnm_freerows(&p);
}
#endif
