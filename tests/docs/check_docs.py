#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs every command that the README, the pages of docs/ and the manual
show, so that the documentation cannot drift from the program.

Commands are the indented code lines of README.md and docs/*.md and the lines
between .EX and .EE in the manual. The build commands (those starting with
"cmake") are run by CI itself, the package commands by the package check,
tests/package/check_deb.sh, the Slurm submission by tests/cluster/check_slurm.sh
on a cluster of its own, and those that take minutes (the benchmark, the
mutation check, the fuzzer) by hand; these are only checked to parse. Each
other command runs twice with bash in a scratch folder holding a copy of
examples/ and the producers' inputs (photo.jpg, clip.mp4, shot.raw), with the
built kestralin first on PATH, and must exit 0; a command that writes a .fits
file must leave a FITS file there. The manual must render without warnings,
and every test that the pages name (Suite.Name) must exist.

The command of the README's "Many images" section converts the whole of
examples/ at once; it runs with one bad image added there, must end with
status 1 both times, leave for every other image the FITS file that
kestralin makes of it and for the bad one no .fits and no temporary file,
and list exactly the bad one in failed.txt.

Exit status: 0 passed, 1 failed, 77 skipped (a reader the README uses is
missing and CI is not set).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile


def readme_commands(path):
    """A page's code lines, each with the heading of its section."""
    cmds, section = [], ""
    for line in open(path, encoding="utf-8"):
        if line.startswith("## "):
            section = line[3:].strip()
        elif line.startswith("    ") and line.strip():
            cmds.append((section, line.strip()))
    return cmds


# Not run here: they build, install, or take minutes.
NOT_RUN = ("cmake ", "apt-get ", "sbatch ", "bench/run", "bench/batch", "bash tests/cluster/check_slurm.sh",
           "/usr/bin/python3 tools/mutate.py", "build-fuzz/")


def doc_pages(src):
    """README.md, then the pages of docs/, as (name, path)."""
    docs = os.path.join(src, "docs")
    names = sorted(n for n in os.listdir(docs) if n.endswith(".md")) if os.path.isdir(docs) else []
    return [("README", os.path.join(src, "README.md"))] + [("docs/" + n, os.path.join(docs, n)) for n in names]


def missing_tests(src, pages):
    """The Suite.Name tests that a page names in backticks and no test file defines."""
    defined = set()
    tests = os.path.join(src, "tests")
    for name in os.listdir(tests):
        if name.endswith(".cpp"):
            text = open(os.path.join(tests, name), encoding="utf-8").read()
            defined.update("%s.%s" % m for m in re.findall(r"^TEST(?:_F)?\((\w+), (\w+)\)", text, re.M))
    named = set()
    for _, path in pages:
        named.update(re.findall(r"`([A-Z]\w+\.[A-Z]\w+)`", open(path, encoding="utf-8").read()))
    return sorted(named - defined)


def make_producer_inputs(tmp):
    """What the producers' examples read: a JPEG photo, a short video and a
    headerless 8-bit 640 x 480 raw frame, which dcraw takes by its size."""
    made = {}
    made["djpeg"] = shutil.which("cjpeg") is not None and subprocess.run(
        "cjpeg -quality 90 examples/colours-raw.ppm > photo.jpg", shell=True, cwd=tmp).returncode == 0
    made["ffmpeg"] = shutil.which("ffmpeg") is not None and subprocess.run(
        ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-t", "1",
         "-pix_fmt", "yuv420p", "clip.mp4"], cwd=tmp, stdin=subprocess.DEVNULL).returncode == 0
    with open(os.path.join(tmp, "shot.raw"), "wb") as f:
        f.write(bytes((x * 7 + y * 3) % 256 for y in range(480) for x in range(640)))
    made["dcraw"] = shutil.which("dcraw") is not None
    return made


MANY = "Many images"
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
        if b".fits.part" in path:
            problems.append("a temporary file is left behind: %r" % path)
        fits = os.path.join(os.fsencode(tmp), path + b".fits")
        if path in bad:
            if os.path.exists(fits):
                problems.append("the bad image %r left an output" % path)
            continue
        want = subprocess.run([kestralin, path], cwd=tmp, stdout=subprocess.PIPE, check=True).stdout
        if not os.path.exists(fits):
            problems.append("no output for %r" % path)
        elif open(fits, "rb").read() != want:
            problems.append("the output of %r is not what kestralin makes of it" % path)
    left = [n for n in os.listdir(os.path.join(tmp, "examples")) if ".fits.part" in n]
    if left:
        problems.append("temporary files left behind: %s" % left)
    return problems


def manual_commands(path):
    cmds, inside = [], False
    for line in open(path, encoding="utf-8"):
        line = line.rstrip("\n")
        if line == ".EX":
            inside = True
        elif line == ".EE":
            inside = False
        elif inside and line:
            cmds.append(line.replace("\\-", "-").replace("\\e", "\\"))
    return cmds


def main():
    kestralin, src = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    readme = os.path.join(src, "README.md")
    manual = os.path.join(src, "man", "kestralin.1")
    failures = []

    r = subprocess.run(["groff", "-man", "-ww", "-z", manual], stderr=subprocess.PIPE, text=True)
    if r.returncode != 0 or r.stderr:
        failures.append("the manual does not render cleanly: " + r.stderr)
    if shutil.which("lexgrog"):
        r = subprocess.run(["lexgrog", manual], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0 or "kestralin - convert" not in r.stdout:
            failures.append("lexgrog cannot read the manual's NAME: " + r.stdout)

    readme_cmds = readme_commands(readme)
    many = [c for section, c in readme_cmds if section == MANY]
    if len(many) != 1:
        failures.append("the README's %s section needs exactly one command, found %d" % (MANY, len(many)))
    pages = doc_pages(src)
    cmds = [(where, c) for where, path in pages for _, c in readme_commands(path)]
    cmds += [("manual", c) for c in manual_commands(manual)]
    for name in missing_tests(src, pages):
        failures.append("the documentation names a test that does not exist: " + name)
    # CI runs the README's set-up commands as they stand, the test command last;
    # that command must fail, not pass empty, when no test could be built.
    setup = [c for where, c in cmds if where == "README" and c.startswith("cmake -S . -B build && ")]
    ci = [l.strip() for l in open(os.path.join(src, ".ci", "run"), encoding="utf-8") if l.strip()]
    tests_cmd = [c for c in setup if " ctest " in c]
    if len(setup) < 2 or len(tests_cmd) != 1 or "--no-tests=error" not in tests_cmd[0]:
        failures.append("the README needs a run command and one test command with --no-tests=error: %s" % setup)
    elif ci[-1] != tests_cmd[0] or any(c not in ci for c in setup):
        failures.append(".ci/run must run the README's set-up commands and end with its test command")
    runnable = [(where, c) for where, c in cmds if not c.startswith(NOT_RUN)]
    for where, c in cmds:
        if c.startswith(NOT_RUN) and subprocess.run(["bash", "-n", "-c", c]).returncode != 0:
            failures.append("%s: `%s` does not parse" % (where, c))
    if len(runnable) < 6:
        failures.append("found only %d commands; is the README's layout as this test expects?" % len(runnable))
    needs = {"fitsverify": shutil.which("fitsverify") is not None,
             "fitscopy": shutil.which("fitscopy") is not None,
             "/usr/bin/python3": subprocess.run(["/usr/bin/python3", "-c", "import astropy"],
                                                capture_output=True).returncode == 0}
    tmp = tempfile.mkdtemp(prefix="kestralin-docs-")
    skipped = []
    try:
        shutil.copytree(os.path.join(src, "examples"), os.path.join(tmp, "examples"))
        shutil.copytree(os.path.join(src, "contrib"), os.path.join(tmp, "contrib"))
        needs.update(make_producer_inputs(tmp))
        env = dict(os.environ, PATH=os.path.dirname(kestralin) + os.pathsep + os.environ["PATH"])
        for where, cmd in runnable:
            tool = next((t for t in needs if cmd.startswith(t)), None)
            is_many = where == "README" and cmd in many
            if tool and not needs[tool]:
                skipped.append(cmd)
                continue
            if is_many:
                for name, data, _ in MANY_IMAGES:
                    with open(os.path.join(os.fsencode(tmp), name), "wb") as f:
                        f.write(data)
            # Twice: a user repeats a command, over the files it made before.
            for _ in range(2):
                r = subprocess.run(["bash", "-o", "pipefail", "-c", cmd], cwd=tmp, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace")
                if is_many:
                    problems = check_many(tmp, kestralin, cmd, r.returncode)
                    if problems:
                        break
                elif r.returncode != 0:
                    break
            if is_many:
                failures.extend("README: " + p for p in problems)
                if not problems:
                    print("ok: " + cmd)
                continue
            if r.returncode != 0:
                failures.append("%s: `%s` exited %d: %s" % (where, cmd, r.returncode, r.stderr.strip()))
                continue
            m = re.search(r">\s*(\S+\.fits)\s*$", cmd)
            if m:
                with open(os.path.join(tmp, m.group(1)), "rb") as f:
                    if not f.read(30).startswith(b"SIMPLE  =                    T"):
                        failures.append("%s: `%s` wrote no FITS file" % (where, cmd))
            print("ok: " + cmd)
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
