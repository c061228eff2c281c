// SPDX-License-Identifier: MIT
// Expected FITS files built from the format's rules, for comparing against
// the program's output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Cards as written by hand (each padded here to 80 columns), blanks to 2880,
// then data and zero bytes to the next multiple of 2880.
std::string fits_expected(const std::vector<std::string>& cards, const std::string& data);

// The standard cards for an image: SIMPLE .. END, with the real values given
// as their printed text (e.g. "1.000000E+00").
std::vector<std::string> fits_cards(int bitpix, int cols, int rows, bool colour, const std::string& bscale,
                                    const std::string& bzero, const std::string& datamax,
                                    const std::string& datamin);

// Big-endian 16-bit bytes of the given values.
std::string be16(const std::vector<unsigned>& values);

// "" when got equals want, else where they first differ (readable on failure
// where a whole FITS file in a message is not).
std::string fits_mismatch(const std::string& got, const std::string& want);
