// SPDX-License-Identifier: MIT
// Raw rows of every width around the reader's sixteen-byte steps, each row's
// last step on, short of and past its end, with the raster's last byte the
// last of its memory: a step that reads past a row reads past the memory too,
// which the sanitizer build reports.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "imagelib/pnm.h"

namespace {

struct raw_kind {
    char magic;  // '5' gray, '6' colour
    unsigned maxval;
};

// A raw image of cols x rows whose every sample differs from its
// neighbours, and its samples as the reader gives them: r, g, b a pixel,
// gray ones three times.
struct raw_image {
    std::string bytes;
    std::vector<unsigned> samples;
};

raw_image make_raw(const raw_kind& k, int cols, int rows)
{
    raw_image img;
    img.bytes = std::string("P") + k.magic + " " + std::to_string(cols) + " " + std::to_string(rows) + " " +
                std::to_string(k.maxval) + "\n";
    const int ncomp = k.magic == '6' ? 3 : 1;
    const std::uint64_t n = static_cast<std::uint64_t>(cols) * static_cast<std::uint64_t>(rows) * ncomp;
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto v = static_cast<unsigned>((i * 7919 + 13) % (k.maxval + 1));
        if (k.maxval > 255) {
            img.bytes += static_cast<char>(v >> 8);
        }
        img.bytes += static_cast<char>(v & 0xff);
        img.samples.insert(img.samples.end(), ncomp == 3 ? 1 : 3, v);
    }
    return img;
}

// Reads the image from memory that ends where it ends, or through a stream
// in the reader's own blocks; true when it gives back every sample.
bool reads_back(const raw_image& img, bool stream, std::string* why)
{
    pnm_input in;
    // Exactly as long as the image: the last row's last byte is the memory's last.
    const std::vector<unsigned char> exact(img.bytes.begin(), img.bytes.end());
    std::FILE* f = nullptr;
    if (stream) {
        f = std::tmpfile();
        if (f == nullptr || std::fwrite(exact.data(), 1, exact.size(), f) != exact.size()) {
            *why = "no temporary file";
            return false;
        }
        std::rewind(f);
        if (!pnm_openinput(&in, f)) {
            *why = "no input buffer";
            return false;
        }
    } else {
        pnm_memoryinput(&in, exact.data(), exact.size());
    }
    pnm_image got;
    pnm_error err;
    const pnm_status s = pnm_readimage(&in, 1ull << 32, &got, &err);
    pnm_closeinput(&in);
    if (f != nullptr) {
        std::fclose(f);
    }
    if (s != PNM_OK) {
        char msg[256];
        pnm_describe(err, msg, sizeof msg);
        *why = msg;
        return false;
    }
    std::size_t at = 0;
    for (std::int32_t y = 0; y < got.rows && why->empty(); ++y) {
        const pnm_pixel* row = pnm_row(got.pixels, y);
        for (std::int32_t x = 0; x < got.cols; ++x, at += 3) {
            if (row[x].r != img.samples[at] || row[x].g != img.samples[at + 1] || row[x].b != img.samples[at + 2]) {
                *why = "pixel " + std::to_string(x) + " of row " + std::to_string(y) + " differs";
                break;
            }
        }
    }
    pnm_freerows(&got.pixels);
    return why->empty();
}

}  // namespace

TEST(Rasters, RawRowsOfEveryWidthAroundTheSixteenByteSteps)
{
    // Sixteen bytes are 16 and 8 gray pixels of one and two bytes, 16/3 and
    // 8/3 colour ones: widths 1 to 49 end a row at every point of a step,
    // several steps on.
    const raw_kind kinds[] = {{'5', 255}, {'5', 65535}, {'6', 255}, {'6', 65535}, {'5', 1000}, {'6', 200}};
    for (const raw_kind& k : kinds) {
        for (int cols = 1; cols <= 49; ++cols) {
            const raw_image img = make_raw(k, cols, 3);
            std::string why;
            EXPECT_TRUE(reads_back(img, false, &why)) << img.bytes.substr(0, 16) << ": " << why;
        }
    }
}

TEST(Rasters, LargeRawImagesToTheLastByte)
{
    // Rows of 1001 pixels end in a part of a step in each kind. From memory
    // the last row ends the memory; through a stream rows also break off at
    // the read buffer's end, wherever it falls.
    const raw_kind kinds[] = {{'6', 255}, {'6', 65535}, {'5', 255}, {'5', 65535}};
    for (const raw_kind& k : kinds) {
        const raw_image img = make_raw(k, 1001, 1001);
        for (const bool stream : {false, true}) {
            std::string why;
            EXPECT_TRUE(reads_back(img, stream, &why))
                << img.bytes.substr(0, 16) << (stream ? " streamed" : " from memory") << ": " << why;
        }
    }
}
