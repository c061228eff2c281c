// SPDX-License-Identifier: MIT
// The system seam: the process's soft limits, aligned blocks and the name the
// program gives itself in messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "imagelib/pnm_platform.h"

#if !defined(_WIN32)
#include <sys/resource.h>

namespace {

// The limits as the kernel holds them: a 32-bit rlim_t shows one past 4 GiB
// as unlimited, and setting that back would raise it.
#if defined(__GLIBC__)
using whole_rlimit = struct rlimit64;
constexpr std::uint64_t whole_infinity = RLIM64_INFINITY;
int get_whole(int resource, whole_rlimit* l) { return getrlimit64(resource, l); }
int set_whole(int resource, const whole_rlimit* l) { return setrlimit64(resource, l); }
#else
using whole_rlimit = struct rlimit;
constexpr std::uint64_t whole_infinity = RLIM_INFINITY;
int get_whole(int resource, whole_rlimit* l) { return getrlimit(resource, l); }
int set_whole(int resource, const whole_rlimit* l) { return setrlimit(resource, l); }
#endif

struct limits_seen {
    int set_as = -1;
    int set_data = -1;
    std::uint64_t as_now = 0;    // the soft limits as set, read back
    std::uint64_t data_now = 0;
    std::uint64_t got_as = 0;    // what the library read
    std::uint64_t got_data = 0;
};

// Sets the two soft limits, keeping the hard ones, reads them through the
// library and puts them back before anything that may allocate runs.
limits_seen with_soft_limits(const whole_rlimit& as, const whole_rlimit& data, std::uint64_t as_soft,
                             std::uint64_t data_soft)
{
    limits_seen seen;
    whole_rlimit as_low = as;
    whole_rlimit data_low = data;
    as_low.rlim_cur = as_soft;
    data_low.rlim_cur = data_soft;
    seen.set_as = set_whole(RLIMIT_AS, &as_low);
    seen.set_data = set_whole(RLIMIT_DATA, &data_low);
    whole_rlimit as_now{};
    whole_rlimit data_now{};
    get_whole(RLIMIT_AS, &as_now);
    get_whole(RLIMIT_DATA, &data_now);
    seen.as_now = as_now.rlim_cur;
    seen.data_now = data_now.rlim_cur;
    seen.got_as = pnm_addressspacelimit();
    seen.got_data = pnm_datasizelimit();
    set_whole(RLIMIT_AS, &as);
    set_whole(RLIMIT_DATA, &data);
    return seen;
}

}  // namespace

TEST(Platform, LimitsAreTheSoftOnes)
{
    // The soft limit is what bounds the process now; the hard one only how far
    // it may be raised. Each limit is read from its own resource, and an
    // unlimited one reads as unlimited, also through a 32-bit rlim_t.
    whole_rlimit as{};
    whole_rlimit data{};
    ASSERT_EQ(get_whole(RLIMIT_AS, &as), 0);
    ASSERT_EQ(get_whole(RLIMIT_DATA, &data), 0);
    // Both fit a 32-bit rlim_t.
    const std::uint64_t as_soft = std::uint64_t{3} << 30;
    const std::uint64_t data_soft = std::uint64_t{2} << 30;
    if (as.rlim_max <= as_soft || data.rlim_max <= data_soft) {
        GTEST_SKIP() << "hard limits too low to set a distinct soft one";
    }
    const limits_seen low = with_soft_limits(as, data, as_soft, data_soft);
    ASSERT_EQ(low.set_as, 0);
    ASSERT_EQ(low.set_data, 0);
    if (low.as_now != as_soft || low.data_now != data_soft) {
        GTEST_SKIP() << "the limits do not take here (a user-mode emulator keeps them for itself)";
    }
    EXPECT_EQ(low.got_as, std::uint64_t{3} << 30);
    EXPECT_EQ(low.got_data, std::uint64_t{2} << 30);
    if (as.rlim_max != whole_infinity || data.rlim_max != whole_infinity) {
        GTEST_SKIP() << "hard limits set: no soft limit can be unlimited";
    }
    const limits_seen none = with_soft_limits(as, data, whole_infinity, whole_infinity);
    ASSERT_EQ(none.set_as, 0);
    ASSERT_EQ(none.set_data, 0);
    EXPECT_EQ(none.got_as, UINT64_MAX);
    EXPECT_EQ(none.got_data, UINT64_MAX);
}
#endif

TEST(Platform, AlignedBlocks)
{
    struct row {
        std::size_t align, bytes;
    };
    const row rows[] = {{16, 16}, {4096, 3 * 4096}, {2u << 20, 2u << 20}, {2u << 20, 3 * (2u << 20)}};
    for (const row& r : rows) {
        void* p = pnm_alignedalloc(r.align, r.bytes);
        ASSERT_NE(p, nullptr) << r.align << " " << r.bytes;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % r.align, 0u) << r.align << " " << r.bytes;
        std::memset(p, 0x5a, r.bytes);
        pnm_alignedfree(p);
    }
}

TEST(Platform, FaultingInKeepsWhatIsWritten)
{
    // Faulting in, in huge or in ordinary pages, memory already written in
    // part: whatever part of the range it is given, unaligned ends included,
    // the bytes written stay and the rest can be written.
    const std::size_t bytes = 3 * (2u << 20);
    auto* p = static_cast<unsigned char*>(pnm_alignedalloc(2u << 20, bytes));
    ASSERT_NE(p, nullptr);
    const std::size_t written = (2u << 20) + 12345;
    for (std::size_t i = 0; i < written; ++i) {
        p[i] = static_cast<unsigned char>(i % 251);
    }
    pnm_faultin(p + 100, 5000, true, 0);
    pnm_faultin(p + 4096, written, false, written);
    pnm_faultin(p + written, bytes - written, false, 0);
    pnm_faultin(p + written - 7, bytes - written + 7, true, 4096);
    std::memset(p + written, 0xa5, bytes - written);
    for (std::size_t i = 0; i < written; ++i) {
        ASSERT_EQ(p[i], static_cast<unsigned char>(i % 251)) << i;
    }
    for (std::size_t i = written; i < bytes; ++i) {
        ASSERT_EQ(p[i], 0xa5) << i;
    }
    pnm_alignedfree(p);
}

TEST(Platform, ProgramNameFromItsPath)
{
    struct row {
        const char* path;
        std::size_t len;  // of the buffer given
        std::string want;
    };
    const row rows[] = {
        {"/usr/bin/kestralin", 16, "kestralin"},
        {"kestralin", 16, "kestralin"},
        {"./tools/", 16, ""},
        // Cut to fit with its terminator: len - 1 characters at most.
        {"/x/abcdef", 7, "abcdef"},
        {"/x/abcdefg", 7, "abcdef"},
        {"/x/abcdefgh", 7, "abcdef"},
        {"abc", 1, ""},
    };
    for (const row& r : rows) {
        char buf[24];
        std::memset(buf, '#', sizeof buf);
        pnm_programname(r.path, buf, r.len);
        EXPECT_EQ(std::string(buf), r.want) << r.path << " in " << r.len;
        EXPECT_EQ(std::string(buf + r.len, sizeof buf - r.len), std::string(sizeof buf - r.len, '#'))
            << r.path << ": written past the buffer";
    }
    char untouched[4] = {'#', '#', '#', '\0'};
    pnm_programname("/usr/bin/kestralin", untouched, 0);
    EXPECT_STREQ(untouched, "###");
}
