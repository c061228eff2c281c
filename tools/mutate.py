#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Breaks the program one small fault at a time and runs the suite on each.

Each mutant below is one edit to the product code (converter/, imagelib/):
the exact original text, which must occur once in its file, and what replaces
it. For each: apply it, rebuild, run ctest, restore the file. A mutant that
passes the whole suite "lives" and is reported; it needs a test, or an
argument that it cannot change what the program does.

    tools/mutate.py [--build DIR] [--jobs N] [--timeout S] [--only WORD] [--ids 3,17] [--list] [--portable] [--sanitize]
                    [--i686 PREFIX [--pc64]]

--portable builds with -DKESTRALIN_PORTABLE=ON (in build-mutate-portable by
default) and runs the mutants of the loops only that build compiles; their
numbers are their own. --sanitize builds with -DKESTRALIN_SANITIZE=ON (in
build-mutate-sanitize, or build-mutate-portable-sanitize), where a write past
a block or a leak fails the suite too; it runs about three times slower.
--i686 PREFIX builds for 32-bit x86 (static, run natively; PREFIX is a
GoogleTest installed for that compiler, as .ci/run builds one) in
build-mutate-i686 and runs the mutants of the code only a 32-bit or x87
build compiles or only such a build can tell apart; --pc64 adds -mpc64, as
.ci/run does, and runs the header and layout tests only, which that build
is tested with.

The source is always restored, on Ctrl-C and errors too; a copy of each file
under change is kept in the build folder until it is back, and a later run puts
any such leftover copy back before it starts. Not run by CI: it takes minutes.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

READ = "imagelib/pnm_read.cpp"
ROWS = "imagelib/pnm_rows.cpp"
PROC = "imagelib/pm_process.cpp"
DESC = "imagelib/pnm_describe.cpp"
CLI = "converter/cli.cpp"
LAYOUT = "converter/layout.cpp"
MAIN = "converter/main.cpp"
CHIEF = "converter/kestralin.h"
HEADER = "converter/fits/fits_header.cpp"
DATA = "converter/fits/fits_data.cpp"
ARITH = "converter/double_arith.cpp"
MEMLIMIT = "imagelib/pnm_memlimit.cpp"
PLATFORM = "imagelib/pnm_platform.cpp"

# (kind, file, original, replacement)
MUTANTS = [
    # The read buffer's refill.
    ("statement", READ, "std::memmove(in->buf, in->buf + in->pos, keep);", ";"),
    ("value", READ, "in->len = keep;", "in->len = 0;"),
    ("boundary", READ, "while (in->len - in->pos < need) {", "while (in->len - in->pos < need - 1) {"),
    # Header syntax.
    ("condition", READ, "c == '\\n' || c == '\\r' || c == '\\v'", "c == '\\n' || c == '\\v'"),
    ("condition", READ, "        } else if (c == '#') {\n            while (c != EOF && c != '\\n' && c != '\\r') {",
     "        } else if (c == '#') {\n            while (c != EOF && c != '\\n') {"),
    ("condition", READ, "if (c0 != 'P' || c1 < '1' || c1 > '6') {", "if (c0 != 'P' || c1 < '0' || c1 > '6') {"),
    ("condition", READ, "if (c0 != 'P' || c1 < '1' || c1 > '6') {", "if (c0 != 'P' || c1 < '1' || c1 > '7') {"),
    ("condition", READ, "if (c2 != EOF && !is_space(c2) && c2 != '#') {", "if (c2 != EOF && !is_space(c2)) {"),
    ("condition", READ, "if (c2 != EOF && !is_space(c2) && c2 != '#') {", "if (false) {"),
    ("condition", READ, "    if (c != EOF && !is_space(c) && c != '#') {\n        err->code = PNM_E_HEADER_CHAR;",
     "    if (c != EOF && !is_space(c)) {\n        err->code = PNM_E_HEADER_CHAR;"),
    ("boundary", READ, "if (w > PNM_MAXDIM) {", "if (w > PNM_MAXDIM + 1) {"),
    ("boundary", READ, "if (h > PNM_MAXDIM) {", "if (h > PNM_MAXDIM + 1) {"),
    ("boundary", READ, "if (m < 1 || m > PNM_MAXMAXVAL) {", "if (m > PNM_MAXMAXVAL) {"),
    ("boundary", READ, "if (m < 1 || m > PNM_MAXMAXVAL) {", "if (m < 1 || m > PNM_MAXMAXVAL + 1) {"),
    ("swap", READ, "err->cols = static_cast<std::int64_t>(w);", "err->cols = static_cast<std::int64_t>(h);"),
    ("value", READ, "std::uint64_t m = 1;", "std::uint64_t m = 255;"),
    ("condition", READ, "const bool raw = img->format >= PNM_RAW_PBM;", "const bool raw = img->format > PNM_RAW_PBM;"),
    ("condition", READ, "img->cols == 0 || img->rows == 0 ? PNM_OK", "img->cols == 0 && img->rows == 0 ? PNM_OK"),
    ("statement", READ, "        ++in->pos;  // white space: header_number lets nothing else follow a number\n", ""),
    ("value", READ, "*v < saturated", "*v < 100000000000ull"),
    # Raw rasters.
    ("swap", READ, "static_cast<std::uint32_t>(s[2 * j] << 8 | s[2 * j + 1])",
     "static_cast<std::uint32_t>(s[2 * j + 1] << 8 | s[2 * j])"),
    ("boundary", READ, "const bool check = maxval != (bytes == 1 ? 255u : 65535u);",
     "const bool check = maxval < (bytes == 1 ? 255u : 65534u);"),
    ("statement", READ, "m = v > m ? v : m;", "m = v;"),
    ("value", READ, "ncomp == 3 ? static_cast<int>(j % 3) : -1", "ncomp == 3 ? static_cast<int>((j + 1) % 3) : -1"),
    ("value", READ, "c + static_cast<std::int64_t>(j / ncomp)", "c + static_cast<std::int64_t>(j)"),
    ("value", READ, "return truncated(in, r, done * 8, err);", "return truncated(in, r, done, err);"),
    ("value", READ, "out[i].g = raw_sample<bytes>(s, 3 * i + 1);", "out[i].g = raw_sample<bytes>(s, 3 * i + 2);"),
    ("value", READ, "const std::uint32_t w = ~static_cast<std::uint32_t>(s[i]);",
     "const std::uint32_t w = static_cast<std::uint32_t>(s[i]);"),
    ("value", READ, "set_gray(out + k, ((byte >> (7 - k)) & 1u) ^ 1u);", "set_gray(out + k, (byte >> (7 - k)) & 1u);"),
    ("boundary", READ, "const int bits = static_cast<int>(cols - c0 < 8 ? cols - c0 : 8);",
     "const int bits = static_cast<int>(cols - c0 < 8 ? cols - c0 - 1 : 8);"),
    ("value", READ, "const bool wide = img->maxval > 255;", "const bool wide = img->maxval >= 255;"),
    # Plain rasters.
    ("value", READ, "set_gray(row + c, ch == '0' ? 1u : 0u);", "set_gray(row + c, ch == '1' ? 1u : 0u);"),
    ("condition", READ, "        while (is_space(ch)) {\n            ++in->pos;\n            ch = peek(in);\n        }\n"
     "        if (ch == EOF) {\n            return truncated(in, r, c, err);\n        }\n        if (ch != '0'",
     "        if (is_space(ch)) {\n            ++in->pos;\n            ch = peek(in);\n        }\n"
     "        if (ch == EOF) {\n            return truncated(in, r, c, err);\n        }\n        if (ch != '0'"),
    ("boundary", READ, "while (is_digit(*p) && nd < 7) {", "while (is_digit(*p) && nd < 10) {"),
    ("boundary", READ, "            if (v > maxval) {\n                err->digits = 0;",
     "            if (v > maxval + 1) {\n                err->digits = 0;"),
    ("condition", READ, "    if (ch != EOF && !is_space(ch)) {\n        return raster_char(r, c, comp, ch, err);",
     "    if (false) {\n        return raster_char(r, c, comp, ch, err);"),
    ("value", READ, "    if (v > maxval) {\n        return sample_error(r, c, comp, v, maxval, err);\n    }\n"
     "    *out = static_cast<std::uint32_t>(v);",
     "    if (static_cast<std::uint32_t>(v) > maxval) {\n        return sample_error(r, c, comp, v, maxval, err);\n    }\n"
     "    *out = static_cast<std::uint32_t>(v);"),
    ("value", READ, "plain_sample(in, r, c, ncomp == 3 ? k : -1, maxval, &v[k], err)",
     "plain_sample(in, r, c, ncomp == 3 ? 2 - k : -1, maxval, &v[k], err)"),
    ("swap", READ, "row[c].g = v[1];", "row[c].g = v[2];"),
    ("statement", READ, "                err->row = r;\n", ""),
    ("statement", READ, "        err->code = s;\n        pnm_freerows(&img->pixels);", "        err->code = s;"),
    ("statement", READ, "    err->col = c;\n    return ended(in, PNM_E_TRUNCATED, err);",
     "    return ended(in, PNM_E_TRUNCATED, err);"),
    # Pixel rows: sizes and blocks.
    ("statement", ROWS, "return per < 1 ? 1 : per > rows ? rows : per;", "return per > rows ? rows : per;"),
    ("statement", ROWS, "return per < 1 ? 1 : per > rows ? rows : per;", "return per < 1 ? 1 : per;"),
    ("statement", ROWS, "    if (nrows > p->blockrows) {\n        nrows = p->blockrows;\n    }\n", ""),
    ("statement", ROWS, "(mem = pnm_alignedalloc(align, bytes)) == nullptr) {",
     "((mem = pnm_alignedalloc(align, bytes)), false)) {"),
    ("boundary", ROWS, "if (total > max_bytes || total > addressable) {", "if (total >= max_bytes || total > addressable) {"),
    ("condition", ROWS, "if (total > max_bytes || total > addressable) {", "if (total > max_bytes) {"),
    ("boundary", ROWS, "if (a != 0 && b > UINT64_MAX / a) {", "if (a != 0 && b > UINT64_MAX / a + 1) {"),
    ("statement", ROWS, "        err->value = total;\n", ""),
    ("value", ROWS, "constexpr std::uint64_t block_target_bytes = 64ull << 20;",
     "constexpr std::uint64_t block_target_bytes = 64ull << 30;"),
    ("boundary", ROWS, "(static_cast<std::size_t>(rows) + per_block - 1) / per_block",
     "static_cast<std::size_t>(rows) / per_block"),
    # Process-level operations.
    ("value", PLATFORM, "return p > UINT64_MAX / s ? UINT64_MAX : p * s;", "return p > UINT64_MAX / s ? UINT64_MAX : p * s / 4;"),
    ("value", MEMLIMIT, "pnm_readrows(in, limit.bytes, img, err)", "pnm_readrows(in, UINT64_MAX, img, err)"),
    ("statement", PROC, "        progname = progname_text().c_str();\n", ""),
    ("value", PLATFORM, "            name = s + 1;\n", ""),
    ("condition", PROC, "if (arg[0] == '-' && arg[1] == '-') {", "if (arg[1] == '-') {"),
    ("condition", PROC, " || n > std::strlen(keyword)) {", ") {"),
    ("boundary", PROC, "if (n < static_cast<std::size_t>(minchars < 0 ? 0 : minchars)",
     "if (n < static_cast<std::size_t>(minchars < 0 ? 0 : minchars - 1)"),
    ("statement", PLATFORM, "        std::fclose(f);\n        errno = EISDIR;\n        return nullptr;\n", ""),
    ("value", PROC, "    std::fprintf(stderr, \"usage: %s %s\\n\", progname, usage);\n    std::exit(1);",
     "    std::fprintf(stderr, \"usage: %s %s\\n\", progname, usage);\n    std::exit(2);"),
    ("value", PROC, "std::fprintf(stderr, \"%s: %s\\n\", progname, message);",
     "std::fprintf(stderr, \"%s: %s\", progname, message);"),
    # Messages.
    ("value", DESC, "const std::int64_t row = e.row + 1;", "const std::int64_t row = e.row;"),
    ("value", DESC, "const std::int64_t col = e.col + 1;", "const std::int64_t col = e.col;"),
    ("boundary", DESC, "if (b >= 0x21 && b < 0x7f) {", "if (b >= 0x21 && b < 0x80) {"),
    ("boundary", DESC, "if (b >= 0x21 && b < 0x7f) {", "if (b >= 0x20 && b < 0x7f) {"),
    ("swap", DESC, "        return \"green \";\n    case 2:\n        return \"blue \";",
     "        return \"blue \";\n    case 2:\n        return \"green \";"),
    ("swap", DESC, "pixels overflow a 64-bit byte count\",\n                      e.cols, e.rows);",
     "pixels overflow a 64-bit byte count\",\n                      e.rows, e.cols);"),
    ("swap", DESC, "e.cols, e.rows, e.value, e.limit, e.limit_name", "e.rows, e.cols, e.value, e.limit, e.limit_name"),
    ("value", DESC, "                      row, e.cols, e.rows);", "                      e.row, e.cols, e.rows);"),
    ("swap", DESC, "                      row, col, e.cols, e.rows);", "                      row, col, e.rows, e.cols);"),
    ("swap", DESC, "e.digits > 0 ? num : value, row, col, e.limit);", "e.digits > 0 ? num : value, col, row, e.limit);"),
    ("value", DESC, "e.digits > 0 ? num : value, row, col, e.limit);", "e.digits > 0 ? num : value, row, col, e.value);"),
    ("swap", DESC, "e.field == PNM_FIELD_WIDTH ? \"width\" : \"height\"", "e.field == PNM_FIELD_HEIGHT ? \"width\" : \"height\""),
    ("value", DESC, "e.field == PNM_FIELD_WIDTH ? \"width\" : \"height\", num, e.limit);",
     "e.field == PNM_FIELD_WIDTH ? \"width\" : \"height\", num, e.value);"),
    ("swap", DESC, "    case PNM_FIELD_HEIGHT:\n        return \"the height\";\n    case PNM_FIELD_MAXVAL:\n        return \"the maximum value\";",
     "    case PNM_FIELD_HEIGHT:\n        return \"the maximum value\";\n    case PNM_FIELD_MAXVAL:\n        return \"the height\";"),
    # The command line.
    ("condition", CLI, "while (i < argc && argv[i][0] == '-' && argv[i][1] != '\\0') {", "while (i < argc && argv[i][0] == '-') {"),
    ("statement", CLI, "opts->surplus = i < argc;", "opts->surplus = false;"),
    ("condition", CLI, "if (std::sscanf(text, \"%lf\", &v) != 1 || !std::isfinite(v)) {", "if (std::sscanf(text, \"%lf\", &v) != 1) {"),
    ("swap", CLI, "            flag = &opts->has_min;\n            value = &opts->min;",
     "            flag = &opts->has_max;\n            value = &opts->min;"),
    # The layout.
    ("boundary", LAYOUT, "l.bitpix = maxval > 255 ? 16 : 8;", "l.bitpix = maxval >= 255 ? 16 : 8;"),
    ("condition", LAYOUT, "format == PNM_PLAIN_PPM || format == PNM_RAW_PPM", "format == PNM_RAW_PPM"),
    ("value", LAYOUT, "l.datamin = opts.has_min ? opts.min : 0.0;", "l.datamin = opts.min;"),
    ("value", LAYOUT, "l.bscale = fits_div(fits_sub(l.datamax, l.datamin), static_cast<double>(maxval));",
     "l.bscale = fits_div(l.datamax, static_cast<double>(maxval));"),
    ("boundary", CHIEF, "return l.bitpix == 16 && l.maxval > 32767;", "return l.bitpix == 16 && l.maxval > 32768;"),
    ("value", CHIEF, "fits_add(l.datamin, fits_mul(32768.0, l.bscale))", "fits_add(l.datamin, 32768.0)"),
    # The header block.
    ("statement", HEADER, "    if (n > fits_card) {\n        n = fits_card;\n    }\n", ""),
    ("value", HEADER, "\"%-8s= %20ld\"", "\"%-8s= %19ld\""),
    ("value", HEADER, "put_int(block, slot++, \"NAXIS\", l.planes == 3 ? 3 : 2);", "put_int(block, slot++, \"NAXIS\", 2);"),
    ("value", HEADER, "fits_formatexactreal(fits_bzero(l), num);", "fits_formatexactreal(l.datamin, num);"),
    ("swap", HEADER, "put_real(block, slot++, \"DATAMAX\", l.datamax);\n    put_real(block, slot++, \"DATAMIN\", l.datamin);",
     "put_real(block, slot++, \"DATAMAX\", l.datamin);\n    put_real(block, slot++, \"DATAMIN\", l.datamax);"),
    ("statement", HEADER, "out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[i])));", ";"),
    # The data array.
    ("statement", DATA, "    for (; i < n; ++i) {\n        put_sample<bytes>(d + bytes * i, p[i].b, flip);\n    }\n", ""),
    ("value", DATA, "    b = __builtin_shufflevector(ab0, cd0, 2, 3, 6, 7);", "    b = __builtin_shufflevector(ab0, cd0, 2, 3, 6, 6);"),
    ("swap", DATA, "transpose_at(p, 1, x[1][1], x[2][1],", "transpose_at(p, 1, x[2][1], x[1][1],"),
    ("value", DATA, "    std::memcpy(&c, w + 96, 16);", "    std::memcpy(&c, w + 80, 16);"),
    ("value", DATA, "(x[2] & 0xFFu) << (s + 2 * t)", "(x[2] & 0xFFu) << (s + t)"),
    ("value", DATA, "((x[1] & 0xFFFFu) ^ flip) << (16 - s);", "((x[1] & 0xFFFFu) ^ flip) << (15 - s);"),
    ("value", DATA, "fits_v4u hi = __builtin_shufflevector(ab, cd, 2, 6, 3, 7);", "fits_v4u hi = __builtin_shufflevector(ab, cd, 2, 6, 3, 6);"),
    ("value", DATA, "lo = (lo >> 8 & 0x00FF00FFu) | (lo << 8 & 0xFF00FF00u);", "lo = (lo >> 8 & 0x00FF00FFu) | (lo << 8 & 0x0F00FF00u);"),
    ("value", DATA, "d[0] = static_cast<unsigned char>(w >> 8);", "d[0] = static_cast<unsigned char>(w >> 7);"),
    ("boundary", DATA, "if (s->len + bytes > s->cap) {", "if (s->len + bytes >= s->cap) {"),
    ("value", DATA, "            const fits_v4u v = bytes16(x[2]);", "            const fits_v4u v = bytes16(x[1]);"),
    ("value", DATA, "            words16(x[2], flip, v);", "            words16(x[0], flip, v);"),
    # A colour image's later planes, kept in the rows while the first is written.
    ("swap", DATA, "std::memcpy(g + 2 * i, &lo, 16);\n                std::memcpy(g + 2 * i + 16, &hi, 16);",
     "std::memcpy(g + 2 * i, &hi, 16);\n                std::memcpy(g + 2 * i + 16, &lo, 16);"),
    ("value", DATA, "const fits_v8h lo = __builtin_shufflevector(gw, bw, 0, 8, 1, 9, 2, 10, 3, 11);",
     "const fits_v8h lo = __builtin_shufflevector(gw, bw, 0, 8, 1, 9, 2, 10, 3, 10);"),
    ("value", DATA, "std::memcpy(g + 4 * i + 32 * h + 16, &hi, 16);", "std::memcpy(g + 4 * i + 16 * h + 16, &hi, 16);"),
    ("swap", DATA, "                std::memcpy(g + i, &gv, 16);\n                std::memcpy(b + i, &bv, 16);",
     "                std::memcpy(g + i, &bv, 16);\n                std::memcpy(b + i, &gv, 16);"),
    ("value", DATA, "                std::memcpy(b + 2 * i, bv, 32);", "                std::memcpy(b + 2 * i, bv, 16);"),
    ("value", DATA, "return i == 0 ? stash{at, at + bytes, 2 * bytes} : stash{at, at + run, bytes};",
     "return i == 0 ? stash{at, at + bytes, 2 * bytes} : stash{at, at + run - 1, bytes};"),
    ("value", DATA, "unsigned char* at = reinterpret_cast<unsigned char*>(pixels.blocks[r / pixels.blockrows]) + 2 * run * i;",
     "unsigned char* at = reinterpret_cast<unsigned char*>(pixels.blocks[r / pixels.blockrows]) + run * i;"),
    ("value", DATA, "std::memcpy(s->buf + s->len, run + bytes * c, bytes * n);", "std::memcpy(s->buf + s->len, run + c, bytes * n);"),
    ("value", DATA, "v = reinterpret_cast<fits_v16b>(which == 0 ?", "v = reinterpret_cast<fits_v16b>(which == 1 ?"),
    ("value", DATA, "std::memcpy(d + bytes * i, pk + 2 * bytes * i + bytes * which, bytes);",
     "std::memcpy(d + bytes * i, pk + 2 * bytes * i + which, bytes);"),
    ("statement", DATA, "        const pnm_pixel x = p[i];  // whole before its bytes are overwritten\n"
     "        put_sample<bytes>(d + bytes * i, x.r, flip);\n"
     "        put_sample<bytes>(g + st.step * i, x.g, flip);\n"
     "        put_sample<bytes>(b + st.step * i, x.b, flip);",
     "        put_sample<bytes>(g + st.step * i, p[i].g, flip);\n"
     "        put_sample<bytes>(b + st.step * i, p[i].b, flip);\n"
     "        put_sample<bytes>(d + bytes * i, p[i].r, flip);"),
    ("condition", DATA, "    if (rem != 0) {\n        put_zeros", "    if (true) {\n        put_zeros"),
    ("value", DATA, "fits_unsignedform(l) ? 0x8000u : 0u;", "fits_unsignedform(l) ? 0x7fffu : 0u;"),
    ("statement", DATA, "    drain(&s);\n}\n\nvoid fits_writedata(", "}\n\nvoid fits_writedata("),
    ("condition", DATA, "if (l.cols > 0 && l.rows > 0) {", "if (l.cols > 0) {"),
    # The run.
    ("condition", MAIN, "if (std::fflush(stdout) != 0 || std::ferror(stdout)) {", "if (std::ferror(stdout)) {"),
    ("statement", MAIN, "    if (opts.surplus) {\n        pm_usage(cli_usage);\n    }\n", ""),
    ("statement", MAIN, "    errno = 0;\n    fits_writeheader(", "    fits_writeheader("),
    ("statement", MAIN, "        finish_output();\n        return 0;\n", "        return 0;\n"),
    ("value", CLI, "opts->action = argv[i][2] == 'h' ? cli_help : cli_version;", "opts->action = cli_help;"),
    ("condition", CLI, 'std::strcmp(argv[i], "--help") == 0', 'std::strncmp(argv[i], "--he", 4) == 0'),
    ("statement", MAIN, "    pm_close(in);\n", ""),
    ("statement", MAIN, "    pnm_freerows(&pixels);\n", ""),
    # More of the reader.
    ("value", READ, "in->err = errno != 0 ? errno : EIO;", "in->err = EIO;"),
    ("value", READ, "        return ended(in, PNM_E_EMPTY, err);", "        return ended(in, PNM_E_MAGIC, err);"),
    ("condition", READ, "        if (is_space(*p)) {\n            if (v > maxval) {", "        if (true) {\n            if (v > maxval) {"),
    ("value", READ, "const pnm_v4u b = __builtin_shufflevector(x, x, 1, 1, 2, 2);",
     "const pnm_v4u b = __builtin_shufflevector(x, x, 1, 1, 1, 2);"),
    # Raw samples widened sixteen bytes at a time.
    ("value", READ, "    w[2] = zext16<0>(hi);", "    w[2] = zext16<1>(hi);"),
    ("value", READ, "    w[1] = zext16<1>(v);\n}", "    w[1] = zext16<0>(v);\n}"),
    ("value", READ, "        v = static_cast<pnm_v8h>(v >> 8 | v << 8);", "        v = static_cast<pnm_v8h>(v >> 8 | v << 7);"),
    ("boundary", READ, "        i = j / 3;  // whole", "        i = (j + 2) / 3;  // whole"),
    ("value", READ, "const std::int64_t whole = cols / 8 - done < n ? cols / 8 - done : n;",
     "const std::int64_t whole = (cols + 7) / 8 - done < n ? (cols + 7) / 8 - done : n;"),
    ("statement", READ, "        if (ncomp == 1) {\n            set_gray(row + c, v[0]);\n        } else {",
     "        if (false) {\n            set_gray(row + c, v[0]);\n        } else {"),
    ("value", ROWS, "mul_overflows(static_cast<std::uint64_t>(cols), sizeof(pnm_pixel), &rowbytes)",
     "mul_overflows(static_cast<std::uint64_t>(cols), 4, &rowbytes)"),
    ("value", "imagelib/pnm.h", "return p.blocks[r / p.blockrows] +", "return p.blocks[0] +"),
    ("value", PROC, "    *maxval = img.maxval;\n", "    *maxval = img.maxval > 255 ? img.maxval : 255;\n"),
    # More of the writers and the command line.
    ("value", DATA, "hi = (hi >> 8 & 0x00FF00FFu) | (hi << 8 & 0xFF00FF00u);", "hi = (hi >> 7 & 0x00FF00FFu) | (hi << 8 & 0xFF00FF00u);"),
    ("value", DATA, "(x[3] & 0xFFu) << (s + 3 * t);", "(x[2] & 0xFFu) << (s + 3 * t);"),
    ("value", DATA, "    c = __builtin_shufflevector(ab1, cd1, 0, 1, 4, 5);", "    c = __builtin_shufflevector(ab1, cd1, 0, 1, 4, 4);"),
    ("value", DATA, "const fits_v4u ab1 = __builtin_shufflevector(a, b, 2, 6, 3, 7);",
     "const fits_v4u ab1 = __builtin_shufflevector(a, b, 2, 6, 3, 6);"),
    ("boundary", DATA, "static_cast<std::size_t>(fits_block - rem));", "static_cast<std::size_t>(fits_block - rem - 1));"),
    ("value", DATA, "* static_cast<std::uint64_t>(l.bitpix / 8);", "* static_cast<std::uint64_t>(l.bitpix / 16);"),
    ("value", HEADER, "put_int(block, slot++, \"BITPIX\", l.bitpix);", "put_int(block, slot++, \"BITPIX\", 8);"),
    ("statement", CLI, "            return false;\n        }\n        ++i;\n    }", "            return false;\n        }\n    }"),
    # Header arithmetic, one rounding a step (the plain branch: on x86-64 the
    # x87 branch is not compiled, so it has no mutants here).
    ("value", ARITH, "volatile double r = a / b;", "volatile double r = a * (1.0 / b);"),
    ("value", ARITH, "volatile double r = a * b;", "volatile double r = a * static_cast<float>(b);"),
    ("swap", ARITH, "volatile double r = a - b;", "volatile double r = b - a;"),
    ("value", ARITH, "volatile double r = a + b;", "volatile double r = a + b + 0x1p-60 * a;"),
    # The memory limit: the least of the bounds, the control groups, room for the program.
    ("condition", MEMLIMIT, "if (b.bytes < least.bytes) {", "if (b.bytes > least.bytes) {"),
    ("boundary", MEMLIMIT, "if (b.bytes < least.bytes) {", "if (b.bytes <= least.bytes) {"),
    ("swap", MEMLIMIT, "whole(addressspace), \"address-space limit\"},\n        {less_room(datasize, mapped.data), whole(datasize), \"data-size limit\"},",
     "whole(addressspace), \"data-size limit\"},\n        {less_room(datasize, mapped.data), whole(datasize), \"address-space limit\"},"),
    ("value", MEMLIMIT, "{less_room(cgroup, mapped.group), whole(cgroup), \"control group's memory limit\"},",
     "{cgroup, 0, \"control group's memory limit\"},"),
    ("statement", MEMLIMIT, "return rest - rest / pnm_blockslack_share;", "return rest;"),
    ("value", MEMLIMIT, "const std::uint64_t kept = used + pnm_laterbuffers + pnm_blockoverhead;",
     "const std::uint64_t kept = pnm_laterbuffers + pnm_blockoverhead;"),
    ("value", MEMLIMIT, "const std::uint64_t kept = used + pnm_laterbuffers + pnm_blockoverhead;",
     "const std::uint64_t kept = used;"),
    ("value", MEMLIMIT, "less_room(addressspace, mapped.addressspace)", "less_room(addressspace, mapped.data)"),
    ("statement", MEMLIMIT, "        err->limit_whole = limit.whole;\n", ""),
    ("value", MEMLIMIT, "pnm_cgroupheld(root, &mapped.group)", "pnm_cgroupheld(\"\", &mapped.group)"),
    ("value", PLATFORM, "const long pages = sysconf(_SC_PHYS_PAGES);", "const long pages = sysconf(_SC_AVPHYS_PAGES);"),
    ("value", PLATFORM, "*addressspace = size * page;", "*addressspace = datastack * page;"),
    # Option values that no reader could read.
    ("condition", LAYOUT, "if (!std::isfinite(l.bscale)) {", "if (false) {"),
    ("condition", LAYOUT, "if (!std::isfinite(fits_bzero(l))) {", "if (std::isnan(fits_bzero(l))) {"),
    ("statement", MAIN, "        pm_error(why);\n", ""),
    ("statement", MEMLIMIT, "all->least = g.limit < all->least ? g.limit : all->least;", "all->least = g.limit;"),
    ("condition", MEMLIMIT, "room_of(g) < room_of(all->tightest)", "g.limit < all->tightest.limit"),
    ("condition", MEMLIMIT, "if (dir.empty() || slash == std::string::npos) {", "if (true) {"),
    ("condition", MEMLIMIT, "if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {", "if (res.ec != std::errc()) {"),
    ("value", MEMLIMIT, "(v1 ? \"/memory.limit_in_bytes\" : \"/memory.max\")",
     "(v1 ? \"/memory.limit_in_bytes\" : \"/memory.high\")"),
    ("value", MEMLIMIT, "(v1 ? \"/memory.limit_in_bytes\" : \"/memory.max\")", "(v1 ? \"/memory.max\" : \"/memory.max\")"),
    # What the control group holds, and names in messages.
    ("value", MEMLIMIT, "const char* anon = v1 ? \"total_rss\" : \"anon\";", "const char* anon = v1 ? \"rss\" : \"anon\";"),
    ("condition", MEMLIMIT, "if (key == anon || key == shmem) {", "if (key == anon) {"),
    ("value", MEMLIMIT, "limits_up(root + \"/sys/fs/cgroup/memory\", path, true, &all);",
     "limits_up(root + \"/sys/fs/cgroup/memory\", path, false, &all);"),
    ("value", PROC, "pnm_escapename(name).c_str()", "name"),
    ("value", PROC, "progname_text() = pnm_escapename(name);", "progname_text() = name;"),
    ("boundary", DESC, "cp > 0x10ffff || cp <= 0x9f", "cp > 0x10ffff || cp < 0x9f"),
    ("condition", DESC, "(cp >= 0xd800 && cp <= 0xdfff) || ", ""),
    ("value", DESC, "const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};",
     "const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x800};"),
    ("condition", DESC, "if ((s[i] & 0xc0u) != 0x80) {", "if ((s[i] & 0x80u) != 0x80) {"),
    ("condition", MEMLIMIT, "} else if (names_memory(controllers)) {", "} else if (!controllers.empty()) {"),
    ("condition", MEMLIMIT, "\"memory\") ==\n            0) {", "\"memory\") <=\n            0) {"),
    # The system's limits, aligned blocks and the program's name.
    ("value", PLATFORM, "return static_cast<std::uint64_t>(rl.rlim_cur);", "return static_cast<std::uint64_t>(rl.rlim_max);"),
    ("swap", PLATFORM, "pnm_addressspacelimit() { return soft_limit(RLIMIT_AS); }",
     "pnm_addressspacelimit() { return soft_limit(RLIMIT_DATA); }"),
    ("swap", PLATFORM, "pnm_datasizelimit() { return soft_limit(RLIMIT_DATA); }",
     "pnm_datasizelimit() { return soft_limit(RLIMIT_AS); }"),
    ("value", PLATFORM, "void* mem = std::aligned_alloc(align, bytes);", "void* mem = std::malloc(bytes + align / 2);"),
    ("value", PLATFORM, "            name = s + 1;\n", "            name = s;\n"),
    ("boundary", PLATFORM, "    if (n >= len) {\n        n = len - 1;", "    if (n > len) {\n        n = len - 1;"),
    ("value", PLATFORM, "        n = len - 1;\n", "        n = len - 2;\n"),
    # Block sizes and the addressable cap.
    ("value", ROWS, "mul_overflows(bytes, sizeof(pnm_pixel), &bytes)", "mul_overflows(bytes, sizeof(pnm_pixel) / 2, &bytes)"),
    ("value", ROWS, "const std::uint64_t whole = (bytes + block_align - 1) / block_align * block_align;",
     "const std::uint64_t whole = bytes;"),
    ("condition", ROWS, "    if (mul_overflows(nrows, cols, &bytes) || mul_overflows(bytes, sizeof(pnm_pixel), &bytes) ||\n"
     "        bytes > UINT64_MAX - (block_align - 1)) {",
     "    if (mul_overflows(nrows, cols, &bytes) || mul_overflows(bytes, sizeof(pnm_pixel), &bytes)) {"),
    ("value", ROWS, "const std::uint64_t addressable = SIZE_MAX / block_align * block_align;",
     "const std::uint64_t addressable = SIZE_MAX;"),
    ("value", ROWS, "err->limit = max_bytes < addressable ? max_bytes : addressable;", "err->limit = max_bytes;"),
    # BZERO's digits.
    ("value", HEADER, "fits_formatexactreal(fits_bzero(l), num);", "fits_formatreal(fits_bzero(l), num);"),
    ("condition", HEADER, "if (res.ec == std::errc() && back == v) {", "if (res.ec == std::errc()) {"),
    ("boundary", HEADER, "for (int decimals = 6; decimals < 16; ++decimals) {", "for (int decimals = 6; decimals < 15; ++decimals) {"),
    ("value", HEADER, "for (int decimals = 6; decimals < 16; ++decimals) {", "for (int decimals = 7; decimals < 16; ++decimals) {"),
    ("value", HEADER, "return format_scientific(v, 16, out);", "return format_scientific(v, 15, out);"),
    # The stop after the first failed write.
    ("condition", DATA, "if (s->len > 0 && !s->failed) {", "if (s->len > 0) {"),
    ("value", DATA, "std::ferror(out) != 0};", "false};"),
    ("value", DATA, "s->failed = std::fwrite(s->buf, 1, s->len, s->out) != s->len;",
     "s->failed = std::fwrite(s->buf, 1, s->len, s->out) != s->len && s->failed;"),
    ("condition", DATA, "for (int p = 0; p < 3 && !s.failed; ++p) {", "for (int p = 0; p < 3; ++p) {"),
    # A comment after a raw header; the header number as written.
    ("condition", READ, "        int c = peek(in);\n        if (c == '#') {", "        int c = peek(in);\n        if (false) {"),
    ("condition", READ, "        if (c == '#') {\n            while (c != EOF && c != '\\n' && c != '\\r') {",
     "        if (c == '#') {\n            while (c != EOF && c != '\\n') {"),
    ("boundary", READ, "if (err->digits < sizeof err->number - 1) {", "if (err->digits < sizeof err->number - 2) {"),
    ("statement", READ, "    ++err->digits;\n", ""),
    ("statement", READ, "    err->digits = 0;\n    while (is_digit(c)) {", "    while (is_digit(c)) {"),
    ("boundary", DESC, "if (e.digits < sizeof e.number) {", "if (e.digits < sizeof e.number - 1) {"),
    ("value", DESC, "\"%.20s... (%\" PRIu64 \" digits)\"", "\"%.19s... (%\" PRIu64 \" digits)\""),
    # The data writer's buffer: the room that the fill and the samples take,
    # not cut to what is left or one more than fits; the fill itself; the
    # length kept after a failed write; the small buffer when the large
    # cannot be had.
    ("value", DATA, "    return n < left ? n : left;", "    return left;"),
    ("boundary", DATA, "const std::size_t n = (s->cap - s->len) / bytes;", "const std::size_t n = (s->cap - s->len) / bytes + 1;"),
    ("statement", DATA, "std::memset(s->buf + s->len, 0, k);", ";"),
    ("statement", DATA, "        s->failed = std::fwrite(s->buf, 1, s->len, s->out) != s->len;\n    }\n    s->len = 0;",
     "        s->failed = std::fwrite(s->buf, 1, s->len, s->out) != s->len;\n        s->len = 0;\n    }"),
    ("value", DATA, "fits_writedatabuffered(out, l, pixels, fallback, sizeof fallback);",
     "fits_writedatabuffered(out, l, pixels, fallback, fits_outbuffer);"),
    ("condition", DATA, "    if (heap != nullptr) {\n        fits_writedatabuffered", "    if (true) {\n        fits_writedatabuffered"),
    ("boundary", DATA, "const std::size_t n = (s->cap - s->len) / bytes;",
     "const std::size_t n = (s->cap - s->len + bytes) / bytes;"),
    # Read errors anywhere; the refill's bound (seen under --sanitize only).
    ("value", READ, "    if (c0 == 'P' && c1 == EOF) {\n        return ended(in, PNM_E_HEADER_EOF, err);",
     "    if (c0 == 'P' && c1 == EOF) {\n        err->code = PNM_E_HEADER_EOF;\n        return PNM_E_HEADER_EOF;"),
    ("condition", READ, "    if (c == EOF && in->err != 0) {\n        return ended(in, PNM_E_HEADER_EOF, err);", "    if (false) {\n        return ended(in, PNM_E_HEADER_EOF, err);"),
    ("condition", READ, "    if (ch == EOF && in->err != 0) {\n        return ended(in, PNM_E_READ, err);", "    if (false) {\n        return ended(in, PNM_E_READ, err);"),
    ("value", READ, "        if (c == EOF) {\n            return ended(in, img->cols == 0 || img->rows == 0 ? PNM_OK : PNM_E_TRUNCATED, err);",
     "        if (c == EOF) {\n            err->code = PNM_E_TRUNCATED;\n            return img->cols == 0 || img->rows == 0 ? PNM_OK : PNM_E_TRUNCATED;"),
    ("boundary", READ, "std::fread(in->buf + keep, 1, in->cap - keep, in->file);", "std::fread(in->buf + keep, 1, in->cap - keep + 4, in->file);"),
    ("value", READ, "std::fread(in->buf + keep, 1, in->cap - keep, in->file);", "std::fread(in->buf + keep, 1, in->cap, in->file);"),
    # The scan's saturation; numbers quoted as written.
    ("condition", READ, "    if (*v < saturated) {", "    if (true) {"),
    ("value", READ, "    if (*v < saturated) {", "    if (*v < saturated * 10) {"),
    ("statement", READ, "    err->digits = 0;  // raw samples have none; each plain one keeps its own\n", ""),
    ("statement", READ, "                err->digits = 0;\n                for (const unsigned char* d = start;",
     "                for (const unsigned char* d = start;"),
    ("value", READ, "for (const unsigned char* d = start; d < p; ++d) {", "for (const unsigned char* d = start + 1; d < p; ++d) {"),
    ("statement", READ, "    err->digits = 0;\n    while (is_digit(ch)) {", "    while (is_digit(ch)) {"),
    ("statement", READ, "        add_digit(&v, ch);\n        keep_digit(err, ch);", "        add_digit(&v, ch);"),
    ("value", DESC, "e.digits > 0 ? num : value, row", "value, row"),
    ("value", DESC, "e.digits > 0 ? num : value, row", "num, row"),
    ("swap", DESC, "                      row, e.cols, e.rows);", "                      row, e.rows, e.cols);"),
    # The magic at the end of the input.
    ("condition", READ, "if (c2 != EOF && !is_space(c2) && c2 != '#') {", "if (!is_space(c2) && c2 != '#') {"),
    # The program's name, inputs that are not regular files, the bound named.
    ("condition", PROC, "    if (name[0] != '\\0') {", "    if (true) {"),
    ("condition", PLATFORM, "return fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode);",
     "return fstat(fileno(f), &st) == 0 && !S_ISREG(st.st_mode);"),
    ("condition", MEMLIMIT, "if (s == PNM_E_TOO_LARGE && err->limit_name == nullptr) {",
     "if (s == PNM_E_TOO_LARGE) {"),
    ("condition", ROWS, "        if (addressable < max_bytes) {", "        if (true) {"),
    # Which pages each span gets, and how far ahead they are faulted in.
    ("value", ROWS, "    return s[2] < lo ? lo : s[2] > hi ? hi : s[2];", "    return lo;"),
    ("value", ROWS, "        return s[0] < s[1] ? s[0] : s[1];", "        return s[1];"),
    ("condition", ROWS, "return f->nhuge < 2 || huge <= ordinary_seconds_per_byte;",
     "return huge <= ordinary_seconds_per_byte;"),
    ("value", ROWS, "constexpr double ordinary_seconds_per_byte = 1 / 1.5e9;",
     "constexpr double ordinary_seconds_per_byte = 1 / 1.2e9;"),
    ("value", ROWS, "f->wait * 2 > pnm_longestwait ? pnm_longestwait : f->wait * 2;", "f->wait * 2;"),
    ("value", ROWS, "            f->wait = 0;  // it may be taking the lead: try it again",
     "            f->wait = 1;"),
    ("statement", ROWS, "        f->since = 0;\n        f->wait = pnm_firstwait;\n", ""),
    ("value", ROWS, "    return both && f->since >= f->wait ? !lead : lead;", "    return lead;"),
    ("condition", ROWS, "        } else if (whole) {", "        } else {"),
    ("value", ROWS, "const bool huge = whole && pnm_hugenext(f);", "const bool huge = pnm_hugenext(f);"),
    ("statement", ROWS, "            f->blind = true;\n", ""),
    ("value", ROWS, "advise = huge == lead ? rows_end - from : to - from;", "advise = to - from;"),
    ("statement", ROWS, "        f->rest_huge = true;\n", ""),
    ("statement", ROWS, "            if (huge == lead) {\n                f->rest_huge = huge;\n            }\n", ""),
    ("condition", ROWS, "    if (row_end > f->ready + 2 * pnm_hugepage) {", "    if (false) {"),
    ("value", ROWS, "        f->ready = (start + pnm_hugepage - 1) / pnm_hugepage * pnm_hugepage;",
     "        f->ready = start / pnm_hugepage * pnm_hugepage;"),
    ("value", PLATFORM, "madvise(from, len, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE) != 0) {",
     "madvise(from, len, MADV_HUGEPAGE) != 0) {"),
    ("value", PLATFORM, "    return f->nseconds == 0 ? seconds : f->seconds[k];", "    return seconds;"),
    ("condition", ROWS, "    if (to > rows_end) {", "    if (false) {"),
    ("statement", ROWS, "        f->ready = 0;  // a new block", "        ;"),
    # A small image: rows of their own size with no advice, the input buffer
    # grown after the header, a limit so large that it is none.
    ("boundary", ROWS, "bool small_block(std::uint64_t bytes) { return bytes < pnm_hugepage; }",
     "bool small_block(std::uint64_t bytes) { return bytes < 1; }"),
    ("condition", ROWS, "    if (small_block(rows_end)) {", "    if (false) {"),
    ("statement", READ, "    std::memcpy(buf, in->buf + in->pos, in->len - in->pos);\n", ""),
    ("statement", READ, "    in->len -= in->pos;\n", ""),
    ("boundary", MEMLIMIT, "return v >= no_limit ? UINT64_MAX : v;", "return v > no_limit ? UINT64_MAX : v;"),
    ("value", MEMLIMIT, "const pnm_memlimit limit = pixels ? pnm_memorylimit(root) : pnm_memlimit{};",
     "const pnm_memlimit limit = pnm_memlimit{};"),
]

# Mutants of the x87 arithmetic, which only a 32-bit x86 build compiles, and
# of what only a 32-bit size_t or rlim_t tells apart (--i686, --pc64).
I686_MUTANTS = [
    ("statement", ARITH, "    std::feclearexcept(FE_INEXACT);\n", ""),
    ("condition", ARITH, "if (!(std::fabs(t) < DBL_MIN) || t == 0) {", "if (true) {"),
    ("condition", ARITH, "if (lowbit == 0) {", "if (lowbit != 0) {"),
    ("value", ARITH, "static const bool wide = long_double_is_wide();", "static const bool wide = true;"),
    ("value", ARITH, "static const bool wide = long_double_is_wide();", "static const bool wide = false;"),
    ("statement", ARITH, "    std::fesetround(FE_TOWARDZERO);\n", ""),
    ("statement", ARITH, "    std::fesetround(mode);\n", ""),
    ("value", ARITH, "t = std::nextafter(t, t < 0 ? -HUGE_VALL : HUGE_VALL);", "t = std::nextafter(t, HUGE_VALL);"),
    ("value", ARITH, "std::ldexp(std::frexp(t, &e), LDBL_MANT_DIG)", "std::ldexp(std::frexp(t, &e), DBL_MANT_DIG)"),
    ("value", ARITH, "volatile long double tiny = 0x1p-54L;", "volatile long double tiny = 0x1p-64L;"),
    ("condition", ARITH, "    return one + tiny != one;", "    return one + tiny == one;"),
    ("condition", PLATFORM, "rl.rlim_cur == RLIM_INFINITY) {", "static_cast<std::uint64_t>(rl.rlim_cur) == UINT64_MAX) {"),
    ("condition", MEMLIMIT, "if (s == PNM_E_TOO_LARGE && err->limit_name == nullptr) {",
     "if (s == PNM_E_TOO_LARGE) {"),
    ("value", ROWS, "const std::uint64_t addressable = SIZE_MAX / block_align * block_align;",
     "const std::uint64_t addressable = SIZE_MAX;"),
    ("condition", ROWS, "    if (whole > SIZE_MAX) {\n        return false;", "    if (false) {\n        return false;"),
]

# Mutants of the loops that stand in for the vector ones; they are compiled
# only with -DKESTRALIN_PORTABLE=ON (--portable).
PORTABLE_MUTANTS = [
    ("swap", READ, "    set_gray(out + 1, v1);\n", "    set_gray(out + 1, v2);\n"),
    ("statement", READ, "    set_gray(out + 3, v3);\n", ""),
    ("value", DATA, "d[1] = static_cast<unsigned char>(w & 0xFFu);", "d[1] = static_cast<unsigned char>(w & 0x7Fu);"),
    ("swap", DATA, "put_sample<bytes>(g + st.step * i, x.g, flip);", "put_sample<bytes>(g + st.step * i, x.b, flip);"),
    ("value", READ, "            out[i].g = raw_sample<bytes>(s, 3 * i + 1);", "            out[i].g = raw_sample<bytes>(s, 3 * i);"),
    ("value", DATA, "        put_sample<bytes>(d + bytes * i, p[i].b, flip);",
     "        put_sample<bytes>(d + bytes * i, p[i].b >> 1, flip);"),
]


def backup_path(build, rel):
    return os.path.join(build, "mutate-backup", rel.replace("/", "__"))


def restore_leftovers(build):
    """Puts back any file that an interrupted earlier run left mutated."""
    folder = os.path.join(build, "mutate-backup")
    if not os.path.isdir(folder):
        return
    for name in os.listdir(folder):
        rel = name.replace("__", "/")
        shutil.copyfile(os.path.join(folder, name), os.path.join(ROOT, rel))
        os.remove(os.path.join(folder, name))
        print(f"restored {rel} from an interrupted run")


def run(cmd, timeout):
    """Runs cmd in a process group of its own, so that a hung test and every
    program it started end with it, on a timeout and on Ctrl-C alike."""
    proc = subprocess.Popen(cmd, cwd=ROOT, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        return "timeout"
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def usable_cpus():
    """The CPUs this process may run on (taskset narrows them), not the machine's."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 4


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="")
    ap.add_argument("--jobs", type=int, default=usable_cpus(),
                    help="parallel build and test jobs (default: the CPUs it may run on)")
    ap.add_argument("--timeout", type=int, default=90, help="seconds for one mutant's suite")
    ap.add_argument("--only", default="", help="only mutants whose file or text contains this")
    ap.add_argument("--ids", default="", help="only the mutants of these numbers (as listed), comma-separated")
    ap.add_argument("--list", action="store_true", help="list the mutants and stop")
    ap.add_argument("--portable", action="store_true", help="the mutants of the portable build's loops")
    ap.add_argument("--sanitize", action="store_true", help="build with the address and undefined-behaviour sanitizers")
    ap.add_argument("--i686", default="", metavar="PREFIX",
                    help="build for 32-bit x86 with the GoogleTest installed under PREFIX; the 32-bit mutants")
    ap.add_argument("--pc64", action="store_true", help="with --i686: -mpc64, the header and layout tests only")
    args = ap.parse_args()
    if args.pc64 and not args.i686:
        ap.error("--pc64 needs --i686")
    folder = "build-mutate" + ("-portable" if args.portable else "") + ("-sanitize" if args.sanitize else "") + \
        ("-i686" if args.i686 else "") + ("-pc64" if args.pc64 else "")
    build = os.path.abspath(args.build or os.path.join(ROOT, folder))
    mutants = PORTABLE_MUTANTS if args.portable else I686_MUTANTS if args.i686 else MUTANTS
    configure = ["-DKESTRALIN_PORTABLE=" + ("ON" if args.portable else "OFF"),
                 "-DKESTRALIN_SANITIZE=" + ("ON" if args.sanitize else "OFF")]
    if args.i686:
        configure += ["-DCMAKE_CXX_COMPILER=i686-linux-gnu-g++", "-DCMAKE_EXE_LINKER_FLAGS=-static",
                      "-DCMAKE_PREFIX_PATH=" + os.path.abspath(args.i686), "-DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON",
                      "-DCMAKE_CXX_FLAGS=" + ("-mpc64" if args.pc64 else "")]
    selection = ["-R", "^(Layout|Header)\\."] if args.pc64 else []

    ids = {int(x) for x in args.ids.split(",") if x}
    chosen = [(i, m) for i, m in enumerate(mutants, 1)
              if args.only in m[1] + m[2] + m[3] and (not ids or i in ids)]
    if args.list:
        for i, (kind, rel, old, new) in chosen:
            print(f"{i:3} {kind:9} {rel}: {old.strip()[:60]!r} -> {new.strip()[:60]!r}")
        return 0

    os.makedirs(os.path.join(build, "mutate-backup"), exist_ok=True)
    restore_leftovers(build)
    for _, (_, rel, old, _) in chosen:
        count = open(os.path.join(ROOT, rel)).read().count(old)
        if count != 1:
            print(f"{rel}: the original text occurs {count} times: {old[:60]!r}")
            return 2

    # SIGTERM and SIGHUP end the run like Ctrl-C, so the finally below restores.
    def interrupt(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, interrupt)
    signal.signal(signal.SIGHUP, interrupt)

    if run(["cmake", "-S", ".", "-B", build, "-DCMAKE_BUILD_TYPE=Release"] + configure, 600) != 0 or \
            run(["cmake", "--build", build, "-j", str(args.jobs)], 1200) != 0:
        print("the unmutated tree does not build")
        return 2
    if run(["ctest", "--test-dir", build, "-j", str(args.jobs)] + selection, args.timeout) != 0:
        print("the suite fails on the unmutated tree")
        return 2

    survivors = []
    unbuilt = []
    started = time.time()
    for n, (i, (kind, rel, old, new)) in enumerate(chosen, 1):
        path = os.path.join(ROOT, rel)
        original = open(path).read()
        shutil.copyfile(path, backup_path(build, rel))
        try:
            with open(path, "w") as f:
                f.write(original.replace(old, new, 1))
            if run(["cmake", "--build", build, "-j", str(args.jobs)], 1200) != 0:
                outcome = "does not build"
                unbuilt.append(i)
            else:
                rc = run(["ctest", "--test-dir", build, "-j", str(args.jobs), "--stop-on-failure",
                          "--timeout", str(args.timeout)] + selection, args.timeout + 30)
                outcome = "killed" if rc != 0 else "LIVES"
                if rc == 0:
                    survivors.append(i)
        finally:
            with open(path, "w") as f:
                f.write(original)
            os.remove(backup_path(build, rel))
        print(f"[{n}/{len(chosen)}] #{i} {outcome}: {kind} in {rel}: {new.strip()[:70]!r}", flush=True)

    # Leave the build matching the restored source.
    run(["cmake", "--build", build, "-j", str(args.jobs)], 1200)
    print(f"\n{len(chosen)} mutants in {time.time() - started:.0f} s: {len(chosen) - len(survivors) - len(unbuilt)} killed, "
          f"{len(survivors)} live, {len(unbuilt)} do not build")
    for i in survivors:
        kind, rel, old, new = mutants[i - 1]
        print(f"  lives #{i} {kind} {rel}:\n      {old.strip()!r}\n   -> {new.strip()!r}")
    return 1 if survivors else 0


if __name__ == "__main__":
    sys.exit(main())
