// SPDX-License-Identifier: MIT
// How much memory the pixel rows may take: the machine's memory, or less
// where the process runs under a resource limit or in a control group, so a
// too-large image is refused with a message instead of killed without one.
#include "pnm_memlimit.h"

#include <charconv>

#include "pnm_platform.h"
#include "pnm_rows.h"

namespace {

// The whole of a small file, "" for an absent one.
std::string read_file(const std::string& path)
{
    std::string text;
    pnm_readsmallfile(path.c_str(), &text);
    return text;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The next word of text from *at on, as a stream's >> reads one; false at
// the end.
bool next_word(const std::string& text, std::size_t* at, std::string* word)
{
    std::size_t i = *at;
    while (i < text.size() && is_blank(text[i])) {
        ++i;
    }
    std::size_t end = i;
    while (end < text.size() && !is_blank(text[end])) {
        ++end;
    }
    *word = text.substr(i, end - i);
    *at = end;
    return end > i;
}

// Version 1 writes "no limit" as the largest byte count of whole pages that
// a long holds (2^63 less a page). A limit of 2^62 or more is none: no group
// holds memory near that, so none could leave the rows less room than the
// machine's memory does, and what it holds need not be read.
constexpr std::uint64_t no_limit = 1ull << 62;

// The number in a cgroup limit file; UINT64_MAX for "max", no limit, a bad or
// absent file.
std::uint64_t read_limit(const std::string& path)
{
    std::size_t at = 0;
    std::string text;
    if (!next_word(read_file(path), &at, &text)) {
        return UINT64_MAX;
    }
    std::uint64_t v = UINT64_MAX;
    const std::from_chars_result res = std::from_chars(text.data(), text.data() + text.size(), v);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
        return UINT64_MAX;
    }
    return v >= no_limit ? UINT64_MAX : v;
}

// What the memory.stat file at path says the group and those below it hold
// that the kernel cannot take back, with no swap, to make room: anonymous
// memory and shared memory (tmpfs files among them). Cached file pages are
// left out: a batch that has read many inputs holds much of its limit in
// them, and they are reclaimed before anything is killed. 0 for an absent
// file. v2 names them anon and shmem; v1 total_rss and total_shmem (its
// rss and shmem are the group's own, without the groups below).
std::uint64_t held_memory(const std::string& path, bool v1)
{
    const std::string text = read_file(path);
    std::size_t at = 0;
    std::string key;
    std::string number;
    std::uint64_t value = 0;
    std::uint64_t held = 0;
    const char* anon = v1 ? "total_rss" : "anon";
    const char* shmem = v1 ? "total_shmem" : "shmem";
    while (next_word(text, &at, &key) && next_word(text, &at, &number)) {
        const std::from_chars_result res = std::from_chars(number.data(), number.data() + number.size(), value);
        if (res.ec != std::errc()) {
            break;
        }
        if (key == anon || key == shmem) {
            held = value > UINT64_MAX - held ? UINT64_MAX : held + value;
        }
    }
    return held;
}

// A group's limit and what it holds.
struct group_memory {
    std::uint64_t limit = UINT64_MAX;
    std::uint64_t held = 0;
};

std::uint64_t room_of(const group_memory& g) { return g.limit > g.held ? g.limit - g.held : 0; }

// The limits of one hierarchy's groups: the least of them, and the group
// that leaves the least room besides what it holds.
struct group_limits {
    std::uint64_t least = UINT64_MAX;
    group_memory tightest;
};

void add_group(group_limits* all, const group_memory& g)
{
    all->least = g.limit < all->least ? g.limit : all->least;
    if (g.limit != UINT64_MAX && (all->tightest.limit == UINT64_MAX || room_of(g) < room_of(all->tightest))) {
        all->tightest = g;
    }
}

// The limits of the group at path under base and of every group above it:
// a parent's limit bounds its children, and counts what they all hold. A
// path that is not there (a container sees its own group as the root) just
// finds the limits above it.
void limits_up(const std::string& base, std::string path, bool v1, group_limits* all)
{
    for (;;) {
        while (path.size() > 1 && path.back() == '/') {
            path.pop_back();
        }
        const std::string dir = path == "/" || path.empty() ? "" : path;
        group_memory g;
        g.limit = read_limit(base + dir + (v1 ? "/memory.limit_in_bytes" : "/memory.max"));
        if (g.limit != UINT64_MAX) {
            g.held = held_memory(base + dir + "/memory.stat", v1);
        }
        add_group(all, g);
        const std::size_t slash = path.rfind('/');
        if (dir.empty() || slash == std::string::npos) {
            return;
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

// What a limit leaves for the pixel rows when used bytes count against it
// already.
std::uint64_t less_room(std::uint64_t limit, std::uint64_t used)
{
    if (limit == UINT64_MAX) {
        return limit;
    }
    const std::uint64_t kept = used + pnm_laterbuffers + pnm_blockoverhead;
    const std::uint64_t rest = limit > kept ? limit - kept : 0;
    return rest - rest / pnm_blockslack_share;
}

// Every memory limit of this process's control groups, v1 and v2.
group_limits cgroup_limits(const std::string& root)
{
    const std::string text = read_file(root + "/proc/self/cgroup");
    group_limits all;
    // Lines of "hierarchy:controllers:path"; v2's has no controllers.
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end;
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const std::size_t a = line.find(':');
        const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(a + 1, b - a - 1);
        const std::string path = line.substr(b + 1);
        if (controllers.empty()) {
            limits_up(root + "/sys/fs/cgroup", path, false, &all);
        } else if (names_memory(controllers)) {
            limits_up(root + "/sys/fs/cgroup/memory", path, true, &all);
        }
    }
    return all;
}

}  // namespace

std::uint64_t pnm_cgrouplimit(const std::string& root) { return cgroup_limits(root).least; }

std::uint64_t pnm_cgroupheld(const std::string& root, std::uint64_t* held)
{
    const group_limits all = cgroup_limits(root);
    *held = all.tightest.held;
    return all.tightest.limit;
}

pnm_memlimit pnm_leastlimit(std::uint64_t physical, std::uint64_t addressspace, std::uint64_t datasize,
                            std::uint64_t cgroup, const pnm_mapped& mapped)
{
    const auto whole = [](std::uint64_t limit) { return limit == UINT64_MAX ? 0 : limit; };
    const pnm_memlimit bounds[] = {
        {physical, 0, "machine's memory"},
        {less_room(addressspace, mapped.addressspace), whole(addressspace), "address-space limit"},
        {less_room(datasize, mapped.data), whole(datasize), "data-size limit"},
        {less_room(cgroup, mapped.group), whole(cgroup), "control group's memory limit"},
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
    const std::uint64_t addressspace = pnm_addressspacelimit();
    const std::uint64_t datasize = pnm_datasizelimit();
    pnm_mapped mapped;
    // What the process maps counts only against a limit on it: without one
    // it is not even read.
    if ((addressspace != UINT64_MAX || datasize != UINT64_MAX) &&
        !pnm_mappedbytes(&mapped.addressspace, &mapped.data)) {
        mapped.addressspace = pnm_guessedmapped;
        mapped.data = pnm_guessedmapped;
    }
    // Where there are no control groups their files are not even probed: a
    // failed open would leave its error behind for a later report.
    const std::uint64_t cgroup = pnm_hascgroups() ? pnm_cgroupheld(root, &mapped.group) : UINT64_MAX;
    return pnm_leastlimit(pnm_physicalmemory(), addressspace, datasize, cgroup, mapped);
}

pnm_status pnm_readbounded(pnm_input* in, const std::string& root, pnm_image* img, pnm_error* err)
{
    pnm_status s = pnm_readheader(in, img, err);
    if (s != PNM_OK) {
        return s;
    }
    // The limits are read once the header is, and not at all for an image
    // without pixels, which no limit can refuse. The input buffer grows
    // after, within the later buffers, so that the room is the same whatever
    // the image. Past the least limit a run could only thrash, fail part-way
    // or be killed without a word.
    const bool pixels = img->cols > 0 && img->rows > 0;
    const pnm_memlimit limit = pixels ? pnm_memorylimit(root) : pnm_memlimit{};
    pnm_sizeinput(in, *img);
    s = pnm_readrows(in, limit.bytes, img, err);
    // A refusal by the address space itself has its name already.
    if (s == PNM_E_TOO_LARGE && err->limit_name == nullptr) {
        err->limit_name = limit.name;
        err->limit_whole = limit.whole;
    }
    return s;
}
