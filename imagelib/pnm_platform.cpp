// SPDX-License-Identifier: MIT
// POSIX and Windows versions of the image library's system calls.
#include "pnm_platform.h"

#include <cerrno>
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
#include <fcntl.h>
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

pnm_fakefaults* fake_faults = nullptr;

double system_faultin(void* p, std::size_t bytes, bool huge, std::size_t advise);

}  // namespace

void pnm_failalignedalloc(unsigned n) { alloc_failure_countdown = n; }

void pnm_fakefaultin(pnm_fakefaults* fake) { fake_faults = fake; }

double pnm_faultin(void* p, std::size_t bytes, bool huge, std::size_t advise)
{
    pnm_fakefaults* f = fake_faults;
    if (f != nullptr && f->seen != nullptr) {
        f->seen(pnm_faultcall{p, bytes, huge, advise}, f->context);
    }
    const double seconds = system_faultin(p, bytes, huge, advise);
    if (f == nullptr) {
        return seconds;
    }
    if (f->ncalls < f->maxcalls) {
        f->calls[f->ncalls] = pnm_faultcall{p, bytes, huge, advise};
    }
    const std::size_t k = f->ncalls < f->nseconds ? f->ncalls : f->nseconds - 1;
    ++f->ncalls;
    return f->nseconds == 0 ? seconds : f->seconds[k];
}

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

namespace {

double system_faultin(void*, std::size_t, bool, std::size_t) { return -1; }

}  // namespace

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
    // failure changes nothing. Memory aligned to less is small heap memory,
    // which no huge page could fit.
    if (mem != nullptr && align >= pnm_hugepage) {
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

double system_faultin(void* p, std::size_t bytes, bool huge, std::size_t advise)
{
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    const auto t0 = std::chrono::steady_clock::now();
    void* from = nullptr;
    std::size_t len = 0;
    // Each change of advice splits or merges the mapping: the caller gives
    // it for long stretches at a time.
    if (advise != 0 && whole_pages(p, advise, &from, &len) &&
        madvise(from, len, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE) != 0) {
        return -1;
    }
    if (!whole_pages(p, bytes, &from, &len)) {
        return 0;
    }
    if (madvise(from, len, MADV_POPULATE_WRITE) != 0) {  // from Linux 5.14
        return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
#else
    (void)p;
    (void)bytes;
    (void)huge;
    (void)advise;
    return -1;
#endif
}

}  // namespace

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

// ---- names, arguments and mapped memory -------------------------------------

namespace {

// A directory may open, but reading it fails with a vaguer message.
std::FILE* refused_if_directory(std::FILE* f)
{
    if (f != nullptr && pnm_isdirectory(f)) {
        std::fclose(f);
        errno = EISDIR;
        return nullptr;
    }
    return f;
}

}  // namespace

#if defined(_WIN32)

// The C runtime's own split of the command line into wide strings, the same
// split that gave main its narrow ones, so the two counts agree.
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int expand, int* startinfo);

namespace {

// A wide string in UTF-8, in memory that is never freed; null when it cannot be had.
char* utf8_of(const wchar_t* w)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    char* s = n > 0 ? static_cast<char*>(std::malloc(static_cast<std::size_t>(n))) : nullptr;
    if (s != nullptr && WideCharToMultiByte(CP_UTF8, 0, w, -1, s, n, nullptr, nullptr) != n) {
        std::free(s);
        s = nullptr;
    }
    return s;
}

}  // namespace

void pnm_utf8args(int argc, char** argv)
{
    // The narrow arguments are in the code page, where a name outside it has
    // already lost its letters.
    int n = 0;
    wchar_t** wargv = nullptr;
    wchar_t** wenv = nullptr;
    int startinfo = 0;
    if (__wgetmainargs(&n, &wargv, &wenv, 0, &startinfo) != 0 || n != argc || wargv == nullptr) {
        return;
    }
    for (int i = 0; i < argc; ++i) {
        char* s = wargv[i] != nullptr ? utf8_of(wargv[i]) : nullptr;
        if (s != nullptr) {
            argv[i] = s;
        }
    }
}

std::FILE* pnm_openread(const char* name)
{
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, nullptr, 0);
    wchar_t* wname = n > 0 ? static_cast<wchar_t*>(std::malloc(static_cast<std::size_t>(n) * sizeof(wchar_t)))
                           : nullptr;
    if (wname == nullptr || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, wname, n) != n) {
        std::free(wname);
        return refused_if_directory(std::fopen(name, "rb"));  // not UTF-8: a name in the code page
    }
    std::FILE* f = _wfopen(wname, L"rb");
    const int why = errno;
    // Windows refuses to open a directory with "Permission denied".
    struct _stat64 st {};
    const bool directory = f == nullptr && _wstat64(wname, &st) == 0 && (st.st_mode & _S_IFDIR) != 0;
    std::free(wname);
    errno = directory ? EISDIR : why;
    return refused_if_directory(f);
}

bool pnm_hascgroups() { return false; }

bool pnm_readsmallfile(const char* path, std::string* text)
{
    text->clear();
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        return false;
    }
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) {
        text->append(chunk, n);
    }
    const bool read = std::ferror(f) == 0;
    std::fclose(f);
    return read;
}

bool pnm_mappedbytes(std::uint64_t* addressspace, std::uint64_t* data)
{
    *addressspace = 0;
    *data = 0;
    return false;  // no limits to keep room under
}

#else

void pnm_utf8args(int, char**) {}

std::FILE* pnm_openread(const char* name) { return refused_if_directory(std::fopen(name, "rb")); }

bool pnm_hascgroups()
{
#if defined(__linux__)
    return true;
#else
    return false;
#endif
}

bool pnm_readsmallfile(const char* path, std::string* text)
{
    // Without a stream: a small conversion reads several of these.
    text->clear();
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char chunk[4096];
    ssize_t n = 0;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) {
        text->append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    return n == 0;
}

bool pnm_mappedbytes(std::uint64_t* addressspace, std::uint64_t* data)
{
    *addressspace = 0;
    *data = 0;
#if defined(__linux__)
    // Pages: size, resident, shared, text, library, data and stack, dirty.
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) {
        return false;
    }
    unsigned long long size = 0;
    unsigned long long skip = 0;
    unsigned long long datastack = 0;
    const int got = std::fscanf(f, "%llu %llu %llu %llu %llu %llu", &size, &skip, &skip, &skip, &skip, &datastack);
    std::fclose(f);
    const long pagesize = sysconf(_SC_PAGESIZE);
    if (got != 6 || pagesize <= 0) {
        return false;
    }
    const auto page = static_cast<std::uint64_t>(pagesize);
    if (size > UINT64_MAX / page || datastack > UINT64_MAX / page) {
        return false;
    }
    *addressspace = size * page;
    *data = datastack * page;
    return true;
#else
    return false;
#endif
}

#endif
