// SPDX-License-Identifier: MIT
// The floor for the raw 8-bit gray benchmark image: read the bytes into
// 12-byte pixels held in the image library's own rows (the same blocks,
// faulted in the same way just ahead of the writes), then write one byte a
// pixel back out. No parsing, no checks, no FITS: what any converter that
// keeps the image as 12-byte pixels must at least pay on this machine.
#include <cstdint>
#include <cstdio>

#include "imagelib/pnm_rows.h"

namespace {

unsigned char buf[1 << 20];

}  // namespace

int main()
{
    int w = 0;
    int h = 0;
    unsigned m = 0;
    if (std::scanf("P5 %d %d %u", &w, &h, &m) != 3 || std::getchar() == EOF || w <= 0 || h <= 0 ||
        static_cast<std::size_t>(w) > sizeof buf) {
        std::fprintf(stderr, "floor: needs a raw 8-bit PGM on standard input\n");
        return 2;
    }
    pnm_pixelrows rows;
    if (pnm_initrows(&rows, w, h) != PNM_OK) {
        return 2;
    }
    pnm_rowsfill fill;
    for (int r = 0; r < h; ++r) {
        if (pnm_blockfor(&rows, r) != PNM_OK) {
            return 2;
        }
        pnm_rowsahead(&rows, r, &fill);
        const std::size_t n = std::fread(buf, 1, static_cast<std::size_t>(w), stdin);
        pnm_pixel* px = pnm_row(rows, r);
        for (std::size_t j = 0; j < n; ++j) {
            px[j].r = px[j].g = px[j].b = buf[j];
        }
    }
    for (int r = 0; r < h; ++r) {
        const pnm_pixel* px = pnm_row(rows, r);
        for (int j = 0; j < w; ++j) {
            buf[j] = static_cast<unsigned char>(px[j].b);
        }
        std::fwrite(buf, 1, static_cast<std::size_t>(w), stdout);
    }
    pnm_freerows(&rows);
    return 0;
}
