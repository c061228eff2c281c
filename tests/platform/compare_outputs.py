#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs a kestralin built for another platform (through an emulator or a
compatibility layer) beside the native build and requires byte-identical
output on every sample in examples/ and on a generated matrix: every PNM
variant, maximum values 1, 255, 256, 32767, 32768 and 65535, with and without
options. Also requires exit status 1 and empty standard output for misuse and
a bad image, and the program's name without a directory or ".exe".

  compare_outputs.py --reference build/kestralin --candidate "qemu-s390x k"
      [--examples DIR] [--input-forms] [--closed-pipe] [--names]

--input-forms also reads each matrix image from standard input and from "-";
--closed-pipe requires a closed output pipe to be reported as an output error
(status 1) with the write's own reason, for platforms without SIGPIPE;
--names converts files named in Greek, Japanese and accented letters, and
requires the same message as the native build's, name and all, for a missing
one and for a directory; one line with the name escaped for names that hold
control characters; and the program's own name in UTF-8 when it is renamed
"café".
"""
import argparse
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

MAXVALS = [1, 255, 256, 32767, 32768, 65535]
OPTIONS = [[], ["-min", "-1.5", "-max", "1e3"], ["-min", "-7.6e3", "-max", "0.1585"]]
# Bytes that a text stream would translate or take for the end of the file.
TEXT_BYTES = [0x0D, 0x0A, 0x1A, 0x0A]
# Names outside any one code page, and one inside the Western one.
NAMES = ["αβγ.pgm", "日本語の画像.pgm", "café-Ünïcödé.pgm"]
# Names with control characters, as messages write them (0x.. for each).
CONTROL_NAMES = [("no\nsuch.pgm", "no0x0asuch.pgm"), ("x\x1b]0;title\x07.pgm", "x0x1b]0;title0x07.pgm"),
                 ("tab\tdel\x7f.pgm", "tab0x09del0x7f.pgm")]
# What a write into a pipe that nobody reads may fail with: EPIPE, or the C
# runtime's EINVAL on Windows (ERROR_NO_DATA). Never a reason left over from
# something else, such as a failed open's "No such file or directory".
WRITE_REASONS = [b"Broken pipe", b"Invalid argument"]
# A compatibility layer hands the program its arguments as the locale spells them.
UTF8_ENV = dict(os.environ, LC_ALL="C.UTF-8")


def samples(count, maxval, seed):
    """Deterministic samples covering 0, maxval and the text bytes."""
    out = []
    x = seed
    for i in range(count):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out.append(x % (maxval + 1))
    fixed = [0, maxval] + [b for b in TEXT_BYTES if b <= maxval]
    out[: len(fixed)] = fixed
    return out


def be(values, maxval):
    if maxval < 256:
        return bytes(values)
    return b"".join(bytes([v >> 8, v & 0xFF]) for v in values)


def matrix(w=9, h=4):
    """(name, bytes) for every variant and maximum value."""
    images = []
    bits = samples(w * h, 1, 7)
    images.append(("p1", b"P1\n%d %d\n" % (w, h) + b" ".join(b"%d" % v for v in bits) + b"\n"))
    rows = []
    for y in range(h):
        row = bits[y * w:(y + 1) * w]
        row += [0] * (-len(row) % 8)
        rows.append(bytes(int("".join(map(str, row[i:i + 8])), 2) for i in range(0, len(row), 8)))
    images.append(("p4", b"P4\n%d %d\n" % (w, h) + b"".join(rows)))
    for m in MAXVALS:
        for planes, plain, raw in ((1, b"P2", b"P5"), (3, b"P3", b"P6")):
            v = samples(w * h * planes, m, m + planes)
            head = b"%d %d\n%d\n" % (w, h, m)
            images.append(("%s-%d" % (plain.decode(), m), plain + b"\n" + head + b" ".join(b"%d" % s for s in v)))
            images.append(("%s-%d" % (raw.decode(), m), raw + b"\n" + head + be(v, m)))
    return images


def run(cmd, args, stdin_bytes=None):
    p = subprocess.run(cmd + args, input=stdin_bytes if stdin_bytes is not None else b"",
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120, env=UTF8_ENV)
    return p.returncode, p.stdout, p.stderr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reference", required=True)
    ap.add_argument("--candidate", required=True)
    ap.add_argument("--examples", default=os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
    ap.add_argument("--input-forms", action="store_true")
    ap.add_argument("--closed-pipe", action="store_true")
    ap.add_argument("--names", action="store_true")
    a = ap.parse_args()
    ref = shlex.split(a.reference)
    cand = shlex.split(a.candidate)
    failures = []
    retried = []
    checked = 0

    def same(what, args, stdin_bytes=None):
        nonlocal checked
        checked += 1
        want = run(ref, args, stdin_bytes)
        got = run(cand, args, stdin_bytes)
        # The compatibility layer now and then fails a run before the program
        # starts: status 1 and not a byte on either stream, which the program
        # itself never gives. Such a run is tried again, and counted.
        for _ in range(2):
            if got[0] == 0 or got[1] or got[2]:
                break
            retried.append(what)
            got = run(cand, args, stdin_bytes)
        if want[0] != 0 or not want[1]:
            failures.append("%s: the native build failed (%d): %s" % (what, want[0], want[2].decode(errors="replace")))
        elif got[:2] != want[:2]:
            failures.append("%s: status %d, %d bytes, first difference at %s; stderr %r" % (
                what, got[0], len(got[1]), next((i for i, (x, y) in enumerate(zip(got[1], want[1])) if x != y),
                                                min(len(got[1]), len(want[1]))), got[2][:200]))

    with tempfile.TemporaryDirectory() as tmp:
        for name in sorted(os.listdir(a.examples)):
            path = os.path.join(a.examples, name)
            if name.endswith((".pbm", ".pgm", ".ppm")):
                for opts in OPTIONS:
                    same("%s %s" % (name, " ".join(opts)), opts + [path])
        for name, data in matrix():
            path = os.path.join(tmp, name + ".pnm")
            with open(path, "wb") as f:
                f.write(data)
            for opts in OPTIONS:
                same("%s %s" % (name, " ".join(opts)), opts + [path])
            if a.input_forms:
                same(name + " from standard input", [], data)
                same(name + ' from "-"', ["-"], data)

        # Refusals: status 1, nothing on standard output, the bare name.
        bad = os.path.join(tmp, "short.pgm")
        with open(bad, "wb") as f:
            f.write(b"P5 4 4 255\n\x0a\x0d\x1a")
        for what, args, expect in (("usage", ["-x"], b"usage: kestralin "),
                                   ("bad image", [bad], b"kestralin: "),
                                   ("missing file", [os.path.join(tmp, "none.pgm")], b"kestralin: ")):
            checked += 1
            st, out, err = run(cand, args)
            if st != 1 or out or not err.startswith(expect) or err.count(b"\n") != 1:
                failures.append("%s: status %d, %d bytes out, stderr %r" % (what, st, len(out), err[:200]))

        if a.names:
            image = dict(matrix())["P5-255"]
            for name in NAMES:
                path = os.path.join(tmp, name)
                with open(path, "wb") as f:
                    f.write(image)
                same(name, [path])
            os.mkdir(os.path.join(tmp, "φάκελος"))
            for what, name, reason in (("missing name", "λείπει.pgm", b"No such file or directory"),
                                       ("directory", "φάκελος", b"Is a directory")):
                checked += 1
                path = os.path.join(tmp, name)
                want = b"kestralin: cannot open '%s': %s\n" % (path.encode(), reason)
                got = run(cand, [path])
                native = run(ref, [path])
                # Windows ends the lines of its text streams with CR LF.
                if got[:2] != (1, b"") or got[2].replace(b"\r\n", b"\n") != want or native != (1, b"", want):
                    failures.append("%s: status %d, %d bytes out, stderr %r (native %r)" % (
                        what, got[0], len(got[1]), got[2][:200], native[2][:200]))

            # A name the system may not even allow: the reason may differ
            # from the native one, the escaped name and the one line may not.
            for name, shown in CONTROL_NAMES:
                checked += 1
                path = os.path.join(tmp, name)
                head = b"kestralin: cannot open '%s': " % os.path.join(tmp, shown).encode()
                for who, cmd in (("candidate", cand), ("native", ref)):
                    st, out, err = run(cmd, [path])
                    err = err.replace(b"\r\n", b"\n")
                    if st != 1 or out or not err.startswith(head) or err.count(b"\n") != 1 or \
                            len(err) <= len(head) + 1:
                        failures.append("%s, %s: status %d, %d bytes out, stderr %r" % (
                            shown, who, st, len(out), err[:200]))

            # Renamed, the program calls itself by its new name, in UTF-8.
            prog = cand[-1]
            renamed = os.path.join(tmp, "café" + (".exe" if prog.lower().endswith(".exe") else ""))
            shutil.copy(prog, renamed)
            usage = b"usage: caf\xc3\xa9 [-max f] [-min f] [pnmfile]\n"
            for what, args, want_out, want_err in (
                    ("usage", ["-x"], b"", usage),
                    ("--help", ["--help"], usage, b""),
                    ("missing file", [os.path.join(tmp, "none.pgm")], b"",
                     b"caf\xc3\xa9: cannot open '%s': No such file or directory\n" % os.path.join(tmp, "none.pgm").encode())):
                checked += 1
                st, out, err = run(cand[:-1] + [renamed], args)
                out = out.replace(b"\r\n", b"\n")
                err = err.replace(b"\r\n", b"\n")
                if st != (0 if want_out else 1) or not out.startswith(want_out) or (out and not want_out) or \
                        err != want_err:
                    failures.append("renamed program, %s: status %d, stdout %r, stderr %r" % (
                        what, st, out[:100], err[:200]))

        if a.closed_pipe:
            # A reader that takes nothing and goes: the writer must say so.
            big = os.path.join(tmp, "big.pgm")
            with open(big, "wb") as f:
                f.write(b"P5 2000 2000 255\n" + bytes(2000 * 2000))
            checked += 1
            r, w = os.pipe()
            os.close(r)
            p = subprocess.run(cand + [big], stdout=w, stderr=subprocess.PIPE, timeout=120)
            os.close(w)
            err = p.stderr.replace(b"\r\n", b"\n")
            if p.returncode != 1 or err not in [b"kestralin: error writing output: %s\n" % r for r in WRITE_REASONS]:
                failures.append("closed pipe: status %d, stderr %r" % (p.returncode, p.stderr[:200]))

    for f in failures:
        print("FAIL " + f)
    for r in retried:
        print("retried (no output, no message): " + r)
    print("%d comparisons and checks, %d failures" % (checked, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
