// SPDX-License-Identifier: MIT
// How much memory the pixel rows may take: the machine's memory, or less
// where the process runs under a resource limit or in a control group, so a
// too-large image is refused with a message instead of killed without one.
#include "pnm_memlimit.h"

#include <charconv>
#include <fstream>

#include "pnm_platform.h"

namespace {

// The number in a cgroup limit file; UINT64_MAX for "max", a bad or absent file.
std::uint64_t read_limit(const std::string& path)
{
    std::ifstream f(path);
    std::string text;
    if (!(f >> text)) {
        return UINT64_MAX;
    }
    std::uint64_t v = UINT64_MAX;
    const std::from_chars_result res = std::from_chars(text.data(), text.data() + text.size(), v);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
        return UINT64_MAX;
    }
    return v;
}

// The least limit of the group at path under base and of every group above
// it: a parent's limit bounds its children. A path that is not there (a
// container sees its own group as the root) just finds the limits above it.
std::uint64_t least_up(const std::string& base, std::string path, const char* file)
{
    std::uint64_t least = UINT64_MAX;
    for (;;) {
        while (path.size() > 1 && path.back() == '/') {
            path.pop_back();
        }
        const std::string dir = path == "/" || path.empty() ? "" : path;
        const std::uint64_t v = read_limit(base + dir + "/" + file);
        least = v < least ? v : least;
        const std::size_t slash = path.rfind('/');
        if (dir.empty() || slash == std::string::npos) {
            return least;
        }
        path.resize(slash == 0 ? 1 : slash);
    }
}

bool names_memory(const std::string& controllers)
{
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = controllers.find(',', start);
        if (controllers.compare(start, comma == std::string::npos ? std::string::npos : comma - start, "memory") ==
            0) {
            return true;
        }
        if (comma == std::string::npos) {
            return false;
        }
        start = comma + 1;
    }
}

// What a limit on mapped memory leaves for the pixel rows, when used bytes
// are mapped already.
std::uint64_t less_room(std::uint64_t limit, std::uint64_t used)
{
    if (limit == UINT64_MAX) {
        return limit;
    }
    const std::uint64_t kept = used + pnm_laterbuffers + pnm_blockoverhead;
    const std::uint64_t rest = limit > kept ? limit - kept : 0;
    return rest - rest / pnm_blockslack_share;
}

}  // namespace

std::uint64_t pnm_cgrouplimit(const std::string& root)
{
    std::ifstream f(root + "/proc/self/cgroup");
    std::uint64_t least = UINT64_MAX;
    std::string line;
    // Lines of "hierarchy:controllers:path"; v2's has no controllers.
    while (std::getline(f, line)) {
        const std::size_t a = line.find(':');
        const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(a + 1, b - a - 1);
        const std::string path = line.substr(b + 1);
        std::uint64_t v = UINT64_MAX;
        if (controllers.empty()) {
            v = least_up(root + "/sys/fs/cgroup", path, "memory.max");
        } else if (names_memory(controllers)) {
            v = least_up(root + "/sys/fs/cgroup/memory", path, "memory.limit_in_bytes");
        }
        least = v < least ? v : least;
    }
    return least;
}

pnm_memlimit pnm_leastlimit(std::uint64_t physical, std::uint64_t addressspace, std::uint64_t datasize,
                            std::uint64_t cgroup, const pnm_mapped& mapped)
{
    const auto whole = [](std::uint64_t limit) { return limit == UINT64_MAX ? 0 : limit; };
    const pnm_memlimit bounds[] = {
        {physical, 0, "machine's memory"},
        {less_room(addressspace, mapped.addressspace), whole(addressspace), "address-space limit"},
        {less_room(datasize, mapped.data), whole(datasize), "data-size limit"},
        {cgroup, 0, "control group's memory limit"},
    };
    pnm_memlimit least = bounds[0];
    for (const pnm_memlimit& b : bounds) {
        if (b.bytes < least.bytes) {
            least = b;
        }
    }
    return least;
}

pnm_memlimit pnm_memorylimit(const std::string& root)
{
    pnm_mapped mapped;
    if (!pnm_mappedbytes(&mapped.addressspace, &mapped.data)) {
        mapped = {pnm_guessedmapped, pnm_guessedmapped};
    }
    return pnm_leastlimit(pnm_physicalmemory(), pnm_addressspacelimit(), pnm_datasizelimit(), pnm_cgrouplimit(root),
                          mapped);
}

pnm_status pnm_readbounded(pnm_input* in, const std::string& root, pnm_image* img, pnm_error* err)
{
    // Past the least limit a run could only thrash, fail part-way or be
    // killed without a word.
    const pnm_memlimit limit = pnm_memorylimit(root);
    const pnm_status s = pnm_readimage(in, limit.bytes, img, err);
    // A refusal by the address space itself has its name already.
    if (s == PNM_E_TOO_LARGE && err->limit_name == nullptr) {
        err->limit_name = limit.name;
        err->limit_whole = limit.whole;
    }
    return s;
}
