// SPDX-License-Identifier: MIT
// The FITS primary header: fixed 80-column cards in one 2880-byte block.
#include <cctype>
#include <charconv>
#include <cstring>

#include "fits_write.h"

namespace {

// Puts text into the card at slot, cut at 80 columns; the rest stays blank.
void put_card(char* block, int slot, const char* text)
{
    std::size_t n = std::strlen(text);
    if (n > fits_card) {
        n = fits_card;
    }
    std::memcpy(block + static_cast<std::size_t>(slot) * fits_card, text, n);
}

void put_int(char* block, int slot, const char* keyword, long value)
{
    char text[96];
    std::snprintf(text, sizeof text, "%-8s= %20ld", keyword, value);
    put_card(block, slot, text);
}

// A real value's text, formatted by the caller, from column 19, left-justified.
void put_realtext(char* block, int slot, const char* keyword, const char* num)
{
    char text[96];
    std::snprintf(text, sizeof text, "%-8s=         %s", keyword, num);
    put_card(block, slot, text);
}

void put_real(char* block, int slot, const char* keyword, double value)
{
    char num[32];
    fits_formatreal(value, num);
    put_realtext(block, slot, keyword, num);
}

// v in d.ddd...E+XX form with `decimals` digits after the point.
std::size_t format_scientific(double v, int decimals, char* out)
{
    // to_chars is locale-free and, with a precision, rounds exactly as printf.
    const std::to_chars_result res = std::to_chars(out, out + 31, v, std::chars_format::scientific, decimals);
    std::size_t n = static_cast<std::size_t>(res.ptr - out);
    out[n] = '\0';
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[i])));
    }
    return n;
}

}  // namespace

std::size_t fits_formatreal(double v, char* out) { return format_scientific(v, 6, out); }

std::size_t fits_formatexactreal(double v, char* out)
{
    // Seventeen significant digits always read back as the same double.
    std::size_t n = 0;
    for (int decimals = 6; decimals < 16; ++decimals) {
        n = format_scientific(v, decimals, out);
        double back = 0.0;
        const std::from_chars_result res = std::from_chars(out, out + n, back);
        if (res.ec == std::errc() && back == v) {
            return n;
        }
    }
    return format_scientific(v, 16, out);
}

void fits_formatheader(const fits_layout& l, char block[fits_block])
{
    std::memset(block, ' ', fits_block);
    int slot = 0;
    put_card(block, slot++, "SIMPLE  =                    T");
    put_int(block, slot++, "BITPIX", l.bitpix);
    put_int(block, slot++, "NAXIS", l.planes == 3 ? 3 : 2);
    put_int(block, slot++, "NAXIS1", l.cols);
    put_int(block, slot++, "NAXIS2", l.rows);
    if (l.planes == 3) {
        put_card(block, slot++, "NAXIS3  =                    3");
    }
    put_real(block, slot++, "BSCALE", l.bscale);
    if (fits_unsignedform(l)) {
        // The offset form's BZERO is rarely a short decimal, and seven digits
        // of it would move every physical value.
        char num[32];
        fits_formatexactreal(fits_bzero(l), num);
        put_realtext(block, slot++, "BZERO", num);
    } else {
        put_real(block, slot++, "BZERO", l.datamin);
    }
    put_real(block, slot++, "DATAMAX", l.datamax);
    put_real(block, slot++, "DATAMIN", l.datamin);
    put_card(block, slot++, "HISTORY Created by kestralin.");
    put_card(block, slot, "END");
}

void fits_writeheader(std::FILE* out, const fits_layout& l)
{
    char block[fits_block];
    fits_formatheader(l, block);
    std::fwrite(block, 1, sizeof block, out);
}
