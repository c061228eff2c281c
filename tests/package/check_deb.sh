#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package with the commands of docs/debian-package.md and checks it: its
# control fields, the exact list of files with their modes and owners, a
# stripped program, the gzip form of the manual and changelog, the licence
# files (tests/package/check_licence.sh), the hardening of the built and the
# packaged program (hardening-check, from devscripts) and lintian's verdict,
# with no hardening tag. Then installs it with its install command, runs the
# installed program on every file in examples/ against the built one, finds
# the manual with man, removes the package and checks that none of its files
# is left. Last, tests/package/check_reproducible.sh builds the package twice
# more and compares the two.
#
# It installs and removes a package, so it runs as root on a machine without
# kestralin installed (CI does this); it removes the package again on failure.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
cd "$src"
build=build-deb
tmp=$(mktemp -d)
installed=false

fail() { echo "check_deb: $*" >&2; exit 1; }
cleanup() {
  if $installed; then dpkg -r kestralin >/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

[ "$(id -u)" = 0 ] || fail "run me as root: I install and remove the package"
if dpkg-query -W -f '${Status}' kestralin 2>/dev/null | grep -q ' installed$'; then
  fail "kestralin is installed already; remove it first (dpkg -r kestralin)"
fi

. tests/package/readme_commands.sh
readme_package_commands "$src" || fail "the package commands of docs/debian-package.md are not as expected"
cmds=("${readme_cmds[@]}")

rm -f "$build"/kestralin_*.deb
bash -ec "${cmds[0]}"

version=$(sed -n 's/^project(kestralin VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
deb=$build/kestralin_${version}_${arch}.deb
[ -n "$version" ] && [ -f "$deb" ] || fail "the build command made no $deb"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kestralin ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', the project's is $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
[ "$(field Section)" = science ] || fail "Section is '$(field Section)'"
field Maintainer | grep -q '^[^<]*[^ <] <[^@<>]\+@[^@<>]\+>$' || fail "Maintainer is '$(field Maintainer)'"
# A synopsis line, then a paragraph.
[ "$(field Description | wc -l)" -ge 3 ] || fail "the description has no paragraph"
# Worked out from the binaries, which carry the C++ runtime in them and link
# only the C library.
field Depends | grep -q "\(^\|, \)libc6 (>= [^)]*)" || fail "Depends '$(field Depends)' lacks libc6"
for lib in libstdc++6 libgcc-s1; do
  ! field Depends | grep -q "\(^\|, \)$lib\( \|,\|$\)" || fail "Depends '$(field Depends)' names $lib"
done

# Exactly these entries, directories 0755, the program 0755, other files 0644, all root's.
expected="drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/kestralin
-rwxr-xr-x root/root ./usr/bin/kestralin-batch
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/kestralin/
-rw-r--r-- root/root ./usr/share/doc/kestralin/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/kestralin/copyright
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/kestralin-batch.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/kestralin.1.gz"
actual=$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' | LC_ALL=C sort)
[ "$actual" = "$(LC_ALL=C sort <<<"$expected")" ] || fail "the package holds:
$actual
and should hold:
$expected"

root=$tmp/root
dpkg-deb -x "$deb" "$root"
for program in kestralin kestralin-batch; do
  sections=$(readelf -S --wide "$root/usr/bin/$program")
  for s in .symtab .debug_info .comment; do
    ! grep -q " \\$s " <<<"$sections" || fail "usr/bin/$program still has a $s section"
  done
done

# gzip -9n: method 8, no flags (so no file name), a zero time stamp, and the
# extra-flags byte 2 that marks maximum compression (RFC 1952).
check_gzip() {
  local gz=$1 original=$2 id1 id2 cm flg m1 m2 m3 m4 xfl
  read -r id1 id2 cm flg m1 m2 m3 m4 xfl _ < <(od -An -tu1 -N10 "$gz")
  [ "$id1 $id2 $cm $flg" = "31 139 8 0" ] || fail "$gz: gzip header $id1 $id2 $cm $flg, want 31 139 8 0"
  [ "$m1$m2$m3$m4" = 0000 ] || fail "$gz carries a time stamp"
  [ "$xfl" = 2 ] || fail "$gz is not compressed with -9 (extra flags $xfl)"
  gzip -dc "$gz" | cmp - "$original" || fail "$gz does not unpack to $original"
}
check_gzip "$root/usr/share/man/man1/kestralin.1.gz" man/kestralin.1
check_gzip "$root/usr/share/man/man1/kestralin-batch.1.gz" man/kestralin-batch.1
check_gzip "$root/usr/share/doc/kestralin/changelog.gz" packaging/debian/changelog
cmp "$root/usr/share/doc/kestralin/copyright" packaging/debian/copyright
bash tests/package/check_licence.sh "$root/usr/share/doc/kestralin/copyright"

# Debian's C start files carry no control-flow marks, so that one check cannot
# pass for any program built here.
command -v hardening-check >/dev/null || fail "hardening-check is missing (Debian: apt-get install devscripts)"
for program in "$build/kestralin" "$root/usr/bin/kestralin" "$build/kestralin-batch" "$root/usr/bin/kestralin-batch"; do
  hardening-check --nocfprotection "$program" || fail "$program is not hardened"
done

# lintian: no error and no warning. The package's version is the project's,
# without a Debian revision, so it is a native package: its changelog is
# changelog.gz.
lint=$(lintian --allow-root --fail-on none -I "$deb") || fail "lintian did not run"
echo "$lint"
if grep -q '^[EW]: ' <<<"$lint"; then
  fail "lintian reports errors or warnings"
fi
if grep -q 'hardening' <<<"$lint"; then
  fail "lintian finds the program not hardened"
fi

# Install, run, find the manual.
installed=true
bash -ec "${cmds[1]}" </dev/null
[ "$(dpkg-query -W -f '${Status} ${Version}' kestralin)" = "install ok installed $version" ] ||
  fail "dpkg does not list kestralin $version as installed"

images=0
for f in examples/*; do
  set +e
  /usr/bin/kestralin "$f" >"$tmp/installed.out" 2>"$tmp/installed.err"; installed_rc=$?
  "$build/kestralin" "$f" >"$tmp/built.out" 2>"$tmp/built.err"; built_rc=$?
  set -e
  [ "$installed_rc" = "$built_rc" ] || fail "$f: the installed program exits $installed_rc, the built one $built_rc"
  cmp "$tmp/installed.out" "$tmp/built.out" || fail "$f: the installed program writes other bytes"
  cmp "$tmp/installed.err" "$tmp/built.err" || fail "$f: the installed program reports otherwise"
  case $f in
    *.pbm | *.pgm | *.ppm)
      [ "$installed_rc" = 0 ] && [ -s "$tmp/installed.out" ] || fail "$f: not converted"
      images=$((images + 1)) ;;
  esac
done
[ "$images" -gt 0 ] || fail "examples/ holds no image"

# The installed batch converts the samples as the built program does.
mkdir "$tmp/batch"
cp examples/*.p[bgp]m "$tmp/batch/"
(cd "$tmp/batch" && printf '%s\0' *.p[bgp]m | /usr/bin/kestralin-batch --no-progress) ||
  fail "the installed kestralin-batch failed on the samples"
for f in "$tmp"/batch/*.p[bgp]m; do
  "$build/kestralin" "$f" | cmp - "$f.fits" || fail "$f: the installed batch wrote other bytes"
done

for program in kestralin kestralin-batch; do
  page=$(env -u MANPATH man -w $program) || fail "man -w does not find the manual of $program"
  [ "$page" = /usr/share/man/man1/$program.1.gz ] || fail "man -w finds $page"
done

# Remove; every file goes, and every directory but those other packages own.
mapfile -t owned < <(dpkg-query -L kestralin)
dpkg -r kestralin
installed=false
status=$(dpkg-query -W -f '${db:Status-Abbrev}' kestralin 2>/dev/null) || status=
[ -z "$status" ] || [ "$status" = "un " ] || fail "after dpkg -r, kestralin's status is '$status'"
for p in "${owned[@]}"; do
  [ "$p" = /. ] && continue
  if [ -d "$p" ] && [ ! -L "$p" ]; then
    dpkg-query -S "$p" >/dev/null 2>&1 || fail "dpkg -r left the directory $p behind"
  elif [ -e "$p" ] || [ -L "$p" ]; then
    fail "dpkg -r left $p behind"
  fi
done

bash tests/package/check_reproducible.sh

echo "check_deb: $deb built, hardened, linted, installed, ran $images samples like the built program, removed;" \
     "two more builds gave the same bytes"
