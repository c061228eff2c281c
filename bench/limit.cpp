// SPDX-License-Identifier: MIT
// The parts of a conversion that no converter of this design can skip, each
// as bare as this machine allows, for the benchmark to time beside the
// program: the limit of a run is the input read and as many bytes written,
// plus the faster of the two fresh fills of 12 bytes a pixel.
//
//   limit io BYTES        reads standard input to its end, writes BYTES bytes
//   limit huge BYTES      fills BYTES of fresh memory held in huge pages
//   limit ordinary BYTES  the same in ordinary pages, faulted in by the kernel
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t huge_page = 2u << 20;

// Pages are faulted in and written a piece at a time, so that the cleared
// memory is still in the cache when it is filled.
constexpr std::size_t piece = 4u << 20;

unsigned char buf[1 << 20];

int io(std::uint64_t out)
{
    ssize_t n = 0;
    while ((n = read(0, buf, sizeof buf)) > 0) {
    }
    if (n < 0) {
        std::perror("limit: read");
        return 2;
    }
    while (out > 0) {
        const std::size_t k = out < sizeof buf ? static_cast<std::size_t>(out) : sizeof buf;
        const ssize_t w = write(1, buf, k);
        if (w <= 0) {
            std::perror("limit: write");
            return 2;
        }
        out -= static_cast<std::uint64_t>(w);
    }
    return 0;
}

int fill(std::size_t bytes, bool huge)
{
    const std::size_t len = (bytes + huge_page - 1) / huge_page * huge_page;
    void* map = mmap(nullptr, len + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        std::perror("limit: mmap");
        return 2;
    }
    auto* p = reinterpret_cast<unsigned char*>((reinterpret_cast<std::uintptr_t>(map) + huge_page - 1) /
                                                huge_page * huge_page);
    madvise(p, len, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    for (std::size_t at = 0; at < bytes; at += piece) {
        const std::size_t n = bytes - at < piece ? bytes - at : piece;
#if defined(MADV_POPULATE_WRITE)
        madvise(p + at, (n + huge_page - 1) / huge_page * huge_page, MADV_POPULATE_WRITE);
#endif
        std::memset(p + at, 1, n);
    }
    // The compiler must not drop the writes.
    std::printf("%u\n", static_cast<unsigned>(p[bytes / 2]));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: limit io|huge|ordinary BYTES\n");
        return 2;
    }
    const std::uint64_t bytes = std::strtoull(argv[2], nullptr, 10);
    if (std::strcmp(argv[1], "io") == 0) {
        return io(bytes);
    }
    if (bytes == 0 || bytes > SIZE_MAX / 2) {
        std::fprintf(stderr, "limit: no such fill: %s\n", argv[2]);
        return 2;
    }
    if (std::strcmp(argv[1], "huge") == 0 || std::strcmp(argv[1], "ordinary") == 0) {
        return fill(static_cast<std::size_t>(bytes), argv[1][0] == 'h');
    }
    std::fprintf(stderr, "limit: no such part: %s\n", argv[1]);
    return 2;
}
