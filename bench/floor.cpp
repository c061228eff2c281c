// SPDX-License-Identifier: MIT
// The floor for the raw 8-bit gray benchmark image: read the bytes into
// 12-byte pixels held in huge-page blocks, then write one byte a pixel back
// out. No parsing, no checks, no FITS: what any converter that keeps the
// image as 12-byte pixels must at least pay on this machine.
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

struct pixel {
    std::uint32_t r, g, b;
};

unsigned char buf[1 << 20];

}  // namespace

int main()
{
    unsigned w = 0;
    unsigned h = 0;
    unsigned m = 0;
    if (std::scanf("P5 %u %u %u", &w, &h, &m) != 3 || std::getchar() == EOF) {
        std::fprintf(stderr, "floor: needs a raw 8-bit PGM on standard input\n");
        return 2;
    }
    const std::size_t n = static_cast<std::size_t>(w) * h;
    const std::size_t align = 2u << 20;
    const std::size_t bytes = (n * sizeof(pixel) + align - 1) / align * align;
    auto* px = static_cast<pixel*>(std::aligned_alloc(align, bytes));
    if (px == nullptr) {
        return 2;
    }
    madvise(px, bytes, MADV_HUGEPAGE);
    std::size_t i = 0;
    std::size_t k = 0;
    while (i < n && (k = std::fread(buf, 1, sizeof buf, stdin)) > 0) {
        for (std::size_t j = 0; j < k && i < n; ++j, ++i) {
            px[i].r = px[i].g = px[i].b = buf[j];
        }
    }
    for (i = 0; i < n;) {
        std::size_t len = 0;
        while (len < sizeof buf && i < n) {
            buf[len++] = static_cast<unsigned char>(px[i++].b);
        }
        std::fwrite(buf, 1, len, stdout);
    }
    std::free(px);
    return 0;
}
