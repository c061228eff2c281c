#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs every command that the README, the pages of docs/ and the manuals
show, as a newcomer would, so that the documentation cannot drift from the
programs.

    check_docs.py KESTRALIN SRC
    check_docs.py --skips BUILD LOG...

The first form copies the checkout's files (what git tracks or would add,
less outputs left in the tree) to a scratch folder, as a fresh clone, and
works there in a clean environment: `env -i PATH=/usr/bin:/bin HOME=...`,
HOME a scratch folder of its own. It runs the README's set-up command (the
build, then the sample's conversion), and then the README's commands in
order as one shell session: an `export` line holds for the commands after
it. Each page of docs/ and each manual's examples (the lines between .EX and
.EE) then run in a session that starts where the README's ended. So the
newcomer's path, set-up, first conversion, reading it back, first batch, is
exactly what the README says, with nothing else on PATH.

Commands are the indented code lines of the pages. Those that build with
cmake (CI runs the README's, and the test command would run this test
again), install packages, need a cluster, or take minutes (the benchmarks,
the mutation check, the fuzzer) are only checked to parse; the package
commands are run by tests/package/check_deb.sh, the Slurm submission by
tests/cluster/check_slurm.sh. `cmake --install` is run. Each other command
runs twice with bash, as a user repeats a command over the files it made
before, and must exit 0; one that writes a .fits file must leave a FITS file
there. The producers' examples read stand-ins made here: a JPEG photo, a
short video and a headerless raw frame that dcraw takes by its size.

The command of the README's "Many images" section runs over examples/ with
images added that break naive batches and two bad ones: it must end with
status 1 both times, leave for every other image the FITS file that
kestralin makes of it and for the bad ones no .fits and no temporary file,
and list exactly the bad ones in failed.txt.

The figures that the pages and the manuals quote are checked against the
programs and the rules the manual states (see FIGURES), and every test they
name (Suite.Name) must exist; the manuals must render without warnings.

The second form checks the table of skipped tests in docs/building.md
against what one CI build reported: the gtest output of its tests, or its
ctest log (Testing/Temporary/LastTest.log). It prints nothing when they
agree.

Exit status: 0 passed, 1 failed, 77 skipped (a tool the pages use is
missing and CI is not set).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

CLEAN_PATH = "/usr/bin:/bin"

# Not run here: they build, install packages, need a cluster, or take minutes.
NOT_RUN = ("cmake ", "apt-get ", "sbatch ", "bench/run", "bench/batch", "bash tests/cluster/check_slurm.sh",
           "/usr/bin/python3 tools/mutate.py", "build-fuzz/")
RUN_ANYWAY = ("cmake --install ",)
SETUP = "cmake -S . -B build && "
MANY = "Many images"
TEMPORARY = re.compile(rb"(^|/)\.kestralin-[0-9a-f]{16}\.part$")


def page_commands(path):
    """A page's code lines, each with the heading of its section."""
    cmds, section = [], ""
    for line in open(path, encoding="utf-8"):
        if line.startswith("## "):
            section = line[3:].strip()
        elif line.startswith("    ") and line.strip():
            cmds.append((section, line.strip()))
    return cmds


def manual_commands(path):
    cmds, inside = [], False
    for line in open(path, encoding="utf-8"):
        line = line.rstrip("\n")
        if line == ".EX":
            inside = True
        elif line == ".EE":
            inside = False
        elif inside and line:
            cmds.append(line.replace("\\-", "-").replace("\\(aq", "'").replace("\\e", "\\"))
    return cmds


def doc_pages(src):
    """README.md, then the pages of docs/, as (name, path)."""
    docs = os.path.join(src, "docs")
    names = sorted(n for n in os.listdir(docs) if n.endswith(".md")) if os.path.isdir(docs) else []
    return [("README", os.path.join(src, "README.md"))] + [("docs/" + n, os.path.join(docs, n)) for n in names]


def manuals(src):
    folder = os.path.join(src, "man")
    return [os.path.join(folder, n) for n in sorted(os.listdir(folder)) if n.endswith(".1")]


def rendered(manual):
    """The manual as plain text, its white space runs made single spaces."""
    r = subprocess.run(["groff", "-man", "-rHY=0", "-rLL=2000n", "-Tascii", "-P-cbou", manual],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, errors="replace")
    # A line may still break after the hyphen of a compound word.
    return " ".join(re.sub(r"(?<=[a-z])-\n\s+", "-", r.stdout).split())


def missing_tests(src, texts):
    """The Suite.Name tests that the texts name in backticks and no test file defines."""
    defined = set()
    for folder, _, files in os.walk(os.path.join(src, "tests")):
        for name in files:
            if name.endswith(".cpp"):
                text = open(os.path.join(folder, name), encoding="utf-8").read()
                defined.update("%s.%s" % m for m in re.findall(r"^TEST(?:_F|_P)?\((\w+), (\w+)\)", text, re.M))
    named = set()
    for text in texts:
        named.update(re.findall(r"`([A-Z]\w+\.[A-Z]\w+)`", text))
    return sorted(named - defined)


# ---- the fresh clone --------------------------------------------------------

def checkout_files(src):
    """The checkout's files, relative: what git tracks or would add (a
    source tree without git: all but the build folders). Outputs that runs
    left in the tree are not the checkout's."""
    r = subprocess.run(["git", "-C", src, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if r.returncode == 0 and r.stdout:
        names = [os.fsdecode(n) for n in r.stdout.split(b"\0") if n]
    else:
        names = []
        for folder, dirs, files in os.walk(src):
            rel = os.path.relpath(folder, src)
            if rel == ".":
                dirs[:] = [d for d in dirs if not d.startswith("build") and d != ".git"]
            names += [os.path.normpath(os.path.join(rel, f)) for f in files]
    return sorted(n for n in names if not n.endswith(".fits") and not TEMPORARY.search(os.fsencode(n))
                  and os.path.lexists(os.path.join(src, n)))


def fresh_clone(src, dest):
    for name in checkout_files(src):
        target = os.path.join(dest, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(os.path.join(src, name), target, follow_symlinks=False)


def make_producer_inputs(tmp, env):
    """What the producers' examples read: a JPEG photo, a short video and a
    headerless 8-bit 640 x 480 raw frame, which dcraw takes by its size."""
    made = {}
    have = lambda tool: shutil.which(tool, path=env["PATH"]) is not None
    made["djpeg"] = have("cjpeg") and have("djpeg") and subprocess.run(
        "cjpeg -quality 90 examples/colours-raw.ppm > photo.jpg", shell=True, cwd=tmp, env=env).returncode == 0
    made["ffmpeg"] = have("ffmpeg") and subprocess.run(
        ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-t", "1",
         "-pix_fmt", "yuv420p", "clip.mp4"], cwd=tmp, env=env, stdin=subprocess.DEVNULL).returncode == 0
    with open(os.path.join(tmp, "shot.raw"), "wb") as f:
        f.write(bytes((x * 7 + y * 3) % 256 for y in range(480) for x in range(640)))
    made["dcraw"] = have("dcraw")
    made["fitsverify"] = have("fitsverify")
    made["fitscopy"] = have("fitscopy")
    made["man "] = have("man")
    made["/usr/bin/python3"] = subprocess.run(["/usr/bin/python3", "-c", "import astropy"], env=env,
                                              capture_output=True).returncode == 0
    return made


def bash(cmd, cwd, env, **kw):
    return subprocess.run(["bash", "-o", "pipefail", "-c", cmd], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def exported(cmd, cwd, env):
    """The session's environment after an export line, or None if it failed."""
    names = re.findall(r"\b([A-Za-z_]\w*)=", cmd)
    r = bash(cmd + ' && printf "%s\\0" ' + " ".join('"$%s"' % n for n in names), cwd, env)
    if r.returncode != 0:
        return None
    values = r.stdout.split(b"\0")[:-1]
    return dict(env, **{n: os.fsdecode(v) for n, v in zip(names, values)})


# ---- the README's many-images command -----------------------------------------

# Beside the samples, names that break naive batches and bad images: NAME,
# its bytes, whether it converts.
MANY_IMAGES = [
    (b"examples/broken.pgm", b"P5 4 4 255\n\x01\x02", False),
    (b"examples/truncated\nname.pgm", b"P5 3 2 255\n\x01\x02\x03\x04", False),
    (b"examples/gradient-raw.ppm", b"P6 2 1 255\n\x00\x80\xff\x01\x02\x03", True),  # gradient-raw.pgm's stem
    (b"examples/new\nline.pgm", b"P2 2 1 255 7 8\n", True),
    (b"examples/two words 'quoted'.pbm", b"P1 2 2 1 0 0 1", True),
]


def check_many(tmp, kestralin, cmd, status):
    """What the "Many images" command must leave in tmp: a list of failures."""
    if status != 1:
        return ["`%s` exited %d, not 1 for the bad images" % (cmd, status)]
    problems = []
    # The failures in the order find gave the names, a newline written 0x0a.
    found = subprocess.run(["find", "examples", "-type", "f", "-name", "*.p[bgp]m", "-print0"], cwd=tmp,
                           stdout=subprocess.PIPE, check=True).stdout.split(b"\0")[:-1]
    bad = [name for name, _, good in MANY_IMAGES if not good]
    want = b"".join(name.replace(b"\n", b"0x0a") + b"\n" for name in found if name in bad)
    with open(os.path.join(tmp, "failed.txt"), "rb") as f:
        listed = f.read()
    if listed != want:
        problems.append("failed.txt holds %r, not %r" % (listed, want))
    for path in found:
        fits = os.path.join(os.fsencode(tmp), path + b".fits")
        if path in bad:
            if os.path.lexists(fits):
                problems.append("the bad image %r left an output" % path)
            continue
        want = subprocess.run([kestralin, path], cwd=tmp, stdout=subprocess.PIPE, check=True).stdout
        if not os.path.exists(fits):
            problems.append("no output for %r" % path)
        elif open(fits, "rb").read() != want:
            problems.append("the output of %r is not what kestralin makes of it" % path)
    for folder, _, files in os.walk(os.path.join(os.fsencode(tmp), b"examples")):
        left = [f for f in files if TEMPORARY.search(f) or b".part" in f]
        if left:
            problems.append("temporary files left behind in %r: %s" % (folder, left))
    return problems


def many_images(tmp, kestralin, cmd, env):
    """Runs the README's batch command over the awkward and bad images, then
    takes them and their outputs away again."""
    root = os.fsencode(tmp)
    for name, data, _ in MANY_IMAGES:
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    try:
        for _ in range(2):
            r = bash(cmd, tmp, env)
            problems = check_many(tmp, kestralin, cmd, r.returncode)
            if problems:
                return problems + ["its standard error: %s" % r.stderr.decode(errors="replace").strip()]
        return []
    finally:
        for name, _, _ in MANY_IMAGES:
            for path in (name, name + b".fits"):
                if os.path.lexists(os.path.join(root, path)):
                    os.remove(os.path.join(root, path))


# ---- figures -------------------------------------------------------------------

def header_cards(kestralin, options, image, cwd):
    """{keyword: (value, first column, last column)} of kestralin's header."""
    r = subprocess.run([kestralin] + options, input=image, stdout=subprocess.PIPE, cwd=cwd, check=True)
    cards = {}
    for k in range(0, 2880, 80):
        card = r.stdout[k:k + 80].decode("ascii")
        if card[8:10] == "= ":
            value = card[10:].strip()
            first = 11 + len(card[10:]) - len(card[10:].lstrip())
            cards[card[:8].strip()] = (value, first, first + len(value) - 1)
    return cards


def room(limit, held):
    """What the manual's rule leaves an image under a limit that counts held
    bytes already: 7/8 of the rest after 1 MiB of buffers and 4 MiB and
    4 KiB for the row blocks."""
    rest = limit - held - (1 << 20) - (4 << 20) - (4 << 10)
    return rest - rest // 8


def check_figures(kestralin, batch, tmp, manual_texts, page_texts, env):
    """The figures the manuals and the pages quote, each against what
    produces it. A claim whose text is gone means the check below must
    follow the new text."""
    problems = []
    every = " ".join(" ".join(t.split()) for t in list(manual_texts.values()) + list(page_texts.values()))
    manual = manual_texts.get("kestralin.1", "")

    def claim(text, where=manual):
        if text not in where:
            problems.append("the manual no longer says %r; bring the figure check up to date" % text)
            return False
        return True

    gray16 = b"P5 2 1 65535\n\x00\x00\xff\xff"
    default = header_cards(kestralin, [], gray16, tmp)
    scaled = header_cards(kestralin, ["-min", "-1", "-max", "1"], gray16, tmp)
    if claim("-min 1234567.8 is stored as 1.234568E+06"):
        got = header_cards(kestralin, ["-min", "1234567.8"], gray16, tmp)["DATAMIN"][0]
        if got != "1.234568E+06":
            problems.append("-min 1234567.8 gives DATAMIN %s" % got)
    if claim("BSCALE is 3.051804E-05 rather than 2"):
        if scaled["BSCALE"][0] != "3.051804E-05":
            problems.append("-min -1 -max 1 gives BSCALE %s" % scaled["BSCALE"][0])
    if claim("a sample of 0 reads back as -0.9999998757 and one of 65535 as 0.9999998757"):
        bzero, bscale = float(scaled["BZERO"][0]), float(scaled["BSCALE"][0])
        got = ["%.10f" % (bzero + bscale * s) for s in (-32768, 32767)]
        if got != ["-0.9999998757", "0.9999998757"]:
            problems.append("samples 0 and 65535 read back as %s" % got)
    if claim("(-0.99999988 and 0.99999988 as 32-bit floats)"):
        with open(os.path.join(tmp, "figure.fits"), "wb") as f:
            f.write(subprocess.run([kestralin, "-min", "-1", "-max", "1"], input=gray16, stdout=subprocess.PIPE,
                                   check=True).stdout)
        r = subprocess.run(["/usr/bin/python3", "-c", "from astropy.io import fits; d = fits.getdata('figure.fits');"
                            " print(d.dtype, '%.8f %.8f' % (d[0, 0], d[0, 1]))"], cwd=tmp, env=env,
                           stdout=subprocess.PIPE, text=True)
        if r.returncode == 0 and r.stdout.strip() != "float32 -0.99999988 0.99999988":
            problems.append("astropy reads the samples as %s" % r.stdout.strip())
    if claim("-max 12abc means 12, -max 1e means 1, and -max 1,5 means 1") and claim("0x10 is 16, 0x1p3 is 8"):
        for value, want in (("12abc", "1.200000E+01"), ("1e", "1.000000E+00"), ("1,5", "1.000000E+00"),
                            ("0x10", "1.600000E+01"), ("0x1p3", "8.000000E+00")):
            got = header_cards(kestralin, ["-max", value], gray16, tmp)["DATAMAX"][0]
            if got != want:
                problems.append("-max %s gives DATAMAX %s, not %s" % (value, got, want))
    if claim("-max 1e-310, written 1.000000E-310"):
        got = header_cards(kestralin, ["-max", "1e-310"], gray16, tmp)["DATAMAX"][0]
        if got != "1.000000E-310":
            problems.append("-max 1e-310 gives DATAMAX %s" % got)
    # Where the values stand.
    if claim("begin in column 19 and are left-aligned") and claim(
            "so 1.000000E+00 ends in column 30, a negative value such as -1.000000E+00 in column 31") and claim(
            "such as 1.5259021896696368E-05 in column 40"):
        want = {("BSCALE", "1.000000E+00"): (19, 30)}
        got = {("BSCALE", default["BSCALE"][0]): default["BSCALE"][1:]}
        for key, pos in (("DATAMIN", (19, 31)), ("BZERO", (19, 40))):
            want[(key, {"DATAMIN": "-1.000000E+00", "BZERO": "1.5259021896696368E-05"}[key])] = pos
            got[(key, scaled[key][0])] = scaled[key][1:]
        for key in ("BITPIX", "NAXIS1", "SIMPLE"):
            want[(key, default[key][0])] = (30 - len(default[key][0]) + 1, 30)
            got[(key, default[key][0])] = default[key][1:]
        if got != want:
            problems.append("the header's values stand at %s, not %s" % (got, want))
    # Memory: every "W x H pixels need N bytes" is 12 bytes a pixel.
    for w, h, n in re.findall(r"(\d+) [x×] (\d+) pixels need (\d+) bytes", every):
        if int(n) != 12 * int(w) * int(h):
            problems.append("%s x %s pixels need %d bytes, not %s" % (w, h, 12 * int(w) * int(h), n))
    for n, w, h in re.findall(r"(\d+) MB for a (\d+) [x×] (\d+) image", every):
        if int(n) * 10 ** 6 != 12 * int(w) * int(h):
            problems.append("a %s x %s image needs %d bytes, not %s MB" % (w, h, 12 * int(w) * int(h), n))
    m = re.search(r"in a group of (\d+) MiB that holds (\d+) MiB, \d+ x \d+ pixels need \d+ bytes; the (\d+)-byte "
                  r"control group's memory limit leaves (\d+) bytes", manual)
    if not m:
        claim("in a group of 64 MiB that holds 3 MiB")
    elif int(m.group(3)) != int(m.group(1)) << 20 or int(m.group(4)) != room(int(m.group(1)) << 20,
                                                                             int(m.group(2)) << 20):
        problems.append("a group of %s MiB that holds %s MiB leaves %d bytes, not %s" % (
            m.group(1), m.group(2), room(int(m.group(1)) << 20, int(m.group(2)) << 20), m.group(4)))
    if claim("10000 x 10000 pixels need 1200000000 bytes; the 16384000-byte address-space limit leaves n bytes"):
        with open(os.path.join(tmp, "figure.pgm"), "wb") as f:
            f.write(b"P5 10000 10000 255\n")
        r = bash("ulimit -v 16000 && exec %s figure.pgm" % kestralin, tmp, env)
        if not re.fullmatch(rb"kestralin: image too large: 10000 x 10000 pixels need 1200000000 bytes; the "
                            rb"16384000-byte address-space limit leaves [0-9]+ bytes for the image\n", r.stderr):
            problems.append("under ulimit -v 16000 the message is %r" % r.stderr)
    for program, text in ((kestralin, "kestralin 1.0"), (batch, "kestralin-batch 1.0")):
        if text in every:
            r = subprocess.run([program, "--version"], stdout=subprocess.PIPE, text=True)
            if r.stdout != text + "\n":
                problems.append("%s --version prints %r" % (os.path.basename(program), r.stdout))
    return problems


# ---- the skip table --------------------------------------------------------------

def skip_table(src):
    """{build folder: {test}} from docs/building.md's table of skipped tests,
    and the build folders its table of platforms names."""
    lines = open(os.path.join(src, "docs", "building.md"), encoding="utf-8").read().splitlines()
    builds, skips, table = set(), {}, None
    for line in lines:
        cells = [c.strip() for c in line.strip().strip("|").split("|")] if line.startswith("|") else None
        if cells is None:
            table = None
        elif table is None:
            table = cells
        elif set(line) <= set("|-: "):
            continue
        elif table[:2] == ["test", "skipped in"]:
            for test in re.findall(r"`([\w.]+)`", cells[0]):
                for build in re.findall(r"`([\w-]+)`", cells[1]):
                    skips.setdefault(build, set()).add(test)
        elif "build" in table:
            builds.update(re.findall(r"`([\w-]+)`", cells[table.index("build")]))
    return builds, skips


def check_skips(src, build, logs):
    builds, skips = skip_table(src)
    if build not in builds:
        print("check_docs: docs/building.md names no build %s in its table of platforms" % build)
        return 1
    skipped = set()
    for log in logs:
        text = open(log, encoding="utf-8", errors="replace").read()
        skipped.update(re.findall(r"^\[  SKIPPED \] (\S+) \(\d+ ms\)$", text, re.M))
        skipped.update(re.findall(r"Test +#\d+: (\S+) \.+\*\*\*Skipped", text))
    want = skips.get(build, set())
    if skipped == want:
        return 0
    for name in sorted(skipped - want):
        print("check_docs: %s skipped %s, which docs/building.md does not list for it" % (build, name))
    for name in sorted(want - skipped):
        print("check_docs: docs/building.md lists %s as skipped in %s, but it ran" % (name, build))
    return 1


# ---- the whole check ----------------------------------------------------------------

def run_page(where, cmds, tmp, env, kestralin, needs, failures, skipped):
    """Runs one page's commands as a session; returns its environment at the end."""
    for section, cmd in cmds:
        if cmd.startswith(NOT_RUN) and not cmd.startswith(RUN_ANYWAY):
            if subprocess.run(["bash", "-n", "-c", cmd]).returncode != 0:
                failures.append("%s: `%s` does not parse" % (where, cmd))
            continue
        if cmd.startswith("export "):
            after = exported(cmd, tmp, env)
            if after is None:
                failures.append("%s: `%s` failed" % (where, cmd))
            else:
                env = after
            continue
        tool = next((t for t in needs if cmd.startswith(t)), None)
        if tool and not needs[tool]:
            skipped.append(cmd)
            continue
        if where == "README" and section == MANY:
            problems = many_images(tmp, kestralin, cmd, env)
            failures.extend("README: " + p for p in problems)
            if not problems:
                print("ok: " + cmd)
            continue
        for _ in range(2):
            r = bash(cmd, tmp, env, text=True, errors="replace")
            if r.returncode != 0:
                break
        if r.returncode != 0:
            failures.append("%s: `%s` exited %d: %s" % (where, cmd, r.returncode, r.stderr.strip()))
            continue
        m = re.search(r">\s*(\S+\.fits)\s*$", cmd)
        if m:
            with open(os.path.join(tmp, m.group(1)), "rb") as f:
                if not f.read(30).startswith(b"SIMPLE  =                    T"):
                    failures.append("%s: `%s` wrote no FITS file" % (where, cmd))
        print("ok: " + cmd)
    return env


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "--skips":
        return check_skips(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                           sys.argv[2], sys.argv[3:])
    built, src = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    failures, skipped = [], []
    pages = doc_pages(src)
    texts = {name: open(path, encoding="utf-8").read() for name, path in pages}
    manual_texts = {}
    for manual in manuals(src):
        r = subprocess.run(["groff", "-man", "-ww", "-z", manual], stderr=subprocess.PIPE, text=True)
        if r.returncode != 0 or r.stderr:
            failures.append("%s does not render cleanly: %s" % (manual, r.stderr))
        name = os.path.basename(manual)
        if shutil.which("lexgrog"):
            r = subprocess.run(["lexgrog", manual], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            if r.returncode != 0 or "%s - convert" % name[:-2] not in r.stdout:
                failures.append("lexgrog cannot read the NAME of %s: %s" % (name, r.stdout))
        manual_texts[name] = rendered(manual)
    for name in missing_tests(src, list(texts.values()) + [open(m, encoding="utf-8").read() for m in manuals(src)]):
        failures.append("the documentation names a test that does not exist: " + name)

    readme = page_commands(pages[0][1])
    many = [c for section, c in readme if section == MANY]
    if len(many) != 1:
        failures.append("the README's %s section needs exactly one command, found %d" % (MANY, len(many)))
    # CI runs the README's set-up commands as they stand, the test command
    # last but for the silent check of the skip table; that command must
    # fail, not pass empty, when no test could be built.
    setup = [c for _, c in readme if c.startswith(SETUP)]
    ci = [l.strip() for l in open(os.path.join(src, ".ci", "run"), encoding="utf-8")
          if l.strip() and not l.lstrip().startswith("#")]
    tests_cmd = [c for c in setup if " ctest " in c]
    build_cmd = [c for c in setup if " ctest " not in c]
    if len(build_cmd) != 1 or len(tests_cmd) != 1 or "--no-tests=error" not in tests_cmd[0]:
        failures.append("the README needs a run command and one test command with --no-tests=error: %s" % setup)
        build_cmd = []
    elif tests_cmd[0] not in ci[-2:] or any(c not in ci for c in setup):
        failures.append(".ci/run must run the README's set-up commands and end with its test command")

    tmp = tempfile.mkdtemp(prefix="kestralin-docs-")
    try:
        clone, home = os.path.join(tmp, "kestralin"), os.path.join(tmp, "home")
        os.mkdir(home)
        fresh_clone(src, clone)
        env = {"PATH": CLEAN_PATH, "HOME": home}
        # The set-up, as the README says, and nothing else.
        r = bash(build_cmd[0], clone, env, text=True, errors="replace") if build_cmd else None
        if r is None or r.returncode != 0:
            failures.append("the README's set-up `%s` failed in a fresh clone: %s" % (
                build_cmd[0] if build_cmd else "", r.stderr.strip()[-3000:] if r else "no command"))
        else:
            print("ok: " + build_cmd[0])
            kestralin = os.path.join(clone, "build", "kestralin")
            batch = os.path.join(clone, "build", "kestralin-batch")
            needs = make_producer_inputs(clone, env)
            session = run_page("README", readme, clone, env, kestralin, needs, failures, skipped)
            for where, path in pages[1:]:
                run_page(where, page_commands(path), clone, session, kestralin, needs, failures, skipped)
            for manual in manuals(src):
                cmds = [("", c) for c in manual_commands(manual)]
                run_page(os.path.basename(manual), cmds, clone, session, kestralin, needs, failures, skipped)
            failures.extend(check_figures(kestralin, batch, clone, manual_texts, texts, env))
            if subprocess.run(["cmp", "-s", built, kestralin]).returncode != 0 and os.path.exists(built):
                # The build under test converts as the fresh clone's does.
                for sample in sorted(os.listdir(os.path.join(src, "examples"))):
                    if sample.endswith((".pbm", ".pgm", ".ppm")):
                        path = os.path.join(src, "examples", sample)
                        a = subprocess.run([built, path], stdout=subprocess.PIPE).stdout
                        b = subprocess.run([kestralin, path], stdout=subprocess.PIPE).stdout
                        if a != b:
                            failures.append("%s converts %s otherwise than the fresh clone's build" % (built, sample))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    for f in failures:
        print("FAIL " + f)
    if failures:
        return 1
    if skipped:
        msg = "commands not run for want of their tools: %s" % skipped
        if os.environ.get("CI") == "true":
            print("FAILED under CI: " + msg)
            return 1
        print("SKIPPED: " + msg)
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
