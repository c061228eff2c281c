// SPDX-License-Identifier: MIT
// Inside the image library: the most memory the pixel rows may take, and the
// name of the limit that sets it, for the message when an image is refused.
#pragma once

#include <cstdint>
#include <string>

#include "pnm.h"

struct pnm_memlimit {
    std::uint64_t bytes = UINT64_MAX;  // what the pixel rows may take
    std::uint64_t whole = 0;           // the limit itself when room was kept from it, else 0
    const char* name = "machine's memory";
};

// What the process holds mapped when the limit is read, as an address-space
// and a data-size limit count it, and what its control group holds, as the
// group's limit counts it.
struct pnm_mapped {
    std::uint64_t addressspace = 0;
    std::uint64_t data = 0;
    std::uint64_t group = 0;
};

// Kept under an address-space, data-size or control group's limit for what
// the program takes after the limit is read, besides the rows: the input
// buffer's growth (to 512 KiB at most), the output buffer (256 KiB at most),
// the streams' buffers, the table of row blocks and the heap's growth.
constexpr std::uint64_t pnm_laterbuffers = 1ull << 20;

// Where the system does not say what is mapped, this much is assumed.
constexpr std::uint64_t pnm_guessedmapped = 64ull << 20;

// Each row block maps up to this much beyond its rows: the rounding to 2 MiB
// and the allocator's padding for the 2 MiB alignment (2 MiB and a page).
constexpr std::uint64_t pnm_blockoverhead = (4ull << 20) + (4ull << 10);

// Every block but the last holds more than 32 MiB of rows, so the blocks map
// (and, filled in huge pages, hold) at most an eighth more than their rows,
// plus one block's overhead for the last; under those limits the rows get 1 - 1/8 of what the rest leaves, so
// that an image is refused at once instead of failing part-way through.
constexpr std::uint64_t pnm_blockslack_share = 8;

// The memory limit of this process's control group, read from the files
// under root ("" on the running system; tests give a folder of fixtures):
// /proc/self/cgroup names the group; its v2 memory.max or v1
// memory.limit_in_bytes, and those of the groups above it, bound it.
// UINT64_MAX when no limit is set or the files are absent.
std::uint64_t pnm_cgrouplimit(const std::string& root);

// The limit of the group, this one or one above it, that leaves the least
// room besides what it holds (UINT64_MAX for none), and in held what that
// group holds (anonymous and shared memory from its memory.stat, 0 when
// absent).
std::uint64_t pnm_cgroupheld(const std::string& root, std::uint64_t* held);

// The least of the bounds (UINT64_MAX for none): physical memory, and the
// soft address-space and data-size limits and the control group's limit,
// each less what it counts already, the later buffers and the blocks'
// overhead.
pnm_memlimit pnm_leastlimit(std::uint64_t physical, std::uint64_t addressspace, std::uint64_t datasize,
                            std::uint64_t cgroup, const pnm_mapped& mapped);

// The bound for this process now, with the control group read under root
// ("" for the running system). What the process maps is read only under an
// address-space or data-size limit, which alone count it.
pnm_memlimit pnm_memorylimit(const std::string& root);

// Reads the first image of in within pnm_memorylimit(root), as
// pnm_readimage does; a refusal names the limit that bound it. The limits
// are read after the header, and not at all for an image without pixels.
pnm_status pnm_readbounded(pnm_input* in, const std::string& root, pnm_image* img, pnm_error* err);
