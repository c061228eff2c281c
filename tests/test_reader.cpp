// The PNM reader: every variant, and every way an input can be refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "imagelib/pnm.h"
#include "support/run_program.h"

namespace {

struct read_result {
    pnm_status status;
    pnm_error err;
    pnm_image img;
    std::vector<unsigned> samples;  // r, g, b of every pixel, row-major
};

read_result read_memory(const std::string& data, std::uint64_t limit = 1ull << 30)
{
    pnm_input in;
    pnm_memoryinput(&in, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    read_result r;
    r.status = pnm_readimage(&in, limit, &r.img, &r.err);
    if (r.status == PNM_OK && r.img.cols > 0) {
        for (int y = 0; y < r.img.rows; ++y) {
            for (int x = 0; x < r.img.cols; ++x) {
                const pnm_pixel& p = pnm_row(r.img.pixels, y)[x];
                r.samples.insert(r.samples.end(), {p.r, p.g, p.b});
            }
        }
    }
    pnm_freerows(&r.img.pixels);
    pnm_closeinput(&in);
    return r;
}

std::vector<unsigned> grays(const std::vector<unsigned>& v)
{
    std::vector<unsigned> out;
    for (unsigned x : v) {
        out.insert(out.end(), {x, x, x});
    }
    return out;
}

std::string describe(const pnm_error& e)
{
    char buf[256];
    pnm_describe(e, buf, sizeof buf);
    return buf;
}

}  // namespace

TEST(Reader, EveryVariant)
{
    struct row {
        const char* what;
        std::string input;
        int cols, rows;
        unsigned maxval;
        int format;
        std::vector<unsigned> samples;
    };
    const row rows[] = {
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
    };
    for (const row& r : rows) {
        const read_result got = read_memory(r.input);
        ASSERT_EQ(got.status, PNM_OK) << r.what << ": " << describe(got.err);
        EXPECT_EQ(got.img.cols, r.cols) << r.what;
        EXPECT_EQ(got.img.rows, r.rows) << r.what;
        EXPECT_EQ(got.img.maxval, r.maxval) << r.what;
        EXPECT_EQ(got.img.format, r.format) << r.what;
        EXPECT_EQ(got.samples, r.samples) << r.what;
    }
}

TEST(Reader, Rejections)
{
    struct row {
        const char* what;
        std::string input;
        pnm_status status;
        std::string message;  // a part of the description
    };
    const row rows[] = {
        {"empty input", "", PNM_E_EMPTY, "empty input"},
        {"bad magic", "P7 1 1 255\n", PNM_E_MAGIC, "magic"},
        {"bad magic letter", "Q5 1 1 255\n", PNM_E_MAGIC, "magic"},
        {"magic run on", "P52 1 255\n", PNM_E_HEADER_CHAR,
         "'2' directly after the magic number, where white space must follow it"},
        {"magic run into a letter", "P6x 1 1 255\n", PNM_E_HEADER_CHAR, "'x' directly after the magic number"},
        {"input ends inside the magic", "P", PNM_E_HEADER_EOF, "header ended early, before the end of the magic number"},
        {"one other byte", "Q", PNM_E_MAGIC, "bad magic number"},
        {"header ends in the width", "P5 ", PNM_E_HEADER_EOF, "before the end of the width"},
        {"header ends in the height", "P5 3", PNM_E_HEADER_EOF, "the height"},
        {"header ends in the maximum value", "P2 3 2 #c", PNM_E_HEADER_EOF, "the maximum value"},
        {"letter in the width", "P2 3x 2 255", PNM_E_HEADER_CHAR, "'x' in the width"},
        {"sign in the height", "P2 3 -2 255", PNM_E_HEADER_CHAR, "'-' in the height"},
        {"raw header's comment ends in the raster's white-space byte", "P5 1 1 255#\n", PNM_E_TRUNCATED,
         "row 1, column 1"},
        {"raw header ends inside its comment", "P6 1 1 255#c", PNM_E_TRUNCATED, "row 1, column 1"},
        {"maximum value 0", "P2 1 1 0 0", PNM_E_MAXVAL, "maximum value 0 is out of range"},
        {"maximum value 65536", "P2 1 1 65536 0", PNM_E_MAXVAL, "maximum value 65536 is out of range"},
        {"huge maximum value, quoted as written", "P2 1 1 99999999999999999999999 0", PNM_E_MAXVAL,
         "maximum value 99999999999999999999999 is out of range"},
        {"maximum value with leading zeros", "P5 1 1 000065536\n", PNM_E_MAXVAL, "maximum value 000065536 is out"},
        {"width of 20 digits", "P5 99999999999999999999 1 255\n", PNM_E_DIM, "width 99999999999999999999 is too large"},
        {"height of 40 digits", "P5 1 " + std::string(40, '8') + " 255\n", PNM_E_DIM,
         "height " + std::string(40, '8') + " is too large"},
        {"height of 41 digits", "P5 1 1" + std::string(40, '0') + " 255\n", PNM_E_DIM,
         "height 10000000000000000000... (41 digits) is too large"},
        {"width over 32 bits signed", "P5 2147483648 1 255\n", PNM_E_DIM, "width 2147483648 is too large"},
        {"height over 32 bits", "P5 1 4294967296 255\n", PNM_E_DIM, "height 4294967296 is too large"},
        {"byte count overflows 64 bits", "P6 2147483647 2147483647 255\n", PNM_E_OVERFLOW, "overflow"},
        {"more than the memory limit", "P6 100000 100000 255\n\x01\x02", PNM_E_TOO_LARGE,
         "120000000000 bytes, more than the 1073741824 bytes of the memory limit"},
        {"plain raster ends early", "P2 2 2 255 1 2 3", PNM_E_TRUNCATED, "row 2, column 2 of a 2 x 2"},
        {"plain colour raster ends inside a pixel", "P3 1 1 255 1 2", PNM_E_TRUNCATED, "row 1, column 1"},
        {"plain PBM ends early", "P1 3 1 10", PNM_E_TRUNCATED, "row 1, column 3"},
        {"raw raster ends early", "P5 2 2 255\n\x01\x02\x03", PNM_E_TRUNCATED, "row 2, column 2"},
        {"raw raster missing entirely", "P6 2 2 255", PNM_E_TRUNCATED, "row 1, column 1"},
        {"raw 2-byte sample cut in half", "P5 2 1 1000\n" + byte_string({0x00, 0x01, 0x00}), PNM_E_TRUNCATED, "row 1, column 2"},
        {"raw PBM row cut", "P4 9 2\n\xff\x80\xff", PNM_E_TRUNCATED, "row 2, column 9"},
        {"plain sample above maxval", "P2 2 1 100 5 101", PNM_E_SAMPLE, "sample 101 at row 1, column 2"},
        {"plain colour sample above maxval", "P3 1 1 9 1 10 1", PNM_E_SAMPLE, "green sample 10"},
        {"absurdly long plain sample", "P2 1 1 9 " + std::string(40, '9') + " ", PNM_E_SAMPLE,
         "sample at row 1, column 1"},
        {"raw 8-bit sample above maxval", "P5 2 1 200\n\x05\xc9", PNM_E_SAMPLE, "sample 201 at row 1, column 2"},
        {"raw 16-bit sample above maxval", "P6 1 1 1000\n" + byte_string({0x00, 0x01, 0x03, 0xe9, 0x00, 0x00}), PNM_E_SAMPLE,
         "green sample 1001"},
        {"letter in a plain raster", "P2 2 1 255 1 x", PNM_E_RASTER_CHAR, "'x' in the plain raster at row 1, column 2"},
        {"digits run into a letter", "P2 2 1 255 1 2x", PNM_E_RASTER_CHAR, "'x' in the plain raster at row 1, column 2"},
        {"comment in a plain raster", "P2 2 1 255 1 #2\n3", PNM_E_RASTER_CHAR, "'#'"},
        {"negative plain sample", "P2 2 1 255 -1 2", PNM_E_RASTER_CHAR, "'-'"},
        {"plain PBM digit other than 0 and 1", "P1 2 1 1 2", PNM_E_RASTER_CHAR, "'2'"},
        {"control byte in a plain raster", "P2 1 1 255 \x01", PNM_E_RASTER_CHAR, "byte 0x01"},
    };
    for (const row& r : rows) {
        const read_result got = read_memory(r.input);
        EXPECT_EQ(got.status, r.status) << r.what << ": " << describe(got.err);
        EXPECT_EQ(got.img.pixels.blocks, nullptr) << r.what;
        EXPECT_NE(describe(got.err).find(r.message), std::string::npos)
            << r.what << ": \"" << describe(got.err) << "\" lacks \"" << r.message << "\"";
    }
}

TEST(Reader, RowsJustBelowTheAddressSpaceAreRefusedNotOverrun)
{
    // One row of 12-byte pixels just under 4 GiB: it fits a 32-bit size_t
    // only before its block is rounded up to the allocation alignment. On a
    // 64-bit system the block is had and the short raster ends the read.
    const pnm_status expected = sizeof(std::size_t) == 4 ? PNM_E_TOO_LARGE : PNM_E_TRUNCATED;
    for (const char* width : {"357739179", "357913941"}) {
        const std::string input = std::string("P5 ") + width + " 1 255\n" + std::string(1 << 16, '\x7f');
        const read_result got = read_memory(input, UINT64_MAX);
        EXPECT_EQ(got.status, expected) << width << ": " << describe(got.err);
        EXPECT_EQ(got.img.pixels.blocks, nullptr) << width;
    }
}

TEST(Reader, StreamsCrossingTheReadBuffer)
{
    // Odd header length and a raster over 1 MiB: 2-byte samples and plain
    // numbers straddle the read-ahead buffer's refills.
    const int cols = 700001;
    std::string raw = "P5 " + std::to_string(cols) + " 1 65535\n";
    std::string plain = "P2 " + std::to_string(cols) + " 1 65535\n";
    for (int c = 0; c < cols; ++c) {
        const unsigned v = static_cast<unsigned>(c * 7919u % 65536u);
        raw += static_cast<char>(v >> 8);
        raw += static_cast<char>(v & 0xff);
        plain += std::to_string(v) + (c % 17 == 0 ? "\n" : " ");
    }
    for (const std::string* data : {&raw, &plain}) {
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        std::fwrite(data->data(), 1, data->size(), f);
        std::rewind(f);
        pnm_input in;
        ASSERT_TRUE(pnm_openinput(&in, f));
        pnm_image img;
        pnm_error err;
        ASSERT_EQ(pnm_readimage(&in, 1ull << 32, &img, &err), PNM_OK) << describe(err);
        const pnm_pixel* row = pnm_row(img.pixels, 0);
        for (int c = 0; c < cols; ++c) {
            ASSERT_EQ(row[c].b, c * 7919u % 65536u) << c;
        }
        pnm_freerows(&img.pixels);
        pnm_closeinput(&in);
        std::fclose(f);
    }
}

TEST(Reader, StreamReadErrorIsReported)
{
    // Reading a directory stream fails with EISDIR.
    std::FILE* f = std::fopen("/", "rb");
    if (f == nullptr) {
        GTEST_SKIP() << "cannot open / as a stream here";
    }
    pnm_input in;
    ASSERT_TRUE(pnm_openinput(&in, f));
    pnm_image img;
    pnm_error err;
    EXPECT_EQ(pnm_readimage(&in, 1ull << 32, &img, &err), PNM_E_READ);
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
    const char replacements[] = {'\0', ' ', '#', '9', 'P', '\n', '\xff'};
    for (const std::string& seed : seeds) {
        for (std::size_t n = 0; n < seed.size(); ++n) {
            const read_result r = read_memory(seed.substr(0, n));
            // A plain image cut inside its last number still reads as a whole
            // image, with a smaller last sample: nothing marks the end.
            const std::size_t last = seed.find_last_of(" \n", seed.size() - 2) + 1;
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
