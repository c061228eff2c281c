#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Conformance of kestralin's output with the FITS world's own readers.

Generates small, non-square, non-symmetric images of every PNM variant and
maximum value, converts each with several option sets, and has three
independent readers check every output:

  1. fitsverify: no errors and no warnings;
  2. astropy (with numpy): shape, plane and row order, and physical values;
  3. cfitsio: through a small reader of ours built on the library, and
     cfitsio's own fitscopy.

Exit status: 0 all passed, 1 a failure, 77 skipped (a reader is missing and
CI is not set; under CI a missing reader is a failure).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

INSTALL = "apt-get install fitsverify libcfitsio-bin libcfitsio-dev python3-astropy python3-numpy"
W, H = 5, 3

VARIANTS = [  # magic, planes, plain, bilevel
    ("P1", 1, True, True), ("P2", 1, True, False), ("P3", 3, True, False),
    ("P4", 1, False, True), ("P5", 1, False, False), ("P6", 3, False, False),
]
MAXVALS = [1, 255, 256, 1000, 32767, 32768, 65535]
OPTIONS = {
    "none": [],
    "positive": ["-min", "10", "-max", "20"],
    "negative": ["-min", "-100", "-max", "-50"],
    "equal": ["-min", "5", "-max", "5"],
    "reversed": ["-min", "20", "-max", "10"],
    "exponent3": ["-min", "-1e-150", "-max", "1e150"],
    "abbreviated": ["--mi", "0.5", "-ma", "2.5e2"],
    # Physical values far from 0 with a small step: the offset form's BZERO
    # must keep every digit it needs.
    "offset100": ["-min", "100", "-max", "101"],
    "offset1e6": ["-min", "1e6", "-max", "1000001"],
}


def samples(planes, maxval, bilevel):
    """planes x H x W samples: 0 and maxval both present, no symmetry."""
    out = []
    for k in range(planes):
        plane = []
        for y in range(H):
            row = []
            for x in range(W):
                if bilevel:
                    v = 1 if (x * 3 + y * 5 + x * y) % 4 < 2 else 0
                else:
                    v = ((x * 7 + y * 13 + k * 5 + 1) * 2654435761) % (maxval + 1)
                row.append(v)
            plane.append(row)
        out.append(plane)
    if not bilevel:
        out[0][0][0] = 0
        out[-1][H - 1][W - 1] = maxval
    return out


def pnm_bytes(magic, planes, plain, bilevel, maxval, s):
    head = "%s\n# conformance image\n%d %d\n" % (magic, W, H)
    if not bilevel:
        head += "%d\n" % maxval
    body = bytearray()
    if bilevel:
        # In the file 1 is black; the reader gives white (0 in the file) as 1.
        bits = [[1 - s[0][y][x] for x in range(W)] for y in range(H)]
        if plain:
            body += "\n".join(" ".join(str(b) for b in row) for row in bits).encode() + b"\n"
        else:
            for row in bits:
                for i in range(0, W, 8):
                    byte = 0
                    for j in range(8):
                        byte = byte << 1 | (row[i + j] if i + j < W else 0)
                    body.append(byte)
        return head.encode() + bytes(body)
    pixels = [[[s[k][y][x] for k in range(planes)] for x in range(W)] for y in range(H)]
    if plain:
        body += "\n".join(" ".join(" ".join(str(v) for v in px) for px in row)
                          for row in pixels).encode() + b"\n"
    else:
        width = 1 if maxval < 256 else 2
        for row in pixels:
            for px in row:
                for v in px:
                    body += v.to_bytes(width, "big")
    return head.encode() + bytes(body)


def scale_of(opts, maxval):
    datamin, datamax = 0.0, float(maxval)
    i = 0
    while i < len(opts):
        key, val = opts[i].lstrip("-"), float(opts[i + 1])
        if key.startswith("mi"):
            datamin = val
        else:
            datamax = val
        i += 2
    return datamin, (datamax - datamin) / maxval


class Checker:
    def __init__(self):
        self.failures = []
        self.checked = 0

    def fail(self, case, what):
        self.failures.append("%s: %s" % (case, what))


def close(got, want, tol):
    return abs(got - want) <= tol


def check_values(chk, case, reader, values, want, bscale, bzero, stored, offset=False):
    """values and want flat in FITS order; stored the array's raw integers.

    In the offset form BZERO is exact, so what remains is BSCALE's 7 digits
    times at most 32768 stored steps: well within 0.02 of a step."""
    exact = bscale == 1.0
    for i, (g, w) in enumerate(zip(values, want)):
        if offset:
            tol = 0.02 * abs(bscale)
        else:
            tol = 0.0 if exact else 1e-6 * (abs(bzero) + abs(bscale) * abs(stored[i])) + 1e-300
        if not close(float(g), w, tol):
            chk.fail(case, "%s: value %d is %r, expected %r" % (reader, i, g, w))
            return


def run(args):
    missing = []
    if shutil.which("fitsverify") is None:
        missing.append("fitsverify")
    if shutil.which("fitscopy") is None:
        missing.append("fitscopy (libcfitsio-bin)")
    if not args.cfitsio_read or not os.access(args.cfitsio_read, os.X_OK):
        missing.append("the cfitsio reader (libcfitsio-dev, then reconfigure)")
    try:
        import numpy as np
        from astropy.io import fits
    except ImportError:
        missing.append("astropy and numpy for /usr/bin/python3")
    if missing:
        msg = "missing: %s; install with: %s" % (", ".join(missing), INSTALL)
        if os.environ.get("CI") == "true":
            print("FAILED under CI: " + msg)
            return 1
        print("SKIPPED: " + msg)
        return 77

    chk = Checker()
    tmp = tempfile.mkdtemp(prefix="kestralin-conformance-")
    cases = []  # (name, path, planes, maxval, opts, samples)
    try:
        for magic, planes, plain, bilevel in VARIANTS:
            for maxval in ([1] if bilevel else MAXVALS):
                s = samples(planes, maxval, bilevel)
                data = pnm_bytes(magic, planes, plain, bilevel, maxval, s)
                for oname, opts in OPTIONS.items():
                    name = "%s-max%d-%s" % (magic, maxval, oname)
                    path = os.path.join(tmp, name + ".fits")
                    with open(path, "wb") as out:
                        r = subprocess.run([args.kestralin] + opts, input=data, stdout=out,
                                           stderr=subprocess.PIPE)
                    if r.returncode != 0 or r.stderr:
                        chk.fail(name, "kestralin exit %d: %s" % (r.returncode, r.stderr.decode()))
                        continue
                    cases.append((name, path, planes, maxval, opts, s))

        # 1. fitsverify, all files in one run, one line each with -q.
        paths = [c[1] for c in cases]
        r = subprocess.run(["fitsverify", "-q"] + paths, stdout=subprocess.PIPE, text=True)
        lines = {}
        for line in r.stdout.splitlines():
            for p in paths:
                if p in line:
                    lines[p] = line
        for name, path, planes, maxval, opts, s in cases:
            line = lines.get(path, "")
            if name.endswith("-equal"):
                # -min equal to -max asks for BSCALE 0: every sample stands for
                # one value. fitsverify warns of exactly that and nothing else.
                full = subprocess.run(["fitsverify", path], stdout=subprocess.PIPE, text=True).stdout
                warnings = [l for l in full.splitlines() if l.startswith("*** Warning")]
                errors = [l for l in full.splitlines() if l.startswith("*** Error")]
                if errors or len(warnings) != 1 or "scaling factor is 0" not in warnings[0]:
                    chk.fail(name, "fitsverify: %s" % (warnings + errors))
            elif not line.startswith("verification OK"):
                chk.fail(name, "fitsverify: " + (line or "no report"))

        # 2. astropy.
        for name, path, planes, maxval, opts, s in cases:
            datamin, bscale = scale_of(opts, maxval)
            flat = [v for plane in s for row in plane for v in row]
            want = [datamin + bscale * v for v in flat]
            shape = (3, H, W) if planes == 3 else (H, W)
            with fits.open(path) as hdul:
                if len(hdul) != 1:
                    chk.fail(name, "astropy: %d HDUs" % len(hdul))
                if not opts and maxval > 32767:
                    data = hdul[0].data
                    if data.dtype != np.uint16:
                        chk.fail(name, "astropy: dtype %s, expected uint16" % data.dtype)
                    if data.shape != shape or data.flatten().tolist() != flat:
                        chk.fail(name, "astropy: unsigned data differ from the samples")
                    continue
            with fits.open(path, do_not_scale_image_data=True) as hdul:
                hdr = hdul[0].header
                if hdul[0].data.shape != shape:
                    chk.fail(name, "astropy: shape %s, expected %s" % (hdul[0].data.shape, shape))
                    continue
                raw = hdul[0].data.astype(np.int64).flatten().tolist()
                hz, hs = float(hdr["BZERO"]), float(hdr["BSCALE"])
            if bscale == 1.0 and datamin == 0.0:
                # Integer data: exact, and in the image's own order.
                check_values(chk, name, "astropy", [hz + hs * v for v in raw], want, 1.0, 0.0, raw)
                continue
            if maxval > 32767:
                # astropy's float64 reading of the header over the stored
                # integers (its own scaling is float32).
                check_values(chk, name, "astropy float64", [hz + hs * v for v in raw], want, bscale, hz, raw,
                             offset=True)
            elif max(abs(w) for w in want) < 1e38:
                with fits.open(path) as hdul:
                    scaled = hdul[0].data.astype(np.float64).flatten().tolist()
                check_values(chk, name, "astropy", scaled, want, bscale, hz, raw)
            else:
                # Beyond float32, which astropy scales 8- and 16-bit data into:
                # check its reading of the header and the stored integers.
                check_values(chk, name, "astropy header", [hz + hs * v for v in raw], want, bscale, hz, raw)

        # 3. cfitsio: our reader on the library, then fitscopy.
        r = subprocess.run([args.cfitsio_read] + paths, stdout=subprocess.PIPE, text=True)
        reports = {}
        for line in r.stdout.splitlines():
            reports[line.split(" ", 1)[0]] = line.split()
        for name, path, planes, maxval, opts, s in cases:
            f = reports.get(path)
            if f is None:
                chk.fail(name, "cfitsio: no report")
                continue
            fields = dict(zip(f[1::2], f[2::2]))
            if fields.get("status") != "0":
                chk.fail(name, "cfitsio: status " + " ".join(f[1:]))
                continue
            datamin, bscale = scale_of(opts, maxval)
            want_keys = 11 if planes == 3 else 10
            bitpix = 16 if maxval > 255 else 8
            axes = [W, H, 3 if planes == 3 else 0]
            if int(fields["keys"]) != want_keys or int(fields["bitpix"]) != bitpix:
                chk.fail(name, "cfitsio: keys %s bitpix %s" % (fields["keys"], fields["bitpix"]))
            got_axes = [int(x) for x in f[f.index("axes") + 1:f.index("axes") + 4]]
            if got_axes != axes:
                chk.fail(name, "cfitsio: axes %s, expected %s" % (got_axes, axes))
            values = [float(x) for x in f[f.index("values") + 1:]]
            flat = [v for plane in s for row in plane for v in row]
            want = [datamin + bscale * v for v in flat]
            if len(values) != len(want):
                chk.fail(name, "cfitsio: %d values, expected %d" % (len(values), len(want)))
                continue
            stored = [v - 32768 if maxval > 32767 else v for v in flat]
            check_values(chk, name, "cfitsio", values, want, bscale, float(f[f.index("bzero") + 1]), stored,
                         offset=maxval > 32767)
            copy = path + ".copy.fits"
            c = subprocess.run(["fitscopy", path, copy], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True)
            if c.returncode != 0 or not os.path.exists(copy):
                chk.fail(name, "fitscopy: exit %d: %s" % (c.returncode, c.stdout))
            else:
                with open(path, "rb") as a, open(copy, "rb") as b:
                    if a.read()[2880:] != b.read()[2880:]:
                        chk.fail(name, "fitscopy: the copied data array differs")
            chk.checked += 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    for f in chk.failures:
        print("FAIL " + f)
    bad = len({f.split(":")[0] for f in chk.failures})
    print("%d outputs checked by fitsverify, astropy and cfitsio; %d with failures" % (len(cases), bad))
    return 1 if chk.failures or not cases else 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--kestralin", required=True)
    p.add_argument("--cfitsio-read", default="")
    sys.exit(run(p.parse_args()))


if __name__ == "__main__":
    main()
