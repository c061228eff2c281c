#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package of the checked-out commit twice with the build command
# of docs/debian-package.md, in two fresh clones in two folders, the second at least a
# minute after the first and under another umask and time zone, with
# SOURCE_DATE_EPOCH unset; the two .deb files must be the same bytes, every
# time stamp in them the newest changelog entry's date, and the files in
# sorted order. On a difference it prints diffoscope's
# report where diffoscope is installed. Needs git, and what the package
# build needs; not root.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "check_reproducible: $*" >&2; exit 1; }

. "$src/tests/package/readme_commands.sh"
readme_package_commands "$src" || fail "the package commands of docs/debian-package.md are not as expected"
commit=$(git -C "$src" rev-parse HEAD)
if [ -n "$(git -C "$src" status --porcelain --untracked-files=no)" ]; then
  echo "check_reproducible: the working tree has changes; building the commit $commit without them"
fi

# Clones the commit into folder $1 and builds the package there; prints its path.
build_in() {
  git clone -q "$src" "$1" && git -C "$1" checkout -q --detach "$commit"
  if ! (cd "$1" && env -u SOURCE_DATE_EPOCH bash -ec "${readme_cmds[0]}") >"$1.log" 2>&1; then
    cat "$1.log" >&2
    fail "the package build in $1 failed"
  fi
  local debs=("$1"/build-deb/kestralin_*.deb)
  [ "${#debs[@]}" = 1 ] && [ -f "${debs[0]}" ] || fail "the build in $1 made no single .deb"
  echo "${debs[0]}"
}

start=$(date +%s)
first=$(umask 022 && TZ=UTC build_in "$tmp/first")
rest=$((start + 61 - $(date +%s)))
if [ "$rest" -gt 0 ]; then sleep "$rest"; fi
mkdir "$tmp/somewhere-else"
second=$(umask 002 && TZ=Pacific/Kiritimati build_in "$tmp/somewhere-else/second")

if ! cmp "$first" "$second"; then
  if command -v diffoscope >/dev/null; then
    diffoscope "$first" "$second" || true
  fi
  fail "two builds of $commit differ"
fi

# The time stamps are the changelog's, and the files come in sorted order:
# first the ar headers (name, then the time in decimal at byte 16), then the
# two tar archives.
epoch=$(dpkg-parsechangelog -l "$src/packaging/debian/changelog" -S Timestamp)
stamp=$(date -u -d "@$epoch" '+%Y-%m-%d %H:%M:%S')
offset=8 names=
while [ "$offset" -lt "$(stat -c %s "$first")" ]; do
  header=$(dd if="$first" bs=1 skip="$offset" count=60 status=none)
  name=$(sed 's/ *$//' <<<"${header:0:16}")
  names+="$name "
  [ "$(sed 's/ *$//' <<<"${header:16:12}")" = "$epoch" ] || fail "the package's $name is dated ${header:16:12}, not $epoch"
  size=$(sed 's/ *$//' <<<"${header:48:10}")
  offset=$((offset + 60 + size + size % 2))
done
[ "$names" = "debian-binary control.tar.gz data.tar.gz " ] || fail "the package holds: $names"
# CPack writes the control archive's two members in an order of its own.
for part in control data; do
  listing=$(ar p "$first" "$part.tar.gz" | tar -tvz --full-time --utc)
  members=$(awk '{ print $6 }' <<<"$listing")
  if [ $part = data ]; then
    [ "$members" = "$(LC_ALL=C sort <<<"$members")" ] || fail "the members of data.tar.gz are not sorted: $members"
  fi
  while read -r _ _ _ date time name; do
    [ "$date $time" = "$stamp" ] || fail "$part.tar.gz: $name is dated $date $time, not $stamp"
  done <<<"$listing"
done

echo "check_reproducible: two builds of $commit in two folders $(( $(date +%s) - start )) s apart give the same $(basename "$first")"
