// SPDX-License-Identifier: MIT
// The built program end to end: arguments, inputs, output bytes and failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/fits_expect.h"
#include "support/run_program.h"

namespace {

const std::string bin = KESTRALIN_BIN;
// Compared whole with standard error or output, so the wording and the closing newline are both
// part of what the tests hold fixed. The program name in it is the one shown when the program is
// started under its own path; runs under other names build their own line.
const std::string usage_line = "usage: kestralin [-max f] [-min f] [pnmfile]\n";

run_result run(const std::vector<std::string>& args, const std::string& in = "")
{
    return run_program(bin, args, in);
}

// A failure: status 1, nothing on standard output, one line on standard error.
void expect_failure(const run_result& r, const std::string& err_part, const std::string& what)
{
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_NE(r.err.find(err_part), std::string::npos) << what << ": " << r.err;
    // Must come before the one-line check. On an empty string size() - 1 wraps round to npos,
    // which is also what find returns, so the comparison below would pass with no message at all.
    // Being an ASSERT in a helper, it leaves the helper only, not the calling test.
    ASSERT_FALSE(r.err.empty()) << what;
    // The first newline must be the last character, which rules out both a second line and a
    // message with no newline at its end.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << what << ": not one line: " << r.err;
}

const std::string gray_pgm = "P2\n# a 3 x 2 gray image\n3 2\n255\n0 1 2\n3 4 255\n";
// The length is given because the first sample is a NUL byte: built from the literal alone, the
// string would end there and be empty.
const std::string gray_data("\x00\x01\x02\x03\x04\xff", 6);
// Width 3 and height 2, no colour, then BSCALE, BZERO, DATAMAX and DATAMIN. With no options a
// sample stands for itself, so the scale is 1, the zero 0 and the maximum the image's own 255.
const std::vector<std::string> gray_cards =
    fits_cards(8, 3, 2, false, "1.000000E+00", "0.000000E+00", "2.550000E+02", "0.000000E+00");

}  // namespace

TEST(Run, ConvertsFromStandardInputAFileAndDash)
{
    const std::string want = fits_expected(gray_cards, gray_data);
    // FITS files come in blocks of 2880 bytes: one for the header and one for the six samples,
    // filled up, make 5760. This guards the expected value itself before the program is compared
    // with it.
    ASSERT_EQ(want.size(), 5760u);
    const std::string file = temp_file(gray_pgm, ".pgm");
    // The first element spells out its type, and the two bare lists after it take theirs from it.
    // No argument and "-" both stand for standard input.
    for (const auto& args : {std::vector<std::string>{}, {file}, {"-"}}) {
        const run_result r = run(args, gray_pgm);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(fits_mismatch(r.out, want), "") << (args.empty() ? "stdin" : args[0]);
    }
}

TEST(Run, EachVariantToItsFitsBytes)
{
    struct row {
        const char* what;
        std::vector<std::string> args;
        std::string input;
        std::string want;
    };
    // 6,000,000 pixels of 12 bytes are more than one 64 MiB block of pixel
    // rows: the block holds the one row.
    std::string wide;
    // The pattern repeats every 251 bytes. As 251 is an odd prime, no power of two is a multiple
    // of it, so data shifted or repeated by such a buffer length cannot match by chance. The
    // largest sample is 250, within the maximum value of 255.
    for (int i = 0; i < 6000000; ++i) {
        wide += static_cast<char>(i * 7 % 251);
    }
    // Strings holding NUL bytes carry their length. A maximum above 255 means two bytes a sample,
    // high byte first: 01 2c is 300. In bilevel input 1 is black, so 0x40, bits 0 1 0, reads 1 0
    // 1. With options BSCALE is (max - min) / maximum value: (20 - 10) / 255 = 0.03921569.
    // Unsigned 16-bit samples are stored less 32768, so 0 becomes 80 00 and 65535 becomes 7f ff,
    // and BZERO makes up for it: 32768 with no options, 100 + 32768 / 65535 = 100.50000762951095
    // for -min 100 -max 101.
    const row rows[] = {
        {"a row wider than a block of pixel rows", {}, "P5 6000000 1 255\n" + wide,
         fits_expected(fits_cards(8, 6000000, 1, false, "1.000000E+00", "0.000000E+00", "2.550000E+02", "0.000000E+00"),
                       wide)},
        {"raw colour 16-bit", {}, std::string("P6 1 1 300\n\x00\x01\x00\x02\x01\x2c", 17),
         fits_expected(fits_cards(16, 1, 1, true, "1.000000E+00", "0.000000E+00", "3.000000E+02", "0.000000E+00"),
                       std::string("\x00\x01\x00\x02\x01\x2c", 6))},
        {"plain colour 8-bit, planes in order", {}, "P3 2 1 255  1 2 3  4 5 6\n",
         fits_expected(fits_cards(8, 2, 1, true, "1.000000E+00", "0.000000E+00", "2.550000E+02", "0.000000E+00"),
                       "\x01\x04\x02\x05\x03\x06")},
        {"raw bilevel: white reads 1", {}, "P4 3 1\n\x40",
         fits_expected(fits_cards(8, 3, 1, false, "1.000000E+00", "0.000000E+00", "1.000000E+00", "0.000000E+00"),
                       std::string("\x01\x00\x01", 3))},
        {"plain bilevel", {}, "P1 2 2 0110",
         fits_expected(fits_cards(8, 2, 2, false, "1.000000E+00", "0.000000E+00", "1.000000E+00", "0.000000E+00"),
                       std::string("\x01\x00\x00\x01", 4))},
        {"-min 10 -max 20", {"-min", "10", "-max", "20"}, gray_pgm,
         fits_expected(fits_cards(8, 3, 2, false, "3.921569E-02", "1.000000E+01", "2.000000E+01", "1.000000E+01"),
                       gray_data)},
        {"abbreviated options, negative min", {"--mi", "-1.5", "-ma", "1e3"}, gray_pgm,
         fits_expected(fits_cards(8, 3, 2, false, "3.927451E+00", "-1.500000E+00", "1.000000E+03", "-1.500000E+00"),
                       gray_data)},
        {"unsigned 16-bit form", {}, std::string("P5 3 1 65535\n\x00\x00\x80\x00\xff\xff", 19),
         fits_expected(fits_cards(16, 3, 1, false, "1.000000E+00", "3.276800E+04", "6.553500E+04", "0.000000E+00"),
                       std::string("\x80\x00\x00\x00\x7f\xff", 6))},
        {"offset form with options: BZERO to the last digit", {"-min", "100", "-max", "101"},
         std::string("P5 2 1 65535\n\x00\x00\xff\xff", 17),
         fits_expected(fits_cards(16, 2, 1, false, "1.525902E-05", "1.0050000762951095E+02", "1.010000E+02",
                                  "1.000000E+02"),
                       std::string("\x80\x00\x7f\xff", 4))},
        {"zero width: the header block alone", {}, "P5 0 4 255\n",
         fits_expected(fits_cards(8, 0, 4, false, "1.000000E+00", "0.000000E+00", "2.550000E+02", "0.000000E+00"),
                       "")},
        {"two images: the first only", {}, "P2 1 1 9 5\nP2 1 1 9 7\n",
         fits_expected(fits_cards(8, 1, 1, false, "1.000000E+00", "0.000000E+00", "9.000000E+00", "0.000000E+00"),
                       "\x05")},
    };
    for (const row& r : rows) {
        const run_result got = run(r.args, r.input);
        EXPECT_EQ(got.status, 0) << r.what << ": " << got.err;
        EXPECT_EQ(got.err, "") << r.what;
        // The comparison runs over the whole output, header cards and fill included; an empty
        // string means no difference.
        EXPECT_EQ(fits_mismatch(got.out, r.want), "") << r.what;
    }
}

TEST(Run, MisuseEndsInTheUsageLine)
{
    // The file has to exist: a name that cannot be opened is reported as such, ahead of surplus
    // arguments, and the cases that add arguments after it would not get the usage line.
    const std::string file = temp_file(gray_pgm, ".pgm");
    // "-m" could be either -max or -min, so it is refused although "-ma" and "--mi" are taken. An
    // option takes the next argument as its value whatever it looks like, so "-max -min 3" and
    // "-max --help" fail on a value that is no number. Nothing after the file name counts as an
    // option. NaN and 1e999, which overflows a double, are refused as values, and --help and
    // --version must be spelt in full, in lower case, with two dashes.
    const std::vector<std::vector<std::string>> cases = {
        {"-m", "10"},       {"--"},         {"-max"},          {"-max", "abc"},  {"-max", "-min", "3"},
        {"-max", "2", file, "extra"}, {file, "-max", "2"}, {"-x"},  {"-max", "nan"}, {"-min", "1e999"},
        {"--he"},           {"-help"},      {"--Version"},     {"-max", "--help"}, {file, "--version"},
    };
    for (const auto& args : cases) {
        const run_result r = run(args, gray_pgm);
        std::string label;
        for (const std::string& a : args) {
            // Brackets keep the arguments apart in a failure report, where a plain space would not
            // show where one ends.
            label += "[" + a + "] ";
        }
        EXPECT_EQ(r.status, 1) << label;
        EXPECT_EQ(r.out, "") << label;
        EXPECT_EQ(r.err, usage_line) << label;
    }
}

TEST(Run, HelpAndVersionGoToStandardOutput)
{
    const std::string help = usage_line +
                             "  -max f     physical value of a sample equal to the maximum value (DATAMAX)\n"
                             "  -min f     physical value of a sample of 0 (DATAMIN, default 0)\n"
                             "  --help     print this help and exit\n"
                             "  --version  print the version and exit\n"
                             "Manual: man kestralin\n";
    const std::string version = "kestralin " KESTRALIN_VERSION "\n";
    struct row {
        std::vector<std::string> args;
        // A reference to one of the two strings above, which outlive the table.
        const std::string& out;
    };
    // The last two rows check that the option ends the work where it stands: "extra" and "-x"
    // after --help would otherwise be misuse, and the missing file after --version a failure to
    // open.
    const row rows[] = {
        {{"--help"}, help},
        {{"--version"}, version},
        {{"-max", "2", "--help", "extra", "-x"}, help},
        {{"--version", "/nonexistent/in.pgm"}, version},
    };
    for (const row& r : rows) {
        // Standard input is not read: it would block.
        const run_result got = run_program(bin, r.args, "", true);
        EXPECT_EQ(got.status, 0) << r.args[0];
        EXPECT_EQ(got.out, r.out) << r.args[0];
        EXPECT_EQ(got.err, "") << r.args[0];
    }
}

TEST(Run, UnopenableInputIsReportedBeforeSurplusArguments)
{
    // Two things are wrong here, and the missing file wins: the surplus argument alone would give
    // the usage line.
    expect_failure(run({"/nonexistent/in.pgm", "extra"}), "kestralin: cannot open '/nonexistent/in.pgm': No such file",
                   "missing file with surplus");
    // An empty argument is a file name like others, not another way to ask for standard input as
    // "-" is.
    expect_failure(run({""}), "kestralin: cannot open '': No such file", "empty name");
    // Linux lets a directory be opened for reading and fails only the read that follows, so the
    // wording expected here needs the program to find that out and still report it as a failure to
    // open.
    expect_failure(run({"/"}), "kestralin: cannot open '/': Is a directory", "directory");
}

TEST(Run, AFileOfAnySizeOpensByName)
{
    // A small image, then a hole to 3 GiB: past what a 32-bit file offset
    // holds, so a build without 64-bit offsets cannot even open it.
    const std::string file = temp_file(gray_pgm, ".pgm");
    // The 3 is an off_t before the shift; as an int, 3 << 30 would overflow. The result,
    // 3221225472, is above 2147483647, the most a signed 32-bit offset can hold.
    const off_t size = off_t{3} << 30;
    ASSERT_EQ(sizeof(off_t), 8u) << "file offsets are narrower than 64 bits";
    // Growing a file this way keeps the image at its start and adds zeros that take no disk space
    // where the file system allows holes.
    if (truncate(file.c_str(), size) != 0) {
        GTEST_SKIP() << "no room for a sparse 3 GiB file here";
    }
    // No image is given on standard input, so the right output can only have come from the named
    // file.
    const run_result r = run({file});
    unlink(file.c_str());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The zeros after the raster must leave no trace: the output is that of the small image alone.
    EXPECT_EQ(fits_mismatch(r.out, fits_expected(gray_cards, gray_data)), "");
}

TEST(Run, ExtremeOptionValues)
{
    // Values a reader may not expect still give their header: hexadecimal,
    // -min above -max, equal values, subnormal values.
    struct row {
        std::vector<std::string> args;
        std::vector<std::string> cards;
    };
    // The cards keep the options as given, without sorting them: -min 20 -max 10 gives the slope
    // (10 - 20) / 255 = -0.03921569 from a BZERO of 20. Equal values give a slope of 0, so each
    // sample reads 5. 0x10 is 16, and 16 / 255 = 0.0627451. 1e-310 is already below the smallest
    // normal double, about 2.2e-308, and so is its 255th part, which must not be flushed to 0.
    const row rows[] = {
        {{"-max", "0x10"}, fits_cards(8, 3, 2, false, "6.274510E-02", "0.000000E+00", "1.600000E+01", "0.000000E+00")},
        {{"-min", "20", "-max", "10"},
         fits_cards(8, 3, 2, false, "-3.921569E-02", "2.000000E+01", "1.000000E+01", "2.000000E+01")},
        {{"-min", "5", "-max", "5"},
         fits_cards(8, 3, 2, false, "0.000000E+00", "5.000000E+00", "5.000000E+00", "5.000000E+00")},
        {{"-max", "1e-310"}, fits_cards(8, 3, 2, false, "3.921569E-313", "0.000000E+00", "1.000000E-310", "0.000000E+00")},
    };
    for (const row& r : rows) {
        const run_result got = run(r.args, gray_pgm);
        EXPECT_EQ(got.status, 0) << r.args[1] << ": " << got.err;
        // The samples expected are the same in each row: the options change only the header.
        EXPECT_EQ(fits_mismatch(got.out, fits_expected(r.cards, gray_data)), "") << r.args[1];
    }
    // A range beyond a double gives an infinite BSCALE, which no reader
    // reads: refused before any output, also for the 16-bit offset form.
    const std::string sixteen("P5 1 1 65535\n\x12\x34", 15);
    // Each value is finite by itself; it is their difference that overflows, as 1e308 + 1e308 is
    // above the largest double, about 1.8e308. The second pair overflows downwards, to minus
    // infinity, and must be refused as well.
    for (const auto& [args, input] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"-min", "-1e308", "-max", "1e308"}, gray_pgm},
             {{"-max", "-1e308", "-min", "1e308"}, gray_pgm},
             {{"-min", "-1.7976931348623157e308", "-max", "1.7976931348623157e308"}, sixteen}}) {
        const run_result got = run(args, input);
        EXPECT_EQ(got.status, 1) << args[1];
        EXPECT_EQ(got.out, "") << args[1];
        EXPECT_EQ(got.err, "kestralin: -min and -max are too far apart: BSCALE would be infinite\n") << args[1];
    }
}

TEST(Run, BadImagesWriteNothing)
{
    // The raster needs four bytes and has one, so the first sample missing is the second of the
    // first row, counted from 1. That standard output must be empty means no header may go out
    // before the fault in the raster is found.
    expect_failure(run({}, "P5 2 2 255\n\x01"), "kestralin: raster ended early at row 1, column 2", "truncated");
    expect_failure(run({}, ""), "kestralin: empty input", "empty");
    expect_failure(run({}, "P2 1 1 9 10"), "kestralin: sample 10 at row 1, column 1 is above the maximum value 9",
                   "sample");
}

TEST(Run, WriteErrorsAreReported)
{
    // The header-only image's 2880 bytes and the help text sit in the output
    // buffer until the end: only the final flush can meet the full device. A
    // row of 600000 bytes fills the writer's buffer more than twice: after the
    // first failed write the rest is not tried, and the program ends at once.
    const std::string wide = "P5 600000 1 255\n" + std::string(600000, '\x11');
    const std::string arguments[] = {temp_file(gray_pgm, ".pgm"), temp_file("P5 0 4 255\n", ".pgm"),
                                     temp_file(wide, ".pgm"), "--help"};
    for (const std::string& arg : arguments) {
        // Only the unique name matters here: the child writes its messages to that name with
        // ".err" added, and the parent works out the same path to read them.
        const std::string file = temp_file("", ".err");
        const pid_t pid = fork();
        // The child leaves by exec or _exit alone. A plain exit or a test macro here would run the
        // parent's exit handlers and flush its copied buffers a second time.
        if (pid == 0) {
            const int full = open("/dev/full", O_WRONLY);
            const int devnull = open("/dev/null", O_WRONLY);
            const std::string errfile = file + ".err";
            const int err = open(errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Status 99 is kept for a failed set-up, so that the parent can tell a system without
            // the device from a program that ended with 1.
            if (full < 0 || devnull < 0 || err < 0) {
                _exit(99);
            }
            // Writes to /dev/full fail with "no space left", which gives a full disk without
            // filling one. Standard input stays the test's own: no argument in the list asks for
            // it.
            dup2(full, 1);
            dup2(err, 2);
            limit_processor_time();
            // The list of arguments is variadic, so its end has to be passed as a char pointer;
            // nothing would convert a bare null for it.
            execl(bin.c_str(), bin.c_str(), arg.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int st = 0;
        // The child must have ended before its message file is opened below, or the line could
        // still be unwritten.
        waitpid(pid, &st, 0);
        if (WIFEXITED(st) && WEXITSTATUS(st) == 99) {
            GTEST_SKIP() << "no /dev/full here";
        }
        // The exit status in the next check has a meaning only for a process that exited by
        // itself, so an end by signal is reported first.
        EXPECT_TRUE(WIFEXITED(st)) << arg << ": ended by signal " << WTERMSIG(st);
        EXPECT_EQ(WEXITSTATUS(st), 1);
        std::FILE* f = std::fopen((file + ".err").c_str(), "r");
        ASSERT_NE(f, nullptr);
        char line[256] = {};
        ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
        std::fclose(f);
        unlink((file + ".err").c_str());
        EXPECT_STREQ(line, "kestralin: error writing output: No space left on device\n") << arg;
    }
}

TEST(Run, FileSizeLimitAnywhereInTheOutputIsAnError)
{
    // 100 x 100 gray: 2880 header bytes and 10000 data bytes filled to 11520.
    std::string raster;
    // The samples run through all 256 byte values, so newlines, NULs and high bytes pass through
    // the raw raster too.
    for (int i = 0; i < 10000; ++i) {
        raster += static_cast<char>(i % 256);
    }
    const std::string image = "P5 100 100 255\n" + raster;
    const std::string want =
        fits_expected(fits_cards(8, 100, 100, false, "1.000000E+00", "0.000000E+00", "2.550000E+02", "0.000000E+00"),
                      raster);
    // 2880 bytes of header and four blocks of data, 11520, make 14400, which the limits below
    // count up to.
    ASSERT_EQ(want.size(), 14400u);
    struct row {
        std::string input;
        // The limit is on the size of the output file, in bytes. In the rows that fit it equals
        // the full output, so it also serves as the expected size.
        unsigned long long limit;
        bool fits;
    };
    const row rows[] = {
        {image, 100, false},                 // in the header
        {image, 8000, false},                // in the data
        {image, 14300, false},               // in the last fill, at the final flush
        {image, 14399, false},               // one byte short
        {image, 14400, true},                // exactly enough
        {"P5 0 4 255\n", 2879, false},       // header only, at the final flush
        {"P5 0 4 255\n", 2880, true},
    };
    for (const row& r : rows) {
        // Ten characters are just the dimensions of the large image, "P5 100 100", and leave its
        // raster out of the message; for the other they stop before the newline.
        const std::string what = r.input.substr(0, 10) + " limit " + std::to_string(r.limit);
        // Writing past a file size limit normally raises SIGXFSZ, which ends a process. The status
        // of 1 and the message below call for the write to come back with an error instead.
        const run_result got = run_program(bin, {}, r.input, false, {0, r.limit});
        if (r.fits) {
            EXPECT_EQ(got.status, 0) << what << ": " << got.err;
            EXPECT_EQ(got.err, "") << what;
            EXPECT_EQ(got.out.size(), r.limit) << what;
        } else {
            EXPECT_EQ(got.status, 1) << what;
            EXPECT_EQ(got.err, "kestralin: error writing output: File too large\n") << what;
            // What had been written before the failure may remain, so only an upper bound holds.
            EXPECT_LE(got.out.size(), r.limit) << what;
        }
    }
    // The table compares sizes only; this run compares the bytes when the limit is exactly enough.
    EXPECT_EQ(fits_mismatch(run_program(bin, {}, image, false, {0, 14400}).out, want), "");
}

TEST(Run, MessagesNameTheProgramAsInvoked)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/kestralin-name-XXXXXX";
    // mkdtemp replaces the X's in place, which is why the string is not const and is passed by
    // data().
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string link = dir + "/fits-from-pnm";
    // The program is started through a link with another name, so the messages must take the last
    // part of the path it was called by, not that of the file the link leads to.
    ASSERT_EQ(symlink(bin.c_str(), link.c_str()), 0);
    const run_result usage = run_program(link, {"-x"});
    const run_result bad = run_program(link, {}, "");
    // Link and directory go before the checks, in this order, as rmdir removes only an empty
    // directory.
    unlink(link.c_str());
    rmdir(dir.c_str());
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.err, "usage: fits-from-pnm [-max f] [-min f] [pnmfile]\n");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "fits-from-pnm: empty input: no image to read\n");
    // A name with nothing after its last slash, or none at all, gives way to
    // the program's own.
    for (const char* name : {"", "some/dir/", "/"}) {
        // The last argument is the name the program is told it was started by, apart from the path
        // that is really run. Usage and error messages are both checked, as each shows the name.
        const run_result u = run_program(bin, {"-x"}, "", false, {}, name);
        const run_result b = run_program(bin, {}, "", false, {}, name);
        EXPECT_EQ(u.err, usage_line) << "[" << name << "]";
        EXPECT_EQ(b.err, "kestralin: empty input: no image to read\n") << "[" << name << "]";
    }
}

TEST(Run, NamesInMessagesAreEscapedOnOneLine)
{
    // Every byte of a name that is a control or no part of valid UTF-8 is
    // written 0x.. (as an unexpected input byte is); printable UTF-8 stays.
    struct row {
        const char* what;
        std::string name;
        std::string shown;
    };
    // e9 opens a three-byte UTF-8 sequence, but a full stop follows, so it stands alone. c0 af
    // would decode to 2f, a slash, in more bytes than it needs, and ed a0 80 to the surrogate
    // D800; UTF-8 allows neither, so each of their bytes is escaped by itself.
    const row rows[] = {
        {"a newline", "/nonexistent/no\nsuch.pgm", "/nonexistent/no0x0asuch.pgm"},
        {"a terminal's title sequence", "/nonexistent/x\x1b]0;title\x07", "/nonexistent/x0x1b]0;title0x07"},
        {"a carriage return and DEL", "/nonexistent/a\rb\x7f", "/nonexistent/a0x0db0x7f"},
        {"a lone Latin-1 e acute", "/nonexistent/caf\xe9.pgm", "/nonexistent/caf0xe9.pgm"},
        {"an overlong slash", "/nonexistent/\xc0\xaf.pgm", "/nonexistent/0xc00xaf.pgm"},
        {"a surrogate", "/nonexistent/\xed\xa0\x80.pgm", "/nonexistent/0xed0xa00x80.pgm"},
        {"an accented letter", "/nonexistent/caf\xc3\xa9.pgm", "/nonexistent/caf\xc3\xa9.pgm"},
        {"Japanese", "/nonexistent/\xe7\x94\xbb\xe5\x83\x8f.pgm", "/nonexistent/\xe7\x94\xbb\xe5\x83\x8f.pgm"},
    };
    for (const row& r : rows) {
        const run_result got = run({r.name});
        // The empty text is found in any message, so this call adds the status, the empty output
        // and the single line; the exact text is checked next. A raw newline from the name would
        // break the single line.
        expect_failure(got, "", r.what);
        EXPECT_EQ(got.err, "kestralin: cannot open '" + r.shown + "': No such file or directory\n") << r.what;
    }
    // A name that opens converts whatever it holds; so does one that
    // holds a newline.
    const std::string file = temp_file(gray_pgm, ".pgm");
    // The suffix is added to the full temporary path, so the new name lies in the same directory,
    // as a hard link needs: it cannot cross file systems.
    for (const std::string suffix : {"caf\xc3\xa9.pgm", "\xe7\x94\xbb\xe5\x83\x8f.pgm", "a\nb.pgm"}) {
        const std::string named = file + suffix;
        ASSERT_EQ(link(file.c_str(), named.c_str()), 0) << named;
        const run_result got = run({named});
        // Removes the extra name only; the image stays under its first name for the next round.
        unlink(named.c_str());
        EXPECT_EQ(got.status, 0) << suffix << ": " << got.err;
        EXPECT_EQ(fits_mismatch(got.out, fits_expected(gray_cards, gray_data)), "") << suffix;
    }
    // The program's own name too, in the usage report, in --help's usage
    // line and before every other message.
    const char* argv0 = "/some/dir/fits\x1b[2J\nfrom\xe9";
    // Only what follows the last slash is shown. The e9 at the end opens a sequence that never
    // comes, so it is escaped as well.
    const std::string shown = "fits0x1b[2J0x0afrom0xe9";
    const run_result usage = run_program(bin, {"-x"}, "", false, {}, argv0);
    EXPECT_EQ(usage.err, "usage: " + shown + " [-max f] [-min f] [pnmfile]\n");
    const run_result help = run_program(bin, {"--help"}, "", true, {}, argv0);
    // Takes the first line with its newline. If there were none, npos + 1 would be 0 and the empty
    // string would fail the comparison.
    EXPECT_EQ(help.out.substr(0, help.out.find('\n') + 1), "usage: " + shown + " [-max f] [-min f] [pnmfile]\n");
    // Both names in this message need escaping, the program's and the file's.
    const run_result bad = run_program(bin, {"/nonexistent/\x1b"}, "", false, {}, argv0);
    EXPECT_EQ(bad.err, shown + ": cannot open '/nonexistent/0x1b': No such file or directory\n");
}

TEST(Run, InputsThatAreNotRegularFiles)
{
    // A pipe named /dev/stdin, a named FIFO and a shell's process
    // substitution convert like a file; a device that holds nothing is an
    // empty input.
    const std::string file = temp_file(gray_pgm, ".pgm");
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/kestralin-fifo-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string fifo = dir + "/in.pgm";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // $0 is the program, $1 the image, $2 the FIFO.
    const char* scripts[] = {
        "cat \"$1\" | \"$0\" /dev/stdin",
        "cat \"$1\" > \"$2\" & \"$0\" \"$2\"",
        "\"$0\" <(cat \"$1\")",
    };
    const std::string want = fits_expected(gray_cards, gray_data);
    for (const char* script : scripts) {
        // After -c and the script, bash numbers the remaining arguments from $0. It is named in
        // full because process substitution is no part of a plain POSIX shell. In each script the
        // program is the last command in the foreground, so the status bash returns is the
        // program's own.
        const run_result r = run_program("/bin/bash", {"-c", script, bin, file, fifo});
        EXPECT_EQ(r.status, 0) << script << ": " << r.err;
        EXPECT_EQ(r.err, "") << script;
        EXPECT_EQ(fits_mismatch(r.out, want), "") << script;
    }
    // Lets a writer go that still waits for a reader (when the FIFO was not
    // read), before it is removed.
    close(open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
    unlink(fifo.c_str());
    rmdir(dir.c_str());
    // Reading /dev/null meets the end of input at once, so this gives the same message as an empty
    // standard input.
    expect_failure(run({"/dev/null"}), "kestralin: empty input: no image to read", "/dev/null");
}
