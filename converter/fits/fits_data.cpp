// The FITS data array: samples streamed from the pixel rows through a buffer
// of our own, big-endian, then zero fill to the block boundary.
#include <cstring>

#include "fits_write.h"

namespace {

// Large enough that writes cost little per byte, small enough for the stack.
constexpr std::size_t out_buffer_bytes = 256u << 10;

struct sink {
    std::FILE* out;
    unsigned char* buf;
    std::size_t len;
};

inline void drain(sink* s)
{
    if (s->len > 0) {
        std::fwrite(s->buf, 1, s->len, s->out);
        s->len = 0;
    }
}

// Component `comp` of each pixel of a row, 8 bits a sample.
void put_row8(sink* s, const pnm_pixel* row, std::int32_t cols, int comp)
{
    std::int32_t c = 0;
    while (c < cols) {
        if (s->len == out_buffer_bytes) {
            drain(s);
        }
        std::size_t n = out_buffer_bytes - s->len;
        if (n > static_cast<std::size_t>(cols - c)) {
            n = static_cast<std::size_t>(cols - c);
        }
        unsigned char* d = s->buf + s->len;
        const pnm_pixel* p = row + c;
        if (comp == 0) {
            for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<unsigned char>(p[i].r);
        } else if (comp == 1) {
            for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<unsigned char>(p[i].g);
        } else {
            for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<unsigned char>(p[i].b);
        }
        s->len += n;
        c += static_cast<std::int32_t>(n);
    }
}

// The same with 16 bits a sample, high byte first; flip is 0x8000 for the
// offset form, else 0.
void put_row16(sink* s, const pnm_pixel* row, std::int32_t cols, int comp, std::uint32_t flip)
{
    std::int32_t c = 0;
    while (c < cols) {
        if (s->len + 2 > out_buffer_bytes) {
            drain(s);
        }
        std::size_t n = (out_buffer_bytes - s->len) / 2;
        if (n > static_cast<std::size_t>(cols - c)) {
            n = static_cast<std::size_t>(cols - c);
        }
        unsigned char* d = s->buf + s->len;
        const pnm_pixel* p = row + c;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t v = comp == 0 ? p[i].r : comp == 1 ? p[i].g : p[i].b;
            const std::uint32_t w = (v & 0xFFFFu) ^ flip;
            d[2 * i] = static_cast<unsigned char>(w >> 8);
            d[2 * i + 1] = static_cast<unsigned char>(w & 0xFFu);
        }
        s->len += 2 * n;
        c += static_cast<std::int32_t>(n);
    }
}

}  // namespace

std::uint64_t fits_datalength(const fits_layout& l)
{
    return static_cast<std::uint64_t>(l.cols) * static_cast<std::uint64_t>(l.rows) *
           static_cast<std::uint64_t>(l.planes) * static_cast<std::uint64_t>(l.bitpix / 8);
}

void fits_writedata(std::FILE* out, const fits_layout& l, const pnm_pixelrows& pixels)
{
    unsigned char buf[out_buffer_bytes];
    sink s{out, buf, 0};
    if (l.cols > 0 && l.rows > 0) {
        const std::uint32_t flip = fits_unsignedform(l) ? 0x8000u : 0u;
        for (int p = 0; p < l.planes; ++p) {
            // A single plane is the pixels' third component.
            const int comp = l.planes == 3 ? p : 2;
            for (std::int32_t r = 0; r < l.rows; ++r) {
                const pnm_pixel* row = pnm_row(pixels, r);
                if (l.bitpix == 16) {
                    put_row16(&s, row, l.cols, comp, flip);
                } else {
                    put_row8(&s, row, l.cols, comp);
                }
            }
        }
    }
    drain(&s);
    const std::uint64_t rem = fits_datalength(l) % fits_block;
    if (rem != 0) {
        unsigned char zeros[fits_block] = {};
        std::fwrite(zeros, 1, static_cast<std::size_t>(fits_block - rem), out);
    }
}
