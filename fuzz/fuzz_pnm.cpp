// SPDX-License-Identifier: MIT
// Fuzz target: arbitrary bytes through the PNM reader, from memory and again
// from a stream in small pieces (which must give the same result), and, for
// every image it accepts, through the header and data writers into memory.
//
//   cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DKESTRALIN_FUZZ=ON -DKESTRALIN_TESTS=OFF
//   cmake --build build-fuzz && build-fuzz/fuzz/fuzz_pnm -max_total_time=120 fuzz/corpus-work fuzz/corpus
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "converter/fits/fits_write.h"
#include "converter/kestralin.h"
#include "imagelib/pnm.h"

namespace {

// Keeps each input's pixel rows well under libFuzzer's memory limit.
constexpr std::uint64_t fuzz_memory_limit = 256ull << 20;

struct reading {
    pnm_status status;
    pnm_image img;
    char msg[256];
};

void read_image(pnm_input* in, reading* r)
{
    pnm_error err;
    r->status = pnm_readimage(in, fuzz_memory_limit, &r->img, &err);
    pnm_describe(err, r->msg, sizeof r->msg);
    if (r->status != PNM_OK && r->img.pixels.blocks != nullptr) {
        std::abort();  // a failed read must hold no memory
    }
}

// The same status, message, image and samples.
bool same_reading(const reading& a, const reading& b)
{
    if (a.status != b.status || std::strcmp(a.msg, b.msg) != 0 || a.img.cols != b.img.cols ||
        a.img.rows != b.img.rows || a.img.maxval != b.img.maxval || a.img.format != b.img.format) {
        return false;
    }
    if (a.status != PNM_OK || a.img.cols == 0) {
        return true;
    }
    const std::size_t rowbytes = static_cast<std::size_t>(a.img.cols) * sizeof(pnm_pixel);
    for (std::int32_t r = 0; r < a.img.rows; ++r) {
        if (std::memcmp(pnm_row(a.img.pixels, r), pnm_row(b.img.pixels, r), rowbytes) != 0) {
            return false;
        }
    }
    return true;
}

// Reads data through a stream and a read-ahead buffer of a few bytes, so that
// refills fall at every place in the header and the raster.
void read_in_pieces(const std::uint8_t* data, std::size_t size, reading* r)
{
    std::FILE* f = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    if (size == 0) {
        f = std::tmpfile();  // fmemopen may refuse an empty buffer
    }
    if (f == nullptr) {
        std::abort();
    }
    // A stream source as pnm_openinput makes one, with a buffer of our own;
    // at least a raw colour pixel of 2-byte samples must fit in it.
    unsigned char buf[16];
    pnm_input in;
    in.file = f;
    in.buf = buf;
    in.cap = 6 + (size == 0 ? 0 : data[size - 1] % 11);
    read_image(&in, r);
    pnm_closeinput(&in);
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    pnm_input in;
    pnm_memoryinput(&in, data, size);
    reading mem;
    read_image(&in, &mem);
    reading stream;
    read_in_pieces(data, size, &stream);
    if (!same_reading(mem, stream)) {
        std::abort();
    }
    pnm_freerows(&stream.img.pixels);
    if (mem.status != PNM_OK) {
        return 0;
    }
    pnm_image& img = mem.img;
    const cli_options opts;
    const fits_layout layout = fits_derivelayout(img.cols, img.rows, img.maxval, img.format, opts);
    char* out = nullptr;
    std::size_t len = 0;
    std::FILE* f = open_memstream(&out, &len);
    if (f == nullptr) {
        std::abort();
    }
    fits_writeheader(f, layout);
    fits_writedata(f, layout, img.pixels);
    std::fclose(f);
    const std::uint64_t n = fits_datalength(layout);
    if (len != fits_block + (n + fits_block - 1) / fits_block * fits_block) {
        std::abort();  // the file must be whole blocks: header plus padded data
    }
    std::free(out);
    pnm_freerows(&mem.img.pixels);
    return 0;
}
