// SPDX-License-Identifier: MIT
// The FITS data array: samples streamed from the pixel rows through a buffer
// of our own, big-endian, then zero fill to the block boundary.
#include <cstdlib>
#include <cstring>

#include "fits_write.h"
#include "imagelib/pnm_platform.h"

namespace {

struct sink {
    std::FILE* out;
    unsigned char* buf;
    std::size_t cap;
    std::size_t len;
    bool failed;  // a write failed: nothing more is tried, the error stays in out
};

inline void drain(sink* s)
{
    if (s->len > 0 && !s->failed) {
        s->failed = std::fwrite(s->buf, 1, s->len, s->out) != s->len;
    }
    s->len = 0;
}

// Room for n whole samples of `bytes` each in s, at most `left`.
inline std::size_t room(sink* s, std::size_t bytes, std::size_t left)
{
    if (s->len + bytes > s->cap) {
        drain(s);
    }
    const std::size_t n = (s->cap - s->len) / bytes;
    return n < left ? n : left;
}

void put_zeros(sink* s, std::size_t n)
{
    while (n > 0) {
        const std::size_t k = room(s, 1, n);
        std::memset(s->buf + s->len, 0, k);
        s->len += k;
        n -= k;
    }
}

#if defined(PNM_VECTORS)
// These vectors never cross a function boundary that another object sees
// (all of it is in this file's anonymous namespace), so the note that a
// target without SSE passes them otherwise does not concern us.
#pragma GCC diagnostic ignored "-Wpsabi"

using fits_v4u = std::uint32_t __attribute__((vector_size(16)));
using fits_v8h = std::uint16_t __attribute__((vector_size(16)));
using fits_v16b = unsigned char __attribute__((vector_size(16)));

// A 4 x 4 transpose: lane j of the i-th of a, b, c, d becomes what lane i of
// the j-th was.
inline void transpose(fits_v4u& a, fits_v4u& b, fits_v4u& c, fits_v4u& d)
{
    const fits_v4u ab0 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
    const fits_v4u ab1 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
    const fits_v4u cd0 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
    const fits_v4u cd1 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
    a = __builtin_shufflevector(ab0, cd0, 0, 1, 4, 5);
    b = __builtin_shufflevector(ab0, cd0, 2, 3, 6, 7);
    c = __builtin_shufflevector(ab1, cd1, 0, 1, 4, 5);
    d = __builtin_shufflevector(ab1, cd1, 2, 3, 6, 7);
}

// The processor's own prefetching stops at each 4 KiB page; on ordinary
// pages the loads would wait at every one. The pixels this far on are asked
// for as each sixteen are loaded (three lines).
constexpr std::size_t fits_ahead = 4096;

inline void fetch_ahead(const pnm_pixel* p)
{
    const char* a = reinterpret_cast<const char*>(p) + fits_ahead;
    __builtin_prefetch(a, 0, 0);
    __builtin_prefetch(a + 64, 0, 0);
    __builtin_prefetch(a + 128, 0, 0);
}

// Words 4m to 4m + 3 of pixels 4i to 4i + 3 of the sixteen at p, for i = 0
// to 3, transposed into a, b, c, d. Each is loaded on its own: copied as one
// block of twelve, they went through the stack.
inline void transpose_at(const pnm_pixel* p, int m, fits_v4u& a, fits_v4u& b, fits_v4u& c, fits_v4u& d)
{
    const auto* w = reinterpret_cast<const unsigned char*>(p) + 16 * m;
    std::memcpy(&a, w, 16);
    std::memcpy(&b, w + 48, 16);
    std::memcpy(&c, w + 96, 16);
    std::memcpy(&d, w + 144, 16);
    transpose(a, b, c, d);
}

// The components of sixteen pixels, each as four vectors: lane i of x[k][q]
// is component k of pixel 4i + q. The 48 words, of which word 12i + 3q + k is
// that component, in three 4 x 4 transposes.
inline void take16(const pnm_pixel* p, fits_v4u x[3][4])
{
    fetch_ahead(p);
    transpose_at(p, 0, x[0][0], x[1][0], x[2][0], x[0][1]);
    transpose_at(p, 1, x[1][1], x[2][1], x[0][2], x[1][2]);
    transpose_at(p, 2, x[2][2], x[0][3], x[1][3], x[2][3]);
}

// Sixteen 8-bit samples in order from the four vectors of one component.
inline fits_v4u bytes16(const fits_v4u x[4])
{
    constexpr int s = pnm_bigendian ? 24 : 0;  // where pixel 4i goes in lane i
    constexpr int t = pnm_bigendian ? -8 : 8;
    return (x[0] & 0xFFu) << s | (x[1] & 0xFFu) << (s + t) | (x[2] & 0xFFu) << (s + 2 * t) |
           (x[3] & 0xFFu) << (s + 3 * t);
}

// Sixteen 16-bit samples in order, XORed with flip and high byte first,
// from the four vectors of one component.
inline void words16(const fits_v4u x[4], std::uint32_t flip, fits_v4u out[2])
{
    constexpr int s = pnm_bigendian ? 16 : 0;
    const fits_v4u ab = ((x[0] & 0xFFFFu) ^ flip) << s | ((x[1] & 0xFFFFu) ^ flip) << (16 - s);
    const fits_v4u cd = ((x[2] & 0xFFFFu) ^ flip) << s | ((x[3] & 0xFFFFu) ^ flip) << (16 - s);
    fits_v4u lo = __builtin_shufflevector(ab, cd, 0, 4, 1, 5);
    fits_v4u hi = __builtin_shufflevector(ab, cd, 2, 6, 3, 7);
    if constexpr (!pnm_bigendian) {
        lo = (lo >> 8 & 0x00FF00FFu) | (lo << 8 & 0xFF00FF00u);
        hi = (hi >> 8 & 0x00FF00FFu) | (hi << 8 & 0xFF00FF00u);
    }
    out[0] = lo;
    out[1] = hi;
}
#endif

// A sample as it is written: one byte, or two high byte first, XORed with
// flip (0x8000 for the offset form, else 0).
template <int bytes>
inline void put_sample(unsigned char* d, std::uint32_t v, std::uint32_t flip)
{
    if constexpr (bytes == 1) {
        d[0] = static_cast<unsigned char>(v);
    } else {
        const std::uint32_t w = (v & 0xFFFFu) ^ flip;
        d[0] = static_cast<unsigned char>(w >> 8);
        d[1] = static_cast<unsigned char>(w & 0xFFu);
    }
}

// n gray samples, each pixel's third component, from p into d.
template <int bytes>
void pack_gray(unsigned char* d, const pnm_pixel* p, std::size_t n, std::uint32_t flip)
{
    std::size_t i = 0;
#if defined(PNM_VECTORS)
    for (; i + 16 <= n; i += 16) {
        fits_v4u x[3][4];
        take16(p + i, x);
        if constexpr (bytes == 1) {
            const fits_v4u v = bytes16(x[2]);
            std::memcpy(d + i, &v, 16);
        } else {
            fits_v4u v[2];
            words16(x[2], flip, v);
            std::memcpy(d + 2 * i, v, 32);
        }
    }
#endif
    for (; i < n; ++i) {
        put_sample<bytes>(d + bytes * i, p[i].b, flip);
    }
}

// A gray row.
template <int bytes>
void put_gray(sink* s, const pnm_pixel* row, std::int32_t cols, std::uint32_t flip)
{
    std::size_t c = 0;
    while (c < static_cast<std::size_t>(cols)) {
        const std::size_t n = room(s, bytes, static_cast<std::size_t>(cols) - c);
        pack_gray<bytes>(s->buf + s->len, row + c, n, flip);
        s->len += bytes * n;
        c += n;
    }
}

// A colour image's later planes: while the first plane goes out, each
// pixel's second and third samples are stored, as they will be written, in
// the block's own memory, and the later planes read them from there: 2 or 4
// bytes a pixel, in long runs, where the pixels take 12 spread over the rows.
// Row i of a block keeps them from byte 2 * bytes * cols * i of the block on:
// its second samples, then its third, each a run of cols. The block's first
// row, whose own pixels lie there, keeps them as pairs (pixel c at byte
// 2 * bytes * c). Either way a sample goes only where the pixels have
// already been read.
struct stash {
    unsigned char* second;
    unsigned char* third;
    std::size_t step;  // bytes from one pixel's sample to the next one's
};

template <int bytes>
stash stash_of(const pnm_pixelrows& pixels, std::int32_t r)
{
    const auto i = static_cast<std::size_t>(r % pixels.blockrows);
    const std::size_t run = bytes * static_cast<std::size_t>(pixels.cols);
    unsigned char* at = reinterpret_cast<unsigned char*>(pixels.blocks[r / pixels.blockrows]) + 2 * run * i;
    return i == 0 ? stash{at, at + bytes, 2 * bytes} : stash{at, at + run, bytes};
}

// Pixels [0, n) of p: their first samples to d, the other two to pixels
// [c, c + n) of st.
template <int bytes>
void split_first(unsigned char* d, const stash& st, std::size_t c, const pnm_pixel* p, std::size_t n,
                 std::uint32_t flip)
{
    unsigned char* g = st.second + st.step * c;
    unsigned char* b = st.third + st.step * c;
    std::size_t i = 0;
#if defined(PNM_VECTORS)
    // All sixteen pixels are loaded before their samples are stored.
    for (; i + 16 <= n; i += 16) {
        fits_v4u x[3][4];
        take16(p + i, x);
        if constexpr (bytes == 1) {
            const fits_v4u r = bytes16(x[0]);
            const auto gv = reinterpret_cast<fits_v16b>(bytes16(x[1]));
            const auto bv = reinterpret_cast<fits_v16b>(bytes16(x[2]));
            std::memcpy(d + i, &r, 16);
            if (st.step == bytes) {
                std::memcpy(g + i, &gv, 16);
                std::memcpy(b + i, &bv, 16);
            } else {
                const fits_v16b lo =
                    __builtin_shufflevector(gv, bv, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
                const fits_v16b hi =
                    __builtin_shufflevector(gv, bv, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
                std::memcpy(g + 2 * i, &lo, 16);
                std::memcpy(g + 2 * i + 16, &hi, 16);
            }
        } else {
            fits_v4u r[2];
            fits_v4u gv[2];
            fits_v4u bv[2];
            words16(x[0], flip, r);
            words16(x[1], flip, gv);
            words16(x[2], flip, bv);
            std::memcpy(d + 2 * i, r, 32);
            if (st.step == bytes) {
                std::memcpy(g + 2 * i, gv, 32);
                std::memcpy(b + 2 * i, bv, 32);
            } else {
                for (int h = 0; h < 2; ++h) {
                    const auto gw = reinterpret_cast<fits_v8h>(gv[h]);
                    const auto bw = reinterpret_cast<fits_v8h>(bv[h]);
                    const fits_v8h lo = __builtin_shufflevector(gw, bw, 0, 8, 1, 9, 2, 10, 3, 11);
                    const fits_v8h hi = __builtin_shufflevector(gw, bw, 4, 12, 5, 13, 6, 14, 7, 15);
                    std::memcpy(g + 4 * i + 32 * h, &lo, 16);
                    std::memcpy(g + 4 * i + 32 * h + 16, &hi, 16);
                }
            }
        }
    }
#endif
    for (; i < n; ++i) {
        const pnm_pixel x = p[i];  // whole before its bytes are overwritten
        put_sample<bytes>(d + bytes * i, x.r, flip);
        put_sample<bytes>(g + st.step * i, x.g, flip);
        put_sample<bytes>(b + st.step * i, x.b, flip);
    }
}

// Sample `which` (0 or 1) of each of n stored pairs at pk to d.
template <int bytes>
void take_pairs(unsigned char* d, const unsigned char* pk, std::size_t n, int which)
{
    std::size_t i = 0;
#if defined(PNM_VECTORS)
    constexpr std::size_t per = 16 / bytes;
    for (; i + per <= n; i += per) {
        fits_v16b a;
        fits_v16b b;
        std::memcpy(&a, pk + 2 * bytes * i, 16);
        std::memcpy(&b, pk + 2 * bytes * i + 16, 16);
        fits_v16b v;
        if constexpr (bytes == 1) {
            v = which == 0 ? __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30)
                           : __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
        } else {
            const fits_v8h aw = reinterpret_cast<fits_v8h>(a);
            const fits_v8h bw = reinterpret_cast<fits_v8h>(b);
            v = reinterpret_cast<fits_v16b>(which == 0 ? __builtin_shufflevector(aw, bw, 0, 2, 4, 6, 8, 10, 12, 14)
                                                       : __builtin_shufflevector(aw, bw, 1, 3, 5, 7, 9, 11, 13, 15));
        }
        std::memcpy(d + bytes * i, &v, 16);
    }
#endif
    for (; i < n; ++i) {
        std::memcpy(d + bytes * i, pk + 2 * bytes * i + bytes * which, bytes);
    }
}

// The first plane of a colour row, storing the others.
template <int bytes>
void put_first(sink* s, const pnm_pixelrows& pixels, std::int32_t r, std::uint32_t flip)
{
    const pnm_pixel* row = pnm_row(pixels, r);
    const stash st = stash_of<bytes>(pixels, r);
    std::size_t c = 0;
    while (c < static_cast<std::size_t>(pixels.cols)) {
        const std::size_t n = room(s, bytes, static_cast<std::size_t>(pixels.cols) - c);
        split_first<bytes>(s->buf + s->len, st, c, row + c, n, flip);
        s->len += bytes * n;
        c += n;
    }
}

// The second (which 0) or third (1) plane of a colour row that put_first
// has written.
template <int bytes>
void put_stored(sink* s, const pnm_pixelrows& pixels, std::int32_t r, int which)
{
    const stash st = stash_of<bytes>(pixels, r);
    const unsigned char* run = which == 0 ? st.second : st.third;
    std::size_t c = 0;
    while (c < static_cast<std::size_t>(pixels.cols)) {
        const std::size_t n = room(s, bytes, static_cast<std::size_t>(pixels.cols) - c);
        if (st.step == bytes) {
            std::memcpy(s->buf + s->len, run + bytes * c, bytes * n);
        } else {
            take_pairs<bytes>(s->buf + s->len, st.second + 2 * bytes * c, n, which);
        }
        s->len += bytes * n;
        c += n;
    }
}

}  // namespace

std::uint64_t fits_datalength(const fits_layout& l)
{
    return static_cast<std::uint64_t>(l.cols) * static_cast<std::uint64_t>(l.rows) *
           static_cast<std::uint64_t>(l.planes) * static_cast<std::uint64_t>(l.bitpix / 8);
}

void fits_writedatabuffered(std::FILE* out, const fits_layout& l, pnm_pixelrows& pixels, unsigned char* buf,
                            std::size_t cap)
{
    // After a failed header write (a reader that has gone) nothing more is tried.
    sink s{out, buf, cap, 0, std::ferror(out) != 0};
    if (l.cols > 0 && l.rows > 0) {
        const std::uint32_t flip = fits_unsignedform(l) ? 0x8000u : 0u;
        if (l.planes == 3) {
            for (int p = 0; p < 3 && !s.failed; ++p) {
                for (std::int32_t r = 0; r < l.rows && !s.failed; ++r) {
                    if (p == 0) {
                        l.bitpix == 16 ? put_first<2>(&s, pixels, r, flip) : put_first<1>(&s, pixels, r, flip);
                    } else {
                        l.bitpix == 16 ? put_stored<2>(&s, pixels, r, p - 1) : put_stored<1>(&s, pixels, r, p - 1);
                    }
                }
            }
        } else {
            // A single plane is the pixels' third component.
            for (std::int32_t r = 0; r < l.rows && !s.failed; ++r) {
                const pnm_pixel* row = pnm_row(pixels, r);
                l.bitpix == 16 ? put_gray<2>(&s, row, l.cols, flip) : put_gray<1>(&s, row, l.cols, flip);
            }
        }
    }
    const std::uint64_t rem = fits_datalength(l) % fits_block;
    if (rem != 0) {
        put_zeros(&s, static_cast<std::size_t>(fits_block - rem));
    }
    drain(&s);
}

void fits_writedata(std::FILE* out, const fits_layout& l, pnm_pixelrows& pixels)
{
    // No more than the data with its fill: a small image's is a few pages.
    const std::uint64_t whole = (fits_datalength(l) + fits_block - 1) / fits_block * fits_block;
    const std::size_t cap = whole >= fits_outbuffer ? fits_outbuffer : whole > 0 ? static_cast<std::size_t>(whole)
                                                                                   : fits_block;
    unsigned char* heap = static_cast<unsigned char*>(std::malloc(cap));
    unsigned char fallback[fits_fallbackbuffer];
    if (heap != nullptr) {
        fits_writedatabuffered(out, l, pixels, heap, cap);
    } else {
        fits_writedatabuffered(out, l, pixels, fallback, sizeof fallback);
    }
    std::free(heap);
}
