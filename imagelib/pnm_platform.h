// The image library's one home of operating-system differences.
#pragma once

#include <cstdint>

// The machine's physical memory in bytes; UINT64_MAX when unknown.
std::uint64_t pnm_physicalmemory();

// The soft limits on the process's address space and data size in bytes;
// UINT64_MAX when unlimited or on a system without such limits.
std::uint64_t pnm_addressspacelimit();
std::uint64_t pnm_datasizelimit();
