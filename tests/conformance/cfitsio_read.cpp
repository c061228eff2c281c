// SPDX-License-Identifier: MIT
// Reads FITS files with cfitsio and prints, one line a file, what cfitsio
// makes of them: status, header records, axes, scaling, and every pixel as a
// physical value. The conformance suite compares this with what it expects.
#include <fitsio.h>

#include <cstdio>
#include <vector>

namespace {

void report(const char* path)
{
    fitsfile* f = nullptr;
    int status = 0;
    if (fits_open_file(&f, path, READONLY, &status) != 0) {
        std::printf("%s status %d open\n", path, status);
        return;
    }
    int nkeys = 0;
    fits_get_hdrspace(f, &nkeys, nullptr, &status);
    char card[FLEN_CARD];
    for (int i = 1; i <= nkeys && status == 0; ++i) {
        fits_read_record(f, i, card, &status);
    }
    int bitpix = 0;
    int naxis = 0;
    long naxes[3] = {0, 0, 0};
    fits_get_img_param(f, 3, &bitpix, &naxis, naxes, &status);
    double bscale = 1.0;
    double bzero = 0.0;
    fits_read_key(f, TDOUBLE, "BSCALE", &bscale, nullptr, &status);
    fits_read_key(f, TDOUBLE, "BZERO", &bzero, nullptr, &status);
    long n = 1;
    for (int i = 0; i < naxis; ++i) {
        n *= naxes[i];
    }
    std::vector<double> px(static_cast<std::size_t>(n > 0 ? n : 1));
    int anynul = 0;
    if (status == 0 && n > 0) {
        fits_read_img(f, TDOUBLE, 1, n, nullptr, px.data(), &anynul, &status);
    }
    std::printf("%s status %d keys %d bitpix %d naxis %d axes %ld %ld %ld bscale %.17g bzero %.17g values",
                path, status, nkeys, bitpix, naxis, naxes[0], naxes[1], naxes[2], bscale, bzero);
    for (long i = 0; status == 0 && i < n; ++i) {
        std::printf(" %.17g", px[static_cast<std::size_t>(i)]);
    }
    std::printf("\n");
    int close_status = 0;
    fits_close_file(f, &close_status);
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        report(argv[i]);
    }
    return 0;
}
