// SPDX-License-Identifier: MIT
// The batch's pieces that need no process: its command line, the list of
// names, where outputs go, what an up-to-date output must be, and the
// memory arithmetic by which conversions are admitted.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "batch/batch.h"

namespace {

// Three adapters feed the batch's functions from plain literals: parse builds an argument vector,
// split reads names back out of a packed list, and peek passes a string as header bytes. The
// remaining tests call the functions directly with structures they fill themselves. A parsed value
// keeps the verdict, the options and the refusal text of one call together, since a test may look
// at any of the three. The tests share no state, so they can run in any order or alone.
struct parsed {
    bool ok;
    batch_options opts;
    std::string why;
};

parsed parse(std::vector<std::string> args)
{
    // The program name goes in before any pointer is taken: inserting moves the strings, and a
    // short string keeps its characters inside itself, so earlier pointers would dangle.
    args.insert(args.begin(), "kestralin-batch");
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    // argv ends with a null pointer as main's does; the count passed below comes from args, so it
    // leaves the null out.
    argv.push_back(nullptr);
    parsed p;
    p.ok = batch_parseargs(static_cast<int>(args.size()), argv.data(), &p.opts, &p.why);
    return p;
}

TEST(BatchArgs, OptionsInEveryForm)
{
    EXPECT_EQ(parse({"-j", "3"}).opts.jobs, 3u);
    EXPECT_EQ(parse({"-j7"}).opts.jobs, 7u);
    // The largest job count taken; 100000 is among the refusals below.
    EXPECT_EQ(parse({"--jobs=99999"}).opts.jobs, 99999u);
    EXPECT_EQ(parse({"--jobs", "12"}).opts.jobs, 12u);
    EXPECT_EQ(parse({"-o", "out"}).opts.outdir, "out");
    EXPECT_EQ(parse({"--output-dir=out/x"}).opts.outdir, "out/x");
    EXPECT_EQ(parse({"--files0-from=list"}).opts.files0, "list");
    EXPECT_EQ(parse({"--failures0", "f0"}).opts.failures0, "f0");
    EXPECT_FALSE(parse({"--no-sync"}).opts.sync);
    EXPECT_TRUE(parse({}).opts.sync);
    EXPECT_EQ(parse({"--progress"}).opts.progress, batch_progress_on);
    // Both switches in this order end as off, which differs from the automatic setting left when
    // neither is given.
    EXPECT_EQ(parse({"--progress", "--no-progress"}).opts.progress, batch_progress_off);
    EXPECT_EQ(parse({}).opts.progress, batch_progress_auto);
    const parsed share = parse({"--share", "2/5"});
    EXPECT_TRUE(share.ok);
    EXPECT_EQ(share.opts.share_i, 2u);
    EXPECT_EQ(share.opts.share_n, 5u);
    EXPECT_EQ(parse({"--share=0/1"}).opts.share_n, 1u);
    // A job count of 0 is refused by itself, yet help is still set when --help comes before it.
    EXPECT_TRUE(parse({"--help", "-j", "0"}).opts.help);
    EXPECT_TRUE(parse({"--version"}).opts.version);
}

TEST(BatchArgs, MisuseIsRefused)
{
    // The rows mark the edges: jobs run from 1 to 99999, a share's index stays below its count
    // (5/5 fails, 0/1 passes above), and an empty value is refused like a missing one. 1e999 is
    // written as a number but is past what a double holds.
    const std::vector<std::vector<std::string>> bad = {
        {"-j", "0"}, {"-j", "100000"}, {"-j", "-1"}, {"-j", "2x"}, {"-j", ""}, {"-j"}, {"--jobs="},
        {"--share", "5/5"}, {"--share", "1/0"}, {"--share", "1"}, {"--share", "/3"}, {"--share", "-1/3"},
        {"--share", "1/3x"}, {"-o"}, {"-o", ""}, {"--files0-from"}, {"--frobnicate"}, {"-x"}, {"image.pgm"},
        // kestralin's options after "--", checked before anything runs.
        {"--", "-max"}, {"--", "-max", "abc"}, {"--", "-m", "1"}, {"--", "--help"}, {"--", "--version"},
        {"--", "-min", "0", "image.pgm"}, {"--", "-"}, {"--", "-max", "1e999"},
    };
    for (const auto& args : bad) {
        const parsed p = parse(args);
        std::string line;
        for (const std::string& a : args) {
            // Quotes keep an empty argument visible in the failure message, as ''.
            line += "'" + a + "' ";
        }
        EXPECT_FALSE(p.ok) << line;
        EXPECT_FALSE(p.why.empty()) << line;
    }
}

TEST(BatchArgs, KestralinOptionsAreKestralins)
{
    // The -1 after -min is its value, not another option, and --ma shows that two dashes and a
    // shortened name are accepted; -m alone, which begins both -min and -max, is refused above.
    const parsed p = parse({"-j", "2", "--", "-min", "-1", "--ma", "1e3"});
    ASSERT_TRUE(p.ok) << p.why;
    EXPECT_TRUE(p.opts.convert.has_min);
    EXPECT_EQ(p.opts.convert.min, -1.0);
    EXPECT_TRUE(p.opts.convert.has_max);
    EXPECT_EQ(p.opts.convert.max, 1000.0);
    // Batch options after "--" are kestralin's, and so refused.
    EXPECT_FALSE(parse({"--", "-j", "2"}).ok);
}

std::vector<std::string> split(const std::string& list)
{
    batch_names names;
    batch_splitnames(list.data(), list.size(), &names);
    std::vector<std::string> out;
    for (const std::size_t s : names.starts) {
        // Each start is an offset into names.text, and the name is read from there up to a NUL.
        // The splitter therefore has to end the last name itself when the list does not.
        out.emplace_back(names.text.data() + s);
    }
    return out;
}

TEST(BatchNames, NulSeparatedWithALastNameWithoutItsNul)
{
    using v = std::vector<std::string>;
    // The lengths are spelled out because a string made from a bare literal stops at the first
    // NUL. Spaces and newlines belong to the names; only NUL separates.
    EXPECT_EQ(split(std::string("a\0b c\0\nd\0", 8)), (v{"a", "b c", "\nd"}));
    EXPECT_EQ(split(std::string("a\0last", 6)), (v{"a", "last"}));
    // Empty names, from leading or doubled NULs, are dropped and get no start.
    EXPECT_EQ(split(std::string("\0\0a\0\0", 5)), (v{"a"}));
    EXPECT_EQ(split(""), v{});
}

TEST(BatchNames, SharesCoverEveryNameOnce)
{
    for (std::uint64_t n : {1u, 2u, 3u, 7u}) {
        // Counts how many shares claim each of 20 names. 3 and 7 do not divide 20, so shares of
        // unequal size are covered too. A count of 0 would be a name lost, 2 a name converted
        // twice.
        std::vector<int> seen(20, 0);
        for (std::uint64_t i = 0; i < n; ++i) {
            batch_options o;
            o.share_i = i;
            o.share_n = n;
            for (std::uint64_t k = 0; k < seen.size(); ++k) {
                seen[k] += batch_inshare(k, o) ? 1 : 0;
            }
        }
        for (int s : seen) {
            EXPECT_EQ(s, 1) << n << " shares";
        }
    }
}

TEST(BatchTargets, BesideTheImageOrMirroredUnderAFolder)
{
    // The path is dir followed by file, except that "." stands for the current folder and is left
    // out of the path. Dots inside a component, as in x..pgm or ..x, are ordinary characters.
    struct row {
        const char* name;
        const char* outdir;
        const char* dir;
        const char* file;
        const char* path;
    };
    const row rows[] = {
        {"x.pgm", "", ".", "x.pgm.fits", "x.pgm.fits"},
        {"a/b/x.pgm", "", "a/b/", "x.pgm.fits", "a/b/x.pgm.fits"},
        {"/abs/x.pgm", "", "/abs/", "x.pgm.fits", "/abs/x.pgm.fits"},
        {"-dash", "", ".", "-dash.fits", "-dash.fits"},
        {"x.pgm", "out", "out/", "x.pgm.fits", "out/x.pgm.fits"},
        {"a/b/x.pgm", "out/", "out/a/b/", "x.pgm.fits", "out/a/b/x.pgm.fits"},
        {"./a/x..pgm", "o", "o/./a/", "x..pgm.fits", "o/./a/x..pgm.fits"},
        {"..x/y", "o", "o/..x/", "y.fits", "o/..x/y.fits"},
    };
    for (const row& r : rows) {
        batch_target t;
        std::string why;
        ASSERT_TRUE(batch_targetof(r.name, r.outdir, &t, &why)) << r.name << ": " << why;
        EXPECT_EQ(t.dir, r.dir) << r.name;
        EXPECT_EQ(t.file, r.file) << r.name;
        EXPECT_EQ(t.path, r.path) << r.name;
    }
    // A name of the longest a file system takes keeps its whole name.
    const std::string longest(250, 'n');
    batch_target t;
    std::string why;
    ASSERT_TRUE(batch_targetof(longest, "", &t, &why));
    // 250 characters and the 5 of ".fits" make 255, the usual limit for one file name, so nothing
    // more can be added to the name.
    EXPECT_EQ(t.file, longest + ".fits");
}

TEST(BatchTargets, NamesThatWouldLeaveTheFolderAreRefused)
{
    // a/b/../c would still end up inside the folder, but a ".." component is refused wherever it
    // stands. The absolute path is refused only because a folder is given; without one it is
    // accepted above.
    for (const char* name : {"/abs/x.pgm", "../x.pgm", "a/../../x.pgm", "a/..", "..", "a/b/../c"}) {
        batch_target t;
        std::string why;
        EXPECT_FALSE(batch_targetof(name, "out", &t, &why)) << name;
        EXPECT_NE(why.find("out"), std::string::npos) << name << ": " << why;
    }
    // Neither name has a file part, so both fail even without an output folder.
    for (const char* name : {"", "dir/"}) {
        batch_target t;
        std::string why;
        EXPECT_FALSE(batch_targetof(name, "", &t, &why)) << name;
    }
}

TEST(BatchTargets, TemporariesHaveOneLengthAndDifferByTag)
{
    // The tag is written as 16 lower-case hex digits with leading zeros, so 0 and the largest
    // 64-bit value give names of equal length, 32 characters, whatever the image is called.
    const std::string a = batch_tempname(0);
    const std::string b = batch_tempname(~0ull);
    EXPECT_EQ(a, ".kestralin-0000000000000000.part");
    EXPECT_EQ(b, ".kestralin-ffffffffffffffff.part");
    EXPECT_EQ(batch_tempname(0x123456789abcdef0ull), ".kestralin-123456789abcdef0.part");
}

// whole says that bytes is all there is. Without it, input that stops early asks for more; with
// it, the end of the bytes also ends a number, or makes the header bad.
batch_peek peek(const std::string& bytes, bool whole, batch_header* h)
{
    return batch_peekheader(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), whole, h);
}

TEST(BatchHeaders, PeekTellsAHeaderABadOneOrThatMoreIsNeeded)
{
    batch_header h;
    ASSERT_EQ(peek("P5 640 480 65535\n\x01\x02", false, &h), batch_peek_header);
    EXPECT_EQ(h.cols, 640);
    EXPECT_EQ(h.rows, 480);
    EXPECT_EQ(h.maxval, 65535u);
    // The format is the two magic characters as one number: 'P' is 0x50 and '5' is 0x35.
    EXPECT_EQ(h.format, 0x5035);
    // A P4 header has no maximum value, so it is complete at the newline after the rows.
    ASSERT_EQ(peek("P4\n# comment\n17 3\n", false, &h), batch_peek_header);
    EXPECT_EQ(h.cols, 17);
    EXPECT_EQ(h.format, 0x5034);
    EXPECT_EQ(peek("P6 10 10", false, &h), batch_peek_more);
    EXPECT_EQ(peek("P2 10 10 25", false, &h), batch_peek_more);  // maybe 255
    ASSERT_EQ(peek("P2 10 10 25", true, &h), batch_peek_header);
    EXPECT_EQ(h.maxval, 25u);
    EXPECT_EQ(peek("P6 10 10", true, &h), batch_peek_bad);
    EXPECT_EQ(peek("P3 # a long comment", false, &h), batch_peek_more);
    EXPECT_EQ(peek("", false, &h), batch_peek_more);
    EXPECT_EQ(peek("", true, &h), batch_peek_bad);
    EXPECT_EQ(peek("GIF89a", false, &h), batch_peek_bad);
    EXPECT_EQ(peek("P5 10 10 0\n", false, &h), batch_peek_bad);
    // The width is past the largest 32-bit int, 2147483647, and must be refused rather than
    // wrapped.
    EXPECT_EQ(peek("P5 99999999999 1 255\n", false, &h), batch_peek_bad);
}

TEST(BatchHeaders, ExpectedSizeFollowsTheBlockRules)
{
    // The header block, then the data filled to whole blocks of 2880 bytes.
    struct row {
        batch_header h;
        std::uint64_t size;
    };
    // Samples are counted as stored in the output, not as packed in the input: 49 x 60 is 2940
    // bytes and needs a second block, and a 100 x 100 bitmap takes a byte a pixel. An image
    // without pixels is a header block alone.
    const row rows[] = {
        {{2, 2, 255, 0x5035}, 2880 + 2880},
        {{48, 60, 255, 0x5032}, 2880 + 2880},         // exactly one block of data
        {{49, 60, 255, 0x5032}, 2880 + 2 * 2880},
        {{1, 1, 300, 0x5036}, 2880 + 2880},
        {{48, 30, 65535, 0x5033}, 2880 + 3 * 2880},   // 48 x 30 x 3 planes x 2 bytes
        {{0, 5, 255, 0x5035}, 2880},
        {{100, 100, 1, 0x5034}, 2880 + 4 * 2880},     // 10000 bytes
    };
    for (const row& r : rows) {
        char block[2880];
        std::uint64_t size = 0;
        ASSERT_TRUE(batch_expected(r.h, cli_options{}, block, &size));
        EXPECT_EQ(size, r.size) << r.h.cols << " x " << r.h.rows;
        EXPECT_EQ(std::string(block, 30), "SIMPLE  =                    T");
    }
    // Options the conversion refuses for the image make no output to be up to date with.
    cli_options far;
    // Each limit is a finite double, but the span between them, 3.4e308, is past the largest one,
    // about 1.8e308.
    far.has_min = far.has_max = true;
    far.min = -1.7e308;
    far.max = 1.7e308;
    char block[2880];
    std::uint64_t size = 0;
    EXPECT_FALSE(batch_expected({2, 2, 255, 0x5035}, far, block, &size));
    // A header's largest 16-bit colour image has more data bytes than 64 bits count.
    EXPECT_FALSE(batch_expected({INT32_MAX, INT32_MAX, 65535, 0x5036}, cli_options{}, block, &size));
    // Gray 8-bit of the same size still counts: 2^62 bytes and the fill.
    ASSERT_TRUE(batch_expected({INT32_MAX, INT32_MAX, 255, 0x5035}, cli_options{}, block, &size));
    // The cast makes the product 64-bit; two 32-bit ints would overflow.
    const std::uint64_t data = static_cast<std::uint64_t>(INT32_MAX) * INT32_MAX;
    EXPECT_EQ(size, 2880 + (data + 2879) / 2880 * 2880);
}

TEST(BatchHeaders, TheOptionsAreInTheExpectedHeader)
{
    char plain[2880];
    char scaled[2880];
    std::uint64_t size = 0;
    cli_options o;
    ASSERT_TRUE(batch_expected({2, 2, 255, 0x5035}, o, plain, &size));
    o.has_max = true;
    o.max = 1;
    ASSERT_TRUE(batch_expected({2, 2, 255, 0x5035}, o, scaled, &size));
    // If the options left no trace in the header, an output made with other options would pass for
    // up to date.
    EXPECT_NE(std::memcmp(plain, scaled, sizeof plain), 0);
    // DATAMAX is a gray image's eighth card.
    EXPECT_EQ(std::string(scaled + 7 * 80, 30), "DATAMAX =         1.000000E+00");
}

TEST(BatchMemory, ChargesAreTheRowsAndWhatAGroupCountsBesides)
{
    const batch_charge c = batch_chargeof(1800, 1800);
    EXPECT_EQ(c.rows, 1800ull * 1800 * 12);
    // The group's charge must exceed the rows' 38,880,000 bytes by more than an eighth, that is be
    // above 43,740,000.
    EXPECT_GT(c.group, c.rows + c.rows / 8);
    EXPECT_EQ(batch_chargeof(0, 100).rows, 0u);
    // Past 64 bits the image is of no size the batch can add up.
    EXPECT_EQ(batch_chargeof(2147483647, 2147483647).rows, batch_alone.rows);
}

TEST(BatchMemory, AdmissionKeepsSiblingsUnderTheSharedLimits)
{
    const batch_charge one = batch_chargeof(1800, 1800);
    batch_memory group64;
    // The arguments below are the limits, the charge already running, the next image's charge and
    // the number running. Two images' rows alone take 77,760,000 bytes, more than the 65,011,712
    // here.
    group64.group = (64ull << 20) - (2ull << 20);
    // Six 1800 x 1800 images under 64 MiB: one at a time, never two.
    EXPECT_TRUE(batch_admits(group64, {}, one, 0));
    EXPECT_FALSE(batch_admits(group64, one, one, 1));
    batch_memory group256;
    group256.group = 256ull << 20;
    batch_charge three;
    three.rows = 3 * one.rows;
    three.group = 3 * one.group;
    // The fourth image must fit in 256 MiB and the fifth must not, so a change to the group charge
    // can break this test from either side.
    EXPECT_TRUE(batch_admits(group256, three, one, 3));
    batch_charge four = three;
    four.rows += one.rows;
    four.group += one.group;
    EXPECT_FALSE(batch_admits(group256, four, one, 4));
    // The machine's memory bounds the rows of all together.
    batch_memory machine;
    // Room for exactly three images' rows: the third is admitted, so reaching the limit is
    // allowed, and the fourth is not.
    machine.physical = 3 * one.rows;
    EXPECT_TRUE(batch_admits(machine, batch_charge{2 * one.rows, 0}, one, 2));
    EXPECT_FALSE(batch_admits(machine, three, one, 3));
}

TEST(BatchMemory, TooLargeOrUnknownRunsAlone)
{
    batch_memory group64;
    group64.group = 64ull << 20;
    // 3000 x 3000 pixels need 108,000,000 bytes, over the limit of 67,108,864. With nothing
    // running it is admitted all the same, as waiting would never make room.
    const batch_charge big = batch_chargeof(3000, 3000);
    EXPECT_TRUE(batch_admits(group64, {}, big, 0));  // kestralin's own check refuses it
    EXPECT_FALSE(batch_admits(group64, batch_chargeof(1, 1), big, 1));
    const batch_memory unlimited;
    EXPECT_TRUE(batch_admits(unlimited, {}, batch_alone, 0));
    EXPECT_FALSE(batch_admits(unlimited, batch_chargeof(1, 1), batch_alone, 1));
    // Exclusion works both ways: an image of unknown size waits for the others, and while it runs
    // nothing may join it.
    EXPECT_FALSE(batch_admits(unlimited, batch_alone, batch_chargeof(1, 1), 1));
    // Default limits bound nothing, so even two images of 120 GB of rows each run together; size
    // alone does not make an image run alone.
    EXPECT_TRUE(batch_admits(unlimited, batch_chargeof(100000, 100000), batch_chargeof(100000, 100000), 1));
}

TEST(BatchStatus, DoneOfTotalFailuresRateAndTimeLeft)
{
    // With nothing done and no time passed there is no rate to divide by, so the rate and the time
    // left are omitted.
    EXPECT_EQ(batch_statusline(0, 5000, 0, 0.0), "[0/5000] 0 failed");
    // 1000 images in 2 seconds is 500 a second, and the 4000 left take 8 seconds; failures do not
    // change the estimate.
    EXPECT_EQ(batch_statusline(1000, 5000, 3, 2.0), "[1000/5000] 3 failed, 500 images/s, 0:00:08 left");
    EXPECT_EQ(batch_statusline(1, 7201, 0, 1.0), "[1/7201] 0 failed, 1 images/s, 2:00:00 left");
}

}  // namespace
