// SPDX-License-Identifier: MIT
// The PNM reader: every variant, and every way an input can be refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imagelib/pnm.h"
#include "imagelib/pnm_platform.h"
#include "imagelib/pnm_rows.h"
#include "support/run_program.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// What is left of one read once the input is closed and the pixel rows are freed. The samples and
// the held_rows flag are copied out before the release; from img only plain fields such as cols,
// rows, maxval and format are used afterwards, not its pixels.
struct read_result {
    pnm_status status;
    pnm_error err;
    pnm_image img;
    std::vector<unsigned> samples;  // r, g, b of every pixel, row-major
    bool held_rows = false;         // img held pixel rows when the read returned
};

// Every helper that reads an image ends here. It reads, copies the pixels out, frees the rows and
// closes the input, so a caller must not close the pnm_input again. A FILE behind the input stays
// the caller's, to be closed after this returns.
read_result read_input(pnm_input& in, std::uint64_t limit)
{
    read_result r;
    r.status = pnm_readimage(&in, limit, &r.img, &r.err);
    // Must be taken before pnm_freerows() below, since the rejection tests use it to check that a
    // failed read kept nothing, and that can no longer be told once the rows are freed.
    r.held_rows = r.img.pixels.blocks != nullptr;
    // An image of zero width can still have rows, as "P5 0 7 255" has 7, and then there is no
    // pixel to fetch. Zero height needs no check of its own because the loop does not run.
    if (r.status == PNM_OK && r.img.cols > 0) {
        for (int y = 0; y < r.img.rows; ++y) {
            for (int x = 0; x < r.img.cols; ++x) {
                // Each row is looked up by itself, because the rows lie in separately allocated
                // blocks and one pointer cannot be stepped through the whole image.
                const pnm_pixel& p = pnm_row(r.img.pixels, y)[x];
                r.samples.insert(r.samples.end(), {p.r, p.g, p.b});
            }
        }
    }
    // Runs after failed reads too, so pnm_readimage() has to leave img.pixels in a state that can
    // be freed on every path, not only on success.
    pnm_freerows(&r.img.pixels);
    pnm_closeinput(&in);
    return r;
}

// Reads straight from the string's bytes, which only have to live until the call returns. The size
// is passed along, so zero bytes in a raster do not end the input. The default limit is 1 GiB, the
// 1073741824 bytes that the rejection messages quote.
read_result read_memory(const std::string& data, std::uint64_t limit = 1ull << 30)
{
    pnm_input in;
    pnm_memoryinput(&in, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return read_input(in, limit);
}

// The same through a stream, read in blocks by the library's own buffer.
read_result read_stream(const std::string& data)
{
    std::FILE* f = std::tmpfile();
    // The EXPECT form is needed here: the ASSERT macros return without a value, which does not
    // compile in a function that returns a result.
    EXPECT_NE(f, nullptr);
    std::fwrite(data.data(), 1, data.size(), f);
    // Besides going back to the first byte, this is the positioning call that C requires between
    // writing to an update stream and reading from it.
    std::rewind(f);
    pnm_input in;
    EXPECT_TRUE(pnm_openinput(&in, f));
    read_result r = read_input(in, 1ull << 32);
    // Comes after read_input(), which has closed the pnm_input by then, so nothing reads from the
    // stream any more.
    std::fclose(f);
    return r;
}

// Gray and bitmap pixels are expected to come back with r, g and b equal, so the tables list one
// value a pixel and this triples it: {5, 9} becomes {5, 5, 5, 9, 9, 9}.
std::vector<unsigned> grays(const std::vector<unsigned>& v)
{
    std::vector<unsigned> out;
    for (unsigned x : v) {
        out.insert(out.end(), {x, x, x});
    }
    return out;
}

// A message has to fit 255 characters and the terminator to be compared whole, so a longer
// expected text in the tables needs a larger buffer here.
std::string describe(const pnm_error& e)
{
    char buf[256];
    pnm_describe(e, buf, sizeof buf);
    return buf;
}

}  // namespace

// Runs a table of well-formed inputs from memory and compares the dimensions, the maximum value,
// the format and every sample. A new variant needs only a new row in the table.
TEST(Reader, EveryVariant)
{
    struct row {
        const char* what;
        std::string input;
        int cols, rows;
        unsigned maxval;
        int format;
        std::vector<unsigned> samples;
        // The default of 4 GiB is out of the way of these images. Only the row that tests the
        // limit sets its own: 2 pixels of 12 bytes make exactly 24, which must still be accepted.
        std::uint64_t limit = 1ull << 32;  // bytes the pixel rows may take
    };
    // Raw PBM rows of 4 pixels (each byte's low four bits are padding), so
    // many that the rows end exactly where their block's allocation does.
    std::vector<unsigned> pbm_block;
    // The byte 0x50 is 0101 0000. Its high four bits are the pixels, and since a set bit is black,
    // which reads as 0, they give 1, 0, 1, 0. A row takes 4 x 12 = 48 bytes, so 131072 rows fill 6
    // MiB, a whole multiple of the 2 MiB alignment, with no slack behind the last row.
    for (int i = 0; i < 131072; ++i) {
        pbm_block.insert(pbm_block.end(), {1, 0, 1, 0});
    }
    // PBM samples are the inverse of the bits in the file. In the 10-pixel raw image 0xA5 0xC0 is
    // 10100101 11 and gives 0, 1, 0, 1, 1, 0, 1, 0, 0, 0; the last six bits of each row are
    // padding and must be ignored even when set, as in 0x7F. After a raw header exactly one
    // white-space byte is consumed, and the line end that closes a comment counts as that byte: in
    // "255#\r\n" the carriage return is it, and the newline is already the first sample, 10.
    const row rows[] = {
        {"raw PBM rows ending where their block ends", "P4 4 131072\n" + std::string(131072, '\x50'), 4, 131072, 1,
         PNM_RAW_PBM, grays(pbm_block)},
        {"plain PBM, white is 1", "P1\n3 2\n1 0 1\n0 0 1\n", 3, 2, 1, PNM_PLAIN_PBM, grays({0, 1, 0, 1, 1, 0})},
        {"plain PBM without spaces", "P1 3 2 101001", 3, 2, 1, PNM_PLAIN_PBM, grays({0, 1, 0, 1, 1, 0})},
        {"raw PBM, rows padded to bytes", "P4\n10 2\n" + byte_string({0xA5, 0xC0, 0x01, 0x7F}), 10, 2, 1, PNM_RAW_PBM,
         grays({0, 1, 0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0})},
        {"plain PGM", "P2\n3 2\n255\n0 1 2\n3 4 255\n", 3, 2, 255, PNM_PLAIN_PGM, grays({0, 1, 2, 3, 4, 255})},
        {"plain PGM 16-bit", "P2 2 1 65535 65535 0", 2, 1, 65535, PNM_PLAIN_PGM, grays({65535, 0})},
        {"plain PGM, leading zeros and any white space", "P2\t2\v1\f9\r007\n\n 0009", 2, 1, 9, PNM_PLAIN_PGM,
         grays({7, 9})},
        {"raw PGM 8-bit", "P5\n3 1\n255\n" + byte_string({0, 128, 255}), 3, 1, 255, PNM_RAW_PGM, grays({0, 128, 255})},
        {"raw PGM 16-bit, big-endian", "P5 2 1 1000 " + byte_string({0x03, 0xE8, 0x00, 0x01}), 2, 1, 1000, PNM_RAW_PGM,
         grays({1000, 1})},
        {"plain PPM", "P3 2 1 300 1 2 300 4 5 6", 2, 1, 300, PNM_PLAIN_PPM, {1, 2, 300, 4, 5, 6}},
        {"raw PPM 8-bit", "P6 2 1 255\n" + byte_string({1, 2, 3, 4, 5, 6}), 2, 1, 255, PNM_RAW_PPM, {1, 2, 3, 4, 5, 6}},
        {"raw PPM 16-bit", "P6 1 1 65535\n" + byte_string({0xFF, 0xFF, 0x80, 0x00, 0x00, 0x01}), 1, 1, 65535, PNM_RAW_PPM,
         {65535, 32768, 1}},
        {"comments in the header", "P2 # a\n#b\n2#c\n 1 # d\n4\n# e\n1 2\n", 2, 1, 4, PNM_PLAIN_PGM, grays({1, 2})},
        {"raw raster begins with white space and #", "P5 3 1 255\n \n#", 3, 1, 255, PNM_RAW_PGM,
         grays({' ', '\n', '#'})},
        {"only the first image", "P2 1 1 9 5\nP2 1 1 9 7\n", 1, 1, 9, PNM_PLAIN_PGM, grays({5})},
        {"raw PGM, a comment right after the maximum value", "P5 1 1 255#c\n\007", 1, 1, 255, PNM_RAW_PGM, grays({7})},
        {"raw PBM, a comment right after the height", "P4 8 1#c\n\x0f", 8, 1, 1, PNM_RAW_PBM,
         grays({1, 1, 1, 1, 0, 0, 0, 0})},
        {"raw PPM, a comment ended by a carriage return", "P6 1 1 255#\r\n\001\002", 1, 1, 255, PNM_RAW_PPM, {10, 1, 2}},
        {"raw bytes after the image", "P5 1 1 255\nAjunk", 1, 1, 255, PNM_RAW_PGM, grays({'A'})},
        {"zero width", "P5 0 7 255\n", 0, 7, 255, PNM_RAW_PGM, {}},
        {"zero height", "P6 7 0 255\n", 7, 0, 255, PNM_RAW_PPM, {}},
        {"zero size raw without a final byte", "P4 0 0", 0, 0, 1, PNM_RAW_PBM, {}},
        {"maximum value 1", "P2 2 1 1 1 0", 2, 1, 1, PNM_PLAIN_PGM, grays({1, 0})},
        {"plain PBM with CR-LF line ends", "P1\r\n2 2\r\n1 0\r\n0 1\r\n", 2, 2, 1, PNM_PLAIN_PBM, grays({0, 1, 1, 0})},
        {"header lines ended by CR alone", "P2\r# c\r2 1\r9\r7\r9\r", 2, 1, 9, PNM_PLAIN_PGM, grays({7, 9})},
        {"raw header ended by CR", "P5\r1 1\r255\r\x07", 1, 1, 255, PNM_RAW_PGM, grays({7})},
        {"comment straight after the magic", "P2#c\n1 1 9 5", 1, 1, 9, PNM_PLAIN_PGM, grays({5})},
        {"empty image whose header ends the input", "P5 0 7 255", 0, 7, 255, PNM_RAW_PGM, {}},
        // 0x20 = white at columns 1-2 and 4-8, 0x0a and '#' likewise by their bits.
        {"raw PBM raster begins with white space and #", "P4 8 3\n \n#", 8, 3, 1, PNM_RAW_PBM,
         grays({1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0, 0})},
        {"pixel rows exactly at the limit", "P5 2 1 255\n\x01\x02", 2, 1, 255, PNM_RAW_PGM, grays({1, 2}), 24},
        {"plain sample of ten digits", "P2 2 1 65535 0000065535 7", 2, 1, 65535, PNM_PLAIN_PGM, grays({65535, 7})},
    };
    for (const row& r : rows) {
        const read_result got = read_memory(r.input, r.limit);
        // Stops the test on a failed read, because the image fields and samples compared below
        // mean nothing then.
        ASSERT_EQ(got.status, PNM_OK) << r.what << ": " << describe(got.err);
        EXPECT_EQ(got.img.cols, r.cols) << r.what;
        EXPECT_EQ(got.img.rows, r.rows) << r.what;
        EXPECT_EQ(got.img.maxval, r.maxval) << r.what;
        EXPECT_EQ(got.img.format, r.format) << r.what;
        // Compares the lengths as well, so the zero-size rows, which expect an empty list, also
        // prove that no pixel was produced.
        EXPECT_EQ(got.samples, r.samples) << r.what;
    }
}

// Feeds malformed or oversized inputs from memory and checks the status, the exact wording of the
// description and that no pixel rows were kept. Changing a message in the library therefore means
// changing it here.
TEST(Reader, Rejections)
{
    struct row {
        const char* what;
        std::string input;
        pnm_status status;
        std::string message;  // the whole description
        bool part = false;    // message is only a part of it, where the wording may still change
        std::uint64_t limit = 1ull << 30;  // a size that a 32-bit build can address too
    };
    // Shared by the rows below that must all give this one message, whatever is wrong with the
    // first two bytes.
    const std::string magic = "not a PBM, PGM or PPM image: bad magic number (P1 to P6 expected)";
    const std::string only = " (only numbers and white space may stand there)";
    // Rows and columns in the messages count from 1. The overflow rows sit on the edge of 64 bits:
    // 2147483647 x 715827883 pixels of 12 bytes take 18446744073709551612 bytes, 4 short of 2^64,
    // so one row more overflows. Numbers are quoted as written up to 40 digits; from 41 on only
    // the first 20 digits and the count appear. For "P4 9 2" with three bytes, two make up row 1
    // and the third gives 8 pixels of row 2, so the raster ends at column 9.
    const row rows[] = {
        {"empty input", "", PNM_E_EMPTY, "empty input: no image to read"},
        {"bad magic", "P7 1 1 255\n", PNM_E_MAGIC, magic},
        {"magic digit 0", "P0 1 1 255\n", PNM_E_MAGIC, magic},
        {"bad magic letter", "Q5 1 1 255\n", PNM_E_MAGIC, magic},
        {"magic run on", "P52 1 255\n", PNM_E_HEADER_CHAR,
         "bad header: '2' directly after the magic number, where white space must follow it"},
        {"magic run into a letter", "P6x 1 1 255\n", PNM_E_HEADER_CHAR,
         "bad header: 'x' directly after the magic number, where white space must follow it"},
        {"input ends inside the magic", "P", PNM_E_HEADER_EOF, "header ended early, before the end of the magic number"},
        {"input ends right after the magic", "P5", PNM_E_HEADER_EOF, "header ended early, before the end of the width"},
        {"input ends after a plain magic", "P1", PNM_E_HEADER_EOF, "header ended early, before the end of the width"},
        {"input ends in a comment after the magic", "P6#", PNM_E_HEADER_EOF,
         "header ended early, before the end of the width"},
        {"bad magic at the end of the input", "P7", PNM_E_MAGIC, magic},
        {"one other byte", "Q", PNM_E_MAGIC, magic},
        {"header ends in the width", "P5 ", PNM_E_HEADER_EOF, "header ended early, before the end of the width"},
        {"header ends in the height", "P5 3", PNM_E_HEADER_EOF, "header ended early, before the end of the height"},
        {"header ends in the maximum value", "P2 3 2 #c", PNM_E_HEADER_EOF,
         "header ended early, before the end of the maximum value"},
        {"letter in the width", "P2 3x 2 255", PNM_E_HEADER_CHAR, "bad header: unexpected 'x' in the width"},
        {"sign in the height", "P2 3 -2 255", PNM_E_HEADER_CHAR, "bad header: unexpected '-' in the height"},
        {"letter in the maximum value", "P2 3 2 2z5", PNM_E_HEADER_CHAR, "bad header: unexpected 'z' in the maximum value"},
        {"raw header's comment ends in the raster's white-space byte", "P5 1 1 255#\n", PNM_E_TRUNCATED,
         "raster ended early at row 1, column 1 of a 1 x 1 image"},
        {"raw header ends inside its comment", "P6 1 1 255#c", PNM_E_TRUNCATED,
         "raster ended early at row 1, column 1 of a 1 x 1 image"},
        {"maximum value 0", "P2 1 1 0 0", PNM_E_MAXVAL, "bad header: maximum value 0 is out of range (1 to 65535)"},
        {"maximum value 65536", "P2 1 1 65536 0", PNM_E_MAXVAL,
         "bad header: maximum value 65536 is out of range (1 to 65535)"},
        {"huge maximum value, quoted as written", "P2 1 1 99999999999999999999999 0", PNM_E_MAXVAL,
         "bad header: maximum value 99999999999999999999999 is out of range (1 to 65535)"},
        {"maximum value with leading zeros", "P5 1 1 000065536\n", PNM_E_MAXVAL,
         "bad header: maximum value 000065536 is out of range (1 to 65535)"},
        {"maximum value 0 written 000", "P2 1 1 000 0", PNM_E_MAXVAL,
         "bad header: maximum value 000 is out of range (1 to 65535)"},
        // Numbers past 64 bits must not wrap round to small ones: the scan
        // stops growing at 10^18.
        {"maximum value 2^64, 0 if it wrapped", "P2 1 1 18446744073709551616 0", PNM_E_MAXVAL,
         "bad header: maximum value 18446744073709551616 is out of range (1 to 65535)"},
        {"width 2^64 + 1, 1 if it wrapped", "P5 18446744073709551617 1 255\n\x01", PNM_E_DIM,
         "bad header: width 18446744073709551617 is too large (at most 2147483647)"},
        {"height 10^18 - 1, the last before the scan saturates", "P5 1 999999999999999999 255\n", PNM_E_DIM,
         "bad header: height 999999999999999999 is too large (at most 2147483647)"},
        {"width 10^18", "P5 1000000000000000000 1 255\n", PNM_E_DIM,
         "bad header: width 1000000000000000000 is too large (at most 2147483647)"},
        {"width of 20 digits", "P5 99999999999999999999 1 255\n", PNM_E_DIM,
         "bad header: width 99999999999999999999 is too large (at most 2147483647)"},
        {"height of 40 digits", "P5 1 " + std::string(40, '8') + " 255\n", PNM_E_DIM,
         "bad header: height " + std::string(40, '8') + " is too large (at most 2147483647)"},
        {"height of 41 digits", "P5 1 1" + std::string(40, '0') + " 255\n", PNM_E_DIM,
         "bad header: height 10000000000000000000... (41 digits) is too large (at most 2147483647)"},
        {"width over 32 bits signed", "P5 2147483648 1 255\n", PNM_E_DIM,
         "bad header: width 2147483648 is too large (at most 2147483647)"},
        {"height over 32 bits signed", "P5 1 2147483648 255\n", PNM_E_DIM,
         "bad header: height 2147483648 is too large (at most 2147483647)"},
        {"height over 32 bits", "P5 1 4294967296 255\n", PNM_E_DIM,
         "bad header: height 4294967296 is too large (at most 2147483647)"},
        {"byte count overflows 64 bits", "P6 2147483647 2147483647 255\n", PNM_E_OVERFLOW,
         "image too large: 2147483647 x 2147483647 pixels overflow a 64-bit byte count"},
        {"byte count overflows, width and height differ", "P6 2147483647 1000000000 255\n", PNM_E_OVERFLOW,
         "image too large: 2147483647 x 1000000000 pixels overflow a 64-bit byte count"},
        {"byte count one row past 64 bits", "P5 2147483647 715827884 255\n", PNM_E_OVERFLOW,
         "image too large: 2147483647 x 715827884 pixels overflow a 64-bit byte count"},
        {"byte count just within 64 bits", "P5 2147483647 715827883 255\n", PNM_E_TOO_LARGE,
         "18446744073709551612 bytes", true},
        // With no memory limit the bound is what a size_t can address, rounded
        // down to the blocks' 2 MiB alignment.
        {"byte count past what a size_t addresses", "P5 2147483647 715827883 255\n", PNM_E_TOO_LARGE,
         "image too large: 2147483647 x 715827883 pixels need 18446744073709551612 bytes, more than the " +
             std::to_string(SIZE_MAX - ((2u << 20) - 1)) + " bytes of the address space",
         false, UINT64_MAX},
        {"more than the memory limit", "P6 100000 100000 255\n\x01\x02", PNM_E_TOO_LARGE,
         "image too large: 100000 x 100000 pixels need 120000000000 bytes, more than the 1073741824 bytes of the "
         "memory limit"},
        {"more than the memory limit, width and height differ", "P6 100000 200000 255\n", PNM_E_TOO_LARGE,
         "image too large: 100000 x 200000 pixels need 240000000000 bytes, more than the 1073741824 bytes of the "
         "memory limit"},
        {"one byte over the limit", "P5 2 1 255\n\x01\x02", PNM_E_TOO_LARGE,
         "image too large: 2 x 1 pixels need 24 bytes, more than the 23 bytes of the memory limit", false, 23},
        {"plain raster ends early", "P2 2 2 255 1 2 3", PNM_E_TRUNCATED,
         "raster ended early at row 2, column 2 of a 2 x 2 image"},
        {"plain colour raster ends inside a pixel", "P3 1 1 255 1 2", PNM_E_TRUNCATED,
         "raster ended early at row 1, column 1 of a 1 x 1 image"},
        {"plain PBM ends early", "P1 3 1 10", PNM_E_TRUNCATED, "raster ended early at row 1, column 3 of a 3 x 1 image"},
        {"raw raster ends early", "P5 2 2 255\n\x01\x02\x03", PNM_E_TRUNCATED,
         "raster ended early at row 2, column 2 of a 2 x 2 image"},
        {"raw raster missing entirely", "P6 2 2 255", PNM_E_TRUNCATED,
         "raster ended early at row 1, column 1 of a 2 x 2 image"},
        {"raw 2-byte sample cut in half", "P5 2 1 1000\n" + byte_string({0x00, 0x01, 0x00}), PNM_E_TRUNCATED,
         "raster ended early at row 1, column 2 of a 2 x 1 image"},
        {"raw PBM row cut", "P4 9 2\n\xff\x80\xff", PNM_E_TRUNCATED, "raster ended early at row 2, column 9 of a 9 x 2 image"},
        {"wide raw PBM cut in its second byte", "P4 20 3\n\xff", PNM_E_TRUNCATED,
         "raster ended early at row 1, column 9 of a 20 x 3 image"},
        {"plain sample above maxval", "P2 2 1 100 5 101", PNM_E_SAMPLE,
         "sample 101 at row 1, column 2 is above the maximum value 100"},
        {"plain sample one above maxval, more to follow", "P2 3 1 100 101 1 1         ", PNM_E_SAMPLE,
         "sample 101 at row 1, column 1 is above the maximum value 100"},
        {"plain colour sample above maxval", "P3 1 1 9 1 10 1", PNM_E_SAMPLE,
         "green sample 10 at row 1, column 1 is above the maximum value 9"},
        {"plain sample of 2^32", "P2 2 1 65535 4294967296 1", PNM_E_SAMPLE,
         "sample 4294967296 at row 1, column 1 is above the maximum value 65535"},
        {"plain sample of 2^32 at the end", "P2 1 1 65535 4294967296", PNM_E_SAMPLE,
         "sample 4294967296 at row 1, column 1 is above the maximum value 65535"},
        {"long plain sample over maxval in mid-raster", "P2 3 1 9 1 10000000000 1 ", PNM_E_SAMPLE,
         "sample 10000000000 at row 1, column 2 is above the maximum value 9"},
        // Plain samples are quoted as written, like header numbers.
        {"plain sample of 40 digits", "P2 1 1 9 " + std::string(40, '9') + " ", PNM_E_SAMPLE,
         "sample " + std::string(40, '9') + " at row 1, column 1 is above the maximum value 9"},
        {"plain colour sample of 45 digits", "P3 1 1 9 1 2 1234567890" + std::string(35, '7'), PNM_E_SAMPLE,
         "blue sample 12345678907777777777... (45 digits) at row 1, column 1 is above the maximum value 9"},
        {"plain sample of 19 digits", "P2 1 1 9 1000000000000000000 ", PNM_E_SAMPLE,
         "sample 1000000000000000000 at row 1, column 1 is above the maximum value 9"},
        {"plain sample of 2^64, 0 if it wrapped", "P2 2 1 9 18446744073709551616 1", PNM_E_SAMPLE,
         "sample 18446744073709551616 at row 1, column 1 is above the maximum value 9"},
        {"plain sample of 2^64 + 1 at the end", "P2 1 1 9 18446744073709551617", PNM_E_SAMPLE,
         "sample 18446744073709551617 at row 1, column 1 is above the maximum value 9"},
        {"plain sample with leading zeros", "P2 1 1 100 0000000101", PNM_E_SAMPLE,
         "sample 0000000101 at row 1, column 1 is above the maximum value 100"},
        {"short plain sample with leading zeros, more to follow", "P2 2 1 100 0101 1          ", PNM_E_SAMPLE,
         "sample 0101 at row 1, column 1 is above the maximum value 100"},
        {"short plain sample after a long one", "P2 3 1 100 00000001 0101 1          ", PNM_E_SAMPLE,
         "sample 0101 at row 1, column 2 is above the maximum value 100"},
        {"raw 8-bit sample above maxval", "P5 2 1 200\n\x05\xc9", PNM_E_SAMPLE,
         "sample 201 at row 1, column 2 is above the maximum value 200"},
        {"raw 16-bit sample above maxval", "P6 1 1 1000\n" + byte_string({0x00, 0x01, 0x03, 0xe9, 0x00, 0x00}), PNM_E_SAMPLE,
         "green sample 1001 at row 1, column 1 is above the maximum value 1000"},
        {"raw 16-bit blue sample of the second pixel",
         "P6 2 1 1000\n" + byte_string({0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0x03, 0xe9}), PNM_E_SAMPLE,
         "blue sample 1001 at row 1, column 2 is above the maximum value 1000"},
        {"raw 8-bit colour, red over maxval", "P6 2 1 99\n" + byte_string({1, 2, 3, 100, 5, 6}), PNM_E_SAMPLE,
         "red sample 100 at row 1, column 2 is above the maximum value 99"},
        {"raw 16-bit 65535 over maxval 65534", "P5 1 1 65534\n\xff\xff", PNM_E_SAMPLE,
         "sample 65535 at row 1, column 1 is above the maximum value 65534"},
        {"letter in a plain raster", "P2 2 1 255 1 x", PNM_E_RASTER_CHAR,
         "unexpected 'x' in the plain raster at row 1, column 2" + only},
        {"digits run into a letter", "P2 2 1 255 1 2x", PNM_E_RASTER_CHAR,
         "unexpected 'x' in the plain raster at row 1, column 2" + only},
        {"digits run into a letter in mid-raster", "P2 3 1 255 2x 1 1       ", PNM_E_RASTER_CHAR,
         "unexpected 'x' in the plain raster at row 1, column 1" + only},
        {"comment in a plain raster", "P2 2 1 255 1 #2\n3", PNM_E_RASTER_CHAR,
         "unexpected '#' in the plain raster at row 1, column 2" + only},
        {"negative plain sample", "P2 2 1 255 -1 2", PNM_E_RASTER_CHAR,
         "unexpected '-' in the plain raster at row 1, column 1" + only},
        {"plain PBM digit other than 0 and 1", "P1 2 1 1 2", PNM_E_RASTER_CHAR,
         "unexpected '2' in the plain raster at row 1, column 2" + only},
        {"control byte in a plain raster", "P2 1 1 255 \x01", PNM_E_RASTER_CHAR,
         "unexpected byte 0x01 in the plain raster at row 1, column 1" + only},
        {"DEL in a plain colour raster", "P3 1 2 255 1 2 3 4 \x7f", PNM_E_RASTER_CHAR,
         "unexpected byte 0x7f in the plain raster at row 2, column 1" + only},
    };
    for (const row& r : rows) {
        const read_result got = read_memory(r.input, r.limit);
        // EXPECT rather than ASSERT, so that one wrong row does not hide the results of those
        // after it.
        EXPECT_EQ(got.status, r.status) << r.what << ": " << describe(got.err);
        EXPECT_FALSE(got.held_rows) << r.what << ": a failed read holds pixel rows";
        // Looks for the fragment anywhere in the description, and shows the whole text on failure
        // because the comparison alone would only say that nothing was found.
        if (r.part) {
            EXPECT_NE(describe(got.err).find(r.message), std::string::npos)
                << r.what << ": \"" << describe(got.err) << "\" lacks \"" << r.message << "\"";
        } else {
            EXPECT_EQ(describe(got.err), r.message) << r.what;
        }
    }
}

TEST(Reader, RowsJustBelowTheAddressSpaceAreRefusedNotOverrun)
{
    // One row of 12-byte pixels just under 4 GiB: it fits a 32-bit size_t
    // only before its block is rounded up to the allocation alignment. On a
    // 64-bit system the block is had and the short raster ends the read.
    const pnm_status expected = sizeof(std::size_t) == 4 ? PNM_E_TOO_LARGE : PNM_E_TRUNCATED;
    // The narrowest and the widest row that reach the edge. With 12 bytes a pixel they take
    // 4292870148 and 4294967292 bytes, that is 4 bytes more than 2^32 - 2 MiB and 4 bytes less
    // than 2^32. Rounded up to 2 MiB both become 2^32, which a 32-bit size_t cannot hold and would
    // turn into 0.
    for (const char* width : {"357739179", "357913941"}) {
        // Only 65536 of the promised samples follow, which is what ends the read as truncated
        // where the block can be had.
        const std::string input = std::string("P5 ") + width + " 1 255\n" + std::string(1 << 16, '\x7f');
        // The largest limit there is takes the memory limit out of play, so that only the address
        // space can refuse the size.
        const read_result got = read_memory(input, UINT64_MAX);
        EXPECT_EQ(got.status, expected) << width << ": " << describe(got.err);
        EXPECT_FALSE(got.held_rows) << width << ": a failed read holds pixel rows";
    }
}

// Builds the same row of samples as raw 16-bit and as plain text, about 1.4 MB and 4 MB, and reads
// both through a stream so that the read-ahead buffer has to be refilled in mid-raster.
TEST(Reader, StreamsCrossingTheReadBuffer)
{
    // Odd header length and a raster over 1 MiB: 2-byte samples and plain
    // numbers straddle the read-ahead buffer's refills.
    const int cols = 700001;
    std::string raw = "P5 " + std::to_string(cols) + " 1 65535\n";
    std::string plain = "P2 " + std::to_string(cols) + " 1 65535\n";
    for (int c = 0; c < cols; ++c) {
        // The multiplier is odd, so any 65536 neighbouring columns have different values, and a
        // sample that is lost, doubled or shifted shows up. The product may pass 32 bits, which
        // does no harm: unsigned arithmetic wraps at a multiple of 65536.
        const unsigned v = static_cast<unsigned>(c * 7919u % 65536u);
        // Raw 16-bit samples are stored high byte first: column 1 has 7919, or 0x1EEF, and is
        // written as 0x1E, 0xEF.
        raw += static_cast<char>(v >> 8);
        raw += static_cast<char>(v & 0xff);
        // Mixes two kinds of white space between the numbers; the varying digit counts make the
        // places where refills cut the text irregular.
        plain += std::to_string(v) + (c % 17 == 0 ? "\n" : " ");
    }
    for (const std::string* data : {&raw, &plain}) {
        const read_result got = read_stream(*data);
        ASSERT_EQ(got.status, PNM_OK) << describe(got.err);
        for (int c = 0; c < cols; ++c) {
            // Recomputes the value by the formula used for writing. The last of a pixel's three
            // samples is enough here, since gray pixels repeat one value: column 1 is checked at
            // index 5. ASSERT stops at the first mismatch instead of reporting up to 700001 of
            // them.
            ASSERT_EQ(got.samples[3 * static_cast<std::size_t>(c) + 2], c * 7919u % 65536u) << c;
        }
    }
}

TEST(Reader, LargeRawStreamsAtEveryHeaderLength)
{
    // Rasters over the 1 MiB read-ahead buffer behind headers of every length
    // modulo 6, so that 2-, 3- and 6-byte pixels straddle its refills at every
    // offset; every sample is compared. One is over three times the buffer,
    // so that refills after the first fill it to the end with unread bytes
    // kept before them: under the sanitizers a refill that writes past it
    // fails there.
    struct kind {
        // One raw format to try: the digit of its magic number, its maximum value, its samples a
        // pixel and its number of rows. The first three settle how many bytes a pixel takes.
        char magic;
        unsigned maxval;
        int ncomp;
        int rows;
    };
    const kind kinds[] = {{'6', 255, 3, 3}, {'6', 65535, 3, 3}, {'5', 65535, 1, 3}, {'5', 1000, 1, 3}, {'6', 255, 3, 8}};
    for (const kind& k : kinds) {
        const int rows = k.rows;
        // A maximum value above 255 makes every raw sample two bytes wide, so with 3 components
        // the pixels here are 3 or 6 bytes, and 2 with one.
        const int bytes = k.maxval > 255 ? 2 : 1;
        // Makes a row a little over 400000 bytes whatever the pixel size. With 3-byte pixels it is
        // 133340 columns or 400020 bytes, so 3 rows pass 1 MiB and 8 rows pass 3 MiB. A change
        // here has to keep both true, or the refills this test is about do not happen.
        const int cols = 400000 / (k.ncomp * bytes) + 7;
        std::string raster;
        std::vector<unsigned> want;
        for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(cols) * rows * k.ncomp; ++i) {
            // The remainder by maxval + 1 keeps every sample legal, up to and including maxval; a
            // larger one would be refused as out of range. The 64-bit index keeps the product from
            // overflowing.
            const unsigned v = static_cast<unsigned>(i * 7919 % (k.maxval + 1));
            if (bytes == 2) {
                raster += static_cast<char>(v >> 8);
            }
            raster += static_cast<char>(v & 0xff);
            // Expected samples are always r, g, b, so a gray value goes in three times and a
            // colour component once.
            want.insert(want.end(), k.ncomp == 3 ? 1 : 3, v);
        }
        // Each extra dot in the comment makes the header one byte longer and so moves the raster
        // by one byte against the buffer. Six steps cover every offset in a 6-byte pixel, and
        // those of 2- and 3-byte pixels too.
        for (int pad = 0; pad < 6; ++pad) {
            const std::string header = std::string("P") + k.magic + "\n#" + std::string(static_cast<std::size_t>(pad), '.') +
                                       "\n" + std::to_string(cols) + " " + std::to_string(rows) + " " +
                                       std::to_string(k.maxval) + "\n";
            const read_result got = read_stream(header + raster);
            ASSERT_EQ(got.status, PNM_OK) << describe(got.err);
            // Compared as a plain condition, so a failure prints the header that caused it and not
            // the two long vectors.
            EXPECT_TRUE(got.samples == want) << header;
        }
    }
}

#if defined(__linux__)
namespace {

// Limits the address space to what the process holds now plus headroom_mib.
void limit_address_space(long headroom_mib)
{
    // The first number in statm is the total size of the process's address space in pages, the
    // same quantity that RLIMIT_AS bounds.
    long pages = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) {
        // Leaves at once without running exit handlers or flushing the buffers copied from the
        // parent, since this runs in forked children. The code 100 makes the probe below answer
        // false, and matches none of the statuses the death test waits for unless a status has
        // that value.
        std::_Exit(100);
    }
    std::fclose(statm);
    const rlim_t held = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    // Shifting by 20 turns MiB into bytes. Only the first member, the soft limit, is lowered, and
    // that is the one allocations are held to.
    const struct rlimit lim = {held + (static_cast<rlim_t>(headroom_mib) << 20), RLIM_INFINITY};
    setrlimit(RLIMIT_AS, &lim);
}

// False where the limit is not enforced (a user-mode emulator keeps it for
// itself): a child under 16 MiB of headroom can still have 256 MiB.
bool address_limit_bites()
{
    // The limit cannot simply be tried in the test process, where it would stay in force for the
    // tests that follow; the child takes it along when it exits.
    const pid_t pid = fork();
    if (pid == 0) {
        limit_address_space(16);
        // Exit code 0 stands for a refused allocation, meaning that the limit works.
        std::_Exit(std::malloc(256u << 20) == nullptr ? 0 : 1);
    }
    int status = 0;
    // A failed fork gives -1 and is sorted out before waitpid(), which would otherwise wait for
    // any child. A child that was killed by a signal counts as a limit that is not enforced, so
    // the test is skipped.
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reads input under limit_address_space(headroom_mib); prints the
// description in brackets and exits with the status.
[[noreturn]] void read_under_limit(const std::string& input, long headroom_mib)
{
    limit_address_space(headroom_mib);
    // The limit of 2^50 bytes lets the large claims through the reader's own size check, so that
    // what stops them is the allocation or the end of the raster.
    const read_result got = read_memory(input, 1ull << 50);
    // The brackets let the caller's pattern match the description from end to end. Standard error
    // is unbuffered, so the text is out before _Exit(), which need not flush anything.
    std::fprintf(stderr, "[%s]", describe(got.err).c_str());
    std::_Exit(got.status);
}

}  // namespace

// GoogleTest runs suites whose names end in DeathTest before the others, so this one forks before
// the rest of the suites have run.
TEST(ReaderDeathTest, PixelRowsAreTakenBlockByBlockAsTheRasterArrives)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#endif
    if (sizeof(void*) < 8) {
        GTEST_SKIP() << "the claims below exceed a 32-bit address space";
    }
    if (!address_limit_bites()) {
        GTEST_SKIP() << "the address-space limit is not enforced here";
    }
    // Under an address-space limit a little above what the process holds: a
    // huge claim over a short body fails only where the body ends, and a
    // block that cannot be had is reported at the row that needed it.
    struct row {
        // The expected message is put into a regular expression unescaped, so it must not contain
        // characters special to one, such as parentheses.
        std::string input;
        long headroom_mib;
        pnm_status status;
        std::string message;
    };
    // Long enough for 2300 rows of 5000 one-byte samples, past row 2237 where the third block is
    // needed, so the missing memory is met before the end of the input.
    std::string body(5000 * 2300, '\x01');
    // The first image claims 30000 x 30000 x 12 bytes, over 10 GB against 256 MiB of headroom. It
    // must still get as far as its three samples and fail at column 4, which shows that blocks are
    // not all taken up front. In the second, one raw PBM byte supplies 8 pixels, so the raster
    // ends at column 9. In the third, two blocks take 128 MiB of the 160 and a third would need
    // 192.
    const row rows[] = {
        {"P5 30000 30000 255\n\x01\x02\x03", 256, PNM_E_TRUNCATED,
         "raster ended early at row 1, column 4 of a 30000 x 30000 image"},
        {"P4 6000000 20\n\x01", 256, PNM_E_TRUNCATED,
         "raster ended early at row 1, column 9 of a 6000000 x 20 image"},
        // 1118 rows of 60000 bytes a 64 MiB block: the third block, from row
        // 2237, does not fit in 160 MiB.
        {"P5 5000 5000 255\n" + body, 160, PNM_E_NOMEM,
         "out of memory for the pixel rows at row 2237 of a 5000 x 5000 image"},
    };
    for (const row& r : rows) {
        // EXPECT_EXIT runs the read in a child process, so the lowered limit never reaches the
        // test process. The child's exit code carries the status and its standard error the
        // message.
        EXPECT_EXIT(read_under_limit(r.input, r.headroom_mib),
            testing::ExitedWithCode(r.status), "^\\[" + r.message + "\\]$")
            << r.input.substr(0, 20);
    }
}
#endif

TEST(Reader, ReadErrorAnywhereIsReportedWithItsReason)
{
    // A stream that delivers a part of an image and then fails: wherever the
    // failure falls, in the magic number, a header number, a comment, the
    // byte after the header or the raster, the reason is the stream's, never
    // an input that ended early.
    struct source {
        // The state behind the custom stream: the bytes it delivers and how many have been handed
        // out. It has to outlive the FILE, whose read callback keeps a pointer to it.
        std::string data;
        std::size_t pos;
    };
    // The braces set every callback to null and only the read callback is filled in below, since
    // the stream is opened for reading alone.
    cookie_io_functions_t io{};
    io.read = [](void* cookie, char* buf, std::size_t size) -> ssize_t {
        source* s = static_cast<source*>(cookie);
        // Once the data is used up the stream fails with an errno value. Returning 0 here would
        // mean an ordinary end of input, which the reader reports differently.
        if (s->pos == s->data.size()) {
            errno = ECONNRESET;
            return -1;
        }
        // Hands out no more than was asked for and no more than is left, so the failure comes only
        // on a later call, after all the good bytes have been delivered.
        const std::size_t n = std::min(size, s->data.size() - s->pos);
        std::memcpy(buf, s->data.data() + s->pos, n);
        s->pos += n;
        return static_cast<ssize_t>(n);
    };
    // Between them these have a comment after the magic number, one after the maximum value, plain
    // and raw rasters, and an empty image. The plain ones end in a newline, so cutting just that
    // byte leaves a last number that nothing has ended yet.
    const std::string images[] = {
        "P2 # c\n3 2\n255\n0 1 2\n3 4 255\n",
        "P5 3 1 65535#c\n" + byte_string({0, 1, 2, 3, 4, 5}),
        "P4\n10 2\n" + byte_string({0xA5, 0xC0, 0x01, 0x7F}),
        "P3 1 1 9 1 2 3\n",
        // Zero pixels: whole once the header is read, so a failure in its
        // last number must still count.
        "P2 0 1 255\n",
    };
    const std::string want = std::string("error reading input: ") + std::strerror(ECONNRESET);
    for (const std::string& image : images) {
        // Starts at 0, where the very first read fails, and stays below the full size, so at least
        // one byte of the image is always missing when the failure comes.
        for (std::size_t n = 0; n < image.size(); ++n) {
            source src{image.substr(0, n), 0};
            std::FILE* f = fopencookie(&src, "r", io);
            ASSERT_NE(f, nullptr);
            pnm_input in;
            ASSERT_TRUE(pnm_openinput(&in, f));
            const read_result got = read_input(in, 1ull << 30);
            std::fclose(f);
            EXPECT_EQ(got.status, PNM_E_READ) << image.substr(0, 2) << " cut at " << n << ": " << describe(got.err);
            // The description is made after the stream was closed, when errno may have changed, so
            // the reason has to come from the error record that the read filled in.
            EXPECT_EQ(describe(got.err), want) << image.substr(0, 2) << " cut at " << n;
        }
    }
}

TEST(Reader, RowBlockThatCannotBeHadIsReportedAtItsRow)
{
    // The n-th block of pixel rows fails: the read ends at the first row of
    // that block, holding nothing, and says where in an image of what size.
    struct row {
        int cols, rows;
        unsigned nth;
    };
    // The nth counts blocks from 1. A row of 1000 pixels takes 12000 bytes, so a 64 MiB block
    // holds 5592 whole rows, and 6000 rows need a second block; the small images have only a first
    // one to fail.
    const row rows[] = {{3, 2, 1}, {1000, 6000, 1}, {1000, 6000, 2}, {2000, 3, 1}};
    for (const row& r : rows) {
        // Asks the library how many rows go into a block instead of repeating its arithmetic, so
        // the expected row follows if the block size changes.
        pnm_pixelrows shape;
        ASSERT_EQ(pnm_initrows(&shape, r.cols, r.rows), PNM_OK);
        const std::int64_t blockrows = shape.blockrows;
        // Without an nth block the injected failure would never be reached and the read would
        // succeed for a reason that has nothing to do with this test.
        ASSERT_GE(shape.nblocks, r.nth) << r.cols << " x " << r.rows;
        pnm_freerows(&shape);
        // The raster is complete, so running out of input cannot be what ends the read.
        const std::string input = "P5 " + std::to_string(r.cols) + " " + std::to_string(r.rows) + " 255\n" +
                                  std::string(static_cast<std::size_t>(r.cols) * r.rows, '\x07');
        // Set only now, after the trial shape has been released, so that the count is meant for
        // the blocks of the read that follows.
        pnm_failalignedalloc(r.nth);
        const read_result got = read_memory(input);
        // Switched off before anything is checked, so that the failure cannot carry over into the
        // next row or another test.
        pnm_failalignedalloc(0);
        const std::string what = std::to_string(r.cols) + " x " + std::to_string(r.rows) + ", block " +
                                 std::to_string(r.nth);
        EXPECT_EQ(got.status, PNM_E_NOMEM) << what;
        EXPECT_FALSE(got.held_rows) << what;
        // Block n begins after n - 1 full blocks, and rows count from 1: the first block gives row
        // 1, and a second one behind 5592 rows gives row 5593.
        EXPECT_EQ(describe(got.err), "out of memory for the pixel rows at row " +
                                         std::to_string((r.nth - 1) * blockrows + 1) + " of a " +
                                         std::to_string(r.cols) + " x " + std::to_string(r.rows) + " image")
            << what;
    }
}

TEST(Reader, StreamReadErrorIsReported)
{
    // Reading a directory stream fails with EISDIR.
    std::FILE* f = std::fopen("/", "rb");
    // Some systems refuse to open a directory as a stream at all; then there is no failing read to
    // look at.
    if (f == nullptr) {
        GTEST_SKIP() << "cannot open / as a stream here";
    }
    pnm_input in;
    ASSERT_TRUE(pnm_openinput(&in, f));
    pnm_image img;
    pnm_error err;
    EXPECT_EQ(pnm_readimage(&in, 1ull << 32, &img, &err), PNM_E_READ);
    // Checks only the fixed beginning of the message, because the reason after it is the system's
    // own text.
    EXPECT_NE(describe(err).find("error reading input: "), std::string::npos) << describe(err);
    pnm_closeinput(&in);
    std::fclose(f);
}

TEST(Reader, EveryTruncationAndByteFlipIsHandled)
{
    // Each prefix must fail cleanly (or, for a prefix that is itself a whole
    // image, succeed); each altered byte must give an image or an error.
    const std::string seeds[] = {
        "P1\n3 2\n101\n010\n",
        "P4\n10 2\n" + byte_string({0xA5, 0xC0, 0x01, 0x7F}),
        "P2\n# c\n3 2\n255\n0 1 2\n3 4 255\n",
        "P5 3 2 255\n" + byte_string({0, 128, 255, 1, 2, 3}),
        "P5 2 2 65535\n" + byte_string({0, 0, 0x80, 0, 0xff, 0xff, 0x12, 0x34}),
        "P3 2 1 300 1 2 300 4 5 6\n",
        "P6 1 2 1000\n" + byte_string({0, 1, 3, 0xe8, 0, 2, 0, 3, 0, 4, 0, 5}),
    };
    // Bytes with a meaning in the format, namely white space, the comment sign, a digit and the
    // magic letter, together with the two extremes 0x00 and 0xff.
    const char replacements[] = {'\0', ' ', '#', '9', 'P', '\n', '\xff'};
    for (const std::string& seed : seeds) {
        for (std::size_t n = 0; n < seed.size(); ++n) {
            const read_result r = read_memory(seed.substr(0, n));
            // A plain image cut inside its last number still reads as a whole
            // image, with a smaller last sample: nothing marks the end.
            const std::size_t last = seed.find_last_of(" \n", seed.size() - 2) + 1;
            // The second character is the magic digit, and 1 to 3 are the plain formats. In "P3 2
            // 1 300 1 2 300 4 5 6\n" the last number starts at index 23, so the 24-byte prefix
            // lacks only the newline and may succeed. Raw images get no such exception, as each of
            // their bytes counts.
            const bool whole_plain = seed[1] <= '3' && n > last;
            if (!whole_plain) {
                EXPECT_NE(r.status, PNM_OK) << "prefix " << n << " of " << seed.substr(0, 2);
            }
        }
        for (std::size_t i = 0; i < seed.size(); ++i) {
            for (char c : replacements) {
                std::string s = seed;
                s[i] = c;
                const read_result r = read_memory(s);
                // Either outcome is allowed, since the altered byte may have produced another
                // valid image. If it did, the result must agree with itself: three samples for
                // each pixel and none above the maximum value.
                if (r.status == PNM_OK) {
                    EXPECT_EQ(r.samples.size(), static_cast<std::size_t>(r.img.cols) * r.img.rows * 3);
                    for (unsigned v : r.samples) {
                        ASSERT_LE(v, r.img.maxval);
                    }
                }
            }
        }
    }
}

// Each row gives a file name and how it must appear in a message. Complete, printable UTF-8
// sequences pass unchanged, and any other byte is written as 0x and two hex digits.
TEST(Describe, NamesKeepPrintableUtf8AndEscapeEveryOtherByte)
{
    struct row {
        const char* what;
        const char* name;
        const char* want;
    };
    // A broken sequence is escaped byte by byte and the scan resumes at the next byte: in c3 c3 a9
    // the first byte is escaped and the other two still form a character. Some expected strings
    // are split into two literals because a hex escape takes in all hex digits that follow, so
    // "\xbf0xed" would not begin with the byte 0xbf.
    const row rows[] = {
        {"printable ASCII, quotes and backslash", "a b'c\\\"~ -x", "a b'c\\\"~ -x"},
        {"the controls at both ends of ASCII", "\x01\x1f\x20\x7e\x7f", "0x010x1f ~0x7f"},
        {"a newline and a tab", "no\nsuch\t.pgm", "no0x0asuch0x09.pgm"},
        {"a terminal's title sequence", "x\x1b]0;title\x07", "x0x1b]0;title0x07"},
        {"two, three and four bytes", "caf\xc3\xa9 \xe7\x94\xbb\xe5\x83\x8f \xf0\x9f\x94\xad",
         "caf\xc3\xa9 \xe7\x94\xbb\xe5\x83\x8f \xf0\x9f\x94\xad"},
        {"a lone Latin-1 byte", "caf\xe9.pgm", "caf0xe9.pgm"},
        {"a continuation byte without a lead", "\x80x\xbf", "0x80x0xbf"},
        // U+0080 to U+009F are controls; U+00A0 is the first one past them.
        {"C1 controls, and the first character after them", "\xc2\x80\xc2\x85\xc2\x9b\xc2\x9f\xc2\xa0",
         "0xc20x800xc20x850xc20x9b0xc20x9f\xc2\xa0"},
        {"overlong forms", "\xc0\xaf\xc1\xbf\xe0\x9f\xbf\xf0\x8f\xbf\xbf",
         "0xc00xaf0xc10xbf0xe00x9f0xbf0xf00x8f0xbf0xbf"},
        {"the least of each length", "\xdf\xbf\xe0\xa0\x80\xf0\x90\x80\x80", "\xdf\xbf\xe0\xa0\x80\xf0\x90\x80\x80"},
        {"around the surrogates", "\xed\x9f\xbf\xed\xa0\x80\xed\xbf\xbf\xee\x80\x80",
         "\xed\x9f\xbf" "0xed0xa00x800xed0xbf0xbf\xee\x80\x80"},
        {"the last code point and the first past it", "\xf4\x8f\xbf\xbf\xf4\x90\x80\x80",
         "\xf4\x8f\xbf\xbf" "0xf40x900x800x80"},
        {"bytes that begin no sequence", "\xf5\x80\xfe\xff", "0xf50x800xfe0xff"},
        {"a sequence cut short, by a letter or by the end", "\xe7\x94x\xe7\x94", "0xe70x94x0xe70x94"},
        {"a lead byte where a continuation byte should be", "\xc3\xc3\xa9\xe7\xe7\x94\xbb",
         "0xc3\xc3\xa9" "0xe7\xe7\x94\xbb"},
        {"empty", "", ""},
    };
    for (const row& r : rows) {
        EXPECT_EQ(pnm_escapename(r.name), r.want) << r.what;
    }
}
