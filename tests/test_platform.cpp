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

TEST(Platform, LimitsAreTheSoftOnes)
{
    // The soft limit is what bounds the process now; the hard one only how far
    // it may be raised. Each limit is read from its own resource.
    struct rlimit as {};
    struct rlimit data {};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &as), 0);
    ASSERT_EQ(getrlimit(RLIMIT_DATA, &data), 0);
    // Both fit a 32-bit rlim_t.
    const rlim_t as_soft = rlim_t{3} << 30;
    const rlim_t data_soft = rlim_t{2} << 30;
    if ((as.rlim_max != RLIM_INFINITY && as.rlim_max <= as_soft) ||
        (data.rlim_max != RLIM_INFINITY && data.rlim_max <= data_soft)) {
        GTEST_SKIP() << "hard limits too low to set a distinct soft one";
    }
    const struct rlimit as_low = {as_soft, as.rlim_max};
    const struct rlimit data_low = {data_soft, data.rlim_max};
    // Nothing that may allocate runs until the limits are back.
    const int set_as = setrlimit(RLIMIT_AS, &as_low);
    const int set_data = setrlimit(RLIMIT_DATA, &data_low);
    struct rlimit as_now {};
    struct rlimit data_now {};
    getrlimit(RLIMIT_AS, &as_now);
    getrlimit(RLIMIT_DATA, &data_now);
    const std::uint64_t got_as = pnm_addressspacelimit();
    const std::uint64_t got_data = pnm_datasizelimit();
    setrlimit(RLIMIT_AS, &as);
    setrlimit(RLIMIT_DATA, &data);
    ASSERT_EQ(set_as, 0);
    ASSERT_EQ(set_data, 0);
    if (as_now.rlim_cur != as_soft || data_now.rlim_cur != data_soft) {
        GTEST_SKIP() << "the limits do not take here (a user-mode emulator keeps them for itself)";
    }
    EXPECT_EQ(got_as, std::uint64_t{3} << 30);
    EXPECT_EQ(got_data, std::uint64_t{2} << 30);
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

TEST(Platform, FaultingInAndOrdinaryPagesKeepWhatIsWritten)
{
    // Both are hints about memory already written in part: whatever part of
    // the range they are given, unaligned ends included, the bytes written
    // stay and the rest can be written.
    const std::size_t bytes = 3 * (2u << 20);
    auto* p = static_cast<unsigned char*>(pnm_alignedalloc(2u << 20, bytes));
    ASSERT_NE(p, nullptr);
    const std::size_t written = (2u << 20) + 12345;
    for (std::size_t i = 0; i < written; ++i) {
        p[i] = static_cast<unsigned char>(i % 251);
    }
    pnm_prefault(p + 100, 5000);
    pnm_prefault(p + 4096, written);
    pnm_ordinarypages(p + written, bytes - written);
    pnm_prefault(p + written - 7, bytes - written + 7);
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
