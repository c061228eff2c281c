#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs every command that the README and the manual show, so that the
documentation cannot drift from the program.

Commands are the indented code lines of README.md and the lines between .EX
and .EE in the manual. The set-up commands (those starting with "cmake") are
run by CI itself, and the package install (starting with "apt-get") by the
package check, tests/package/check_deb.sh. Each command runs twice with bash in
a scratch folder holding a copy of examples/, with the built kestralin first on
PATH, and must exit 0; a command that writes a .fits file must leave a FITS
file there. The manual must render without warnings.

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
    cmds = []
    for line in open(path, encoding="utf-8"):
        if line.startswith("    ") and line.strip():
            cmds.append(line.strip())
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

    cmds = [("README", c) for c in readme_commands(readme)] + [("manual", c) for c in manual_commands(manual)]
    # CI runs the README's set-up commands as they stand, the test command last;
    # that command must fail, not pass empty, when no test could be built.
    setup = [c for where, c in cmds if where == "README" and c.startswith("cmake -S . -B build && ")]
    ci = [l.strip() for l in open(os.path.join(src, ".ci", "run"), encoding="utf-8") if l.strip()]
    tests_cmd = [c for c in setup if " ctest " in c]
    if len(setup) < 2 or len(tests_cmd) != 1 or "--no-tests=error" not in tests_cmd[0]:
        failures.append("the README needs a run command and one test command with --no-tests=error: %s" % setup)
    elif ci[-1] != tests_cmd[0] or any(c not in ci for c in setup):
        failures.append(".ci/run must run the README's set-up commands and end with its test command")
    runnable = [(where, c) for where, c in cmds if not c.startswith(("cmake ", "apt-get "))]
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
        env = dict(os.environ, PATH=os.path.dirname(kestralin) + os.pathsep + os.environ["PATH"])
        for where, cmd in runnable:
            tool = next((t for t in needs if cmd.startswith(t)), None)
            if tool and not needs[tool]:
                skipped.append(cmd)
                continue
            # Twice: a user repeats a command, over the files it made before.
            for _ in range(2):
                r = subprocess.run(["bash", "-o", "pipefail", "-c", cmd], cwd=tmp, env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace")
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
