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

void put_zeros(sink* s, std::size_t n)
{
    while (n > 0) {
        if (s->len == s->cap) {
            drain(s);
        }
        const std::size_t k = n < s->cap - s->len ? n : s->cap - s->len;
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

// Component `comp` of pixels [0, n) as uint32 values, four at a time: three
// 16-byte loads and two shuffles instead of four strided loads.
using fits_v4u = std::uint32_t __attribute__((vector_size(16)));

template <int comp>
inline fits_v4u take4(const pnm_pixel* p)
{
    fits_v4u a;
    fits_v4u b;
    fits_v4u c;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(p);
    std::memcpy(&a, s, 16);
    std::memcpy(&b, s + 16, 16);
    std::memcpy(&c, s + 32, 16);
    // Pixel k's component sits at 32-bit word 3k + comp of the 12 words.
    const fits_v4u ab = __builtin_shufflevector(a, b, comp, 3 + comp, 6 + comp < 8 ? 6 + comp : 0, 0);
    if constexpr (comp == 0) {
        return __builtin_shufflevector(ab, c, 0, 1, 2, 5);       // words 0 3 6 9
    } else if constexpr (comp == 1) {
        return __builtin_shufflevector(ab, c, 0, 1, 2, 6);       // words 1 4 7 10
    } else {
        return __builtin_shufflevector(ab, c, 0, 1, 4, 7);       // words 2 5 8 11
    }
}

// Narrowing keeps the low half of each lane: two vectors of 32-bit samples
// (each below 65536) into one of 16-bit ones, two of 16-bit samples (each
// below 256) into one of bytes. Which half of a lane is its low one in memory
// depends on the byte order.
using fits_v8h = std::uint16_t __attribute__((vector_size(16)));
using fits_v16b = unsigned char __attribute__((vector_size(16)));
constexpr int fits_lowhalf = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 1 : 0;

inline fits_v8h narrow32(fits_v4u a, fits_v4u b)
{
    constexpr int l = fits_lowhalf;
    return __builtin_shufflevector(reinterpret_cast<fits_v8h>(a), reinterpret_cast<fits_v8h>(b), l, 2 + l, 4 + l,
                                   6 + l, 8 + l, 10 + l, 12 + l, 14 + l);
}

inline fits_v16b narrow16(fits_v8h a, fits_v8h b)
{
    constexpr int l = fits_lowhalf;
    return __builtin_shufflevector(reinterpret_cast<fits_v16b>(a), reinterpret_cast<fits_v16b>(b), l, 2 + l, 4 + l,
                                   6 + l, 8 + l, 10 + l, 12 + l, 14 + l, 16 + l, 18 + l, 20 + l, 22 + l, 24 + l,
                                   26 + l, 28 + l, 30 + l);
}

// Four samples of component comp, XORed with flip, as 16-bit values that a
// store writes high byte first.
template <int comp>
inline fits_v4u take4be(const pnm_pixel* p, std::uint32_t flip)
{
    const fits_v4u v = (take4<comp>(p) & 0xFFFFu) ^ flip;
    if constexpr (fits_lowhalf == 1) {
        return v;
    } else {
        return (v >> 8) | ((v & 0xFFu) << 8);
    }
}

// Sixteen samples of component comp as bytes; eight as 16-bit words that a
// store writes high byte first. Whole vectors: byte stores one by one cost as
// much as the loads.
template <int comp>
inline fits_v16b take16b(const pnm_pixel* p)
{
    return narrow16(narrow32(take4<comp>(p) & 0xFFu, take4<comp>(p + 4) & 0xFFu),
                    narrow32(take4<comp>(p + 8) & 0xFFu, take4<comp>(p + 12) & 0xFFu));
}

template <int comp>
inline fits_v8h take8w(const pnm_pixel* p, std::uint32_t flip)
{
    return narrow32(take4be<comp>(p, flip), take4be<comp>(p + 4, flip));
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

// Room for n whole samples of `bytes` each in s, at most `left`.
inline std::size_t room(sink* s, std::size_t bytes, std::size_t left)
{
    if (s->len + bytes > s->cap) {
        drain(s);
    }
    const std::size_t n = (s->cap - s->len) / bytes;
    return n < left ? n : left;
}

// n gray samples, each pixel's third component, from p into d.
template <int bytes>
void pack_gray(unsigned char* d, const pnm_pixel* p, std::size_t n, std::uint32_t flip)
{
    std::size_t i = 0;
#if defined(PNM_VECTORS)
    if constexpr (bytes == 1) {
        for (; i + 16 <= n; i += 16) {
            const fits_v16b v = take16b<2>(p + i);
            std::memcpy(d + i, &v, sizeof v);
        }
    } else {
        for (; i + 8 <= n; i += 8) {
            const fits_v8h v = take8w<2>(p + i, flip);
            std::memcpy(d + 2 * i, &v, sizeof v);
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
// the row's own memory (pixel c at byte 2 * bytes * c, never past pixel c's
// own bytes, and only after they are read). The second and third planes then
// read 2 or 4 bytes a pixel where the pixels take 12: three reads of the
// whole image become one.

// Pixels [0, n) of p: their first samples to d, the other two to pk.
template <int bytes>
void split_first(unsigned char* d, unsigned char* pk, const pnm_pixel* p, std::size_t n, std::uint32_t flip)
{
    std::size_t i = 0;
#if defined(PNM_VECTORS)
    if constexpr (bytes == 1) {
        for (; i + 16 <= n; i += 16) {
            const fits_v16b r = take16b<0>(p + i);
            const fits_v16b g = take16b<1>(p + i);
            const fits_v16b b = take16b<2>(p + i);
            const fits_v16b lo = __builtin_shufflevector(g, b, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
            const fits_v16b hi =
                __builtin_shufflevector(g, b, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
            std::memcpy(d + i, &r, 16);
            std::memcpy(pk + 2 * i, &lo, 16);
            std::memcpy(pk + 2 * i + 16, &hi, 16);
        }
    } else {
        for (; i + 8 <= n; i += 8) {
            const fits_v8h r = take8w<0>(p + i, flip);
            const fits_v8h g = take8w<1>(p + i, flip);
            const fits_v8h b = take8w<2>(p + i, flip);
            const fits_v8h lo = __builtin_shufflevector(g, b, 0, 8, 1, 9, 2, 10, 3, 11);
            const fits_v8h hi = __builtin_shufflevector(g, b, 4, 12, 5, 13, 6, 14, 7, 15);
            std::memcpy(d + 2 * i, &r, 16);
            std::memcpy(pk + 4 * i, &lo, 16);
            std::memcpy(pk + 4 * i + 16, &hi, 16);
        }
    }
#endif
    for (; i < n; ++i) {
        const pnm_pixel x = p[i];  // whole before its bytes are overwritten
        put_sample<bytes>(d + bytes * i, x.r, flip);
        put_sample<bytes>(pk + 2 * bytes * i, x.g, flip);
        put_sample<bytes>(pk + 2 * bytes * i + bytes, x.b, flip);
    }
}

// Sample `which` (0 or 1) of each of n stored pairs at pk to d.
template <int bytes>
void take_stored(unsigned char* d, const unsigned char* pk, std::size_t n, int which)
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

// The first plane of a colour row, storing the others in the row.
template <int bytes>
void put_first(sink* s, pnm_pixel* row, std::int32_t cols, std::uint32_t flip)
{
    unsigned char* pk = reinterpret_cast<unsigned char*>(row);
    std::size_t c = 0;
    while (c < static_cast<std::size_t>(cols)) {
        const std::size_t n = room(s, bytes, static_cast<std::size_t>(cols) - c);
        split_first<bytes>(s->buf + s->len, pk + 2 * bytes * c, row + c, n, flip);
        s->len += bytes * n;
        c += n;
    }
}

// The second (which 0) or third (1) plane of a colour row that put_first
// has written.
template <int bytes>
void put_stored(sink* s, const pnm_pixel* row, std::int32_t cols, int which)
{
    const unsigned char* pk = reinterpret_cast<const unsigned char*>(row);
    std::size_t c = 0;
    while (c < static_cast<std::size_t>(cols)) {
        const std::size_t n = room(s, bytes, static_cast<std::size_t>(cols) - c);
        take_stored<bytes>(s->buf + s->len, pk + 2 * bytes * c, n, which);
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
                    pnm_pixel* row = pnm_row(pixels, r);
                    if (p == 0) {
                        l.bitpix == 16 ? put_first<2>(&s, row, l.cols, flip) : put_first<1>(&s, row, l.cols, flip);
                    } else {
                        l.bitpix == 16 ? put_stored<2>(&s, row, l.cols, p - 1) : put_stored<1>(&s, row, l.cols, p - 1);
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
    unsigned char* heap = static_cast<unsigned char*>(std::malloc(fits_outbuffer));
    unsigned char fallback[fits_fallbackbuffer];
    if (heap != nullptr) {
        fits_writedatabuffered(out, l, pixels, heap, fits_outbuffer);
    } else {
        fits_writedatabuffered(out, l, pixels, fallback, sizeof fallback);
    }
    std::free(heap);
}
