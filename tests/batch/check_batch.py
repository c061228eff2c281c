#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""kestralin-batch end to end, over awkward names, bad images, hostile
outputs, interrupts and a control group's memory limit.

    check_batch.py KESTRALIN_BATCH KESTRALIN

Every output must be byte for byte what `kestralin [OPTIONS] IMAGE` writes
run alone, with the image's modification time; the failure list must name
exactly the failed images in the list's order, escaped as kestralin escapes
names, each reason being kestralin's own line after the name; nothing
partial and no temporary may be left, whatever the batch meets. Each check
runs in a folder of the test's own; every process it starts is stopped by its
PID at the end. Set KESTRALIN_BATCH_SEED to repeat the random interrupts,
KESTRALIN_BATCH_CHECKS to a list of checks (check_sigkill,check_stdin) to run
only those.

Exit status: 0 passed, 1 failed, 77 passed but the control-group check could
not run here (not root, or no version-1 memory controller, and CI not set).
"""
import errno
import os
import pty
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import traceback

BATCH, KESTRALIN = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
ENV = dict(os.environ, LC_ALL="C")
ENV.pop("TERM", None)
SEED = int(os.environ.get("KESTRALIN_BATCH_SEED", str(int(time.time()))))
TEMP = re.compile(rb"^\.kestralin-[0-9a-f]{16}\.part$")
failures = []
started = []  # every batch the test started, stopped by PID at the end


def check(ok, what):
    if not ok:
        failures.append(what)
    return ok


# ---- Names and images ---------------------------------------------------------


def escaped(name):
    """A name as kestralin writes it in messages, worked out from UTF-8's rules:
    a byte that is a control character, or not part of a valid sequence of a
    character above U+009F (or printable ASCII), is written as 0x.."""
    out, i = b"", 0
    while i < len(name):
        c = name[i]
        n = 1 if 0x20 <= c < 0x7F else 2 if 0xC2 <= c <= 0xDF else 3 if 0xE0 <= c <= 0xEF else \
            4 if 0xF0 <= c <= 0xF4 else 0
        try:
            ch = name[i:i + n].decode("utf-8") if n else ""
        except UnicodeDecodeError:
            ch = ""
        if len(ch) == 1 and (n == 1 or ord(ch) > 0x9F):
            out += name[i:i + n]
            i += n
        else:
            out += b"0x%02x" % c
            i += 1
    return out


def samples(n, seed):
    block = bytes((seed * 31 + i * 7 + (i >> 8)) % 256 for i in range(4093))
    return (block * (n // len(block) + 1))[:n]


def pgm(w, h, seed=0, wide=False):
    return b"P5 %d %d %d\n" % (w, h, 65535 if wide else 255) + samples(w * h * (2 if wide else 1), seed)


def ppm(w, h, seed=0, wide=False):
    return b"P6 %d %d %d\n" % (w, h, 65535 if wide else 255) + samples(w * h * (6 if wide else 3), seed)


def card(text):
    return text.ljust(80).encode()


def fits_by_hand(cols, rows, raster, datamax=255.0):
    """The FITS file of an 8-bit gray image of maximum value 255, from the
    format's rules: 80-column cards in a 2880-byte block, the samples, zeros
    to the next block."""
    head = card("SIMPLE  =                    T") + b"".join(
        card("%-8s= %20d" % kv) for kv in (("BITPIX", 8), ("NAXIS", 2), ("NAXIS1", cols), ("NAXIS2", rows)))
    head += b"".join(card("%-8s=         %.6E" % kv)
                     for kv in (("BSCALE", datamax / 255), ("BZERO", 0.0), ("DATAMAX", datamax), ("DATAMIN", 0.0)))
    head = (head + card("HISTORY Created by kestralin.") + card("END")).ljust(2880, b" ")
    return head + raster + bytes(-len(raster) % 2880)


_stamp = [1_600_000_000_123_456_789]


def put(folder, name, data):
    """Writes an image with a modification time of its own, nanoseconds and all."""
    path = os.path.join(folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    _stamp[0] += 1_000_000_007
    os.utime(path, ns=(_stamp[0], _stamp[0]))
    return path


def put_all(folder, images):
    for name, data in images.items():
        put(folder, name, data)


def feed_of(names):
    return b"".join(n + b"\0" for n in names)


# ---- Running ------------------------------------------------------------------


def direct(folder, name, options=()):
    """kestralin run alone on name in folder: (status, stdout, stderr)."""
    arg = b"./" + name if name.startswith(b"-") else name
    r = subprocess.run([KESTRALIN, *options, arg], cwd=folder, env=ENV, capture_output=True, timeout=120)
    return r.returncode, r.stdout, r.stderr


def converted(data, options=()):
    """What kestralin writes of an image read from standard input."""
    r = subprocess.run([KESTRALIN, *options], input=data, env=ENV, capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return r.stdout


def proc_stat(pid):
    """(state, session, start time) of a process, or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            s = f.read()
    except OSError:
        return None
    f = s[s.rindex(")") + 2:].split()
    return f[0], int(f[3]), f[19]


def session(sid):
    """{pid: start time} of the live processes of a session: a batch started by
    the test leads one, and its children keep it when they are orphaned."""
    found = {}
    for d in os.listdir("/proc"):
        st = proc_stat(int(d)) if d.isdigit() else None
        if st and st[1] == sid and st[0] not in "ZX":
            found[int(d)] = st[2]
    return found


def alive(pid, start):
    st = proc_stat(pid)
    return st is not None and st[2] == start and st[0] not in "ZX"


def children(pid):
    kids = []
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return kids
    for t in tasks:
        try:
            with open("/proc/%d/task/%s/children" % (pid, t)) as f:
                kids += [int(k) for k in f.read().split()]
        except OSError:
            pass
    return kids


def stop(p):
    """Ends a batch the test started and whatever of its session is left, by PID."""
    for pid in list(session(p.pid)):
        for sig in (signal.SIGKILL, signal.SIGCONT):
            try:
                os.kill(pid, sig)
            except OSError:
                pass
    if p.poll() is None:
        p.kill()
    p.wait()


STOPS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def start(folder, args=(), cmd=None, env=None, stdin=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=None,
          ignored=(), **kw):
    """A batch in a session of its own, the stop signals at their defaults
    whatever the test inherited (a background job ignores INT), but ignored."""
    def prepare():
        for sig in STOPS:
            signal.signal(sig, signal.SIG_IGN if sig in ignored else signal.SIG_DFL)
        if preexec_fn:
            preexec_fn()
    p = subprocess.Popen(cmd or [BATCH, *args], cwd=folder, env=env or ENV, stdin=stdin, stdout=subprocess.PIPE,
                         stderr=stderr, start_new_session=True, preexec_fn=prepare, **kw)
    started.append(p)
    return p


class Run:
    def __init__(self, status, out, err):
        self.status, self.out, self.err = status, out, err

    def __repr__(self):
        return "status %s, stdout %r, stderr %r" % (self.status, self.out[:300], self.err[:600])


def finish(p, feed=None, timeout=120, what="the batch"):
    if p.stdin and p.stdin.closed:
        p.stdin = None
    try:
        out, err = p.communicate(feed, timeout=timeout)
    except subprocess.TimeoutExpired:
        stop(p)
        out, err = p.communicate()
        check(False, "%s: did not end within %d s" % (what, timeout))
    return Run(p.returncode, out, err or b"")


def batch(folder, names=(), args=(), feed=None, timeout=120, what="the batch", **kw):
    return finish(start(folder, args, **kw), feed_of(names) if feed is None else feed, timeout, what)


# ---- What a run leaves --------------------------------------------------------


def files_under(root):
    found = set()
    for top, dirs, files in os.walk(os.fsencode(root)):
        found.update(os.path.join(top, n) for n in files + dirs)
    return found


def temporaries(root):
    return sorted(p for p in files_under(root) if os.path.basename(p).startswith(b".kestralin-"))


def signature(path):
    try:
        s = os.lstat(path)
    except FileNotFoundError:
        return None
    return s.st_ino, s.st_size, s.st_mtime_ns, s.st_ctime_ns


def contents(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


_direct = {}


def expected(folder, name, options=()):
    """kestralin's own output for an image as it is now, run alone."""
    s = os.stat(os.path.join(folder, name))
    key = (os.path.join(folder, name), tuple(options), s.st_ino, s.st_size, s.st_mtime_ns)
    if key not in _direct:
        status, out, err = direct(folder, name, options)
        assert status == 0, (name, err)
        _direct[key] = out
    return _direct[key]


def output_of(folder, name, outdir=None):
    return os.path.join(outdir or folder, name + b".fits")


def clear_outputs(folder, names):
    for n in names:
        if os.path.lexists(output_of(folder, n)):
            os.remove(output_of(folder, n))


def check_outputs(folder, good, what, options=(), outdir=None, bad=(), temporaries_too=True):
    """Each good image's output is kestralin's own with the image's time; a bad
    one has none; no temporary is left anywhere under the folder."""
    for name in good:
        path = output_of(folder, name, outdir)
        if not check(os.path.isfile(path) and not os.path.islink(path), "%s: no output for %r" % (what, name)):
            continue
        check(contents(path) == expected(folder, name, options), "%s: the output of %r is not kestralin's own"
              % (what, name))
        check(os.stat(path).st_mtime_ns == os.stat(os.path.join(folder, name)).st_mtime_ns,
              "%s: the output of %r has not its image's modification time" % (what, name))
    for name in bad:
        check(not os.path.lexists(output_of(folder, name, outdir)), "%s: %r left an output" % (what, name))
    if temporaries_too:
        check(temporaries(folder) == [], "%s: temporaries left: %s" % (what, temporaries(folder)))


def reason_lines(run):
    return sorted(run.err.splitlines())


def check_own_reasons(run, names, what):
    """Exactly one line of the batch's own for each name, nothing else."""
    lines = reason_lines(run)
    for name in names:
        mine = [ln for ln in lines if ln.startswith(escaped(name) + b": kestralin-batch: ")]
        check(len(mine) == 1, "%s: %r has %d reasons of the batch's own, not one: %r" % (what, name, len(mine), lines))
    check(len(lines) == len(names), "%s: the reasons are %r" % (what, lines))


def listed(names):
    return b"".join(escaped(n) + b"\n" for n in names)


# ---- A conversion held still --------------------------------------------------


def stopped(pid):
    for _ in range(1000):
        st = proc_stat(pid)
        if st is None or st[0] in "TtZX":
            return st is not None and st[0] in "Tt"
        time.sleep(0.001)
    return False


def open_files(pid):
    """{path: position} of the files a process has open."""
    found = {}
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return found
    for fd in fds:
        try:
            path = os.fsencode(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
            with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                found[path] = int(f.readline().split()[1])
        except (OSError, ValueError, IndexError):
            pass
    return found


def has_temporary(pid):
    return any(TEMP.match(os.path.basename(p)) for p in open_files(pid))


def part_read(pid, path):
    """True once the process has read part of path, None once all of it."""
    size = os.stat(path).st_size
    pos = open_files(pid).get(os.fsencode(os.path.realpath(path)))
    return None if pos is not None and pos >= size else pos is not None and pos > 0


def step_until(pid, ready):
    """Lets a stopped process run in short steps until ready(pid) is true.
    False when it ended first or ready says None (gone past)."""
    for _ in range(5000):
        state = ready(pid)
        if state or state is None:
            return bool(state)
        os.kill(pid, signal.SIGCONT)
        time.sleep(0.0002)
        os.kill(pid, signal.SIGSTOP)
        if not stopped(pid):
            return False
    return False


def pending(pid, sig):
    """Whether sig waits to be delivered to the (stopped) process."""
    try:
        with open("/proc/%d/status" % pid) as f:
            masks = [int(ln.split()[1], 16) for ln in f if ln.startswith(("SigPnd:", "ShdPnd:"))]
    except OSError:
        return False
    return any(m & (1 << (sig - 1)) for m in masks)


def held_conversion(folder, names, args=(), before=lambda: None, reading=None, ignored=()):
    """Starts a batch and stops (SIGSTOP) its conversion once it has its
    temporary open, so that the test can change the world while it certainly
    runs; with reading, an image's path, once it has read part of that image.
    Returns (the batch, the stopped children, the files that appeared by
    then), or None when every try lost the race against the conversion."""
    for _ in range(8):
        before()
        had = files_under(folder)
        p = start(folder, args, ignored=ignored)
        p.stdin.write(feed_of(names))
        p.stdin.close()
        kids, deadline = [], time.monotonic() + 60
        while not kids and p.poll() is None and time.monotonic() < deadline:
            kids = children(p.pid)
        for k in kids:
            os.kill(k, signal.SIGSTOP)
        if kids and all(stopped(k) for k in kids) and step_until(kids[0], has_temporary) and not (
                len(names) == 1 and os.path.lexists(output_of(folder, names[0]))) and (
                reading is None or step_until(kids[0], lambda pid: part_read(pid, reading))):
            return p, kids, files_under(folder) - had
        for k in kids:
            os.kill(k, signal.SIGCONT)
        finish(p, what="a conversion that got away")
    return None


def release(kids):
    for k in kids:
        try:
            os.kill(k, signal.SIGCONT)
        except OSError:
            pass


# ---- The checks ---------------------------------------------------------------

GOOD = {
    b"x.pgm": pgm(5, 3, 1),
    b"x.ppm": ppm(2, 2, 2),  # the same stem as x.pgm
    b"two words.pgm": pgm(4, 4, 3, wide=True),
    b"it's \"quoted\".pbm": b"P1 3 2 1 0 1 1 0 0",
    b"-dash.pgm": pgm(3, 3, 4),  # an option, were it passed as it is
    b"-": pgm(2, 2, 5),  # kestralin's name for standard input
    b"--help": ppm(3, 1, 6, wide=True),
    b"new\nline.pbm": b"P4 10 2 " + bytes([0xA5, 0x40, 0x0F, 0xC0]),
    "café 画像 😀.pgm".encode(): b"P2 2 2 65535 0 1 65534 65535\n",
    b"tab\tdel\x7f.pgm": pgm(6, 2, 7),
    b"$(touch pwned) *.pgm": pgm(2, 3, 8),
    b"back\\slash.ppm": b"P3 1 2 255 0 128 255 1 2 3\n",
    b"sub dir/deeper/x.pgm": pgm(7, 2, 9),
}
BAD = {
    b"truncated.pgm": pgm(8, 8, 5)[:40],
    b"garbage.pgm": b"not an image at all\n",
    b"empty.pgm": b"",
    b"esc\x1b]0;title\x07.pgm": b"P5 4 4 255\n\x01",
    b"\xff\xfe latin\xe9.pgm": b"P7\n",
    b"line\nbreak bad.pgm": b"P2 2 2 255 1 2 3\n",
    b"next line\xc2\x85.pgm": b"P5 4 4 255\n\x00",  # U+0085, a C1 control
    b"del\x7f bad.pgm": b"P5 1 1 0\n",
    # Overlong forms of '/', of U+00E9 and of U+FFFF, a surrogate, past U+10FFFF, a sequence cut short.
    b"overlong\xc0\xaf \xe0\x83\xa9 \xf0\x8f\xbf\xbf surrogate\xed\xa0\x80 beyond\xf4\x90\x80\x80 cut\xe2\x82.pgm":
        b"P3 1 1 255 256 0 0\n",
    "😀 bad.pgm".encode(): b"P5 3 x",
    b"-bad.pgm": b"P6 1 1 255\n",
    b"huge.pgm": b"P5 2000000000 2000000000 255\n",
}
# No such file: the reason is kestralin's "cannot open", the name escaped.
MISSING = [b"no such image.pgm", b"a0x0ab.pgm", b"a\nb.pgm", b"-missing.pgm",
           b"\x01" * 120 + "画".encode() * 40 + b".pgm"]


def check_names_and_failures(folder):
    """Awkward names: outputs, the failure list in the list's order, each
    reason kestralin's own line, --failures0 read back by --files0-from."""
    put_all(folder, {**GOOD, **BAD})
    os.mkdir(os.path.join(folder, b"a folder.pgm"))
    bad = list(BAD) + [b"a folder.pgm"] + MISSING
    order = list(GOOD) + bad
    random.Random(1).shuffle(order)
    reasons = []
    for name in bad:
        status, out, err = direct(folder, name)
        if name in MISSING:
            err = b"kestralin: cannot open '" + escaped(name) + b"': No such file or directory\n"
            if not name.startswith(b"-"):
                check(direct(folder, name)[2] == err, "kestralin alone on %r does not say %r" % (name, err))
        check(status == 1 and out == b"" and err.count(b"\n") == 1 and err.endswith(b"\n"),
              "kestralin alone on %r: %d %r" % (name, status, err))
        reasons.append(escaped(name) + b": " + err[:-1])
    before = files_under(folder)
    failed0 = os.path.join(folder, b"failed0")
    r = batch(folder, order, ["-j", "16", b"--failures0=" + failed0])
    want = listed(n for n in order if n in bad)
    check(r.status == 1 and r.out == want, "awkward names: %r, not the list\n%r" % (r, want))
    text = lambda lines: b"\n".join(lines).decode("utf-8", "replace")
    check(reason_lines(r) == sorted(reasons), "awkward names: the reasons are\n%s\nnot\n%s"
          % (text(reason_lines(r)), text(sorted(reasons))))
    check(contents(failed0) == feed_of(n for n in order if n in bad),
          "--failures0 does not hold the failed names as they are")
    check_outputs(folder, GOOD, "awkward names", bad=bad)
    made = {output_of(folder, n) for n in GOOD} | {failed0}
    check(files_under(folder) - before == made, "awkward names: files other than the outputs: %r"
          % (files_under(folder) - before - made))
    check(contents(output_of(folder, b"x.pgm")) == fits_by_hand(5, 3, GOOD[b"x.pgm"][11:]),
          "x.pgm.fits is not the FITS file of x.pgm")

    # Again, in a UTF-8 locale: the same list, nothing up to date written anew.
    stamps = {n: signature(output_of(folder, n)) for n in GOOD}
    r = batch(folder, order, env=dict(ENV, LC_ALL="C.UTF-8"))
    check(r.status == 1 and r.out == want, "run again in C.UTF-8: %r" % r)
    check(all(signature(output_of(folder, n)) == stamps[n] for n in GOOD),
          "run again: an up-to-date output was written anew")

    # The failed images mended, --files0-from=failed0 converts just them.
    os.rmdir(os.path.join(folder, b"a folder.pgm"))
    for i, name in enumerate(bad):
        put(folder, name, pgm(3, 2 + i, 20 + i))
    r = batch(folder, args=[b"--files0-from=" + failed0], stdin=subprocess.DEVNULL)
    check(r.status == 0 and r.out == b"" and r.err == b"", "retry from --failures0: %r" % r)
    check_outputs(folder, bad, "retry from --failures0")
    check(all(signature(output_of(folder, n)) == stamps[n] for n in GOOD), "retry: a good image was converted again")


def check_long_names(folder):
    """The longest names: IMAGE.fits of NAME_MAX bytes converts, and a name too
    long for its .fits or for the system fails with a reason."""
    fits255 = [b"n" * 246 + b".pgm", "画".encode() * 82 + b".pgm", b"d/" + b"\xff" * 246 + b".pgm"]
    too_long = b"t" * 251 + b".pgm"  # its .fits would be 260 bytes
    system = b"s" * 252 + b".pgm"  # 256 bytes: no such file can exist
    put_all(folder, {n: pgm(4, 3, i) for i, n in enumerate(fits255 + [too_long])})
    r = batch(folder, fits255 + [too_long, system])
    check(r.status == 1 and r.out == listed([too_long, system]), "long names: %r" % r)
    lines = reason_lines(r)
    sys_reason = escaped(system) + b": kestralin: cannot open '" + escaped(system) + b"': File name too long"
    check(sys_reason in lines, "a name of 256 bytes: the reasons are %r" % lines)
    check(len(lines) == 2 and any(ln.startswith(escaped(too_long) + b": kestralin-batch: ") for ln in lines),
          "a name whose .fits is too long: the reasons are %r" % lines)
    check_outputs(folder, fits255, "long names")
    r = batch(folder, fits255, ["-o", "out"])
    check(r.status == 0 and r.out == b"" and r.err == b"", "long names under -o: %r" % r)
    check_outputs(folder, fits255, "long names under -o", outdir=os.path.join(folder, b"out"))


def check_lists(folder):
    """The forms of the list: empty names skipped, a last name without its
    NUL, --files0-from a file or '-'."""
    names = [b"a.pgm", b"b.pgm", b"c.pgm"]
    put_all(folder, {n: pgm(3, 3, i) for i, n in enumerate(names)})
    listfile = os.path.join(folder, b"list")
    with open(listfile, "wb") as f:
        f.write(b"b.pgm\0\0c.pgm")
    for what, feed, args, want in [
            ("empty names", b"\0\0a.pgm\0\0\0b.pgm\0\0", [], [b"a.pgm", b"b.pgm"]),
            ("a last name without its NUL", b"a.pgm\0c.pgm", [], [b"a.pgm", b"c.pgm"]),
            ("nothing but NULs", b"\0\0\0", [], []),
            ("an empty list", b"", [], []),
            ("--files0-from=FILE", None, [b"--files0-from=" + listfile], [b"b.pgm", b"c.pgm"]),
            ("--files0-from=-", b"c.pgm\0", ["--files0-from=-"], [b"c.pgm"])]:
        clear_outputs(folder, names)
        r = batch(folder, feed=feed, args=args, stdin=subprocess.DEVNULL if feed is None else subprocess.PIPE)
        check(r.status == 0 and r.out == b"" and r.err == b"", "%s: %r" % (what, r))
        check_outputs(folder, want, what, bad=[n for n in names if n not in want])


def check_output_dir(folder):
    """-o DIR: relative names mirrored under DIR, folders made; a name that
    would leave DIR (absolute, a '..' component) refused with a reason."""
    tree = os.path.join(folder, b"tree")
    put(folder, b"outside.pgm", pgm(2, 2, 1))
    files = [b"top.pgm", b"a/b/c.ppm", b"a/b/two words.pgm", b"a..b.pgm", b"..x.pgm", b"sub/..hidden.pgm", b"dot.pgm",
             b"a/double.pgm"]
    put_all(tree, {n: ppm(3, 2, i) if n.endswith(b"ppm") else pgm(2, 3, i) for i, n in enumerate(files)})
    allowed = [n for n in files if n not in (b"dot.pgm", b"a/double.pgm")] + [b"./dot.pgm", b"a//double.pgm"]
    refused = [b"../outside.pgm", b"a/../top.pgm", b"a/b/../../top.pgm", os.path.join(tree, b"top.pgm"), b".."]
    order = allowed[:3] + refused[:2] + allowed[3:] + refused[2:]
    dirs = [os.path.join(tree, b"out/sub"), os.path.join(folder, b"abs")]
    for args, outdir in [(["-o", "out/sub"], dirs[0]), ([b"--output-dir=" + dirs[1]], dirs[1])]:
        what = "%s" % args
        r = batch(tree, order, args)
        check(r.status == 1 and r.out == listed(n for n in order if n in refused), "%s: %r" % (what, r))
        check_own_reasons(r, refused, what)
        check_outputs(tree, allowed, what, outdir=outdir)
        inside = tuple(d + b"/" for d in dirs)
        strays = [p for p in files_under(folder) if p.endswith(b".fits") and not p.startswith(inside)]
        check(strays == [], "%s: outputs outside DIR: %r" % (what, strays))
        stamps = {n: signature(output_of(tree, n, outdir)) for n in allowed}
        r = batch(tree, order, args)
        check(r.status == 1 and all(signature(output_of(tree, n, outdir)) == stamps[n] for n in allowed),
              "%s, again: %r, or an up-to-date output written anew" % (what, r))


def check_share(folder):
    """--share I/N: the names numbered I, I+N, ... among the non-empty names,
    so that N shares convert every name exactly once."""
    names = [b"n%d.pgm" % i for i in range(7)]
    bad = b"n4.pgm"
    put_all(folder, {n: pgm(2, 2, i) for i, n in enumerate(names)})
    put(folder, bad, b"P5 2 2 255\n")
    feed = b"\0n0.pgm\0\0n1.pgm\0n2.pgm\0\0\0n3.pgm\0n4.pgm\0n5.pgm\0\0n6.pgm"
    done = set()
    for args, mine in [(["--share", "0/3"], {0, 3, 6}), (["--share=1/3"], {1, 4}), (["--share", "2/3"], {2, 5}),
                       (["--share", "7/9"], set()), (["--share", "0/1"], set(range(7)))]:
        what = "%s" % args
        r = batch(folder, feed=feed, args=args)
        fails = bad in [names[i] for i in mine]
        check(r.status == (1 if fails else 0) and r.out == (listed([bad]) if fails else b""), "%s: %r" % (what, r))
        done |= {names[i] for i in mine} - {bad}
        have = {n for n in names if os.path.exists(output_of(folder, n))}
        check(have == done, "%s: converted %r, not %r" % (what, sorted(have), sorted(done)))
    check_outputs(folder, done, "--share")


def check_usage(folder):
    """Usage errors, kestralin's options checked before anything is converted:
    status 2 and nothing converted. The batch's --help and --version."""
    put(folder, b"x.pgm", pgm(4, 4, 1))
    for args in (["-j", "0"], ["-j", "100000"], ["-j", "x"], ["-j", ""], ["-j", "-1"], ["-j", "3x"], ["--jobs=0"],
                 ["-j", "18446744073709551617"], ["-j"], ["-q"], ["--share", "3/3"], ["--share", "0/0"],
                 ["--share", "-1/2"], ["--share", "1"], ["--share", "a/2"], ["--share", "1/2x"], ["-o"],
                 ["--failures0"], ["x.pgm"],
                 ["--", "-q"], ["--", "-max"], ["--", "-max", "inf"], ["--", "-max", "x"], ["--", "-m", "5"],
                 ["--", "--he"], ["--", "-help"], ["--", "--help"], ["--", "--version"], ["--", "-min", "0", "--help"],
                 ["--", "x.pgm"], ["--", "-min", "0", "x.pgm"], ["--", "-"]):
        r = batch(folder, [b"x.pgm"], args, timeout=30)
        check(r.status == 2 and r.out == b"" and r.err != b"", "%s: %r, not a usage error" % (args, r))
        check(files_under(folder) == {os.path.join(folder, b"x.pgm")}, "%s: converted or left %r"
              % (args, files_under(folder)))
    for args in (["--help"], ["--version"]):
        r = batch(folder, [b"x.pgm"], args, timeout=30)
        check(r.status == 0 and r.out.endswith(b"\n") and r.err == b"", "%s: %r" % (args, r))
        check(files_under(folder) == {os.path.join(folder, b"x.pgm")}, "%s converted the image" % args)
    for args in (["-j", "1"], ["-j", "99999"], ["--jobs=2"], ["--no-sync"]):
        clear_outputs(folder, [b"x.pgm"])
        r = batch(folder, [b"x.pgm"], args)
        check(r.status == 0 and r.out == b"" and r.err == b"", "%s: %r" % (args, r))
        check_outputs(folder, [b"x.pgm"], "%s" % args)
    # The batch goes by the whole of its name, however long, as kestralin
    # does (not through a script, such as an emulator's wrapper, which puts
    # its own path in the name's place).
    with open(BATCH, "rb") as f:
        script = f.read(2) == b"#!"
    if not script:
        long_name = "kestralin-batch-" + "x" * 300
        r = subprocess.run([long_name, "-q"], executable=BATCH, cwd=folder, env=ENV, capture_output=True, timeout=30)
        check(r.stderr.startswith(long_name.encode() + b": unknown option"), "a long program name: %r" % r.stderr[:400])


def check_jobs(folder):
    """-j N: never more than N conversions at once; by default as many as the
    CPUs the batch may run on (one, by affinity)."""
    names = [b"j%02d.pgm" % i for i in range(24)]
    put_all(folder, {n: pgm(1000, 800, i, wide=True) for i, n in enumerate(names)})
    one = {min(os.sched_getaffinity(0))}
    for what, args, cpus, most in [("-j 2", ["-j", "2"], None, 2), ("-j by default, on one CPU", [], one, 1)]:
        clear_outputs(folder, names)
        p = start(folder, args, preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
        p.stdin.write(feed_of(names))
        p.stdin.close()
        top = 0
        while p.poll() is None:
            top = max(top, sum(1 for k in children(p.pid) if (proc_stat(k) or "Z")[0] not in "ZX"))
        r = finish(p, what=what)
        check(r.status == 0 and r.out == b"" and r.err == b"", "%s: %r" % (what, r))
        check(top <= most, "%s: %d conversions at once" % (what, top))
        check_outputs(folder, names, what)


def check_process_limits(folder):
    """ulimit -v is the process's own: each conversion applies it as kestralin
    does, and one too large for it is refused with kestralin's message."""
    limit = 96 << 20
    capped = lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    if subprocess.run([BATCH, "--version"], preexec_fn=capped, capture_output=True).returncode != 0:
        print("skipped: the batch cannot start under ulimit -v %d (a sanitizer's build, or an emulator that reserves more)" % (limit >> 10))
        return
    put(folder, b"small.pgm", pgm(200, 200, 1))
    put(folder, b"big.pgm", pgm(3000, 3000, 2))
    alone = subprocess.run([KESTRALIN, b"big.pgm"], cwd=folder, preexec_fn=capped, capture_output=True).stderr
    # The room left is what the process has not mapped yet: the batch's child has mapped more.
    m = re.fullmatch(rb"(.*address-space limit leaves )[0-9]+( bytes for the image\n)", alone, re.S)
    if not check(m is not None, "kestralin alone under ulimit -v: %r" % alone):
        return
    form = re.escape(b"big.pgm: " + m[1]) + rb"[0-9]+" + re.escape(m[2])
    r = batch(folder, [b"small.pgm", b"big.pgm"], preexec_fn=capped)
    check(r.status == 1 and r.out == b"big.pgm\n" and re.fullmatch(form, r.err) is not None,
          "ulimit -v: %r, not kestralin's refusal %r" % (r, alone))
    check_outputs(folder, [b"small.pgm"], "ulimit -v", bad=[b"big.pgm"])


def check_options(folder):
    """kestralin's options after '--' in every form kestralin takes, each run
    over the outputs of the one before: what it writes is kestralin's own."""
    names = [b"gray.pgm", b"wide.pgm", b"colour.ppm", b"plain.pbm"]
    put_all(folder, dict(zip(names, [pgm(5, 4, 1), pgm(3, 3, 2, wide=True), ppm(2, 3, 3), b"P1 2 1 1 0"])))
    for options in (["-min", "-1", "-max", "3"], [], ["--max", "5", "-mi", "2"], ["-ma", "0x10"], ["-max", "-5"],
                    ["-max", "5", "-max", "6"], ["-max", "6"], ["-min", " 1e3", "-max", "12abc"]):
        r = batch(folder, names, ["--", *options])
        check(r.status == 0 and r.out == b"" and r.err == b"", "-- %s: %r" % (options, r))
        check_outputs(folder, names, "-- %s" % options, options)
    # Values too far apart for a finite BSCALE: a usage error, or each image's
    # failure as kestralin alone reports it.
    options = ["-min", "-1e308", "-max", "1e308"]
    r = batch(folder, names, ["--", *options])
    alone = sorted(escaped(n) + b": " + direct(folder, n, options)[2].rstrip(b"\n") for n in names)
    check((r.status == 2 and r.out == b"") or (r.status == 1 and r.out == listed(names) and reason_lines(r) == alone),
          "-- %s: %r" % (options, r))


def check_targets(folder):
    """Something that is not a regular file in the output's place, and a
    read-only folder: a failure with its reason, the thing left as it was,
    and again on the next run."""
    names = [b"dir.pgm", b"full.pgm", b"link.pgm", b"linkdir.pgm", b"dangling.pgm", b"fifo.pgm", b"ok.pgm"]
    put_all(folder, {n: pgm(3, 2, i) for i, n in enumerate(names)})
    j = lambda n: os.path.join(folder, n)
    os.mkdir(j(b"dir.pgm.fits"))
    os.makedirs(j(b"full.pgm.fits/inside"))
    # A link to what would be an up-to-date output.
    with open(j(b"target.fits"), "wb") as f:
        f.write(expected(folder, b"link.pgm"))
    os.utime(j(b"target.fits"), ns=(os.stat(j(b"link.pgm")).st_mtime_ns,) * 2)
    os.symlink(b"target.fits", j(b"link.pgm.fits"))
    os.mkdir(j(b"elsewhere"))
    os.symlink(b"elsewhere", j(b"linkdir.pgm.fits"))
    os.symlink(b"nowhere.fits", j(b"dangling.pgm.fits"))
    os.mkfifo(j(b"fifo.pgm.fits"))
    targets = names[:-1]
    before = {p: signature(p) for p in files_under(folder)}
    for what in ("non-regular outputs", "non-regular outputs, again"):
        r = batch(folder, names, timeout=60, what=what)
        check(r.status == 1 and r.out == listed(targets), "%s: %r" % (what, r))
        check_own_reasons(r, targets, what)
        now = {p: signature(p) for p in files_under(folder) if p != output_of(folder, b"ok.pgm")}
        check(now == before, "%s: changed %r" % (what, set(now.items()) ^ set(before.items())))
        check_outputs(folder, [b"ok.pgm"], what)

    # A folder the batch may not write in (as root, the batch runs as nobody).
    ro = os.path.join(folder, b"ro")
    put(ro, b"img.pgm", pgm(2, 2, 1))
    os.chmod(ro, 0o555)
    user, cmd = None, None
    if os.geteuid() == 0:
        user = lambda: (os.setgroups([]), os.setgid(65534), os.setuid(65534))
        # A copy nobody can run, beside the test's folders: the checkout may
        # be in a folder of its owner's alone.
        own = os.path.join(os.path.dirname(folder), b"nobody")
        os.makedirs(own, mode=0o755, exist_ok=True)
        cmd = [os.path.join(own, os.path.basename(os.fsencode(BATCH)))]
        shutil.copy(BATCH, cmd[0])
        os.chmod(cmd[0], 0o755)
    r = batch(folder, [b"ro/img.pgm"], cmd=cmd, preexec_fn=user)
    os.chmod(ro, 0o755)
    check(r.status == 1 and r.out == b"ro/img.pgm\n", "a read-only folder: %r" % r)
    check_own_reasons(r, [b"ro/img.pgm"], "a read-only folder")
    check(b"Permission denied" in r.err, "a read-only folder: the reason does not say why: %r" % r.err)
    check(os.listdir(ro) == [b"img.pgm"], "a read-only folder: left %r" % os.listdir(ro))


def check_up_to_date(folder):
    """Skipped only when provably up to date: the header this run would write,
    the size it implies, the image's time. Anything else is converted again;
    what is skipped is not touched."""
    w, h = 40, 30
    new, old = pgm(w, h, 1), pgm(w, h, 2)  # the image now, and as it was
    current, stale = converted(new), converted(old)
    by_hand = fits_by_hand(w, h, new[len(b"P5 40 30 255\n"):])
    by_hand9 = fits_by_hand(w, h, new[len(b"P5 40 30 255\n"):], 9.0)
    again, kept = True, False
    # (label, options of the run, the output there before, its time less the image's, converted again)
    rows = [("missing", [], None, 0, again),
            ("empty", [], b"", 0, again),
            ("torn", [], current[:len(current) // 2], 0, again),
            ("header only", [], current[:2880], 0, again),
            ("a byte more", [], current + b"\0", 0, again),
            ("a block more", [], current + bytes(2880), 0, again),
            ("kestralin's --version", [], b"kestralin 1.0\n", 0, again),
            ("another image's", [], converted(pgm(w, h + 100, 3)), 0, again),
            ("stale option", [], by_hand9, 0, again),
            ("older", [], stale, -10 ** 10, again),
            ("newer", [], stale, 10 ** 10, again),
            ("a microsecond newer", [], stale, 1000, again),
            ("current", [], current, 0, kept),
            ("current by the format's rules", [], by_hand, 0, kept),
            ("current, other options", ["-max", "9"], current, 0, again),
            ("current for these options", ["-max", "9"], by_hand9, 0, kept),
            ("current, the options spelt otherwise", ["-mi", "-1", "--max", "3"],
             converted(new, ["-min", "-1", "-max", "3"]), 0, kept)]
    for label, options, content, delta, _ in rows:
        img = put(folder, label.encode() + b".pgm", new)
        if content is not None:
            out = output_of(folder, label.encode() + b".pgm")
            with open(out, "wb") as f:
                f.write(content)
            t = os.stat(img).st_mtime_ns + delta
            os.utime(out, ns=(t, t))
    before = {p: signature(p) for p in files_under(folder)}
    for options in ([], ["-max", "9"], ["-mi", "-1", "--max", "3"]):
        mine = [r for r in rows if r[1] == options]
        r = batch(folder, [r[0].encode() + b".pgm" for r in mine], ["--", *options])
        check(r.status == 0 and r.out == b"" and r.err == b"", "up to date, -- %s: %r" % (options, r))
        for label, _, content, _, again in mine:
            name = label.encode() + b".pgm"
            out = output_of(folder, name)
            if again:
                check_outputs(folder, [name], "an output " + label, options)
            else:
                check(signature(out) == before[out], "an output %s was written anew" % label)
    # Everything is up to date now.
    before = {p: signature(p) for p in files_under(folder)}
    for options in ([], ["-max", "9"], ["-mi", "-1", "--max", "3"]):
        r = batch(folder, [r[0].encode() + b".pgm" for r in rows if r[1] == options], ["--", *options])
        check(r.status == 0 and r.out == b"", "up to date, again: %r" % r)
    check({p: signature(p) for p in files_under(folder)} == before, "up to date, again: an output was written anew")


def check_changed_mid_run(folder):
    """A conversion held still while its image is rewritten or replaced, its
    output's place taken by a directory, or itself killed (as by the kernel):
    converted again, or a failure with its reason; nothing partial."""
    name = b"deep/er/big.pgm"
    img, out = os.path.join(folder, name), output_of(folder, name)
    small = pgm(30, 20, 7)
    same_size = pgm(3000, 3000, 9, wide=True)

    def rewrite():
        t = os.stat(img).st_mtime_ns + 5 * 10 ** 9
        with open(img, "r+b") as f:
            f.truncate(0)
            f.write(small)
        os.utime(img, ns=(t, t))

    def replace():
        t = os.stat(img).st_mtime_ns
        with open(img + b".new", "wb") as f:
            f.write(same_size)
        os.utime(img + b".new", ns=(t, t))
        os.rename(img + b".new", img)

    def directory():
        os.makedirs(out + b"/inside")

    def kill(kids):
        for k in kids:
            os.kill(k, signal.SIGKILL)

    for what, change, converts, reading in [
            ("an image rewritten in place mid-run", rewrite, True, None),
            ("an image rewritten in place while it is read", rewrite, True, img),
            ("an image replaced by one of its size and time mid-run", replace, True, None),
            ("a directory made in the output's place mid-run", directory, False, None),
            ("a conversion killed", None, False, None)]:
        def fresh():
            shutil.rmtree(os.path.join(folder, b"deep"), ignore_errors=True)
            put(folder, name, pgm(3000, 3000, 8, wide=True))
        held = held_conversion(folder, [name], before=fresh, reading=reading)
        if not check(held is not None, what + ": the conversion could not be held"):
            continue
        p, kids, appeared = held
        check(all(TEMP.match(os.path.basename(a)) and os.path.dirname(a) == os.path.dirname(out) for a in appeared),
              what + ": what appeared mid-run is not a temporary beside the output: %r" % appeared)
        kill(kids) if change is None else change()
        release(kids)
        r = finish(p, what=what)
        if converts:
            check(r.status == 0 and r.out == b"" and r.err == b"", "%s: %r" % (what, r))
            check_outputs(folder, [name], what)
        else:
            check(r.status == 1 and r.out == listed([name]), "%s: %r" % (what, r))
            check_own_reasons(r, [name], what)
            check(temporaries(folder) == [], "%s: temporaries left: %r" % (what, temporaries(folder)))
            if change is None:
                check(re.search(rb": kestralin-batch: .*killed by signal 9 \((SIG)?KILL\)$", r.err, re.M) is not None,
                      "%s: the reason is %r" % (what, r.err))
                check(not os.path.lexists(out), what + ": left an output")
            else:
                check(os.listdir(out) == [b"inside"], "%s: the directory now holds %r" % (what, os.listdir(out)))


def check_two_at_once(folder):
    """Two batches over one tree at once; one of them interrupted while the
    other has a conversion in flight: the other's work is its own."""
    names = [b"d%d/img %02d.ppm" % (i % 3, i) for i in range(30)]
    put_all(folder, {n: ppm(400, 300, i) for i, n in enumerate(names)})
    a, b = start(folder, ["-j", "3"]), start(folder, ["-j", "3"])
    for p in (a, b):
        p.stdin.write(feed_of(names))
        p.stdin.close()
    for p, what in ((a, "two at once, the first"), (b, "two at once, the second")):
        r = finish(p, what=what)
        check(r.status == 0 and r.out == b"" and r.err == b"", "%s: %r" % (what, r))
    check_outputs(folder, names, "two at once")

    # The held batch converts one image at a time, so that the temporary
    # seen while it is held is the held conversion's.
    held = held_conversion(folder, names, ["-j", "1"], before=lambda: clear_outputs(folder, names))
    if not check(held is not None, "two at once: a conversion could not be held"):
        return
    b, kids, appeared = held
    a = start(folder, ["-j", "2"])
    a.stdin.write(feed_of(names))
    a.stdin.close()
    deadline = time.monotonic() + 30
    while not children(a.pid) and a.poll() is None and time.monotonic() < deadline:
        pass
    a.send_signal(signal.SIGTERM)
    r = finish(a, what="two at once, the one interrupted")
    check(r.status == -signal.SIGTERM, "two at once, the one interrupted: %r" % r)
    held_temps = [t for t in appeared if TEMP.match(os.path.basename(t))]
    check(all(os.path.exists(t) for t in held_temps),
          "two at once: the interrupted batch removed the other's temporary")
    release(kids)
    r = finish(b, what="two at once, the other")
    check(r.status == 0 and r.out == b"" and r.err == b"", "two at once, the other: %r" % r)
    check_outputs(folder, names, "two at once, one interrupted")


def interrupt_set(folder):
    names = [b"i%02d %s.ppm" % (i, b"x" * (i % 5)) for i in range(24)]
    put_all(folder, {n: ppm(500, 400, i, wide=i % 2 == 1) for i, n in enumerate(names)})
    bad = b"i bad.pgm"
    put(folder, bad, b"P5 5 5 255\n\x01")
    order = names[:5] + [bad] + names[5:]
    return names, bad, order


def none_outlives(seen, what):
    """Each process seen in a batch's session is gone within 10 s of its end;
    one that is not is a failure, and is killed by its PID."""
    for pid, t in seen.items():
        for _ in range(200):
            if not alive(pid, t):
                break
            time.sleep(0.05)
        if not check(not alive(pid, t), "%s: child %d outlived the batch" % (what, pid)):
            os.kill(pid, signal.SIGKILL)


def after_interrupt(folder, names, bad, order, r, what, seen):
    """What an interrupted batch leaves, then a run that completes the set."""
    none_outlives(seen, what)
    lines = r.out.splitlines(keepends=True)
    check(all(ln in [escaped(n) + b"\n" for n in order] for ln in lines) and
          lines == [escaped(n) + b"\n" for n in order if escaped(n) + b"\n" in lines],
          what + ": the failure list is not names of the list in its order: %r" % r.out)
    if (escaped(bad) + b": kestralin: ") in r.err:
        check(escaped(bad) + b"\n" in lines, what + ": the bad image's reason was given, but it is not listed")
    check(all(ln.startswith(b"kestralin-batch: ") or any(ln.startswith(escaped(n) + b": kestralin") for n in order)
              for ln in r.err.splitlines()),
          what + ": stray lines on standard error: %r" % r.err)
    done = [n for n in names if os.path.lexists(output_of(folder, n))]
    check_outputs(folder, done, what)
    stamps = {n: signature(output_of(folder, n)) for n in done}
    r = batch(folder, order, ["-j", "4"], what=what + ", then run again")
    check(r.status == 1 and r.out == listed([bad]), "%s, then run again: %r" % (what, r))
    check_outputs(folder, names, what + ", then run again")
    check(all(signature(output_of(folder, n)) == stamps[n] for n in done),
          what + ": run again, an image converted before the interrupt was converted again")


def watch(p, until):
    """Collects the batch's session (its children) until until() is true."""
    seen = {}
    while p.poll() is None and not until():
        seen.update(session(p.pid))
    seen.update(session(p.pid))
    seen.pop(p.pid, None)
    return seen


def check_interrupts(folder):
    """INT, TERM and HUP to the batch's PID alone and to its group, while it
    reads the names, while conversions run, and at random points: the batch
    ends by that signal, leaves no temporary and no partial .fits, lists the
    failures so far; the next run completes the set."""
    names, bad, order = interrupt_set(folder)
    t0 = time.monotonic()
    r = batch(folder, order, ["-j", "4"])
    length = time.monotonic() - t0
    check(r.status == 1 and r.out == listed([bad]), "the interrupt set: %r" % r)
    check_outputs(folder, names, "the interrupt set")
    check_held_interrupt(folder)
    check_ignored_signals(folder)
    rng = random.Random(SEED)
    points = [("reading the names", signal.SIGINT, False), ("reading the names", signal.SIGHUP, True),
              ("converting", signal.SIGTERM, False), ("converting", signal.SIGHUP, False),
              ("converting", signal.SIGINT, True), ("converting", signal.SIGTERM, True)]
    points += [(rng.uniform(0, length), sig, group) for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
               for group in (False, True)]
    for when, sig, group in points:
        clear_outputs(folder, names)
        what = "%s to the %s %s" % (sig.name, "group" if group else "batch alone",
                                    when if isinstance(when, str) else "after %.3f s (seed %d)" % (when, SEED))
        p = start(folder, ["-j", "4"])
        if when == "reading the names":
            p.stdin.write(feed_of(order)[:50])
            p.stdin.flush()
            time.sleep(0.2)
            seen = watch(p, lambda: True)
        elif when == "converting":
            p.stdin.write(feed_of(order))
            p.stdin.close()
            seen = watch(p, lambda: children(p.pid) != [])
        else:
            p.stdin.write(feed_of(order))
            p.stdin.close()
            end = time.monotonic() + when
            seen = watch(p, lambda: time.monotonic() >= end)
        if p.poll() is None:
            try:
                os.killpg(p.pid, sig) if group else os.kill(p.pid, sig)
            except ProcessLookupError:
                pass
        r = finish(p, timeout=60, what=what)
        # At a random point the signal may come once the work is all done.
        late = not isinstance(when, str) and r.status == 1 and r.out == listed([bad]) and all(
            contents(output_of(folder, n)) == expected(folder, n) for n in names)
        check(r.status == -sig or late, "%s: %r, not ended by the signal" % (what, r))
        after_interrupt(folder, names, bad, order, r, what, seen)


def check_held_interrupt(folder):
    """TERM to the batch alone while its conversion is held: the batch passes
    it on, the conversion stops instead of finishing, its temporary goes, and
    the failure found before is listed."""
    name, gone = b"held/big.pgm", b"gone.pgm"
    put(folder, name, pgm(2000, 2000, 3, wide=True))
    held = held_conversion(folder, [gone, name], ["-j", "1"])
    if not check(held is not None, "a held conversion could not be held"):
        return
    p, kids, _ = held
    p.send_signal(signal.SIGTERM)
    deadline = time.monotonic() + 30
    while not all(pending(k, signal.SIGTERM) for k in kids) and time.monotonic() < deadline:
        time.sleep(0.01)
    check(all(pending(k, signal.SIGTERM) for k in kids), "TERM to the batch alone: not passed on to its conversion")
    release(kids)
    r = finish(p, timeout=60, what="TERM to the batch, its conversion held")
    check(r.status == -signal.SIGTERM and r.out in (listed([gone]), listed([gone, name])),
          "TERM to the batch, its conversion held: %r" % r)
    check(not os.path.lexists(output_of(folder, name)), "TERM to the batch: the held conversion went on to its output")
    check(temporaries(folder) == [], "TERM to the batch: temporaries left %r" % temporaries(folder))
    shutil.rmtree(os.path.join(folder, b"held"))


def check_ignored_signals(folder):
    """A stop signal ignored when the batch starts (nohup, a background job
    of a script) stays ignored: the batch and its conversions go on."""
    name = b"nohup/big.pgm"
    put(folder, name, pgm(2000, 2000, 4, wide=True))
    for sig in STOPS:
        what = "%s ignored on entry, then sent" % sig.name
        clear_outputs(folder, [name])
        held = held_conversion(folder, [name], ignored=(sig,))
        if not check(held is not None, what + ": the conversion could not be held"):
            continue
        p, kids, _ = held
        p.send_signal(sig)
        time.sleep(0.2)
        check(not any(pending(k, sig) for k in kids), what + ": passed on to the conversion")
        release(kids)
        r = finish(p, timeout=60, what=what)
        check(r.status == 0 and r.out == b"" and r.err == b"", "%s: %r" % (what, r))
        check_outputs(folder, [name], what)
    shutil.rmtree(os.path.join(folder, b"nohup"))


def fifo_conversion(folder, name):
    """A batch whose image is a FIFO the test writes: its conversion blocks
    there part-way through the image, running, not stopped, for as long as
    the test likes. Returns (the batch, the write end, the conversion's PID)."""
    path = os.path.join(folder, name)
    os.mkfifo(path)
    p = start(folder)
    p.stdin.write(feed_of([name]))
    p.stdin.close()
    deadline = time.monotonic() + 30
    while True:
        try:
            w = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as e:
            if e.errno != errno.ENXIO or time.monotonic() > deadline or p.poll() is not None:
                return p, None, None
    os.set_blocking(w, True)
    os.write(w, b"P5 300 200 255\n" + samples(1000, 1))
    kids = []
    while not kids and p.poll() is None and time.monotonic() < deadline:
        kids = children(p.pid)
    return p, w, kids[0] if kids else None


def check_sigkill(folder):
    """The batch killed with SIGKILL while it converts: its children stop
    (none survives, by their PIDs), even one blocked in the middle of its
    image, and no partial temporary is left."""
    fifo = os.path.join(folder, b"fifo")
    os.mkdir(fifo)
    p, w, kid = fifo_conversion(fifo, b"slow.pgm")
    if check(kid is not None, "SIGKILL, a conversion reading a FIFO: it did not start"):
        seen = {kid: proc_stat(kid)[2]}
        p.kill()
        p.wait()
        seen.update(session(p.pid))
        none_outlives(seen, "SIGKILL to the batch, its conversion reading a FIFO")
        check(temporaries(fifo) == [], "SIGKILL to the batch: its conversion left %r" % temporaries(fifo))
    if w is not None:
        os.close(w)
    stop(p)

    names = [b"k%02d.pgm" % i for i in range(16)]
    put_all(folder, {n: pgm(2000, 1500, i, wide=True) for i, n in enumerate(names)})
    complete = {converted(pgm(2000, 1500, i, wide=True)) for i in range(16)}
    rng = random.Random(SEED + 1)
    for when in ("as the first conversion starts", rng.uniform(0.05, 0.3), rng.uniform(0.05, 0.3)):
        what = "SIGKILL to the batch " + (when if isinstance(when, str) else "after %.3f s (seed %d)" % (when, SEED))
        clear_outputs(folder, names)
        for t in temporaries(folder):
            os.remove(t)
        p = start(folder, ["-j", "4"])
        p.stdin.write(feed_of(names))
        p.stdin.close()
        end = time.monotonic() + (0 if isinstance(when, str) else when)
        seen = watch(p, lambda: children(p.pid) != [] and time.monotonic() >= end)
        p.kill()
        p.wait()
        # A child forked after the watch's last look keeps the session: it
        # too must be gone, its temporary with it, before the folder is read.
        seen.update(session(p.pid))
        check(seen != {}, what + ": no conversion was seen running")
        none_outlives(seen, what)
        left = temporaries(folder)
        for t in left:
            check(TEMP.match(os.path.basename(t)) and contents(t) in complete,
                  what + ": a partial temporary was left: %r" % t)
        check_outputs(folder, [n for n in names if os.path.lexists(output_of(folder, n))], what + ", the outputs",
                      temporaries_too=False)
        r = batch(folder, names, ["-j", "4"], what=what + ", then run again")
        check(r.status == 0 and r.out == b"" and r.err == b"", "%s, then run again: %r" % (what, r))
        for n in names:
            check(contents(output_of(folder, n)) == expected(folder, n), "%s, run again: the output of %r is wrong"
                  % (what, n))
        check(temporaries(folder) == left, what + ", run again: new temporaries %r" % temporaries(folder))


def check_stdin(folder):
    """Names that cannot be read: status 2 and a clear message, promptly."""
    put(folder, b"x.pgm", pgm(2, 2, 1))
    msg = b"kestralin-batch: cannot read the names from standard input: "
    writeonly = os.open(os.path.join(folder, b"x.pgm"), os.O_WRONLY | os.O_APPEND)
    root = os.open("/", os.O_RDONLY | os.O_DIRECTORY)
    closed = lambda *args: ["/bin/sh", "-c", 'exec "$0" "$@" <&-', BATCH, *args]
    for what, cmd, stdin, want in [
            ("closed standard input", closed(), None, msg + b"Bad file descriptor\n"),
            ("closed standard input, --files0-from=-", closed("--files0-from=-"), None, msg + b"Bad file descriptor\n"),
            ("standard input a directory", None, root, msg + b"Is a directory\n"),
            ("standard input open for writing", None, writeonly, msg + b"Bad file descriptor\n")]:
        r = finish(start(folder, cmd=cmd or [BATCH], stdin=stdin), timeout=20, what=what)
        check(r.status == 2 and r.out == b"" and r.err == want, "%s: %r" % (what, r))
    os.close(writeonly)
    os.close(root)
    r = batch(folder, args=["--files0-from=no such list"], stdin=subprocess.DEVNULL, timeout=20)
    check(r.status == 2 and r.out == b"" and r.err.startswith(b"kestralin-batch: ") and b"no such list" in r.err,
          "--files0-from a missing file: %r" % r)
    check(not os.path.exists(output_of(folder, b"x.pgm")), "names that cannot be read: an image was converted")


def on_pty(folder, names, args, term):
    """Runs the batch with standard error a terminal that adds nothing of its
    own (no CR before each newline); returns (the run, what the terminal got)."""
    master, slave = pty.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[1] &= ~termios.OPOST
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    env = dict(ENV, TERM=term) if term else ENV
    p = start(folder, args, env=env, stderr=slave)
    os.close(slave)
    got = []

    def drain():
        while True:
            try:
                data = os.read(master, 65536)
            except OSError:
                break
            if not data:
                break
            got.append(data)
    reader = threading.Thread(target=drain)
    reader.start()
    r = finish(p, feed_of(names))
    reader.join(30)
    os.close(master)
    return r, b"".join(got)


def check_progress(folder):
    """A status line where a person watches, rewritten in place; nothing
    extra elsewhere. The failures' reasons stay whole lines."""
    names = [b"p%02d.pgm" % i for i in range(20)]
    put_all(folder, {n: pgm(64, 64, i) for i, n in enumerate(names)})
    bad = b"p bad.pgm"
    put(folder, bad, b"P5 1 1 255\n")
    order = names + [bad]
    reason = escaped(bad) + b": " + direct(folder, bad)[2]
    for what, term, args, shows in [("a terminal, TERM=xterm", "xterm", [], True),
                                    ("a terminal, TERM=dumb", "dumb", [], False),
                                    ("a terminal, no TERM", None, [], False),
                                    ("a terminal, --no-progress", "xterm", ["--no-progress"], False),
                                    ("a terminal, TERM=dumb, --progress", "dumb", ["--progress"], True),
                                    ("a pipe", None, None, False), ("a pipe, --progress", None, ["--progress"], True)]:
        clear_outputs(folder, names)
        if args is None or what.startswith("a pipe"):
            r = batch(folder, order, args or [], env=dict(ENV, TERM="xterm"))
            err = r.err
        else:
            r, err = on_pty(folder, order, args, term)
        check(r.status == 1 and r.out == listed([bad]), "%s: %r" % (what, r))
        check_outputs(folder, names, what)
        if shows:
            check(re.search(rb"\b\d+/21\b", err) is not None, "%s: no status line of done/total: %r" % (what, err))
            check(reason in err, "%s: the reason is not a whole line: %r" % (what, err))
            if term == "xterm":
                check(b"\r" in err, "%s: the status line is not rewritten in place: %r" % (what, err))
        else:
            check(err == reason, "%s: standard error holds more than the reason: %r" % (what, err))


def v1_memory_group():
    with open("/proc/self/cgroup") as f:
        for line in f:
            ident, controllers, path = line.rstrip("\n").split(":", 2)
            if "memory" in controllers.split(","):
                return path.rstrip("/")
    return None


def check_memory(folder):
    """Six 1800 x 1800 images at -j 6 in a 64 MiB version-1 group: every one
    converted, none killed; one too large even alone refused with kestralin's
    message. Returns False when it cannot run here."""
    base = "/sys/fs/cgroup/memory"
    own = v1_memory_group() if os.path.exists(base + "/cgroup.procs") else None
    if os.geteuid() != 0 or own is None:
        why = "not root" if os.geteuid() != 0 else "no version-1 memory controller at " + base
        if os.environ.get("CI") == "true" and os.geteuid() == 0:
            check(False, "control group: " + why)
            return True
        print("skipped: control group: " + why)
        return False
    group = "%s%s/kestralin-batch-test-%d" % (base, own, os.getpid())
    try:
        os.mkdir(group)
    except OSError as e:
        check(os.environ.get("CI") != "true", "control group: cannot create %s: %s" % (group, e))
        print("skipped: control group: cannot create %s: %s" % (group, e))
        return os.environ.get("CI") == "true"
    try:
        with open(group + "/memory.limit_in_bytes", "w") as f:
            f.write(str(64 << 20))
        names = [b"m%d.pgm" % i for i in range(6)]
        put_all(folder, {n: pgm(1800, 1800, i) for i, n in enumerate(names)})
        huge = b"too large.pgm"
        put(folder, huge, pgm(2600, 2600, 9))
        refusal = re.compile(re.escape(escaped(huge)) + rb": kestralin: image too large: 2600 x 2600 pixels need "
                             rb"81120000 bytes; the 67108864-byte control group's memory limit leaves \d+ bytes for "
                             rb"the image\n")

        def oom_kills():
            with open(group + "/memory.oom_control") as f:
                return [ln for ln in f.read().splitlines() if ln.startswith("oom_kill ")]
        kills = oom_kills()
        for args in (["-j", "6"], ["-j", "6", "--no-sync"]):
            what = "a 64 MiB group, %s" % args
            clear_outputs(folder, names)
            cmd = ["/bin/sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', group, BATCH, *args]
            r = finish(start(folder, cmd=cmd), feed_of(names + [huge]), timeout=300, what=what)
            check(r.status == 1 and r.out == listed([huge]), "%s: %r" % (what, r))
            check(refusal.fullmatch(r.err) is not None, "%s: standard error is %r" % (what, r.err))
            check_outputs(folder, names, what, bad=[huge])
        check(oom_kills() == kills, "a 64 MiB group: the kernel killed a conversion: %s" % oom_kills())
    finally:
        for _ in range(100):
            try:
                os.rmdir(group)
                break
            except OSError:
                with open(group + "/cgroup.procs") as f:
                    for pid in f.read().split():
                        if any(int(pid) in session(p.pid) for p in started):
                            os.kill(int(pid), signal.SIGKILL)
                time.sleep(0.1)
        check(not os.path.exists(group), "cannot remove the control group " + group)
    return True


CHECKS = [check_names_and_failures, check_long_names, check_lists, check_output_dir, check_share, check_usage,
          check_jobs, check_process_limits, check_options, check_targets, check_up_to_date, check_changed_mid_run,
          check_two_at_once,
          check_interrupts, check_sigkill, check_stdin, check_progress]


def main():
    top = tempfile.mkdtemp(prefix="kestralin-batch-")
    os.chmod(top, 0o755)  # the read-only folder's check runs the batch as nobody
    all_ran = True
    print("seed %d" % SEED)
    try:
        chosen = os.environ.get("KESTRALIN_BATCH_CHECKS", "").split(",")
        for fn in [fn for fn in CHECKS + [check_memory] if chosen == [""] or fn.__name__ in chosen]:
            folder = os.path.join(os.fsencode(top), fn.__name__.encode())
            os.mkdir(folder)
            before = len(failures)
            t0 = time.monotonic()
            ran = True
            try:
                ran = fn(folder) is not False
            except Exception:
                check(False, "%s raised:\n%s" % (fn.__name__, traceback.format_exc()))
            all_ran = all_ran and ran
            state = "FAILED" if len(failures) > before else "ok" if ran else "skipped"
            print("%s: %s (%.1f s)" % (state, fn.__name__, time.monotonic() - t0), flush=True)
    finally:
        for p in started:
            stop(p)
        shutil.rmtree(top, ignore_errors=True)
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0 if all_ran else 77


if __name__ == "__main__":
    sys.exit(main())
