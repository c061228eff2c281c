// SPDX-License-Identifier: MIT
// One-line texts for the reader's errors: what went wrong and where.
#include <cinttypes>
#include <cstring>
#include <string>

#include "pnm.h"

namespace {

// Builds every message in a buffer the caller supplies, cut to its length, without printing or
// allocating for reader errors. pnm_describe first renders the offending byte and number as text,
// then picks the sentence by error code and fills in the field, component and position.
// pnm_escapename is the separate path for file names: it walks the bytes, asking printable_utf8
// how many form a printable character, and shares the hexadecimal form with the byte messages.
const char* field_name(pnm_field f)
{
    switch (f) {
    case PNM_FIELD_WIDTH:
        return "the width";
    case PNM_FIELD_HEIGHT:
        return "the height";
    case PNM_FIELD_MAXVAL:
        return "the maximum value";
    case PNM_FIELD_MAGIC:
        return "the magic number";
    case PNM_FIELD_RASTER:
        break;
    }
    return "the raster";
}

// The names end in a space so that they can stand directly before "sample"; a component of -1 adds
// nothing, not even a space.
const char* component_name(int comp)
{
    switch (comp) {
    case 0:
        return "red ";
    case 1:
        return "green ";
    case 2:
        return "blue ";
    default:
        return "";
    }
}

// An unprintable byte as messages write it: 0x07.
void hex_text(std::uint64_t b, char* buf, std::size_t len) { std::snprintf(buf, len, "0x%02" PRIx64, b); }

// A byte as a reader would want to see it: 'x', or byte 0x07 for the unprintable.
void byte_text(std::uint64_t b, char* buf, std::size_t len)
{
    // The range starts above the space character, which would be hard to see between quotes: it is
    // written as byte 0x20.
    if (b >= 0x21 && b < 0x7f) {
        std::snprintf(buf, len, "'%c'", static_cast<char>(b));
    } else {
        char hex[8];
        hex_text(b, hex, sizeof hex);
        std::snprintf(buf, len, "byte %s", hex);
    }
}

// The length of the UTF-8 sequence of a printable character at s (at most n
// bytes), or 0 where none begins there: a control character, a byte of no
// sequence, an overlong form, a surrogate or a code point past U+10FFFF.
std::size_t printable_utf8(const unsigned char* s, std::size_t n)
{
    // The first byte is read unchecked, so n must be at least 1.
    if (s[0] >= 0x20 && s[0] < 0x7f) {
        return 1;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // Lead bytes 0xc0 and 0xc1 could only begin overlong forms, and those above 0xf4 only code
    // points past the Unicode range. The mask keeps the lead byte's payload bits.
    if (s[0] >= 0xc2 && s[0] <= 0xdf) {
        len = 2;
        cp = s[0] & 0x1fu;
    } else if (s[0] >= 0xe0 && s[0] <= 0xef) {
        len = 3;
        cp = s[0] & 0x0fu;
    } else if (s[0] >= 0xf0 && s[0] <= 0xf4) {
        len = 4;
        cp = s[0] & 0x07u;
    } else {
        return 0;
    }
    // This must come before the loop, which reads len bytes: a sequence cut off by the end of the
    // name is refused here.
    if (len > n) {
        return 0;
    }
    for (std::size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xc0u) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: 0xc3 0xa9 gives 0x03 << 6 | 0x29 = 0xe9.
        cp = cp << 6 | (s[i] & 0x3fu);
    }
    // Indexed by sequence length, the smallest code point that needs that many bytes. The bytes
    // 0xe0 0x80 0xaf decode to 0x2f, below 0x800, so they are an overlong form.
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    // U+0080 to U+009F are controls too (U+0085 ends a line, U+009B begins
    // a terminal's control sequence).
    if (cp < least[len] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff || cp <= 0x9f) {
        return 0;
    }
    return len;
}

// A header number as the input wrote it, however long.
void number_text(const pnm_error& e, char* buf, std::size_t len)
{
    // The array holds 40 digits and a terminator, so up to 40 digits are shown in full. A longer
    // number shows its first 20 and the count, which keeps the text within the caller's 64 bytes.
    if (e.digits < sizeof e.number) {
        std::snprintf(buf, len, "%s", e.number);
    } else {
        std::snprintf(buf, len, "%.20s... (%" PRIu64 " digits)", e.number, e.digits);
    }
}

}  // namespace

std::string pnm_escapename(const char* name)
{
    std::string out;
    // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
    // tests.
    const auto* s = reinterpret_cast<const unsigned char*>(name);
    std::size_t n = std::strlen(name);
    while (n > 0) {
        std::size_t len = printable_utf8(s, n);
        if (len == 0) {
            char hex[8];
            hex_text(s[0], hex, sizeof hex);
            out += hex;
            // Only the one bad byte is consumed, so a valid character right after it survives:
            // 0xc3 followed by 'A' becomes "0xc3A".
            len = 1;
        } else {
            out.append(reinterpret_cast<const char*>(s), len);
        }
        s += len;
        n -= len;
    }
    return out;
}

void pnm_describe(const pnm_error& e, char* buf, std::size_t len)
{
    char ch[16];
    // Done for every code, even where value is a byte count and not a byte; the bounded writes
    // then merely cut a text that goes unused.
    byte_text(e.value, ch, sizeof ch);
    char num[64];
    number_text(e, num, sizeof num);
    const std::int64_t row = e.row + 1;
    const std::int64_t col = e.col + 1;
    // There is no default case, so a compiler can warn when a new status has no message. Only a
    // value outside the enumeration reaches the last line.
    switch (e.code) {
    case PNM_OK:
        std::snprintf(buf, len, "no error");
        return;
    case PNM_E_EMPTY:
        std::snprintf(buf, len, "empty input: no image to read");
        return;
    case PNM_E_MAGIC:
        std::snprintf(buf, len, "not a PBM, PGM or PPM image: bad magic number (P1 to P6 expected)");
        return;
    case PNM_E_HEADER_EOF:
        std::snprintf(buf, len, "header ended early, before the end of %s", field_name(e.field));
        return;
    case PNM_E_HEADER_CHAR:
        if (e.field == PNM_FIELD_MAGIC) {
            std::snprintf(buf, len, "bad header: %s directly after the magic number, where white space must follow it",
                          ch);
        } else {
            std::snprintf(buf, len, "bad header: unexpected %s in %s", ch, field_name(e.field));
        }
        return;
    case PNM_E_DIM:
        // The number is printed from its digits, not from value, so one too long for 64 bits still
        // appears correctly.
        std::snprintf(buf, len, "bad header: %s %s is too large (at most %" PRIu64 ")",
                      e.field == PNM_FIELD_WIDTH ? "width" : "height", num, e.limit);
        return;
    case PNM_E_MAXVAL:
        std::snprintf(buf, len, "bad header: maximum value %s is out of range (1 to 65535)", num);
        return;
    case PNM_E_OVERFLOW:
        std::snprintf(buf, len, "image too large: %" PRId64 " x %" PRId64 " pixels overflow a 64-bit byte count",
                      e.cols, e.rows);
        return;
    case PNM_E_TOO_LARGE:
        // A non-zero limit_whole means part of the limit was kept back, so both figures are given:
        // a limit of 1000000 with 900000 left would otherwise seem to refuse an image needing
        // 950000 without cause.
        if (e.limit_whole != 0) {
            std::snprintf(buf, len,
                          "image too large: %" PRId64 " x %" PRId64 " pixels need %" PRIu64 " bytes; the %" PRIu64
                          "-byte %s leaves %" PRIu64 " bytes for the image",
                          e.cols, e.rows, e.value, e.limit_whole,
                          e.limit_name != nullptr ? e.limit_name : "memory limit", e.limit);
            return;
        }
        std::snprintf(buf, len,
                      "image too large: %" PRId64 " x %" PRId64 " pixels need %" PRIu64
                      " bytes, more than the %" PRIu64 " bytes of the %s",
                      e.cols, e.rows, e.value, e.limit, e.limit_name != nullptr ? e.limit_name : "memory limit");
        return;
    case PNM_E_NOMEM:
        std::snprintf(buf, len, "out of memory for the pixel rows at row %" PRId64 " of a %" PRId64 " x %" PRId64
                      " image",
                      row, e.cols, e.rows);
        return;
    case PNM_E_TRUNCATED:
        std::snprintf(buf, len, "raster ended early at row %" PRId64 ", column %" PRId64 " of a %" PRId64
                      " x %" PRId64 " image",
                      row, col, e.cols, e.rows);
        return;
    case PNM_E_SAMPLE: {
        // A plain sample as written, however long; a raw one by its value.
        char value[32];
        std::snprintf(value, sizeof value, "%" PRIu64, e.value);
        // A plain red sample 300 in the first pixel, with maximum 255, reads "red sample 300 at
        // row 1, column 1 is above the maximum value 255". A digit count of 0 selects the numeric
        // value instead.
        std::snprintf(buf, len, "%ssample %s at row %" PRId64 ", column %" PRId64 " is above the maximum value %" PRIu64,
                      component_name(e.component), e.digits > 0 ? num : value, row, col, e.limit);
        return;
    }
    case PNM_E_RASTER_CHAR:
        std::snprintf(buf, len, "unexpected %s in the plain raster at row %" PRId64 ", column %" PRId64
                      " (only numbers and white space may stand there)",
                      ch, row, col);
        return;
    case PNM_E_READ:
        // Uses the error number stored with the failure, since errno may have changed by now.
        std::snprintf(buf, len, "error reading input: %s", std::strerror(e.sys_errno));
        return;
    }
    std::snprintf(buf, len, "unknown error");
}
