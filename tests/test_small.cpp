// SPDX-License-Identifier: MIT
// What a small image costs: its rows in memory of their own size without
// huge-page advice, an input buffer that grows to the raster only once the
// header has told its length, and limits read after the header, which still
// refuse a small image where they leave no room.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "imagelib/pnm.h"
#include "imagelib/pnm_memlimit.h"
#include "imagelib/pnm_platform.h"
#include "imagelib/pnm_rows.h"

namespace {

// Sample i of a made-up raster: every byte value, in no simple order.
unsigned sample_at(std::size_t i, unsigned maxval)
{
    return static_cast<unsigned>((i * 2654435761u) >> 7) % (maxval + 1);
}

struct image_case {
    const char* what;
    int cols, rows;
    char magic;            // '2', '3', '5' or '6'
    unsigned maxval;
    std::size_t comment;   // bytes of a comment in the header
};

int planes_of(char magic) { return magic == '3' || magic == '6' ? 3 : 1; }

std::string image_text(const image_case& c)
{
    std::string text = std::string("P") + c.magic + "\n";
    if (c.comment > 0) {
        text += '#';
        text.append(c.comment, 'c');
        text += '\n';
    }
    text += std::to_string(c.cols) + " " + std::to_string(c.rows) + "\n" + std::to_string(c.maxval) + "\n";
    const std::size_t n = static_cast<std::size_t>(c.cols) * static_cast<std::size_t>(c.rows) *
                          static_cast<std::size_t>(planes_of(c.magic));
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned v = sample_at(i, c.maxval);
        if (c.magic == '2' || c.magic == '3') {
            text += std::to_string(v) + (i % 17 == 16 ? "\n" : " ");
        } else if (c.maxval > 255) {
            text += static_cast<char>(v >> 8);
            text += static_cast<char>(v & 0xFF);
        } else {
            text += static_cast<char>(v);
        }
    }
    return text;
}

}  // namespace

TEST(Small, ImagesReadThroughAStreamWhateverTheBufferGrowsTo)
{
    // The buffer starts at 64 KiB and grows once the header is read, up to
    // 512 KiB: rasters below, across and far beyond both, raw and plain, and
    // a header longer than the first buffer. Every sample must arrive, the
    // unread bytes of the first buffer among them.
    const image_case cases[] = {
        {"one pixel", 1, 1, '5', 255, 0},
        {"64 x 64", 64, 64, '5', 255, 0},
        {"just within the first buffer", 256, 255, '5', 255, 0},
        {"just beyond the first buffer", 257, 256, '5', 255, 0},
        {"16-bit colour beyond the first buffer", 100, 120, '6', 65535, 0},
        {"beyond the largest buffer", 1000, 700, '5', 255, 0},
        {"plain gray beyond the first buffer", 200, 100, '2', 1000, 0},
        {"plain colour", 30, 20, '3', 255, 0},
        {"a header longer than the first buffer", 300, 300, '5', 255, 70000},
    };
    for (const image_case& c : cases) {
        const std::string text = image_text(c);
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
        std::rewind(f);
        pnm_input in;
        ASSERT_TRUE(pnm_openinput(&in, f));
        pnm_image img;
        pnm_error err;
        ASSERT_EQ(pnm_readimage(&in, UINT64_MAX, &img, &err), PNM_OK) << c.what;
        std::size_t wrong = 0;
        std::size_t i = 0;
        for (int y = 0; y < c.rows; ++y) {
            for (int x = 0; x < c.cols; ++x) {
                const pnm_pixel& p = pnm_row(img.pixels, y)[x];
                const unsigned got[3] = {p.r, p.g, p.b};
                for (int k = 0; k < 3; ++k) {
                    const unsigned want = sample_at(planes_of(c.magic) == 3 ? i + static_cast<std::size_t>(k) : i,
                                                    c.maxval);
                    wrong += got[k] != want;
                }
                i += static_cast<std::size_t>(planes_of(c.magic));
            }
        }
        EXPECT_EQ(wrong, 0u) << c.what;
        pnm_freerows(&img.pixels);
        pnm_closeinput(&in);
        std::fclose(f);
    }
}

namespace {

struct fault_calls {
    std::vector<pnm_faultcall> calls = std::vector<pnm_faultcall>(64);
    pnm_fakefaults fake;
};

}  // namespace

TEST(Small, RowsBelowAHugePageTakeOrdinaryMemoryOfTheirOwnSizeWithNoAdvice)
{
    // Rows of less than a huge page's span are one block that no huge page
    // could fit: they are faulted in whole, once, as ordinary pages and with
    // no advice (which would split the heap's mapping they may lie in), and
    // the block maps no more than them and the allocator's own bytes, not a
    // huge page's span aligned to one. Rows of a span or more keep the huge
    // page's alignment.
    struct row {
        int cols, rows;
    };
    for (const row& r : {row{1, 1}, row{64, 64}, row{300, 290}, row{174762, 1}, row{1000, 175}}) {
        const std::string what = std::to_string(r.cols) + " x " + std::to_string(r.rows);
        const std::size_t bytes = static_cast<std::size_t>(r.cols) * static_cast<std::size_t>(r.rows) *
                                  sizeof(pnm_pixel);
        const bool small = bytes < pnm_hugepage;
        fault_calls fc;
        fc.fake.calls = fc.calls.data();
        fc.fake.maxcalls = fc.calls.size();
        pnm_pixelrows p;
        ASSERT_EQ(pnm_initrows(&p, r.cols, r.rows), PNM_OK) << what;
        ASSERT_EQ(p.nblocks, 1u) << what;
        std::uint64_t as_before = 0;
        std::uint64_t data_before = 0;
        const bool mapped = pnm_mappedbytes(&as_before, &data_before);
        ASSERT_EQ(pnm_blockfor(&p, 0), PNM_OK) << what;
        std::uint64_t as_after = 0;
        std::uint64_t data_after = 0;
        // The heap may grow by its own step (128 KiB and the request), or
        // not at all where it hands out memory that tests before freed.
        if (small && mapped && pnm_mappedbytes(&as_after, &data_after)) {
            EXPECT_LE(as_after - as_before, bytes + (132u << 10) + 8192) << what;
        }
        pnm_rowsfill fill;
        pnm_fakefaultin(&fc.fake);
        for (std::int32_t y = 0; y < r.rows; ++y) {
            pnm_rowsahead(&p, y, &fill);
            pnm_pixel* row_pixels = pnm_row(p, y);
            for (int x = 0; x < r.cols; ++x) {
                row_pixels[x] = pnm_pixel{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 7};
            }
        }
        pnm_fakefaultin(nullptr);
        if (small) {
            ASSERT_EQ(fc.fake.ncalls, 1u) << what;
            EXPECT_EQ(fc.calls[0].p, static_cast<const void*>(p.blocks[0])) << what;
            EXPECT_EQ(fc.calls[0].bytes, bytes) << what;
            EXPECT_FALSE(fc.calls[0].huge) << what;
            EXPECT_EQ(fc.calls[0].advise, 0u) << what;
        } else {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p.blocks[0]) % pnm_hugepage, 0u) << what;
            EXPECT_GE(fc.fake.ncalls, 1u) << what;
            EXPECT_TRUE(fc.calls[0].huge) << what;
        }
        const pnm_pixel last = pnm_row(p, r.rows - 1)[r.cols - 1];
        EXPECT_EQ(last.r, static_cast<std::uint32_t>(r.cols - 1)) << what;
        EXPECT_EQ(last.g, static_cast<std::uint32_t>(r.rows - 1)) << what;
        pnm_freerows(&p);
    }
}

namespace {

// A fresh root folder of a v2 control group under /job whose limit leaves
// the rows room bytes or less, as pnm_memorylimit reads it.
std::string group_root(const std::string& limit, const std::string& held)
{
    char pattern[] = "/tmp/kestralin-small-XXXXXX";
    const char* dir = mkdtemp(pattern);
    EXPECT_NE(dir, nullptr);
    const std::filesystem::path root = dir;
    std::filesystem::create_directories(root / "proc/self");
    std::filesystem::create_directories(root / "sys/fs/cgroup/job");
    std::ofstream(root / "proc/self/cgroup") << "0::/job\n";
    std::ofstream(root / "sys/fs/cgroup/job/memory.max") << limit << "\n";
    std::ofstream(root / "sys/fs/cgroup/job/memory.stat") << "anon " << held << "\nfile 4096\n";
    return root.string();
}

}  // namespace

TEST(Small, ASmallImageIsStillRefusedWhereALimitLeavesNoRoom)
{
    if (!pnm_hascgroups()) {
        GTEST_SKIP() << "no control groups here";
    }
    // A group of 64 MiB that holds 63 of them leaves no room for the program's
    // buffers and a block, let alone rows: the limits are read after the
    // header, but a single pixel is refused as surely as a large image. An
    // image without pixels needs no room, and a bad header is reported as
    // such, before any limit.
    const std::string full = group_root("67108864", "66060288");
    // 7/8 of 64 MiB less 16 MiB held, 1 MiB of later buffers and a block's
    // 4 MiB and 4 KiB.
    const std::string roomy = group_root("67108864", "16777216");
    const std::uint64_t roomy_room = (67108864ull - 16777216 - 1048576 - 4194304 - 4096) / 8 * 7;
    struct row {
        const char* what;
        std::string root;
        std::string input;
        pnm_status want;
        std::string message;
    };
    const std::string too_large = "the 67108864-byte control group's memory limit leaves ";
    const row rows[] = {
        {"one pixel, no room", full, std::string("P5 1 1 255\n") + '\7', PNM_E_TOO_LARGE,
         "image too large: 1 x 1 pixels need 12 bytes; " + too_large + "0 bytes for the image"},
        {"one plain pixel, no room", full, "P2 1 1 255\n7\n", PNM_E_TOO_LARGE,
         "image too large: 1 x 1 pixels need 12 bytes; " + too_large + "0 bytes for the image"},
        {"no columns, no room", full, "P5 0 5 255\n", PNM_OK, ""},
        {"no rows, no room", full, "P5 5 0 255\n", PNM_OK, ""},
        {"a bad header, no room", full, "P5 1 x 255\n", PNM_E_HEADER_CHAR, ""},
        {"64 x 64 with room", roomy, "P5 64 64 255\n" + std::string(4096, '\7'), PNM_OK, ""},
        {"one row past the room", roomy,
         "P5 1024 " + std::to_string(roomy_room / (1024 * 12) + 1) + " 255\n", PNM_E_TOO_LARGE,
         "image too large: 1024 x " + std::to_string(roomy_room / (1024 * 12) + 1) + " pixels need " +
             std::to_string((roomy_room / (1024 * 12) + 1) * 1024 * 12) + " bytes; " + too_large +
             std::to_string(roomy_room) + " bytes for the image"},
    };
    const pnm_memlimit own = pnm_memorylimit(roomy);
    if (own.bytes < roomy_room) {
        std::filesystem::remove_all(full);
        std::filesystem::remove_all(roomy);
        GTEST_SKIP() << "a lower limit (" << own.name << ") bounds this process";
    }
    for (const row& r : rows) {
        pnm_input in;
        pnm_memoryinput(&in, reinterpret_cast<const unsigned char*>(r.input.data()), r.input.size());
        pnm_image img;
        pnm_error err;
        EXPECT_EQ(pnm_readbounded(&in, r.root, &img, &err), r.want) << r.what;
        if (!r.message.empty()) {
            char msg[256];
            pnm_describe(err, msg, sizeof msg);
            EXPECT_EQ(std::string(msg), r.message) << r.what;
        }
        pnm_freerows(&img.pixels);
    }
    std::filesystem::remove_all(full);
    std::filesystem::remove_all(roomy);
}
