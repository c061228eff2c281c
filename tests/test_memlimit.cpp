// SPDX-License-Identifier: MIT
// The bound on the pixel rows: the least of the machine's and the process's
// limits, and the control group's limit read from its files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "imagelib/pnm_memlimit.h"
#include "imagelib/pnm_platform.h"

namespace {

struct fixture_file {
    std::string path;  // under the root
    std::string text;
};

// A fresh root folder holding the given files.
std::string make_root(const std::vector<fixture_file>& files)
{
    char pattern[] = "/tmp/kestralin-cgroup-XXXXXX";
    const char* dir = mkdtemp(pattern);
    EXPECT_NE(dir, nullptr);
    const std::filesystem::path root = dir;
    for (const fixture_file& f : files) {
        const std::filesystem::path p = root / f.path;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << f.text;
    }
    return root.string();
}

}  // namespace

TEST(MemoryLimit, ControlGroupFiles)
{
    const std::string v2 = "0::/user.slice/job.scope\n";
    const std::string v1 = "12:pids:/\n4:cpu,memory:/batch/job7\n1:name=systemd:/batch/job7\n";
    struct row {
        const char* what;
        std::vector<fixture_file> files;
        std::uint64_t want;
    };
    const row rows[] = {
        {"no files at all", {}, UINT64_MAX},
        {"v2, the group's own limit",
         {{"proc/self/cgroup", v2}, {"sys/fs/cgroup/user.slice/job.scope/memory.max", "805306368\n"}}, 805306368},
        {"v2, max means none", {{"proc/self/cgroup", v2}, {"sys/fs/cgroup/user.slice/job.scope/memory.max", "max\n"}},
         UINT64_MAX},
        {"v2, a parent's lower limit bounds the group",
         {{"proc/self/cgroup", v2},
          {"sys/fs/cgroup/user.slice/job.scope/memory.max", "max\n"},
          {"sys/fs/cgroup/user.slice/memory.max", "1073741824\n"}},
         1073741824},
        {"v2, the group's limit below its parent's",
         {{"proc/self/cgroup", v2},
          {"sys/fs/cgroup/user.slice/job.scope/memory.max", "5000\n"},
          {"sys/fs/cgroup/user.slice/memory.max", "1073741824\n"}},
         5000},
        {"v2, a group path not mounted here (a container's own root)",
         {{"proc/self/cgroup", v2}, {"sys/fs/cgroup/memory.max", "268435456\n"}}, 268435456},
        {"v2, the group's file is absent", {{"proc/self/cgroup", v2}}, UINT64_MAX},
        {"v2, a file that is no number", {{"proc/self/cgroup", v2}, {"sys/fs/cgroup/memory.max", "12abc\n"}},
         UINT64_MAX},
        {"v1, memory among the controllers",
         {{"proc/self/cgroup", v1}, {"sys/fs/cgroup/memory/batch/job7/memory.limit_in_bytes", "2147483648\n"}},
         2147483648},
        // v1 writes no limit as 2^63 less a page; from 2^62 on a limit is none.
        {"v1, unlimited is a huge number",
         {{"proc/self/cgroup", v1},
          {"sys/fs/cgroup/memory/batch/job7/memory.limit_in_bytes", "9223372036854771712\n"}},
         UINT64_MAX},
        {"v1, a limit of 2^62 is none",
         {{"proc/self/cgroup", v1},
          {"sys/fs/cgroup/memory/batch/job7/memory.limit_in_bytes", "4611686018427387904\n"}},
         UINT64_MAX},
        {"v1, a limit just below 2^62 is one",
         {{"proc/self/cgroup", v1},
          {"sys/fs/cgroup/memory/batch/job7/memory.limit_in_bytes", "4611686018427387903\n"}},
         4611686018427387903ull},
        {"v1, a parent's limit",
         {{"proc/self/cgroup", v1}, {"sys/fs/cgroup/memory/batch/memory.limit_in_bytes", "3000000\n"}}, 3000000},
        {"v1, a limit of a hierarchy without memory is not read",
         {{"proc/self/cgroup", "3:cpu:/batch\n"}, {"sys/fs/cgroup/memory/batch/memory.limit_in_bytes", "3000000\n"}},
         UINT64_MAX},
        {"v1 and v2 together, the lower wins",
         {{"proc/self/cgroup", v1 + "0::/\n"},
          {"sys/fs/cgroup/memory/batch/job7/memory.limit_in_bytes", "9000000\n"},
          {"sys/fs/cgroup/memory.max", "7000000\n"}},
         7000000},
    };
    for (const row& r : rows) {
        const std::string root = make_root(r.files);
        EXPECT_EQ(pnm_cgrouplimit(root), r.want) << r.what;
        std::filesystem::remove_all(root);
    }
}

TEST(MemoryLimit, WhatTheControlGroupHolds)
{
    // The group whose limit leaves the least room, and what it holds that
    // cannot be reclaimed: anonymous and shared memory, not cached files.
    const std::string v2 = "0::/job/step\n";
    const std::string v1 = "4:memory:/job/step\n";
    const std::string v2stat = "anon 3000000\nfile 90000000\nkernel 500000\nshmem 200000\nfile_dirty 7\n";
    // v1's rss and shmem are the group's own; the totals count the groups below.
    const std::string v1stat = "cache 90000000\nrss 100\nshmem 10\ntotal_cache 91000000\ntotal_rss 3000000\n"
                               "total_shmem 200000\n";
    struct row {
        const char* what;
        std::vector<fixture_file> files;
        std::uint64_t limit, held;
    };
    const row rows[] = {
        {"no files at all", {}, UINT64_MAX, 0},
        {"v2: anon and shmem",
         {{"proc/self/cgroup", v2},
          {"sys/fs/cgroup/job/step/memory.max", "67108864\n"},
          {"sys/fs/cgroup/job/step/memory.stat", v2stat}},
         67108864, 3200000},
        {"v1: total_rss and total_shmem",
         {{"proc/self/cgroup", v1},
          {"sys/fs/cgroup/memory/job/step/memory.limit_in_bytes", "67108864\n"},
          {"sys/fs/cgroup/memory/job/step/memory.stat", v1stat}},
         67108864, 3200000},
        {"a limit without its memory.stat holds nothing known",
         {{"proc/self/cgroup", v2}, {"sys/fs/cgroup/job/step/memory.max", "67108864\n"}}, 67108864, 0},
        {"a group without a limit: its parent's, and what the parent holds",
         {{"proc/self/cgroup", v2},
          {"sys/fs/cgroup/job/step/memory.max", "max\n"},
          {"sys/fs/cgroup/job/step/memory.stat", "anon 5\n"},
          {"sys/fs/cgroup/job/memory.max", "1073741824\n"},
          {"sys/fs/cgroup/job/memory.stat", "anon 900000000\n"}},
         1073741824, 900000000},
        // 1 GiB less 900 MB leaves less than 512 MiB less 10 MB.
        {"a parent that holds much leaves less room than its child's lower limit",
         {{"proc/self/cgroup", v2},
          {"sys/fs/cgroup/job/step/memory.max", "536870912\n"},
          {"sys/fs/cgroup/job/step/memory.stat", "anon 10000000\n"},
          {"sys/fs/cgroup/job/memory.max", "1073741824\n"},
          {"sys/fs/cgroup/job/memory.stat", "anon 900000000\n"}},
         1073741824, 900000000},
        {"a parent that holds little: the child's lower limit",
         {{"proc/self/cgroup", v2},
          {"sys/fs/cgroup/job/step/memory.max", "536870912\n"},
          {"sys/fs/cgroup/job/step/memory.stat", "anon 10000000\n"},
          {"sys/fs/cgroup/job/memory.max", "1073741824\n"},
          {"sys/fs/cgroup/job/memory.stat", "anon 20000000\n"}},
         536870912, 10000000},
        {"v1 and v2 together: the least room",
         {{"proc/self/cgroup", v1 + v2},
          {"sys/fs/cgroup/memory/job/step/memory.limit_in_bytes", "9000000\n"},
          {"sys/fs/cgroup/memory/job/step/memory.stat", "total_rss 1000\n"},
          {"sys/fs/cgroup/job/step/memory.max", "8000000\n"},
          {"sys/fs/cgroup/job/step/memory.stat", "anon 7000000\n"}},
         8000000, 7000000},
    };
    for (const row& r : rows) {
        const std::string root = make_root(r.files);
        std::uint64_t held = 12345;
        EXPECT_EQ(pnm_cgroupheld(root, &held), r.limit) << r.what;
        EXPECT_EQ(held, r.held) << r.what;
        std::filesystem::remove_all(root);
    }
}

TEST(MemoryLimit, TheLeastBoundAndItsName)
{
    const std::uint64_t none = UINT64_MAX;
    // A limit on mapped memory leaves the rows 7/8 of what is left after what
    // the process has mapped, 1 MiB for its later buffers and one block's
    // overhead of 4 MiB and a page.
    const auto rows_under = [](std::uint64_t limit, std::uint64_t mapped) {
        const std::uint64_t rest = limit - mapped - (1ull << 20) - (4ull << 20) - 4096;
        return rest - rest / 8;
    };
    const pnm_mapped seven = {7ull << 20, 1ull << 20};
    struct row {
        std::uint64_t physical, addressspace, datasize, cgroup;
        pnm_mapped mapped;
        std::uint64_t bytes, whole;
        std::string name;
    };
    const row rows[] = {
        {16ull << 30, none, none, none, seven, 16ull << 30, 0, "machine's memory"},
        {16ull << 30, 805306368, none, none, seven, rows_under(805306368, 7ull << 20), 805306368,
         "address-space limit"},
        // The data-size limit counts only the mapped data.
        {16ull << 30, 1ull << 30, 512ull << 20, none, seven, rows_under(512ull << 20, 1ull << 20), 512ull << 20,
         "data-size limit"},
        {16ull << 30, 16384000, none, none, {6ull << 20, 1ull << 20}, rows_under(16384000, 6ull << 20), 16384000,
         "address-space limit"},
        // The control group's limit keeps the same room, less what the
        // group holds (here 3 MiB), not what the process maps.
        {16ull << 30, 1ull << 30, 1ull << 30, 100ull << 20, {7ull << 20, 1ull << 20, 3ull << 20},
         rows_under(100ull << 20, 3ull << 20), 100ull << 20, "control group's memory limit"},
        {16ull << 30, none, none, 100ull << 20, seven, rows_under(100ull << 20, 0), 100ull << 20,
         "control group's memory limit"},
        // A group that holds more than its limit leaves nothing.
        {16ull << 30, none, none, 100ull << 20, {0, 0, 101ull << 20}, 0, 100ull << 20, "control group's memory limit"},
        // The lower room wins, not the lower limit: an address-space limit
        // of 90 MiB with 7 MiB mapped against a group of 100 MiB holding 20.
        {16ull << 30, 90ull << 20, none, 100ull << 20, {7ull << 20, 1ull << 20, 20ull << 20},
         rows_under(100ull << 20, 20ull << 20), 100ull << 20, "control group's memory limit"},
        {600ull << 20, 1ull << 30, none, none, seven, 600ull << 20, 0, "machine's memory"},
        // A limit below what is mapped and kept leaves none for the rows,
        // and one just above it little.
        {16ull << 30, 10240000, none, none, seven, 0, 10240000, "address-space limit"},
        {16ull << 30, (12ull << 20) + 4096 + 800, none, none, seven, 700, (12ull << 20) + 4096 + 800,
         "address-space limit"},
        {16ull << 30, none, 3ull << 20, none, {1ull << 30, 5ull << 20}, 0, 3ull << 20, "data-size limit"},
        {none, none, none, none, seven, none, 0, "machine's memory"},
    };
    for (const row& r : rows) {
        const pnm_memlimit got = pnm_leastlimit(r.physical, r.addressspace, r.datasize, r.cgroup, r.mapped);
        EXPECT_EQ(got.bytes, r.bytes) << r.name << " " << r.addressspace;
        EXPECT_EQ(got.whole, r.whole) << r.name << " " << r.addressspace;
        EXPECT_EQ(got.name, r.name);
    }
}

TEST(MemoryLimit, TheMachinesMemoryIsAllOfIt)
{
    // All the physical memory, not what happens to be free now.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pagesize = sysconf(_SC_PAGESIZE);
    ASSERT_GT(pages, 0);
    ASSERT_GT(pagesize, 0);
    const std::uint64_t all = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pagesize);
    EXPECT_EQ(pnm_physicalmemory(), all);
    // With no other bound it is the bound.
    const std::string root = make_root({});
    const pnm_memlimit got = pnm_memorylimit(root);
    std::filesystem::remove_all(root);
    if (pnm_addressspacelimit() == UINT64_MAX && pnm_datasizelimit() == UINT64_MAX) {
        EXPECT_EQ(got.bytes, all);
        EXPECT_STREQ(got.name, "machine's memory");
    }
}

TEST(MemoryLimit, TheMappedMemoryIsTheProcesssOwn)
{
    std::uint64_t as = 0;
    std::uint64_t data = 0;
    if (!pnm_mappedbytes(&as, &data)) {
        GTEST_SKIP() << "the system does not say what a process maps";
    }
    if (sizeof(void*) == 4 && as > (std::uint64_t{4} << 30)) {
        // No 32-bit process maps that much: the count is a user-mode
        // emulator's, which holds the whole guest address space reserved.
        GTEST_SKIP() << "the mapped memory counted is an emulator's";
    }
    // Taking 64 MiB more shows in both counts.
    const std::uint64_t more = 64ull << 20;
    void* block = std::malloc(more);
    ASSERT_NE(block, nullptr);
    std::uint64_t as_after = 0;
    std::uint64_t data_after = 0;
    ASSERT_TRUE(pnm_mappedbytes(&as_after, &data_after));
    std::free(block);
    EXPECT_GT(data, 0u);
    EXPECT_GE(as, data);
    EXPECT_GE(as_after, as + more);
    EXPECT_GE(data_after, data + more);
}

TEST(MemoryLimit, TheControlGroupsLimitRefusesTheImage)
{
    // What the process-level read heeds, with the control group read from a
    // tree of fixtures: a v2 group under a job scope that holds 3 MiB.
    const std::string root =
        make_root({{"proc/self/cgroup", "0::/user.slice/user-1000.slice/job-42.scope\n"},
                   {"sys/fs/cgroup/user.slice/user-1000.slice/job-42.scope/memory.max", "268435456\n"},
                   {"sys/fs/cgroup/user.slice/user-1000.slice/job-42.scope/memory.stat", "anon 3145728\n"}});
    // 7/8 of 256 MiB less 3 MiB held, 1 MiB of later buffers and a block's
    // 4 MiB and 4 KiB: 7/8 of 260042752.
    const std::uint64_t room = 227537408;
    const pnm_memlimit limit = pnm_memorylimit(root);
    if (limit.bytes < room) {
        std::filesystem::remove_all(root);
        GTEST_SKIP() << "a lower limit (" << limit.name << ") bounds this process";
    }
    EXPECT_EQ(limit.bytes, room);
    EXPECT_EQ(limit.whole, 268435456u);
    EXPECT_STREQ(limit.name, "control group's memory limit");
    const std::string header = "P5 10000 10000 255\n";
    pnm_input in;
    pnm_memoryinput(&in, reinterpret_cast<const unsigned char*>(header.data()), header.size());
    pnm_image img;
    pnm_error err;
    EXPECT_EQ(pnm_readbounded(&in, root, &img, &err), PNM_E_TOO_LARGE);
    char msg[256];
    pnm_describe(err, msg, sizeof msg);
    EXPECT_STREQ(msg, "image too large: 10000 x 10000 pixels need 1200000000 bytes; the 268435456-byte control "
                      "group's memory limit leaves 227537408 bytes for the image");
    // A small image under the same group is read.
    const std::string small = "P5 2 1 255\n\x07\x09";
    pnm_memoryinput(&in, reinterpret_cast<const unsigned char*>(small.data()), small.size());
    ASSERT_EQ(pnm_readbounded(&in, root, &img, &err), PNM_OK);
    EXPECT_EQ(pnm_row(img.pixels, 0)[1].b, 9u);
    pnm_freerows(&img.pixels);
    std::filesystem::remove_all(root);
}
