// SPDX-License-Identifier: MIT
// POSIX and Windows versions of the image library's system calls.
#include "pnm_platform.h"

#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif
#endif

namespace {

unsigned alloc_failure_countdown = 0;

// True for the one call that pnm_failalignedalloc chose.
bool alloc_fails_now() { return alloc_failure_countdown != 0 && --alloc_failure_countdown == 0; }

}  // namespace

void pnm_failalignedalloc(unsigned n) { alloc_failure_countdown = n; }

#if defined(_WIN32)

std::uint64_t pnm_physicalmemory()
{
    MEMORYSTATUSEX st;
    st.dwLength = sizeof st;
    if (GlobalMemoryStatusEx(&st) == 0 || st.ullTotalPhys == 0) {
        return UINT64_MAX;
    }
    return static_cast<std::uint64_t>(st.ullTotalPhys);
}

std::uint64_t pnm_addressspacelimit() { return UINT64_MAX; }
std::uint64_t pnm_datasizelimit() { return UINT64_MAX; }

void* pnm_alignedalloc(std::size_t align, std::size_t bytes)
{
    return alloc_fails_now() ? nullptr : _aligned_malloc(bytes, align);
}

void pnm_alignedfree(void* p) { _aligned_free(p); }

bool pnm_isdirectory(std::FILE* f)
{
    struct _stat64 st {};
    return _fstat64(_fileno(f), &st) == 0 && (st.st_mode & _S_IFDIR) != 0;
}

void pnm_binarystdio()
{
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

#else

std::uint64_t pnm_physicalmemory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pagesize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pagesize <= 0) {
        return UINT64_MAX;
    }
    const auto p = static_cast<std::uint64_t>(pages);
    const auto s = static_cast<std::uint64_t>(pagesize);
    return p > UINT64_MAX / s ? UINT64_MAX : p * s;
}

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

void* pnm_alignedalloc(std::size_t align, std::size_t bytes)
{
    if (alloc_fails_now()) {
        return nullptr;
    }
    void* mem = std::aligned_alloc(align, bytes);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Huge pages cut the page faults of filling large blocks; a hint whose
    // failure changes nothing.
    if (mem != nullptr) {
        madvise(mem, bytes, MADV_HUGEPAGE);
    }
#endif
    return mem;
}

void pnm_alignedfree(void* p) { std::free(p); }

bool pnm_isdirectory(std::FILE* f)
{
    struct stat st {};
    return fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode);
}

void pnm_binarystdio() {}

#endif

void pnm_programname(const char* path, char* buf, std::size_t len)
{
    if (len == 0) {
        return;
    }
    const char* name = path;
    for (const char* s = path; *s != '\0'; ++s) {
#if defined(_WIN32)
        const bool sep = *s == '/' || *s == '\\';
#else
        const bool sep = *s == '/';
#endif
        if (sep) {
            name = s + 1;
        }
    }
    std::size_t n = std::strlen(name);
#if defined(_WIN32)
    if (n > 4 && _stricmp(name + n - 4, ".exe") == 0) {
        n -= 4;
    }
#endif
    if (n >= len) {
        n = len - 1;
    }
    std::memcpy(buf, name, n);
    buf[n] = '\0';
}
