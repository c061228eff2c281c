// SPDX-License-Identifier: MIT
// POSIX and Windows versions of the image library's system calls.
#include "pnm_platform.h"

#include <chrono>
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

void* pnm_alignedalloc(std::size_t align, std::size_t bytes) { return _aligned_malloc(bytes, align); }

void pnm_alignedfree(void* p) { _aligned_free(p); }

void pnm_ordinarypages(void*, std::size_t) {}

bool pnm_prefault(void*, std::size_t) { return true; }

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

namespace {

// Whole pages of [p, p + bytes): false when there are none.
bool whole_pages(void* p, std::size_t bytes, void** from, std::size_t* len)
{
    static const std::uintptr_t page = [] {
        const long n = sysconf(_SC_PAGESIZE);
        return n > 0 ? static_cast<std::uintptr_t>(n) : std::uintptr_t{4096};
    }();
    const auto a = (reinterpret_cast<std::uintptr_t>(p) + page - 1) / page * page;
    const auto b = (reinterpret_cast<std::uintptr_t>(p) + bytes) / page * page;
    *from = reinterpret_cast<void*>(a);
    *len = b > a ? b - a : 0;
    return b > a;
}

}  // namespace

void pnm_ordinarypages(void* p, std::size_t bytes)
{
#if defined(__linux__) && defined(MADV_NOHUGEPAGE)
    void* from = nullptr;
    std::size_t len = 0;
    if (whole_pages(p, bytes, &from, &len)) {
        madvise(from, len, MADV_NOHUGEPAGE);
    }
#else
    (void)p;
    (void)bytes;
#endif
}

bool pnm_prefault(void* p, std::size_t bytes)
{
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    void* from = nullptr;
    std::size_t len = 0;
    if (!whole_pages(p, bytes, &from, &len)) {
        return true;
    }
    const auto t0 = std::chrono::steady_clock::now();
    if (madvise(from, len, MADV_POPULATE_WRITE) != 0) {  // from Linux 5.14
        return true;  // no time to tell: the writes fault the pages in
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return static_cast<double>(len) >= pnm_atonce_bytes_per_second * seconds;
#else
    (void)p;
    (void)bytes;
    return true;
#endif
}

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
