// SPDX-License-Identifier: MIT
// Hostile and broken inputs through the built program: each ends with status
// 1, one line on standard error saying what and where, and no byte of output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/run_program.h"

namespace {

const std::string bin = KESTRALIN_BIN;

unsigned long long physical_memory()
{
    return static_cast<unsigned long long>(sysconf(_SC_PHYS_PAGES)) *
           static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
}

// The least memory limit the program may heed: physical memory, the
// address-space and data rlimits, the cgroup's limit and the address space
// itself.
unsigned long long least_limit()
{
    unsigned long long least = physical_memory() < SIZE_MAX ? physical_memory() : SIZE_MAX;
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit lim {};
        if (getrlimit(resource, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < least) {
            least = lim.rlim_cur;
        }
    }
    for (const char* path : {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
        std::FILE* f = std::fopen(path, "r");
        unsigned long long cgroup = 0;
        if (f != nullptr && std::fscanf(f, "%llu", &cgroup) == 1 && cgroup < least) {
            least = cgroup;
        }
        if (f != nullptr) {
            std::fclose(f);
        }
    }
    return least;
}

// Whether pixel rows of this many bytes are within every memory limit the
// program may heed.
bool memory_allows(unsigned long long bytes) { return bytes <= least_limit(); }

void expect_refused(const run_result& r, const std::string& message, const std::string& what)
{
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.out.size(), 0u) << what;
    EXPECT_EQ(r.err.rfind("kestralin: ", 0), 0u) << what << ": " << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << what << ": \"" << r.err << "\" lacks \"" << message << "\"";
    ASSERT_FALSE(r.err.empty()) << what;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << what << ": not one line: " << r.err;
}

// The same, with message as the whole text after the program's name.
void expect_refused_with(const run_result& r, const std::string& message, const std::string& what)
{
    expect_refused(r, message, what);
    EXPECT_EQ(r.err, "kestralin: " + message + "\n") << what;
}

}  // namespace

TEST(Hostile, BadInputsOnStandardInput)
{
    struct row {
        const char* what;
        std::string input;
        std::string message;  // the whole message after "kestralin: "
        bool part = false;    // message is only a part of it, where the wording may still change
    };
    const row rows[] = {
        {"empty input", "", "empty input: no image to read"},
        {"bad magic", "GIF89a", "not a PBM, PGM or PPM image: bad magic number (P1 to P6 expected)"},
        {"truncated in the magic", "P", "header ended early, before the end of the magic number"},
        {"magic run on", "P52 1 255\n", "bad header: '2' directly after the magic number, where white space must follow it"},
        {"width of 20 digits", "P5 99999999999999999999 1 255\n",
         "bad header: width 99999999999999999999 is too large (at most 2147483647)"},
        {"comment right after a raw PBM's height", "P4 8 1#c\n", "raster ended early at row 1, column 1 of a 8 x 1 image"},
        {"truncated in the header", "P5 12 ", "header ended early, before the end of the height"},
        {"truncated in a comment", "P2 1 1 # no end", "header ended early, before the end of the maximum value"},
        {"truncated in a plain raster", "P2 3 2 255 1 2 3 4", "raster ended early at row 2, column 2 of a 3 x 2 image"},
        {"truncated in a raw raster", "P6 2 2 255\n" + byte_string({1, 2, 3, 4, 5, 6, 7}),
         "raster ended early at row 2, column 1 of a 2 x 2 image"},
        {"truncated mid-sample, 2-byte raw", "P5 2 1 65535\n" + byte_string({0, 1, 2}),
         "raster ended early at row 1, column 2 of a 2 x 1 image"},
        {"truncated in a raw PBM row", "P4 12 2\n" + byte_string({0xff, 0xf0, 0x0f}),
         "raster ended early at row 2, column 9 of a 12 x 2 image"},
        {"maximum value 0", "P5 1 1 0\n" + byte_string({0}), "bad header: maximum value 0 is out of range (1 to 65535)"},
        {"maximum value 65536", "P5 1 1 65536\n" + byte_string({0, 0}),
         "bad header: maximum value 65536 is out of range (1 to 65535)"},
        {"sample above maxval, plain", "P3 1 1 100 1 2 101", "blue sample 101 at row 1, column 1 is above the maximum value 100"},
        {"sample above maxval, raw 8-bit", "P5 3 1 99\n" + byte_string({1, 99, 100}),
         "sample 100 at row 1, column 3 is above the maximum value 99"},
        {"sample above maxval, raw 16-bit", "P5 1 2 1000\n" + byte_string({0, 0, 3, 233}),
         "sample 1001 at row 2, column 1 is above the maximum value 1000"},
        {"width over 32 bits", "P5 4294967297 1 255\n", "bad header: width 4294967297 is too large (at most 2147483647)"},
        {"width over signed 32 bits", "P5 2147483648 1 255\n", "bad header: width 2147483648 is too large (at most 2147483647)"},
        {"height over signed 32 bits", "P5 1 2147483648 255\n",
         "bad header: height 2147483648 is too large (at most 2147483647)"},
        {"height over 32 bits", "P6 1 99999999999 255\n", "bad header: height 99999999999 is too large (at most 2147483647)"},
        {"pixel byte count over 64 bits", "P5 2147483647 2147483647 255\n",
         "image too large: 2147483647 x 2147483647 pixels overflow a 64-bit byte count"},
        {"pixel byte count over 64 bits, width and height differ", "P5 1999999999 2147483647 255\n",
         "image too large: 1999999999 x 2147483647 pixels overflow a 64-bit byte count"},
        {"non-digits in a plain raster", "P2 2 1 255 12 1O",
         "unexpected 'O' in the plain raster at row 1, column 2 (only numbers and white space may stand there)"},
        {"plain PBM other characters", "P1 2 1 1 x",
         "unexpected 'x' in the plain raster at row 1, column 2 (only numbers and white space may stand there)"},
        {"header letter", "P2 2 y 255", "bad header: unexpected 'y' in the height"},
        {"magic digit 0", "P0 1 1 255\n", "not a PBM, PGM or PPM image: bad magic number (P1 to P6 expected)"},
        {"16-bit sample 65535 over maxval 65534", "P5 1 1 65534\n" + byte_string({0xff, 0xff}),
         "sample 65535 at row 1, column 1 is above the maximum value 65534"},
        {"plain sample of 2^32", "P2 1 1 65535 4294967296\n",
         "sample 4294967296 at row 1, column 1 is above the maximum value 65535"},
        {"plain sample glued to a letter", "P2 1 1 255 2x\n",
         "unexpected 'x' in the plain raster at row 1, column 1 (only numbers and white space may stand there)"},
    };
    for (const row& r : rows) {
        const run_result got = run_program(bin, {}, r.input);
        if (r.part) {
            expect_refused(got, r.message, r.what);
        } else {
            expect_refused_with(got, r.message, r.what);
        }
    }
}

TEST(Hostile, HugeClaimOverATinyBodyFailsWithoutTakingMemory)
{
    // 100000 x 100000 colour pixels would take 120 GB; a 30000-wide gray
    // claim of half the least limit in force (10.8 GB at most) and one of
    // half the machine's memory may fit, and must then fail as soon as the
    // body runs out, having touched almost none of their rows.
    struct row {
        std::string input;
        unsigned long long bytes;  // what the pixel rows would take
        std::string truncated;     // the message when they may be had
    };
    const unsigned long long row_bytes = 30000 * 12;
    const unsigned long long half_rows = physical_memory() / 2 / row_bytes;
    const unsigned long long fit_rows = std::min(30000ull, least_limit() / 2 / row_bytes);
    const row rows[] = {
        {"P6 100000 100000 255\n" + byte_string({1, 2, 3, 4, 5}), 120000000000ull,
         "raster ended early at row 1, column 2 of a 100000 x 100000 image"},
        {"P3 100000 100000 65535\n1 2 3 4", 120000000000ull,
         "raster ended early at row 1, column 2 of a 100000 x 100000 image"},
        {"P5 30000 " + std::to_string(fit_rows) + " 255\n" + byte_string({1, 2, 3}), fit_rows * row_bytes,
         "raster ended early at row 1, column 4 of a 30000 x " + std::to_string(fit_rows) + " image"},
        {"P4 200000 200000\n" + byte_string({0xff}), 480000000000ull,
         "raster ended early at row 1, column 9 of a 200000 x 200000 image"},
        {"P5 30000 " + std::to_string(half_rows) + " 255\n" + byte_string({1, 2, 3}), half_rows * row_bytes,
         "raster ended early at row 1, column 4 of a 30000 x " + std::to_string(half_rows) + " image"},
    };
    for (const row& r : rows) {
        const std::string what = r.input.substr(0, 24);
        const run_result got = run_program(bin, {}, r.input);
        // Under a limit the program keeps room for itself: a claim of up to
        // half of it fits, one past it never does; in between either may be.
        const bool physical_binds = least_limit() == physical_memory();
        if (physical_binds ? memory_allows(r.bytes) : r.bytes <= least_limit() / 2) {
            expect_refused_with(got, r.truncated, what);
        } else if (!memory_allows(r.bytes)) {
            // Refused before reading on, in words that name the limit.
            expect_refused(got, r.bytes > physical_memory() ? "image too large" : "", what);
        } else if (got.err != "kestralin: " + r.truncated + "\n") {
            expect_refused(got, "image too large", what);
        }
        EXPECT_LT(got.max_rss_kib, 64 * 1024) << what;
    }
}

TEST(Hostile, RowsAreTakenOnlyAsTheRasterArrives)
{
    // Resident memory beyond what a tiny image takes: the rows the body has
    // delivered, and a little more (a partly filled row, the memory faulted
    // in just ahead of the rows, a huge page, the sanitizers' own). Never the
    // whole block of rows (about 64 MiB here), nor a whole wide row (24 MB)
    // ahead of its bytes.
    if (sizeof(void*) < 8) {
        GTEST_SKIP() << "the claims below exceed a 32-bit address space";
    }
    const long slack_kib = 16 * 1024;
    const run_result tiny = run_program(bin, {}, "P2 1 1 9 5\n");
    ASSERT_EQ(tiny.status, 0) << tiny.err;
    struct row {
        std::string head;
        std::size_t body;   // raster bytes given, well short of the claim
        long rows_kib;      // what the delivered rows hold
    };
    const row rows[] = {
        {"P5 30000 30000 255\n", 3, 0},
        {"P5 30000 30000 255\n", 30000 * 60, 30000 * 60 * 12 / 1024},
        // Rows of 24 MB: two to a block.
        {"P5 2000000 100 255\n", 3, 0},
        {"P6 600000 100 255\n", 3 * 600000 + 5, 600000 * 12 / 1024},
    };
    if (!memory_allows(12ull * 30000 * 30000)) {
        GTEST_SKIP() << "the claims need more memory than the limits here allow";
    }
    for (const row& r : rows) {
        const run_result got = run_program(bin, {}, r.head + std::string(r.body, '\1'));
        EXPECT_EQ(got.status, 1) << r.head;
        EXPECT_LT(got.max_rss_kib - tiny.max_rss_kib, r.rows_kib + slack_kib) << r.head << " + " << r.body;
    }
}

TEST(Hostile, RunsUnderAnAddressSpaceLimit)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#endif
    // 256 MiB of address space: a small image converts as ever; rows that
    // outgrow it end in one clear line, not a crash.
    const run_limits limit = {256ull << 20, 0};
    std::string small = "P5 2000 1000 255\n";
    std::string raster;
    for (int i = 0; i < 2000 * 1000; ++i) {
        raster += static_cast<char>(i % 253);
    }
    const run_result ok = run_program(bin, {}, small + raster, false, limit);
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out.size(), 2880u + (2000u * 1000u + 2879u) / 2880u * 2880u);
    EXPECT_EQ(ok.out.substr(2880, raster.size()), raster);

    const std::string big = "P5 10000 10000 255\n" + std::string(10000 * 1700, '\x01');
    const run_result refused = run_program(bin, {}, big, false, limit);
    EXPECT_EQ(refused.signal, 0);
    expect_refused(refused, "", "10000 x 10000 under 256 MiB");

    // 206 MB of rows in several blocks of 64 MiB fit too, each block sized
    // to its own rows.
    const int cols = 4096;
    const int tall = 3 * 1365 + 100;
    std::string rows_raster(static_cast<std::size_t>(cols) * tall, '\0');
    for (std::size_t i = 0; i < rows_raster.size(); ++i) {
        rows_raster[i] = static_cast<char>((i / cols * 7 + i) % 251);
    }
    const run_result blocks =
        run_program(bin, {}, "P5 4096 " + std::to_string(tall) + " 255\n" + rows_raster, false, limit);
    EXPECT_EQ(blocks.status, 0) << blocks.err;
    ASSERT_EQ(blocks.out.size(), 2880u + (rows_raster.size() + 2879) / 2880 * 2880);
    EXPECT_TRUE(blocks.out.compare(2880, rows_raster.size(), rows_raster) == 0) << "the rows differ";
}

TEST(Hostile, TheAddressSpaceIsNamedOnlyWhenItRefuses)
{
    // On a 32-bit system rows of 4.8 GB exceed what a size_t addresses
    // (rounded down to the blocks' 2 MiB alignment): where no limit of the
    // process or the machine is lower, the message names the address space.
    // Under a lower limit it names that limit (see ProcessMemoryLimitsAreHonoured).
    const unsigned long long addressable = SIZE_MAX - ((2u << 20) - 1);
    if (sizeof(std::size_t) > 4) {
        GTEST_SKIP() << "a 64-bit address space holds more than any machine's memory";
    }
    if (!memory_allows(addressable)) {
        GTEST_SKIP() << "a limit below the address space refuses the rows first";
    }
    const run_result r = run_program(bin, {}, "P5 20000 20000 255\n" + std::string(4096, '\1'));
    expect_refused_with(r,
                        "image too large: 20000 x 20000 pixels need 4800000000 bytes, more than the " +
                            std::to_string(addressable) + " bytes of the address space",
                        "20000 x 20000");
}

TEST(Hostile, InputsThatCannotBeRead)
{
    expect_refused(run_program(bin, {"/"}), "cannot open '/': Is a directory", "directory");
    expect_refused(run_program(bin, {"/no/such/file.pgm"}), "cannot open '/no/such/file.pgm': No such file or directory",
                   "missing file");
    // Opens, but every read fails, even for root.
    expect_refused(run_program(bin, {"/proc/self/mem"}), "error reading input: Input/output error", "read error");
    // Standard input closed altogether.
    expect_refused(run_program(bin, {}, "", true), "error reading input: Bad file descriptor", "closed stdin");
    if (geteuid() != 0) {
        const std::string f = temp_file("P2 1 1 9 1\n", ".pgm");
        chmod(f.c_str(), 0);
        expect_refused(run_program(bin, {f}), "Permission denied", "unreadable file");
    }
}

namespace {

// Runs the program on 16 MB of output into a pipe whose reader takes 100
// bytes and goes; SIGPIPE as given. The wait status, or -1 after a hang;
// standard error into *err.
int run_into_closing_pipe(void (*sigpipe)(int), std::string* err)
{
    const int side = 4000;
    std::string img = "P5 " + std::to_string(side) + " " + std::to_string(side) + " 255\n";
    img.append(static_cast<std::size_t>(side) * side, '\x7f');
    const std::string in = temp_file(img, ".pgm");
    const std::string errfile = temp_file("");
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        close(fds[1]);
        const int fe = open(errfile.c_str(), O_WRONLY | O_TRUNC);
        dup2(fe, 2);
        signal(SIGPIPE, sigpipe);
        execl(bin.c_str(), bin.c_str(), in.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char buf[100];
    std::size_t got = 0;
    while (got < sizeof buf) {
        const ssize_t n = read(fds[0], buf + got, sizeof buf - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    close(fds[0]);
    EXPECT_EQ(std::string(buf, 6), "SIMPLE");
    // A guard against a hang, not a measure of speed.
    int st = 0;
    pid_t done = 0;
    for (int i = 0; i < 600 && done == 0; ++i) {
        done = waitpid(pid, &st, WNOHANG);
        if (done == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        return -1;
    }
    std::FILE* f = std::fopen(errfile.c_str(), "r");
    char line[256] = {};
    if (f != nullptr) {
        if (std::fgets(line, sizeof line, f) == nullptr) {
            line[0] = '\0';
        }
        std::fclose(f);
    }
    *err = line;
    return st;
}

}  // namespace

TEST(Hostile, ReaderThatClosesThePipeEndsTheProgramBySigpipe)
{
    std::string err;
    const int st = run_into_closing_pipe(SIG_DFL, &err);
    ASSERT_NE(st, -1) << "kestralin did not end after its reader went away";
    ASSERT_TRUE(WIFSIGNALED(st)) << "exit status " << WEXITSTATUS(st);
    EXPECT_EQ(WTERMSIG(st), SIGPIPE);
}

TEST(Hostile, FileSizeLimitEndsTheProgramBySigxfsz)
{
    // As every filter does by default; the manual says so. (With SIGXFSZ
    // ignored the write fails and is reported: Run.FileSizeLimitAnywhereInTheOutputIsAnError.)
    const std::string prlimit = "/usr/bin/prlimit";
    if (access(prlimit.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "no prlimit (util-linux) here";
    }
    struct sigaction old {};
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGXFSZ, &dfl, &old);
    const run_result r = run_program(prlimit, {"--fsize=4096", bin}, "P5 100 100 255\n" + std::string(10000, '\5'));
    sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_EQ(r.signal, SIGXFSZ) << "status " << r.status << ": " << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_LE(r.out.size(), 4096u);
}

TEST(Hostile, ReaderThatClosesThePipeWithSigpipeIgnoredIsReported)
{
    std::string err;
    const int st = run_into_closing_pipe(SIG_IGN, &err);
    ASSERT_NE(st, -1) << "kestralin did not end after its reader went away";
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_EQ(err, "kestralin: error writing output: Broken pipe\n");
}

TEST(Hostile, ProcessMemoryLimitsAreHonoured)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer maps far more address space than these limits allow";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "AddressSanitizer maps far more address space than these limits allow";
#endif
#endif
    const std::string prlimit = "/usr/bin/prlimit";
    if (access(prlimit.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "no prlimit (util-linux) here";
    }
    // A small image converts under each limit, from 768 MiB down to the
    // 16000 KiB of "ulimit -v 16000"; a 100-megapixel claim is refused
    // before any row is taken, quoting the limit and the room it leaves.
    // That room is true: an image that needs all of it converts, one that
    // needs a row more is refused with the same room.
    struct row {
        std::string option;
        std::string limit;
        std::string name;
        bool edge;  // try the room's edge (small enough to be cheap)
    };
    const row rows[] = {
        {"--as=", "805306368", "address-space limit", false},
        {"--data=", "805306368", "data-size limit", false},
        {"--as=", "16384000", "address-space limit", true},
        {"--data=", "16384000", "data-size limit", true},
    };
    const std::regex refusal("kestralin: image too large: ([0-9]+) x ([0-9]+) pixels need ([0-9]+) bytes; the ([0-9]+)"
                             "-byte ([a-z -]+) leaves ([0-9]+) bytes for the image\n");
    for (const row& r : rows) {
        const std::string what = r.option + r.limit;
        const std::vector<std::string> args = {r.option + r.limit, bin};
        const run_result small = run_program(prlimit, args, "P5 24 16 255\n" + std::string(24 * 16, '\7'));
        EXPECT_EQ(small.status, 0) << what << ": " << small.err;
        EXPECT_EQ(small.out.size(), 5760u) << what;

        const run_result big = run_program(prlimit, args, "P5 10000 10000 255\n" + std::string(4096, '\1'));
        expect_refused(big, "image too large: 10000 x 10000 pixels need 1200000000 bytes; the " + r.limit + "-byte " +
                                r.name + " leaves ",
                       what);
        EXPECT_LT(big.max_rss_kib, 64 * 1024) << what;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(big.err, m, refusal)) << what << ": " << big.err;
        const unsigned long long room = std::stoull(m[6].str());
        // At least the program's own buffers are kept back.
        EXPECT_LT(room + (1u << 20), std::stoull(r.limit)) << what;
        EXPECT_GT(room, 0u) << what;
        if (!r.edge) {
            continue;
        }
        const unsigned long long fit = room / (64 * 12);
        const std::string fits_input = "P5 64 " + std::to_string(fit) + " 255\n" + std::string(64 * fit, '\3');
        const run_result edge = run_program(prlimit, args, fits_input);
        EXPECT_EQ(edge.status, 0) << what << ": 64 x " << fit << ": " << edge.err;
        EXPECT_EQ(edge.out.size(), 2880 + (64 * fit + 2879) / 2880 * 2880) << what;
        const run_result over = run_program(prlimit, args, "P5 64 " + std::to_string(fit + 1) + " 255\n");
        expect_refused_with(over,
                            "image too large: 64 x " + std::to_string(fit + 1) + " pixels need " +
                                std::to_string((fit + 1) * 64 * 12) + " bytes; the " + r.limit + "-byte " + r.name +
                                " leaves " + std::to_string(room) + " bytes for the image",
                            what);
    }
}
