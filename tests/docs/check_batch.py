#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""contrib/kestralin-batch over awkward names, bad images and interrupts.

    check_batch.py KESTRALIN SOURCE_DIR

Every good output must be byte for byte what kestralin writes of the image run
alone; the failure list must name exactly the bad images, in the input's
order, one line each with control characters and bytes that are not UTF-8
escaped; an interrupted batch must leave no temporary and no partial .fits,
and the same command again must convert only what is missing or older than
its image. Exit status 0 passed, 1 failed.
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

KESTRALIN, SRC = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
BATCH = os.path.join(SRC, "contrib", "kestralin-batch")
ENV = dict(os.environ, LC_ALL="C")
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
    return ok


def escaped(name):
    """A name as kestralin writes it in messages, worked out from UTF-8's rules:
    a byte that is a control character, or not part of a valid sequence of a
    character above U+009F (or printable ASCII), is written as 0x.."""
    out, i = "", 0
    while i < len(name):
        c = name[i]
        n = 1 if 0x20 <= c < 0x7F else 2 if 0xC2 <= c <= 0xDF else 3 if 0xE0 <= c <= 0xEF else \
            4 if 0xF0 <= c <= 0xF4 else 0
        try:
            ch = name[i:i + n].decode("utf-8") if n else ""
        except UnicodeDecodeError:
            ch = ""
        if len(ch) == 1 and (n == 1 or ord(ch) > 0x9F):
            out += ch
            i += n
        else:
            out += "0x%02x" % c
            i += 1
    return out


def raw_pgm(w, h, seed):
    return b"P5 %d %d 255\n" % (w, h) + bytes((seed * 7 + i * 13) % 256 for i in range(w * h))


def direct(folder, name, options=()):
    """kestralin run alone on name in folder: (status, stdout, stderr)."""
    arg = b"./" + name if name.startswith(b"-") else name
    r = subprocess.run([KESTRALIN, *options, os.fsdecode(arg)], cwd=folder, env=ENV, capture_output=True)
    return r.returncode, r.stdout, r.stderr.decode("utf-8", "replace")


def batch(folder, names, args=(), converter=KESTRALIN, **kw):
    feed = b"".join(n + b"\0" for n in names)
    return subprocess.run(["bash", BATCH, "-k", converter, *args], cwd=folder, input=feed, env=ENV,
                          capture_output=True, **kw)


def temporaries(folder):
    return sorted(n for n in os.listdir(folder) if b".fits.part" in os.fsencode(n))


def fits_of(folder, name):
    return os.path.join(os.fsencode(folder), name + b".fits")


def check_outputs(folder, good, bad, what, options=()):
    for name in good:
        _, want, _ = direct(folder, name, options)
        path = fits_of(folder, name)
        if check(os.path.exists(path), "%s: no output for %r" % (what, name)):
            check(open(path, "rb").read() == want, "%s: the output of %r is not kestralin's own" % (what, name))
    for name in bad:
        check(not os.path.exists(fits_of(folder, name)), "%s: the bad image %r left an output" % (what, name))
    check(temporaries(folder) == [], "%s: temporary files left: %s" % (what, temporaries(folder)))


def awkward_folder(folder):
    """Writes the images; returns (the list in order, the good, the bad)."""
    good = {
        b"x.pgm": raw_pgm(5, 3, 1),
        b"x.ppm": b"P6 2 2 255\n" + bytes(range(12)),  # the same stem as x.pgm
        b"two words.pgm": raw_pgm(4, 4, 2),
        b"it's \"quoted\".pbm": b"P1 3 2 1 0 1 1 0 0",
        b"-dash.pgm": raw_pgm(3, 3, 3),  # an option, were it passed as it is
        b"new\nline.pgm": raw_pgm(2, 5, 4),
        "café 画像.pgm".encode(): b"P2 2 2 65535 0 1 65534 65535\n",
    }
    bad = {
        b"truncated.pgm": raw_pgm(8, 8, 5)[:40],
        b"garbage.pgm": b"not an image at all\n",
        b"esc\x1b]0;title\x07.pgm": b"P5 4 4 255\n\x01",
        b"\xff\xfe latin\xe9.pgm": b"P7\n",
        b"line\nbreak bad.pgm": b"P2 2 2 255 1 2 3\n",
        b"next line\xc2\x85.pgm": b"P5 4 4 255\n\x00",  # U+0085, a C1 control
    }
    for name, data in {**good, **bad}.items():
        with open(os.path.join(os.fsencode(folder), name), "wb") as f:
            f.write(data)
    missing = b"no such image.pgm"
    order = [b"truncated.pgm", b"x.pgm", b"new\nline.pgm", b"esc\x1b]0;title\x07.pgm", b"x.ppm", missing,
             b"two words.pgm", b"garbage.pgm", b"-dash.pgm", b"\xff\xfe latin\xe9.pgm", b"it's \"quoted\".pbm",
             "café 画像.pgm".encode(), b"line\nbreak bad.pgm", b"next line\xc2\x85.pgm"]
    return order, list(good), list(bad) + [missing]


def check_awkward(folder):
    order, good, bad = awkward_folder(folder)
    # Many jobs at once for a handful of images, so that the same-stem pair
    # and everything else may run side by side.
    r = batch(folder, order, ["-j", "16"])
    check(r.returncode == 1, "awkward names: status %d, not 1 for the bad images" % r.returncode)
    want = "".join(escaped(n) + "\n" for n in order if n in bad)
    check(r.stdout.decode() == want, "awkward names: the failure list is\n%s\nnot\n%s" % (r.stdout.decode(), want))
    # Each reason is kestralin's own message, after the name.
    reasons = sorted(r.stderr.decode().splitlines())
    want_reasons = sorted(escaped(n) + ": " + direct(folder, n)[2].strip() for n in bad)
    check(reasons == want_reasons, "awkward names: the reasons are\n%s\nnot\n%s" % (reasons, want_reasons))
    check_outputs(folder, good, bad, "awkward names")

    # Again: nothing up to date is converted anew, the bad still fail.
    stamps = {n: os.stat(fits_of(folder, n)).st_mtime_ns for n in good}
    time.sleep(0.05)
    r = batch(folder, order)
    check(r.returncode == 1 and r.stdout.decode() == want, "run again: status %d, list %r" % (r.returncode, r.stdout))
    check(all(os.stat(fits_of(folder, n)).st_mtime_ns == stamps[n] for n in good),
          "run again: an up-to-date output was written again")
    # An image newer than its output, and an output lost, are converted again.
    changed, lost = b"x.pgm", b"two words.pgm"
    with open(os.path.join(os.fsencode(folder), changed), "wb") as f:
        f.write(raw_pgm(6, 2, 9))
    future = time.time() + 10
    os.utime(os.path.join(os.fsencode(folder), changed), (future, future))
    os.remove(fits_of(folder, lost))
    r = batch(folder, order)
    check(r.returncode == 1, "changed images: status %d" % r.returncode)
    check_outputs(folder, good, bad, "changed images")
    check(all(os.stat(fits_of(folder, n)).st_mtime_ns == stamps[n] for n in good if n not in (changed, lost)),
          "changed images: an unchanged image was converted again")


def check_options_and_usage(folder):
    name = b"x.pgm"
    with open(os.path.join(folder, "x.pgm"), "wb") as f:
        f.write(raw_pgm(7, 7, 6))
    r = batch(folder, [name], ["-j", "1", "--", "-min", "-1", "-max", "3"])
    check(r.returncode == 0 and r.stdout == b"" and r.stderr == b"", "options: status %d, %r" % (r.returncode, r.stderr))
    check_outputs(folder, [name], [], "options", ["-min", "-1", "-max", "3"])
    r = batch(folder, [])
    check(r.returncode == 0 and r.stdout == b"" and r.stderr == b"", "an empty list: status %d" % r.returncode)
    for args in (["-j", "0"], ["-j", "x"], ["-j", "100000"], ["-j", "4611686018427387904"], ["-q"]):
        r = batch(folder, [name], args)
        check(r.returncode == 2 and r.stdout == b"" and r.stderr.startswith(b"usage: "),
              "%s: status %d, %r" % (args, r.returncode, r.stderr))
    r = batch(folder, [name], converter=os.path.join(folder, "no-such-converter"))
    check(r.returncode == 2 and r.stdout == b"" and b"cannot find the converter" in r.stderr,
          "a missing converter: status %d, %r" % (r.returncode, r.stderr))


def write_script(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)


def check_killed(folder):
    """A converter killed (as at a memory limit) says nothing; the batch does."""
    killed = os.path.join(folder, "killed")
    write_script(killed, 'printf "SIMPLE  =" ; kill -KILL $$\n')
    name = b"k\tk.pgm"
    with open(os.path.join(os.fsencode(folder), name), "wb") as f:
        f.write(raw_pgm(2, 2, 7))
    r = batch(folder, [name], converter=killed)
    check(r.returncode == 1 and r.stdout == b"k0x09k.pgm\n", "killed: status %d, list %r" % (r.returncode, r.stdout))
    check(r.stderr == b"k0x09k.pgm: kestralin-batch: the converter was killed by signal 9 (KILL)\n",
          "killed: the reason is %r" % r.stderr)
    check_outputs(folder, [], [name], "killed")


def check_interrupts(folder):
    """Ctrl-C (SIGINT to the batch's process group) and a kill of the batch
    alone, while conversions are half-written."""
    # Half the output first, then the rest, as a large image is written.
    body = ('"$0.real" "$@" > "$0.$$" || exit; head -c 1440 "$0.$$"; sleep 0.2; '
            'tail -c +1441 "$0.$$"; rm -f "$0.$$"\n')
    slow = os.path.join(folder, "slow")
    # One that finishes its image though interrupted: its worker removes the
    # temporary file only after xargs has ended.
    stubborn = os.path.join(folder, "stubborn")
    write_script(slow, body)
    write_script(stubborn, "trap '' INT TERM HUP\n" + body)
    for script in (slow, stubborn):
        os.symlink(KESTRALIN, script + ".real")
    names = [b"img %02d.pgm" % i for i in range(24)]
    for i, name in enumerate(names):
        with open(os.path.join(os.fsencode(folder), name), "wb") as f:
            f.write(raw_pgm(40, 30, i))
    feed = b"".join(n + b"\0" for n in names)
    for sig, group, delay, converter in [(signal.SIGINT, True, 0.3, slow), (signal.SIGTERM, False, 0.5, slow),
                                         (signal.SIGHUP, False, 0.1, slow), (signal.SIGINT, True, 0.05, slow),
                                         (signal.SIGINT, True, 0.3, stubborn), (signal.SIGTERM, False, 0.3, stubborn)]:
        what = "%s to the %s after %.2f s, %s converter" % (sig.name, "group" if group else "batch", delay,
                                                           os.path.basename(converter))
        for name in names:
            if os.path.exists(fits_of(folder, name)):
                os.remove(fits_of(folder, name))
        p = subprocess.Popen(["bash", BATCH, "-j", "4", "-k", converter], cwd=folder, env=ENV, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        p.stdin.write(feed)
        p.stdin.close()
        time.sleep(delay)
        if group:
            os.killpg(p.pid, sig)
        else:
            p.send_signal(sig)
        try:
            p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            check(False, what + ": the batch did not end")
            continue
        p.stdout.close()
        p.stderr.close()
        check(p.returncode == -sig, "%s: status %d, not killed by the signal" % (what, p.returncode))
        done = [n for n in names if os.path.exists(fits_of(folder, n))]
        check(len(done) < len(names), what + ": every image was converted before the interrupt")
        check_outputs(folder, done, [], what)
        stamps = {n: os.stat(fits_of(folder, n)).st_mtime_ns for n in done}
        r = batch(folder, names, ["-j", "4"], converter=converter)
        check(r.returncode == 0 and r.stdout == b"", what + ": then run again, status %d" % r.returncode)
        check_outputs(folder, names, [], what + ", then run again")
        check(all(os.stat(fits_of(folder, n)).st_mtime_ns == stamps[n] for n in done),
              what + ": run again, an image converted before the interrupt was converted again")


def main():
    for fn in (check_awkward, check_options_and_usage, check_killed, check_interrupts):
        with tempfile.TemporaryDirectory(prefix="kestralin-batch-") as folder:
            before = len(failures)
            fn(folder)
            print("%s: %s" % ("ok" if len(failures) == before else "FAILED", fn.__name__))
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
