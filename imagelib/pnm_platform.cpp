// The operating system's answers about memory, behind one small interface.
#include "pnm_platform.h"

#if defined(_WIN32)

std::uint64_t pnm_physicalmemory() { return UINT64_MAX; }
std::uint64_t pnm_addressspacelimit() { return UINT64_MAX; }
std::uint64_t pnm_datasizelimit() { return UINT64_MAX; }

#else

#include <sys/resource.h>
#include <unistd.h>

namespace {

std::uint64_t soft_limit(int resource)
{
    struct rlimit rl {};
    if (getrlimit(resource, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
        return UINT64_MAX;
    }
    return static_cast<std::uint64_t>(rl.rlim_cur);
}

}  // namespace

std::uint64_t pnm_addressspacelimit() { return soft_limit(RLIMIT_AS); }
std::uint64_t pnm_datasizelimit() { return soft_limit(RLIMIT_DATA); }

std::uint64_t pnm_physicalmemory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pagesize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pagesize <= 0) {
        return UINT64_MAX;
    }
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pagesize);
}

#endif
