// SPDX-License-Identifier: MIT
// Inside the image library: the most memory the pixel rows may take, and the
// name of the limit that sets it, for the message when an image is refused.
#pragma once

#include <cstdint>
#include <string>

struct pnm_memlimit {
    std::uint64_t bytes = UINT64_MAX;
    const char* name = "machine's memory";
};

// What the program itself maps beside the pixel rows (code, libraries, stack,
// the input and output buffers) must stay within an address-space or
// data-size limit too; this leaves room for it.
constexpr std::uint64_t pnm_programroom = 64ull << 20;

// The row blocks are rounded up and aligned to 2 MiB, which maps up to an
// eighth more address space than a full block's pixels (a full block holds at
// least 32 MiB); under those limits the rows get 1 - 1/8 of the rest, so that
// an image is refused at once instead of failing part-way through.
constexpr std::uint64_t pnm_blockslack_share = 8;

// The memory limit of this process's control group, read from the files
// under root ("" on the running system; tests give a folder of fixtures):
// /proc/self/cgroup names the group; its v2 memory.max or v1
// memory.limit_in_bytes, and those of the groups above it, bound it.
// UINT64_MAX when no limit is set or the files are absent.
std::uint64_t pnm_cgrouplimit(const std::string& root);

// The least of the bounds (UINT64_MAX for none): physical memory, the soft
// address-space and data-size limits less pnm_programroom and the blocks'
// slack, and the control group's limit.
pnm_memlimit pnm_leastlimit(std::uint64_t physical, std::uint64_t addressspace, std::uint64_t datasize,
                            std::uint64_t cgroup);

// The bound for this process on this machine.
pnm_memlimit pnm_memorylimit();
