// SPDX-License-Identifier: MIT
// The command line: keyword matching, option values, and whole argument lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "converter/kestralin.h"
#include "imagelib/pnm.h"

namespace {

// cli_parse on the program's name followed by args.
bool parse(const std::vector<std::string>& args, cli_options* o)
{
    std::vector<std::string> storage = {"kestralin"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into storage's own strings, so storage must not grow or change once this
    // loop has begun.
    for (std::string& a : storage) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // The count takes in the program's name but not the closing null pointer, as for main.
    return cli_parse(static_cast<int>(storage.size()), argv.data(), o);
}

// Brackets keep argument borders and empty arguments visible in a failure message: {"-max", "2"}
// gives "[-max][2]", {""} gives "[]", and no arguments give an empty label.
std::string label_of(const std::vector<std::string>& args)
{
    std::string label;
    for (const std::string& a : args) {
        label += "[" + a + "]";
    }
    return label;
}

}  // namespace

TEST(Keymatch, AcceptsOneOrTwoDashesAndLeadingPartsOfThreeOrMore)
{
    // Here max and min are flags: 1 where arg should match "-max" or "-min", with at least 3
    // characters required.
    struct row {
        const char* arg;
        int max;
        int min;
    };
    // "-ma" has just the three characters needed, while "-m" is too short and would fit both
    // keywords. The second dash does not count towards the length, so "--m" is refused too. Case
    // matters, and an argument longer than the keyword does not match.
    const row rows[] = {
        {"-max", 1, 0}, {"-ma", 1, 0},  {"--max", 1, 0}, {"--ma", 1, 0},   {"-min", 0, 1}, {"-mi", 0, 1},
        {"--min", 0, 1}, {"-m", 0, 0},  {"--m", 0, 0},   {"-MAX", 0, 0},   {"-maxx", 0, 0}, {"--", 0, 0},
        {"---max", 0, 0}, {"-", 0, 0},  {"", 0, 0},      {"max", 0, 0},    {"-mix", 0, 0},    {"x-max", 0, 0},
    };
    for (const row& r : rows) {
        // Any nonzero result counts as a match, so both sides are reduced to bool before they are
        // compared.
        EXPECT_EQ(pm_keymatch(r.arg, "-max", 3) != 0, r.max == 1) << r.arg;
        EXPECT_EQ(pm_keymatch(r.arg, "-min", 3) != 0, r.min == 1) << r.arg;
    }
}

TEST(ScanValue, ReadsLikePercentLfAndRefusesNonFinite)
{
    struct row {
        const char* text;
        bool ok;
        double value;
    };
    // A number at the start is enough: "12abc" reads as 12, "1,5" stops at the comma and "1e"
    // drops its unfinished exponent. Overflow is refused, as with "1e400", but underflow is
    // accepted: "1e-400" gives 0.
    const row rows[] = {
        {"12", true, 12.0},      {"-5", true, -5.0},     {"  2.5", true, 2.5},      {"12abc", true, 12.0},
        {"+3e2", true, 300.0},   {"1e-300", true, 1e-300}, {".5", true, 0.5},       {"abc", false, 0},
        {"", false, 0},          {"-min", false, 0},     {"inf", false, 0},         {"-infinity", false, 0},
        {"nan", false, 0},       {"1e400", false, 0},    {"-1e400", false, 0},
        // What the manual promises beyond plain decimals.
        {"0x10", true, 16.0},    {"0x1p3", true, 8.0},   {"1,5", true, 1.0},        {"1e", true, 1.0},
        {"1e+", true, 1.0},      {"1e-400", true, 0.0},  {"-1e-400", true, 0.0},    {"1e-310", true, 1e-310},
    };
    for (const row& r : rows) {
        // No row expects -999, so a scan that reports success without storing a value fails the
        // comparison below.
        double v = -999.0;
        EXPECT_EQ(cli_scanvalue(r.text, &v), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(v, r.value) << r.text;
        }
    }
}

TEST(Parse, ArgumentListsAndTheirOutcomes)
{
    struct row {
        std::vector<std::string> args;  // after the program name
        bool ok;
        bool has_max;
        double max;
        bool has_min;
        double min;
        // Index of the file name in argv, where the program's name is 0; -1 when none is given. In
        // "-mi 1 --ma 2 x" the file x is at 5.
        int input;
        // Whether arguments are left over after the file name.
        bool surplus;
    };
    // Options end at the first file name, so in "in.pgm -max 2" the rest is surplus and no maximum
    // is set. "-" and the empty string count as file names. A repeated option keeps its last
    // value, and an option takes the next argument as its value whatever it looks like: "-max -min
    // 3" fails because "-min" is no number.
    const row rows[] = {
        {{}, true, false, 0, false, 0, -1, false},
        {{"in.pgm"}, true, false, 0, false, 0, 1, false},
        {{"-"}, true, false, 0, false, 0, 1, false},
        {{""}, true, false, 0, false, 0, 1, false},
        {{"-max", "20", "-min", "10"}, true, true, 20, true, 10, -1, false},
        {{"-mi", "1", "--ma", "2", "x"}, true, true, 2, true, 1, 5, false},
        {{"-max", "-5"}, true, true, -5, false, 0, -1, false},
        {{"-max", "1", "-max", "7"}, true, true, 7, false, 0, -1, false},
        {{"-max", "12abc", "f"}, true, true, 12, false, 0, 3, false},
        {{"-max", "2", "in.pgm", "extra"}, true, true, 2, false, 0, 3, true},
        {{"in.pgm", "-max", "2"}, true, false, 0, false, 0, 1, true},
        {{"-m", "10"}, false, false, 0, false, 0, -1, false},
        {{"--"}, false, false, 0, false, 0, -1, false},
        {{"-max"}, false, false, 0, false, 0, -1, false},
        {{"-min", "3", "-max"}, false, false, 0, false, 0, -1, false},
        {{"-max", "abc"}, false, false, 0, false, 0, -1, false},
        {{"-max", "-min", "3"}, false, false, 0, false, 0, -1, false},
        {{"-max", "inf"}, false, false, 0, false, 0, -1, false},
        {{"-x", "in.pgm"}, false, false, 0, false, 0, -1, false},
        {{"-in.pgm"}, false, false, 0, false, 0, -1, false},
    };
    for (const row& r : rows) {
        const std::string label = label_of(r.args);
        cli_options o;
        // ASSERT ends the test at the first wrong outcome, so the fields below are compared only
        // after a parse that succeeded as expected.
        ASSERT_EQ(parse(r.args, &o), r.ok) << label;
        if (!r.ok) {
            continue;
        }
        EXPECT_EQ(o.has_max, r.has_max) << label;
        EXPECT_EQ(o.has_min, r.has_min) << label;
        // Without the option, the 0 in the row is mere filler and the stored value is not checked.
        if (r.has_max) {
            EXPECT_EQ(o.max, r.max) << label;
        }
        if (r.has_min) {
            EXPECT_EQ(o.min, r.min) << label;
        }
        EXPECT_EQ(o.input, r.input) << label;
        EXPECT_EQ(o.surplus, r.surplus) << label;
    }
}

TEST(Parse, HelpAndVersionAreWholeWordsInOptionPosition)
{
    struct row {
        std::vector<std::string> args;
        bool ok;
        cli_action action;
    };
    // The first of the two words met decides, and what follows is not examined: "--help -x extra"
    // succeeds although "-x" alone is refused. After "-max" the word is taken as a value and
    // fails; after a file name it is surplus, and the action stays cli_convert.
    const row rows[] = {
        {{"--help"}, true, cli_help},
        {{"--version"}, true, cli_version},
        {{"--help", "-x", "extra"}, true, cli_help},
        {{"-max", "2", "--version"}, true, cli_version},
        {{"--version", "--help"}, true, cli_version},
        {{"in.pgm", "--help"}, true, cli_convert},
        {{"-max", "--help"}, false, cli_convert},
        {{"--he"}, false, cli_convert},
        {{"--hel"}, false, cli_convert},
        {{"-help"}, false, cli_convert},
        {{"--HELP"}, false, cli_convert},
        {{"--helpx"}, false, cli_convert},
        {{"--vers"}, false, cli_convert},
        {{"-version"}, false, cli_convert},
        {{"--version=1"}, false, cli_convert},
    };
    for (const row& r : rows) {
        cli_options o;
        const bool ok = parse(r.args, &o);
        EXPECT_EQ(ok, r.ok) << label_of(r.args);
        // The action is compared only after a successful parse, so cli_convert in the refused rows
        // has no effect.
        if (ok) {
            EXPECT_EQ(o.action, r.action) << label_of(r.args);
        }
    }
}

TEST(UsageDeath, PrintsOneLineWithTheProgramNameAndExitsOne)
{
    // argv needs writable characters, which a string object provides and a literal does not. The
    // directory part is there to show that the message names only "kestralin".
    std::string a0 = "/some/where/kestralin";
    char* argv[] = {a0.data(), nullptr};
    int argc = 1;
    pnm_init(&argc, argv);
    // EXPECT_EXIT runs the call in a child process, so its exit does not end the suite, and
    // matches the pattern against the child's standard error. The anchors rule out further output
    // before or after the line.
    EXPECT_EXIT(pm_usage(cli_usage), testing::ExitedWithCode(1),
                "^usage: kestralin \\[-max f\\] \\[-min f\\] \\[pnmfile\\]\n$");
}
