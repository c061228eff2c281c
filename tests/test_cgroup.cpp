// SPDX-License-Identifier: MIT
// The program itself under a control group's memory limit: a real version-1
// group where root may make one, and a version-2 tree of fixtures put in the
// place of the system's own files. An image too large for the limit is
// refused with a message, never killed by the kernel part-way through.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/fits_expect.h"
#include "support/run_program.h"

namespace {

const std::string bin = KESTRALIN_BIN;

bool write_file(const std::string& path, const std::string& text)
{
    std::ofstream f(path);
    f << text;
    f.close();
    return !f.fail();
}

// In the child: says why it cannot go on, for the test to report.
bool child_fails(const char* what, const std::string& path)
{
    std::fprintf(stderr, "%s %s: %s\n", what, path.c_str(), std::strerror(errno));
    return false;
}

// The path of this process's group in the version-1 memory hierarchy, or ""
// when it has none.
std::string v1_memory_group()
{
    std::ifstream f("/proc/self/cgroup");
    std::string line;
    const std::regex memory_line("[0-9]+:(.*,)?memory(,.*)?:(/.*)");
    std::smatch m;
    while (std::getline(f, line)) {
        if (std::regex_match(line, m, memory_line)) {
            std::string path = m[3];
            return path == "/" ? "" : path;
        }
    }
    return "";
}

// A control group of the test's own, removed at the end, pass or fail.
struct scoped_group {
    std::string dir;
    ~scoped_group()
    {
        if (!dir.empty() && rmdir(dir.c_str()) != 0) {
            ADD_FAILURE() << "cannot remove the control group " << dir << ": " << std::strerror(errno);
        }
    }
};

// A raw gray image of cols x rows whose samples run through 0..250.
std::string raster_of(long long cols, long long rows)
{
    std::string r(static_cast<std::size_t>(cols * rows), '\0');
    for (std::size_t i = 0; i < r.size(); ++i) {
        r[i] = static_cast<char>(i * 7 % 251);
    }
    return r;
}

std::string pgm(long long cols, long long rows, const std::string& raster)
{
    return "P5 " + std::to_string(cols) + " " + std::to_string(rows) + " 255\n" + raster;
}

// The refusal's text for a cols x rows image (12 bytes a pixel) under a
// limit of whole bytes that leaves room bytes.
std::string refusal(long long cols, long long rows, unsigned long long whole, unsigned long long room)
{
    return "kestralin: image too large: " + std::to_string(cols) + " x " + std::to_string(rows) + " pixels need " +
           std::to_string(12ull * static_cast<unsigned long long>(cols * rows)) + " bytes; the " +
           std::to_string(whole) + "-byte control group's memory limit leaves " + std::to_string(room) +
           " bytes for the image\n";
}

// The room a refusal under a control group's limit names; 0 for none.
unsigned long long room_named(const std::string& err)
{
    static const std::regex room("control group's memory limit leaves ([0-9]+) bytes for the image\n$");
    std::smatch m;
    return std::regex_search(err, m, room) ? std::stoull(m[1]) : 0;
}

// The largest image of cols columns that the room holds converts, byte for
// byte; one row more is refused with the control group's message, naming
// the room. Where what the group holds moves a little from run to run, the
// room named may differ from the one given (exact is false), but not so
// much that the edge moves.
void expect_edge(long long cols, unsigned long long whole, unsigned long long room, bool exact,
                 const run_limits& limits, const std::string& what)
{
    const unsigned long long row_bytes = 12ull * static_cast<unsigned long long>(cols);
    const long long rows = static_cast<long long>(room / row_bytes);
    ASSERT_GE(rows, 2) << what;
    const std::string raster = raster_of(cols, rows + 1);
    const std::string fits = temp_file(pgm(cols, rows, raster.substr(0, static_cast<std::size_t>(cols * rows))));
    const std::string refused = temp_file(pgm(cols, rows + 1, raster));
    const run_result got = run_program(bin, {fits}, "", false, limits);
    EXPECT_EQ(got.signal, 0) << what << ": " << rows << " rows killed";
    EXPECT_EQ(got.status, 0) << what << ": " << rows << " rows: " << got.err;
    EXPECT_EQ(got.err, "") << what;
    const std::vector<std::string> cards = fits_cards(8, static_cast<int>(cols), static_cast<int>(rows), false,
                                                      "1.000000E+00", "0.000000E+00", "2.550000E+02", "0.000000E+00");
    EXPECT_EQ(fits_mismatch(got.out, fits_expected(cards, raster.substr(0, static_cast<std::size_t>(cols * rows)))),
              "")
        << what;
    const run_result more = run_program(bin, {refused}, "", false, limits);
    EXPECT_EQ(more.signal, 0) << what << ": " << rows + 1 << " rows killed";
    EXPECT_EQ(more.status, 1) << what;
    EXPECT_EQ(more.out, "") << what;
    const unsigned long long named = exact ? room : room_named(more.err);
    EXPECT_GE(named, static_cast<unsigned long long>(rows) * row_bytes) << what << ": " << more.err;
    EXPECT_LT(named, static_cast<unsigned long long>(rows + 1) * row_bytes) << what << ": " << more.err;
    EXPECT_EQ(more.err, refusal(cols, rows + 1, whole, named)) << what;
}

}  // namespace

TEST(ControlGroup, ARealGroupRefusesOneRowPastTheEdgeAndKillsNothing)
{
    const std::string base = "/sys/fs/cgroup/memory";
    struct stat st {};
    if (stat((base + "/cgroup.procs").c_str(), &st) != 0) {
        GTEST_SKIP() << "no version-1 memory controller at " << base;
    }
    scoped_group group;
    const std::string dir = base + v1_memory_group() + "/kestralin-test-" + std::to_string(getpid());
    if (mkdir(dir.c_str(), 0755) != 0) {
        GTEST_SKIP() << "cannot create the control group " << dir << ": " << std::strerror(errno);
    }
    group.dir = dir;
    const unsigned long long whole = 64ull << 20;
    ASSERT_TRUE(write_file(dir + "/memory.limit_in_bytes", std::to_string(whole))) << dir;
    run_limits in_group;
    in_group.prepare = [dir] {
        return write_file(dir + "/cgroup.procs", std::to_string(getpid())) ||
               child_fails("cannot join the control group", dir);
    };
    // The room a run is given: the limit less what the group holds, the
    // later buffers and the blocks' rounding (the library's tests and the
    // fixtures' below work it out); here it is read from the refusal of a
    // huge claim, once the group has held a run.
    unsigned long long room = 0;
    for (int warm = 0; warm < 2; ++warm) {
        const run_result probe = run_program(bin, {}, "P5 100000 100000 255\n", false, in_group);
        ASSERT_EQ(probe.status, 1) << probe.err;
        room = room_named(probe.err);
        ASSERT_GT(room, 0u) << probe.err;
    }
    // What the group holds is counted from statistics that the kernel
    // brings up to date in batches, up to 64 pages a processor behind: rows
    // of about 12 MB each, with the edge well inside a row so that it is
    // not crossed. The largest image then takes 4 rows (48 MB) of the 64 MiB.
    long long cols = 0;
    for (long long c : {1000000, 950000, 1050000, 900000, 1100000, 850000, 1150000}) {
        const unsigned long long row_bytes = 12ull * static_cast<unsigned long long>(c);
        if (room % row_bytes >= row_bytes / 4 && room % row_bytes <= row_bytes * 3 / 4) {
            cols = c;
            break;
        }
    }
    ASSERT_NE(cols, 0) << room;
    expect_edge(cols, whole, room, false, in_group, "a 64 MiB version-1 group");
}

TEST(ControlGroup, TheProgramReadsItsGroupsFilesAndWhatTheGroupHolds)
{
    // In a mount namespace of its own, the child puts a tree of fixtures over
    // /sys/fs/cgroup and a fixture over its /proc/self/cgroup: the program
    // then finds a version-2 group there, as on a system that has one.
    struct fixture {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // under /sys/fs/cgroup
        unsigned long long whole;
        // 7/8 of the limit less what the group holds (anon and shmem, not
        // the cached file), 1 MiB of later buffers and 4 MiB and 4 KiB of a
        // block's rounding.
        unsigned long long room;
    };
    const std::string stat = "anon 3145728\nfile 50000000\nshmem 1048576\nfile_dirty 4096\n";
    const fixture fixtures[] = {
        {"the group's own limit",
         {{"job.slice/step/memory.max", "67108864\n"}, {"job.slice/step/memory.stat", stat}},
         67108864,
         (67108864ull - 3145728 - 1048576 - 1048576 - 4194304 - 4096) / 8 * 7},
        {"a parent's limit, with what the parent holds",
         {{"job.slice/step/memory.max", "max\n"},
          {"job.slice/step/memory.stat", "anon 1\n"},
          {"job.slice/memory.max", "33554432\n"},
          {"job.slice/memory.stat", stat}},
         33554432,
         (33554432ull - 3145728 - 1048576 - 1048576 - 4194304 - 4096) / 8 * 7},
    };
    const std::string self = temp_file("0::/job.slice/step\n");
    for (const fixture& f : fixtures) {
        run_limits in_fixtures;
        in_fixtures.prepare = [&f, self] {
            const std::string root = "/sys/fs/cgroup";
            if (unshare(CLONE_NEWNS) != 0) {
                return child_fails("cannot have a mount namespace of its own for", root);
            }
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("kestralin-test", root.c_str(), "tmpfs", 0, "size=1m") != 0) {
                return child_fails("cannot mount a tree of fixtures at", root);
            }
            for (const auto& [path, text] : f.files) {
                for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
                    mkdir((root + "/" + path.substr(0, slash)).c_str(), 0755);
                }
                if (!write_file(root + "/" + path, text)) {
                    return child_fails("cannot write", root + "/" + path);
                }
            }
            const std::string own = "/proc/" + std::to_string(getpid()) + "/cgroup";
            return mount(self.c_str(), own.c_str(), nullptr, MS_BIND, nullptr) == 0 ||
                   child_fails("cannot mount a fixture over", own);
        };
        const run_result huge = run_program(bin, {}, "P5 100000 100000 255\n", false, in_fixtures);
        if (huge.status == 77) {
            GTEST_SKIP() << huge.err;
        }
        EXPECT_EQ(huge.status, 1) << f.what;
        EXPECT_EQ(huge.out, "") << f.what;
        EXPECT_EQ(huge.err, refusal(100000, 100000, f.whole, f.room)) << f.what;
        expect_edge(4096, f.whole, f.room, true, in_fixtures, f.what);
    }
}
