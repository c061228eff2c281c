// SPDX-License-Identifier: MIT
// Names as the built program's messages write them: a file's name in UTF-8,
// and the program's own name, however long.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace {

const std::string bin = KESTRALIN_BIN;

// Code point cp in len bytes of UTF-8's pattern, whether or not len is its
// shortest form: a lead byte of len high bits set, then continuation bytes
// of 10 and six bits each.
std::string encoded(std::uint32_t cp, int len)
{
    std::string s(static_cast<std::size_t>(len), '\0');
    for (int i = len - 1; i > 0; --i) {
        s[static_cast<std::size_t>(i)] = static_cast<char>(0x80 | (cp & 0x3f));
        cp >>= 6;
    }
    s[0] = static_cast<char>(len == 1 ? cp : (0xff00u >> len & 0xffu) | cp);
    return s;
}

// Its shortest form, which is UTF-8's.
std::string utf8(std::uint32_t cp) { return encoded(cp, cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4); }

// Every byte as an unexpected byte is written: 0x07.
std::string escaped(const std::string& bytes)
{
    std::string s;
    for (const char c : bytes) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
        s += hex;
    }
    return s;
}

// U+00E9 for 0xe9.
std::string u_plus(std::uint32_t cp)
{
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(cp));
    return text;
}

// What the program says of a file it cannot open, its name shown as shown.
std::string cannot_open(const std::string& shown)
{
    return "kestralin: cannot open '" + shown + "': No such file or directory\n";
}

}  // namespace

TEST(Names, PrintableUtf8OfEveryLeadByteStaysAsItIs)
{
    // The lead byte of an n-byte sequence carries the top bits of a code
    // point, each continuation byte six more: lead L of a two-byte sequence
    // begins U+(L & 0x1f) << 6 to that | 0x3f, and so on. Of each lead byte's code
    // points the least and the greatest printable ones, past the C1 controls
    // (U+0080 to U+009F) and the shortest form's least, short of the
    // surrogates and U+10FFFF, are shown in a message as they are.
    struct row {
        int lead_from, lead_to, len;
        std::uint32_t least;  // the least code point of this length
    };
    const row lengths[] = {{0xc2, 0xdf, 2, 0xa0}, {0xe0, 0xef, 3, 0x800}, {0xf0, 0xf4, 4, 0x10000}};
    for (const row& l : lengths) {
        for (int lead = l.lead_from; lead <= l.lead_to; ++lead) {
            const int shift = 6 * (l.len - 1);
            const std::uint32_t top = static_cast<std::uint32_t>(lead) & (0x7fu >> l.len);
            const std::uint32_t lo = std::max(top << shift, l.least);
            std::uint32_t hi = std::min((top << shift) | ((1u << shift) - 1), std::uint32_t{0x10ffff});
            if (hi >= 0xd800 && hi <= 0xdfff) {
                hi = 0xd7ff;
            }
            char what[32];
            std::snprintf(what, sizeof what, "lead byte 0x%02x", static_cast<unsigned>(lead));
            ASSERT_EQ(static_cast<unsigned char>(utf8(lo)[0]), lead) << what;
            ASSERT_EQ(static_cast<unsigned char>(utf8(hi)[0]), lead) << what;
            const std::string name = "/nonexistent/a" + utf8(lo) + "b" + utf8(hi) + ".pgm";
            const run_result got = run_program(bin, {name});
            EXPECT_EQ(got.status, 1) << what;
            EXPECT_EQ(got.err, cannot_open(name)) << what;
        }
    }
    // Some a user may type: full-width letters, an accent, Japanese, an emoji.
    for (const char* name : {"/nonexistent/\xef\xbc\xa1\xef\xbd\x9a.pgm", "/nonexistent/caf\xc3\xa9.pgm",
                             "/nonexistent/\xe7\x94\xbb\xe5\x83\x8f.pgm", "/nonexistent/\xf0\x9f\x94\xad.pgm"}) {
        EXPECT_EQ(run_program(bin, {name}).err, cannot_open(name)) << name;
    }
}

TEST(Names, BytesOfNoPrintableCharacterAreEscaped)
{
    // Each byte of what is not a printable character in UTF-8 is written as
    // 0x07 in the message; what follows it is read afresh.
    struct row {
        std::string what;
        std::string bytes;
        std::string shown;
    };
    std::vector<row> rows;
    const auto bad = [&rows](const std::string& what, const std::string& bytes) {
        rows.push_back({what, bytes, escaped(bytes)});
    };
    std::string controls;
    for (int c = 1; c < 0x20; ++c) {
        controls += static_cast<char>(c);
    }
    bad("the C0 controls", controls);
    bad("DEL", "\x7f");
    for (const std::uint32_t cp : {0x80u, 0x85u, 0x9bu, 0x9fu}) {
        bad("C1 control " + u_plus(cp), utf8(cp));
    }
    // Overlong forms: a code point in more bytes than it needs.
    bad("NUL in two bytes", encoded(0, 2));
    bad("a slash in two bytes", encoded('/', 2));
    bad("U+007F in two bytes", encoded(0x7f, 2));
    bad("a slash in three bytes", encoded('/', 3));
    bad("U+07FF in three bytes", encoded(0x7ff, 3));
    bad("U+FFFF in four bytes", encoded(0xffff, 4));
    for (const std::uint32_t cp : {0xd800u, 0xdbffu, 0xdc00u, 0xdfffu}) {
        bad("surrogate " + u_plus(cp), encoded(cp, 3));
    }
    bad("U+110000", encoded(0x110000, 4));
    bad("the greatest lead 0xf4 can begin", encoded(0x13ffff, 4));
    bad("lead 0xf5", encoded(0x140000, 4));
    bad("lead 0xf7", encoded(0x1fffff, 4));
    bad("a five-byte form", encoded(0x200000, 5));
    bad("a six-byte form", encoded(0x4000000, 6));
    bad("0xfe and 0xff", "\xfe\xff");
    bad("continuation bytes alone", "\x80\xbf");
    // Sequences cut short, by a letter, by a new sequence or by the end.
    for (const std::uint32_t cp : {0xe9u, 0xff21u, 0x1f52du}) {
        const std::string whole = utf8(cp);
        for (std::size_t n = 1; n < whole.size(); ++n) {
            const std::string cut = whole.substr(0, n);
            const std::string what = std::to_string(n) + " of the bytes of " + u_plus(cp);
            rows.push_back({what + " before a letter", cut + "x", escaped(cut) + "x"});
            rows.push_back({what + " before a whole one", cut + whole, escaped(cut) + whole});
            rows.push_back({what + " at the end", "x" + cut, "x" + escaped(cut)});
        }
    }
    for (const row& r : rows) {
        const std::string name = "/nonexistent/a" + r.bytes;
        const run_result got = run_program(bin, {name});
        EXPECT_EQ(got.status, 1) << r.what;
        EXPECT_EQ(got.err, cannot_open("/nonexistent/a" + r.shown)) << r.what;
    }
}

TEST(Names, TheProgramGoesByItsWholeName)
{
    // Renamed or linked under a long name, or started with any argv[0], the
    // program names itself by all of its last component, UTF-8 included.
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/kestralin-names-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    std::vector<std::string> linked;
    for (const std::size_t len : {21u, 30u, 64u, 255u}) {
        std::string name = "kestralin-converter-2";
        name.resize(len, 'x');
        linked.push_back(name);
    }
    std::string wide;
    for (int i = 0; i < 85; ++i) {
        wide += "\xef\xbc\xa1";  // a full-width A
    }
    linked.push_back(wide);  // 255 bytes
    struct row {
        std::string path;  // the program run
        std::string argv0;
        std::string name;
    };
    std::vector<row> rows;
    for (const std::string& name : linked) {
        const std::string path = dir + "/" + name;
        EXPECT_EQ(symlink(bin.c_str(), path.c_str()), 0) << name.size() << " bytes";
        rows.push_back({path, path, name});
    }
    // Longer than a file name may be here: only argv[0] says so.
    rows.push_back({bin, "/some/dir/" + std::string(300, 'k'), std::string(300, 'k')});
    rows.push_back({bin, wide + wide + wide + "-converter", wide + wide + wide + "-converter"});
    for (const row& r : rows) {
        const std::string what = std::to_string(r.name.size()) + " bytes";
        const run_result usage = run_program(r.path, {"-x"}, "", false, {}, r.argv0.c_str());
        const run_result help = run_program(r.path, {"--help"}, "", true, {}, r.argv0.c_str());
        const run_result bad = run_program(r.path, {}, "", false, {}, r.argv0.c_str());
        const std::string usage_line = "usage: " + r.name + " [-max f] [-min f] [pnmfile]\n";
        EXPECT_EQ(usage.err, usage_line) << what;
        EXPECT_EQ(help.out.substr(0, help.out.find('\n') + 1), usage_line) << what;
        EXPECT_EQ(bad.err, r.name + ": empty input: no image to read\n") << what;
    }
    for (const std::string& name : linked) {
        unlink((dir + "/" + name).c_str());
    }
    rmdir(dir.c_str());
}
