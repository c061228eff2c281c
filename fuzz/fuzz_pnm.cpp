// Fuzz target: arbitrary bytes through the PNM reader and, for every image it
// accepts, through the header and data writers into memory.
//
//   cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DKESTRALIN_FUZZ=ON -DKESTRALIN_TESTS=OFF
//   cmake --build build-fuzz && build-fuzz/fuzz/fuzz_pnm -max_total_time=120 fuzz/corpus-work fuzz/corpus
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "converter/fits/fits_write.h"
#include "converter/kestralin.h"
#include "imagelib/pnm.h"

namespace {

// Keeps each input's pixel rows well under libFuzzer's memory limit.
constexpr std::uint64_t fuzz_memory_limit = 256ull << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    pnm_input in;
    pnm_memoryinput(&in, data, size);
    pnm_image img;
    pnm_error err;
    const pnm_status s = pnm_readimage(&in, fuzz_memory_limit, &img, &err);
    char msg[256];
    pnm_describe(err, msg, sizeof msg);
    if (s != PNM_OK) {
        if (img.pixels.blocks != nullptr) {
            std::abort();  // a failed read must hold no memory
        }
        return 0;
    }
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
    pnm_freerows(&img.pixels);
    return 0;
}
