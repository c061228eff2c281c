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
        {"v1, unlimited is a huge number",
         {{"proc/self/cgroup", v1},
          {"sys/fs/cgroup/memory/batch/job7/memory.limit_in_bytes", "9223372036854771712\n"}},
         9223372036854771712ull},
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

TEST(MemoryLimit, TheLeastBoundAndItsName)
{
    const std::uint64_t none = UINT64_MAX;
    // A limit on mapped memory leaves the rows 7/8 of what the program's own
    // 64 MiB leave.
    const auto rows_under = [](std::uint64_t limit) { return (limit - (64ull << 20)) / 8 * 7; };
    struct row {
        std::uint64_t physical, addressspace, datasize, cgroup;
        std::uint64_t bytes;
        std::string name;
    };
    const row rows[] = {
        {16ull << 30, none, none, none, 16ull << 30, "machine's memory"},
        {16ull << 30, 805306368, none, none, rows_under(805306368), "address-space limit"},
        {16ull << 30, 1ull << 30, 512ull << 20, none, rows_under(512ull << 20), "data-size limit"},
        // Resident memory: the blocks' slack is never touched.
        {16ull << 30, 1ull << 30, 1ull << 30, 100ull << 20, 100ull << 20, "control group's memory limit"},
        {600ull << 20, 1ull << 30, none, none, 600ull << 20, "machine's memory"},
        // A limit below the program's own room leaves none for the rows.
        {16ull << 30, 32ull << 20, none, none, 0, "address-space limit"},
        {none, none, none, none, none, "machine's memory"},
    };
    for (const row& r : rows) {
        const pnm_memlimit got = pnm_leastlimit(r.physical, r.addressspace, r.datasize, r.cgroup);
        EXPECT_EQ(got.bytes, r.bytes) << r.name;
        EXPECT_EQ(got.name, r.name);
    }
}
