// SPDX-License-Identifier: MIT
#include "support/fits_expect.h"

// Builds the bytes of a FITS file for tests to compare output with. The card builders give the
// header lines in a fixed order, which counts because the comparison is byte for byte; they are
// then padded and joined to the raster, and a mismatch is reported by offset.
std::string fits_expected(const std::vector<std::string>& cards, const std::string& data)
{
    std::string out;
    for (const std::string& c : cards) {
        std::string card = c.substr(0, 80);
        card.resize(80, ' ');
        out += card;
    }
    // Rounds up to whole 2880-byte blocks: 11 cards make 880 bytes and grow to 2880, while an
    // exact multiple gains nothing.
    out.resize((out.size() + 2879) / 2880 * 2880, ' ');
    out += data;
    out.resize((out.size() + 2879) / 2880 * 2880, '\0');
    return out;
}

namespace {

std::string int_card(const char* key, int v)
{
    std::string k = key;
    k.resize(8, ' ');
    // An int prints in at most 11 characters, so the subtraction below cannot wrap.
    std::string num = std::to_string(v);
    return k + "= " + std::string(20 - num.size(), ' ') + num;
}

std::string real_card(const char* key, const std::string& text)
{
    std::string k = key;
    k.resize(8, ' ');
    return k + "=         " + text;
}

}  // namespace

std::vector<std::string> fits_cards(int bitpix, int cols, int rows, bool colour, const std::string& bscale,
                                    const std::string& bzero, const std::string& datamax,
                                    const std::string& datamin)
{
    std::vector<std::string> c = {
        "SIMPLE  =                    T",
        int_card("BITPIX", bitpix),
        int_card("NAXIS", colour ? 3 : 2),
        int_card("NAXIS1", cols),
        int_card("NAXIS2", rows),
    };
    if (colour) {
        c.push_back("NAXIS3  =                    3");
    }
    c.push_back(real_card("BSCALE", bscale));
    c.push_back(real_card("BZERO", bzero));
    c.push_back(real_card("DATAMAX", datamax));
    c.push_back(real_card("DATAMIN", datamin));
    c.push_back("HISTORY Created by kestralin.");
    c.push_back("END");
    return c;
}

std::string be16(const std::vector<unsigned>& values)
{
    std::string s;
    for (unsigned v : values) {
        // Bits above the low 16 are dropped: 65537 gives bytes 0 and 1.
        s += static_cast<char>((v >> 8) & 0xFF);
        s += static_cast<char>(v & 0xFF);
    }
    return s;
}

std::string fits_mismatch(const std::string& got, const std::string& want)
{
    if (got == want) {
        return "";
    }
    std::size_t i = 0;
    // When one string is a prefix of the other, i stops at the shorter length.
    while (i < got.size() && i < want.size() && got[i] == want[i]) {
        ++i;
    }
    std::string msg = "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size()) +
                      "; first difference at byte " + std::to_string(i);
    if (i < 2880) {
        // Start of the differing card: byte 165 gives 160. It never passes either string's end, so
        // substr cannot throw.
        const std::size_t card = i / 80 * 80;
        msg += "\n got: [" + got.substr(card, 80) + "]\nwant: [" + want.substr(card, 80) + "]";
    }
    return msg;
}
