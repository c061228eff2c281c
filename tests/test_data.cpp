// SPDX-License-Identifier: MIT
// The data array: sample order, byte order, the offset form and the fill.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

std::string data_of(const fits_layout& l, const pnm_pixelrows& p)
{
    char* mem = nullptr;
    std::size_t len = 0;
    std::FILE* f = open_memstream(&mem, &len);
    fits_writedata(f, l, p);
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
