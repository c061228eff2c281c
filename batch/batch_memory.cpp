// SPDX-License-Identifier: MIT
// Memory by admission: a conversion starts only when what the running ones
// may hold leaves it the room kestralin's own check would want, so that no
// sibling pushes another over a shared limit.
#include "batch.h"
#include "imagelib/pnm_memlimit.h"

namespace {

// A forked child's own pages: the input buffer, the output buffer, the
// stacks and the pages it copies from the batch.
constexpr std::uint64_t child_pages = 4ull << 20;

std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

batch_charge batch_chargeof(std::int64_t cols, std::int64_t rows)
{
    batch_charge c;
    const std::uint64_t w = cols > 0 ? static_cast<std::uint64_t>(cols) : 0;
    const std::uint64_t h = rows > 0 ? static_cast<std::uint64_t>(rows) : 0;
    if (w != 0 && h > UINT64_MAX / 12 / w) {
        return batch_alone;
    }
    c.rows = w * h * 12;
    // Under a group's limit kestralin gives the rows 7/8 of what is left
    // after its buffers and one block's overhead: charged the same, the
    // room each child finds is never less than its check asks for.
    const std::uint64_t slack = c.rows / (pnm_blockslack_share - 1);
    c.group = add(add(c.rows, slack), pnm_laterbuffers + pnm_blockoverhead + child_pages);
    return c;
}

bool batch_admits(const batch_memory& m, const batch_charge& held, const batch_charge& c, unsigned running)
{
    if (running == 0) {
        return true;
    }
    // An image of unknown size runs alone, and nothing runs beside it.
    if (c.rows == UINT64_MAX || held.rows == UINT64_MAX) {
        return false;
    }
    return add(held.rows, c.rows) <= m.physical && add(held.group, c.group) <= m.group;
}
