// SPDX-License-Identifier: MIT
// The PNM reader: header, then the raster of each of the six variants, from a
// buffered byte source. Returns codes; never prints or exits.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pnm.h"
#include "pnm_platform.h"
#include "pnm_rows.h"

namespace {

// Read-ahead buffer for streams: large reads keep the per-byte cost to the
// parsing itself. It starts small enough to cost nothing and to hold a small
// image whole, and grows, once the header has told how long the raster is,
// to what the raster needs, up to the largest (within the room kept for the
// buffers taken after the memory limits are read).
constexpr std::size_t input_buffer_bytes = 512u << 10;
constexpr std::size_t input_first_bytes = 64u << 10;

bool is_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Keeps the unread bytes, then reads more behind them. False when nothing
// more could be had (end of input or a read error, recorded in in->err).
bool refill(pnm_input* in)
{
    if (in->file == nullptr || in->eof || in->err != 0) {
        return false;
    }
    const std::size_t keep = in->len - in->pos;
    if (keep > 0 && in->pos > 0) {
        std::memmove(in->buf, in->buf + in->pos, keep);
    }
    in->pos = 0;
    in->len = keep;
    const std::size_t n = std::fread(in->buf + keep, 1, in->cap - keep, in->file);
    in->len += n;
    if (n < in->cap - keep) {
        if (std::ferror(in->file)) {
            in->err = errno != 0 ? errno : EIO;
        } else {
            in->eof = true;
        }
    }
    return n > 0;
}

// Makes at least need bytes available (need <= cap); false when the input
// ends first.
inline bool want(pnm_input* in, std::size_t need)
{
    while (in->len - in->pos < need) {
        if (!refill(in)) {
            return false;
        }
    }
    return true;
}

inline int peek(pnm_input* in)
{
    if (in->pos == in->len && !refill(in)) {
        return EOF;
    }
    return in->buf[in->pos];
}

// The status for an input that ended: a read error or a plain end.
pnm_status ended(const pnm_input* in, pnm_status at_end, pnm_error* err)
{
    if (in->err != 0) {
        err->code = PNM_E_READ;
        err->sys_errno = in->err;
        return PNM_E_READ;
    }
    err->code = at_end;
    return at_end;
}

// Skips white space and '#' comments before a header number.
void skip_header_space(pnm_input* in)
{
    for (;;) {
        int c = peek(in);
        if (is_space(c)) {
            ++in->pos;
        } else if (c == '#') {
            while (c != EOF && c != '\n' && c != '\r') {
                ++in->pos;
                c = peek(in);
            }
        } else {
            return;
        }
    }
}

// Decimal digits into *v, saturating far above any bound we check.
constexpr std::uint64_t saturated = 1000000000000000000ull;

inline void add_digit(std::uint64_t* v, int c)
{
    if (*v < saturated) {
        *v = *v * 10 + static_cast<std::uint64_t>(c - '0');
    }
}

// The digits of a number as written, for its message: the value saturates,
// the message must not. The first 40 are kept, all are counted.
inline void keep_digit(pnm_error* err, int c)
{
    if (err->digits < sizeof err->number - 1) {
        err->number[err->digits] = static_cast<char>(c);
        err->number[err->digits + 1] = '\0';
    }
    ++err->digits;
}

// One header number: white space or comments before it, digits, and white
// space, a comment or the end after it (so tokens are always separated).
pnm_status header_number(pnm_input* in, pnm_field field, std::uint64_t* v, pnm_error* err)
{
    err->field = field;
    skip_header_space(in);
    int c = peek(in);
    if (c == EOF) {
        return ended(in, PNM_E_HEADER_EOF, err);
    }
    if (!is_digit(c)) {
        err->code = PNM_E_HEADER_CHAR;
        err->value = static_cast<std::uint64_t>(c);
        return PNM_E_HEADER_CHAR;
    }
    *v = 0;
    err->digits = 0;
    while (is_digit(c)) {
        add_digit(v, c);
        keep_digit(err, c);
        ++in->pos;
        c = peek(in);
    }
    if (c != EOF && !is_space(c) && c != '#') {
        err->code = PNM_E_HEADER_CHAR;
        err->value = static_cast<std::uint64_t>(c);
        return PNM_E_HEADER_CHAR;
    }
    if (c == EOF && in->err != 0) {
        return ended(in, PNM_E_HEADER_EOF, err);
    }
    return PNM_OK;
}

pnm_status header(pnm_input* in, pnm_image* img, pnm_error* err)
{
    int c0 = peek(in);
    if (c0 == EOF) {
        return ended(in, PNM_E_EMPTY, err);
    }
    ++in->pos;
    const int c1 = peek(in);
    err->field = PNM_FIELD_MAGIC;
    if (c0 == 'P' && c1 == EOF) {
        return ended(in, PNM_E_HEADER_EOF, err);
    }
    if (c0 != 'P' || c1 < '1' || c1 > '6') {
        err->code = PNM_E_MAGIC;
        return in->err != 0 ? ended(in, PNM_E_MAGIC, err) : PNM_E_MAGIC;
    }
    ++in->pos;
    img->format = (c0 << 8) | c1;
    const int c2 = peek(in);
    if (c2 != EOF && !is_space(c2) && c2 != '#') {
        err->code = PNM_E_HEADER_CHAR;  // "P52": the magic runs on
        err->value = static_cast<std::uint64_t>(c2);
        return PNM_E_HEADER_CHAR;
    }

    std::uint64_t w = 0;
    std::uint64_t h = 0;
    std::uint64_t m = 1;
    pnm_status s = header_number(in, PNM_FIELD_WIDTH, &w, err);
    if (s != PNM_OK) {
        return s;
    }
    if (w > PNM_MAXDIM) {
        err->code = PNM_E_DIM;
        err->value = w;
        err->limit = PNM_MAXDIM;
        return PNM_E_DIM;
    }
    s = header_number(in, PNM_FIELD_HEIGHT, &h, err);
    if (s != PNM_OK) {
        return s;
    }
    if (h > PNM_MAXDIM) {
        err->code = PNM_E_DIM;
        err->value = h;
        err->limit = PNM_MAXDIM;
        return PNM_E_DIM;
    }
    err->cols = static_cast<std::int64_t>(w);
    err->rows = static_cast<std::int64_t>(h);
    const bool bilevel = img->format == PNM_PLAIN_PBM || img->format == PNM_RAW_PBM;
    if (!bilevel) {
        s = header_number(in, PNM_FIELD_MAXVAL, &m, err);
        if (s != PNM_OK) {
            return s;
        }
        if (m < 1 || m > PNM_MAXMAXVAL) {
            err->code = PNM_E_MAXVAL;
            err->value = m;
            return PNM_E_MAXVAL;
        }
    }
    img->cols = static_cast<std::int32_t>(w);
    img->rows = static_cast<std::int32_t>(h);
    img->maxval = static_cast<std::uint32_t>(m);

    const bool raw = img->format >= PNM_RAW_PBM;
    err->field = PNM_FIELD_RASTER;
    err->digits = 0;  // raw samples have none; each plain one keeps its own
    if (raw) {
        // Exactly one white-space byte ends the header; the raster follows
        // it. A comment may come first, directly after the last number: the
        // line end that ends it is that byte.
        int c = peek(in);
        if (c == '#') {
            while (c != EOF && c != '\n' && c != '\r') {
                ++in->pos;
                c = peek(in);
            }
        }
        if (c == EOF) {
            return ended(in, img->cols == 0 || img->rows == 0 ? PNM_OK : PNM_E_TRUNCATED, err);
        }
        ++in->pos;  // white space: header_number lets nothing else follow a number
    } else {
        skip_header_space(in);
    }
    return PNM_OK;
}

pnm_status truncated(const pnm_input* in, std::int64_t r, std::int64_t c, pnm_error* err)
{
    err->row = r;
    err->col = c;
    return ended(in, PNM_E_TRUNCATED, err);
}

pnm_status sample_error(std::int64_t r, std::int64_t c, int comp, std::uint64_t v, std::uint32_t maxval,
                        pnm_error* err)
{
    err->code = PNM_E_SAMPLE;
    err->row = r;
    err->col = c;
    err->component = comp;
    err->value = v;
    err->limit = maxval;
    return PNM_E_SAMPLE;
}

inline void set_gray(pnm_pixel* p, std::uint32_t v)
{
    p->r = v;
    p->g = v;
    p->b = v;
}

// Sample j of a raw raster of 1- or 2-byte (big-endian) samples.
template <int bytes>
inline std::uint32_t raw_sample(const unsigned char* s, std::size_t j)
{
    if constexpr (bytes == 1) {
        return s[j];
    } else {
        return static_cast<std::uint32_t>(s[2 * j] << 8 | s[2 * j + 1]);
    }
}

// Four gray samples into four pixels (48 bytes) with three 16-byte stores,
// where one store a component would cost three times as many.
#if defined(PNM_VECTORS)
// These vectors never cross a function boundary that another object sees
// (all of it is in this file's anonymous namespace), so the note that a
// target without them passes them otherwise does not concern us.
#pragma GCC diagnostic ignored "-Wpsabi"

using pnm_v4u = std::uint32_t __attribute__((vector_size(16)));
using pnm_v16b = unsigned char __attribute__((vector_size(16)));
using pnm_v8h = std::uint16_t __attribute__((vector_size(16)));

inline void put_gray4v(pnm_pixel* out, pnm_v4u x)
{
    const pnm_v4u a = __builtin_shufflevector(x, x, 0, 0, 0, 1);
    const pnm_v4u b = __builtin_shufflevector(x, x, 1, 1, 2, 2);
    const pnm_v4u c = __builtin_shufflevector(x, x, 2, 3, 3, 3);
    unsigned char* d = reinterpret_cast<unsigned char*>(out);
    std::memcpy(d, &a, 16);
    std::memcpy(d + 16, &b, 16);
    std::memcpy(d + 32, &c, 16);
}

inline void put_gray4(pnm_pixel* out, std::uint32_t v0, std::uint32_t v1, std::uint32_t v2, std::uint32_t v3)
{
    put_gray4v(out, pnm_v4u{v0, v1, v2, v3});
}

// Zero extension by interleaving with zeros, which the vector units do in
// one instruction.
template <int half>
inline pnm_v8h zext8(pnm_v16b v)
{
    constexpr int h = 8 * half;
    const pnm_v16b z = {};
    if constexpr (pnm_bigendian) {
        return reinterpret_cast<pnm_v8h>(__builtin_shufflevector(z, v, h, 16 + h, h + 1, 17 + h, h + 2, 18 + h,
                                                                 h + 3, 19 + h, h + 4, 20 + h, h + 5, 21 + h, h + 6,
                                                                 22 + h, h + 7, 23 + h));
    } else {
        return reinterpret_cast<pnm_v8h>(__builtin_shufflevector(v, z, h, 16 + h, h + 1, 17 + h, h + 2, 18 + h,
                                                                 h + 3, 19 + h, h + 4, 20 + h, h + 5, 21 + h, h + 6,
                                                                 22 + h, h + 7, 23 + h));
    }
}

template <int half>
inline pnm_v4u zext16(pnm_v8h v)
{
    constexpr int h = 4 * half;
    const pnm_v8h z = {};
    if constexpr (pnm_bigendian) {
        return reinterpret_cast<pnm_v4u>(
            __builtin_shufflevector(z, v, h, 8 + h, h + 1, 9 + h, h + 2, 10 + h, h + 3, 11 + h));
    } else {
        return reinterpret_cast<pnm_v4u>(
            __builtin_shufflevector(v, z, h, 8 + h, h + 1, 9 + h, h + 2, 10 + h, h + 3, 11 + h));
    }
}

// Sixteen 8-bit or eight 16-bit big-endian samples at s, widened to 32 bits
// in their order, four to a vector.
inline void widen8(const unsigned char* s, pnm_v4u* w)
{
    pnm_v16b v;
    std::memcpy(&v, s, sizeof v);
    const pnm_v8h lo = zext8<0>(v);
    const pnm_v8h hi = zext8<1>(v);
    w[0] = zext16<0>(lo);
    w[1] = zext16<1>(lo);
    w[2] = zext16<0>(hi);
    w[3] = zext16<1>(hi);
}

inline void widen16be(const unsigned char* s, pnm_v4u* w)
{
    pnm_v8h v;
    std::memcpy(&v, s, sizeof v);
    if constexpr (!pnm_bigendian) {
        v = static_cast<pnm_v8h>(v >> 8 | v << 8);
    }
    w[0] = zext16<0>(v);
    w[1] = zext16<1>(v);
}

// Sixteen bytes of samples at s into w, 16 / bytes words.
template <int bytes>
inline void widen(const unsigned char* s, pnm_v4u* w)
{
    if constexpr (bytes == 1) {
        widen8(s, w);
    } else {
        widen16be(s, w);
    }
}
#else
inline void put_gray4(pnm_pixel* out, std::uint32_t v0, std::uint32_t v1, std::uint32_t v2, std::uint32_t v3)
{
    set_gray(out, v0);
    set_gray(out + 1, v1);
    set_gray(out + 2, v2);
    set_gray(out + 3, v3);
}
#endif

// n pixels of `ncomp` samples from s into out.
template <int bytes, int ncomp>
void raw_span(const unsigned char* s, pnm_pixel* out, std::size_t n)
{
    std::size_t i = 0;
#if defined(PNM_VECTORS)
    // Sixteen bytes of samples at a time.
    constexpr std::size_t per = 16 / bytes;
    constexpr int nvec = bytes == 1 ? 4 : 2;
    pnm_v4u w[4];
    if constexpr (ncomp == 1) {
        for (; i + per <= n; i += per) {
            widen<bytes>(s + bytes * i, w);
            for (int k = 0; k < nvec; ++k) {
                put_gray4v(out + i + 4 * k, w[k]);
            }
        }
    } else {
        // A pixel's three components lie in memory as three words in a row:
        // the samples in order, widened, are the pixels' words in order.
        unsigned char* d = reinterpret_cast<unsigned char*>(out);
        const std::size_t words = 3 * n;
        std::size_t j = 0;
        for (; j + per <= words; j += per) {
            widen<bytes>(s + bytes * j, w);
            for (int k = 0; k < nvec; ++k) {
                std::memcpy(d + 4 * (j + 4 * static_cast<std::size_t>(k)), &w[k], sizeof w[k]);
            }
        }
        i = j / 3;  // whole pixels done; a partial one is written again below
    }
#endif
    for (; i < n; ++i) {
        if constexpr (ncomp == 1) {
            set_gray(out + i, raw_sample<bytes>(s, i));
        } else {
            out[i].r = raw_sample<bytes>(s, 3 * i);
            out[i].g = raw_sample<bytes>(s, 3 * i + 1);
            out[i].b = raw_sample<bytes>(s, 3 * i + 2);
        }
    }
}

// The largest of the first count samples at s.
template <int bytes>
std::uint32_t raw_max(const unsigned char* s, std::size_t count)
{
    std::uint32_t m = 0;
    for (std::size_t j = 0; j < count; ++j) {
        const std::uint32_t v = raw_sample<bytes>(s, j);
        m = v > m ? v : m;
    }
    return m;
}

// Raw gray or colour rows, 1 or 2 bytes a sample, `ncomp` samples a pixel.
template <int bytes, int ncomp>
pnm_status raw_row(pnm_input* in, pnm_pixel* row, std::int32_t r, std::int32_t cols, std::uint32_t maxval,
                   pnm_error* err)
{
    constexpr std::size_t bpp = static_cast<std::size_t>(bytes) * ncomp;
    // Every sample fits when maxval is the largest the sample width holds.
    const bool check = maxval != (bytes == 1 ? 255u : 65535u);
    std::int32_t c = 0;
    while (c < cols) {
        if (!want(in, bpp)) {
            return truncated(in, r, c, err);
        }
        const std::size_t avail = (in->len - in->pos) / bpp;
        const std::size_t n = avail < static_cast<std::size_t>(cols - c) ? avail : static_cast<std::size_t>(cols - c);
        const unsigned char* s = in->buf + in->pos;
        if (check && raw_max<bytes>(s, n * ncomp) > maxval) {
            for (std::size_t j = 0;; ++j) {  // the first offender, for the message
                const std::uint32_t v = raw_sample<bytes>(s, j);
                if (v > maxval) {
                    return sample_error(r, c + static_cast<std::int64_t>(j / ncomp),
                                        ncomp == 3 ? static_cast<int>(j % 3) : -1, v, maxval, err);
                }
            }
        }
        raw_span<bytes, ncomp>(s, row + c, n);
        in->pos += n * bpp;
        c += static_cast<std::int32_t>(n);
    }
    return PNM_OK;
}

// Raw bilevel row: bits from the most significant down, 1 is black (0).
pnm_status raw_pbm_row(pnm_input* in, pnm_pixel* row, std::int32_t r, std::int32_t cols, pnm_error* err)
{
    const std::int64_t rowbytes = (static_cast<std::int64_t>(cols) + 7) / 8;
    std::int64_t done = 0;
    while (done < rowbytes) {
        if (!want(in, 1)) {
            return truncated(in, r, done * 8, err);
        }
        std::int64_t n = static_cast<std::int64_t>(in->len - in->pos);
        if (n > rowbytes - done) {
            n = rowbytes - done;
        }
        const unsigned char* s = in->buf + in->pos;
        // Whole bytes, eight pixels each; the row's last byte may be partial.
        const std::int64_t whole = cols / 8 - done < n ? cols / 8 - done : n;
        for (std::int64_t i = 0; i < whole; ++i) {
            const std::uint32_t w = ~static_cast<std::uint32_t>(s[i]);
            pnm_pixel* out = row + (done + i) * 8;
            put_gray4(out, w >> 7 & 1u, w >> 6 & 1u, w >> 5 & 1u, w >> 4 & 1u);
            put_gray4(out + 4, w >> 3 & 1u, w >> 2 & 1u, w >> 1 & 1u, w & 1u);
        }
        for (std::int64_t i = whole > 0 ? whole : 0; i < n; ++i) {
            const std::int64_t c0 = (done + i) * 8;
            const int bits = static_cast<int>(cols - c0 < 8 ? cols - c0 : 8);
            const unsigned byte = s[i];
            pnm_pixel* out = row + c0;
            for (int k = 0; k < bits; ++k) {
                set_gray(out + k, ((byte >> (7 - k)) & 1u) ^ 1u);
            }
        }
        in->pos += static_cast<std::size_t>(n);
        done += n;
    }
    return PNM_OK;
}

pnm_status raster_char(std::int64_t r, std::int64_t c, int comp, int ch, pnm_error* err)
{
    err->code = PNM_E_RASTER_CHAR;
    err->row = r;
    err->col = c;
    err->component = comp;
    err->value = static_cast<std::uint64_t>(ch);
    return PNM_E_RASTER_CHAR;
}

// Plain bilevel row: '0' and '1', white space between them optional.
pnm_status plain_pbm_row(pnm_input* in, pnm_pixel* row, std::int32_t r, std::int32_t cols, pnm_error* err)
{
    for (std::int32_t c = 0; c < cols; ++c) {
        int ch = peek(in);
        while (is_space(ch)) {
            ++in->pos;
            ch = peek(in);
        }
        if (ch == EOF) {
            return truncated(in, r, c, err);
        }
        if (ch != '0' && ch != '1') {
            return raster_char(r, c, -1, ch, err);
        }
        ++in->pos;
        set_gray(row + c, ch == '0' ? 1u : 0u);
    }
    return PNM_OK;
}

// One plain sample: white space, digits, then white space or the end.
inline pnm_status plain_sample(pnm_input* in, std::int32_t r, std::int32_t c, int comp, std::uint32_t maxval,
                               std::uint32_t* out, pnm_error* err)
{
    // Fast path: the whole number and its delimiter lie in the buffer.
    const unsigned char* p = in->buf + in->pos;
    const unsigned char* end = in->buf + in->len;
    while (p < end && is_space(*p)) {
        ++p;
    }
    const unsigned char* start = p;
    if (end - p > 8 && is_digit(*p)) {
        std::uint32_t v = 0;
        int nd = 0;
        while (is_digit(*p) && nd < 7) {
            v = v * 10 + static_cast<std::uint32_t>(*p - '0');
            ++p;
            ++nd;
        }
        if (is_space(*p)) {
            if (v > maxval) {
                err->digits = 0;
                for (const unsigned char* d = start; d < p; ++d) {
                    keep_digit(err, *d);
                }
                return sample_error(r, c, comp, v, maxval, err);
            }
            in->pos = static_cast<std::size_t>(p - in->buf);
            *out = v;
            return PNM_OK;
        }
        // Long numbers and bad delimiters take the careful path below.
    }
    in->pos = static_cast<std::size_t>(start - in->buf);

    int ch = peek(in);
    while (is_space(ch)) {
        ++in->pos;
        ch = peek(in);
    }
    if (ch == EOF) {
        return truncated(in, r, c, err);
    }
    if (!is_digit(ch)) {
        return raster_char(r, c, comp, ch, err);
    }
    std::uint64_t v = 0;
    err->digits = 0;
    while (is_digit(ch)) {
        add_digit(&v, ch);
        keep_digit(err, ch);
        ++in->pos;
        ch = peek(in);
    }
    if (ch != EOF && !is_space(ch)) {
        return raster_char(r, c, comp, ch, err);
    }
    if (ch == EOF && in->err != 0) {
        return ended(in, PNM_E_READ, err);
    }
    if (v > maxval) {
        return sample_error(r, c, comp, v, maxval, err);
    }
    *out = static_cast<std::uint32_t>(v);
    return PNM_OK;
}

pnm_status plain_row(pnm_input* in, pnm_pixel* row, std::int32_t r, std::int32_t cols, int ncomp,
                     std::uint32_t maxval, pnm_error* err)
{
    for (std::int32_t c = 0; c < cols; ++c) {
        std::uint32_t v[3] = {0, 0, 0};
        for (int k = 0; k < ncomp; ++k) {
            const pnm_status s = plain_sample(in, r, c, ncomp == 3 ? k : -1, maxval, &v[k], err);
            if (s != PNM_OK) {
                return s;
            }
        }
        if (ncomp == 1) {
            set_gray(row + c, v[0]);
        } else {
            row[c].r = v[0];
            row[c].g = v[1];
            row[c].b = v[2];
        }
    }
    return PNM_OK;
}

pnm_status read_row(pnm_input* in, const pnm_image* img, pnm_pixel* row, std::int32_t r, pnm_error* err)
{
    const bool wide = img->maxval > 255;
    switch (img->format) {
    case PNM_PLAIN_PBM:
        return plain_pbm_row(in, row, r, img->cols, err);
    case PNM_PLAIN_PGM:
        return plain_row(in, row, r, img->cols, 1, img->maxval, err);
    case PNM_PLAIN_PPM:
        return plain_row(in, row, r, img->cols, 3, img->maxval, err);
    case PNM_RAW_PBM:
        return raw_pbm_row(in, row, r, img->cols, err);
    case PNM_RAW_PGM:
        return wide ? raw_row<2, 1>(in, row, r, img->cols, img->maxval, err)
                    : raw_row<1, 1>(in, row, r, img->cols, img->maxval, err);
    default:
        return wide ? raw_row<2, 3>(in, row, r, img->cols, img->maxval, err)
                    : raw_row<1, 3>(in, row, r, img->cols, img->maxval, err);
    }
}

}  // namespace

bool pnm_openinput(pnm_input* in, std::FILE* f)
{
    *in = pnm_input{};
    in->buf = static_cast<unsigned char*>(std::malloc(input_first_bytes));
    if (in->buf == nullptr) {
        return false;
    }
    in->file = f;
    in->cap = input_first_bytes;
    in->owned = true;
    return true;
}

namespace {

// About how many bytes the raster of img takes: exactly for a raw one.
std::uint64_t raster_bytes(const pnm_image& img)
{
    const auto cols = static_cast<std::uint64_t>(img.cols);
    const auto rows = static_cast<std::uint64_t>(img.rows);
    // Below 2^31 each: no product of three overflows; a fourth factor is at
    // most 6.
    std::uint64_t perrow = 0;
    switch (img.format) {
    case PNM_RAW_PBM:
        perrow = (cols + 7) / 8;
        break;
    case PNM_RAW_PGM:
    case PNM_RAW_PPM:
        perrow = cols * (img.format == PNM_RAW_PPM ? 3 : 1) * (img.maxval > 255 ? 2 : 1);
        break;
    default: {
        // A plain sample as written with one separator: fewer when they
        // are smaller, more only where the separators are longer.
        std::uint64_t digits = 1;
        for (std::uint32_t m = img.maxval; m >= 10; m /= 10) {
            ++digits;
        }
        perrow = cols * (img.format == PNM_PLAIN_PPM ? 3 : 1) * (digits + 1);
    }
    }
    return perrow != 0 && rows > UINT64_MAX / perrow ? UINT64_MAX : perrow * rows;
}

}  // namespace

void pnm_sizeinput(pnm_input* in, const pnm_image& img)
{
    // A stream read to its end holds all it will give already.
    if (!in->owned || in->eof || in->cap >= input_buffer_bytes) {
        return;
    }
    const std::uint64_t raster = raster_bytes(img);
    const std::size_t want = raster < input_buffer_bytes ? static_cast<std::size_t>(raster) : input_buffer_bytes;
    if (want <= in->cap) {
        return;
    }
    // Only the unread bytes move; without the memory the small buffer serves on.
    auto* buf = static_cast<unsigned char*>(std::malloc(want));
    if (buf == nullptr) {
        return;
    }
    std::memcpy(buf, in->buf + in->pos, in->len - in->pos);
    std::free(in->buf);
    in->len -= in->pos;
    in->pos = 0;
    in->buf = buf;
    in->cap = want;
}

void pnm_memoryinput(pnm_input* in, const unsigned char* data, std::size_t size)
{
    *in = pnm_input{};
    in->buf = const_cast<unsigned char*>(data);  // never written: a memory source is never refilled
    in->cap = size;
    in->len = size;
    in->eof = true;
}

void pnm_closeinput(pnm_input* in)
{
    if (in->owned) {
        std::free(in->buf);
    }
    *in = pnm_input{};
}

pnm_status pnm_readimage(pnm_input* in, std::uint64_t max_bytes, pnm_image* img, pnm_error* err)
{
    *img = pnm_image{};
    *err = pnm_error{};
    const pnm_status s = header(in, img, err);
    if (s != PNM_OK) {
        return s;
    }
    pnm_sizeinput(in, *img);
    return pnm_readrows(in, max_bytes, img, err);
}

pnm_status pnm_readrows(pnm_input* in, std::uint64_t max_bytes, pnm_image* img, pnm_error* err)
{
    pnm_status s = pnm_sizerows(img->cols, img->rows, max_bytes, err);
    if (s != PNM_OK) {
        return s;
    }
    s = pnm_initrows(&img->pixels, img->cols, img->rows);
    if (s == PNM_OK && img->cols > 0) {
        pnm_rowsfill fill;
        for (std::int32_t r = 0; r < img->rows; ++r) {
            s = pnm_blockfor(&img->pixels, r);
            if (s != PNM_OK) {
                err->row = r;
                break;
            }
            pnm_rowsahead(&img->pixels, r, &fill);
            s = read_row(in, img, pnm_row(img->pixels, r), r, err);
            if (s != PNM_OK) {
                break;
            }
        }
    }
    if (s != PNM_OK) {
        err->code = s;
        pnm_freerows(&img->pixels);
    }
    return s;
}

pnm_status pnm_readheader(pnm_input* in, pnm_image* img, pnm_error* err)
{
    *img = pnm_image{};
    *err = pnm_error{};
    const pnm_status s = header(in, img, err);
    if (s != PNM_OK) {
        err->code = s;
    }
    return s;
}
