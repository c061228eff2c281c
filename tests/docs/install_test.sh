#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a fresh prefix and runs the installed programs on a
# sample image: they must give the same bytes as the built kestralin, and the
# manuals must be where man looks for them.
set -euo pipefail
build=$1
src=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/kestralin"
test -f "$prefix/share/man/man1/kestralin.1"
"$prefix/bin/kestralin" "$src/examples/colours-raw.ppm" > "$prefix/installed.fits"
"$build/kestralin" "$src/examples/colours-raw.ppm" > "$prefix/built.fits"
cmp "$prefix/installed.fits" "$prefix/built.fits"
head -c 30 "$prefix/installed.fits" | grep -q '^SIMPLE  =                    T$'
if command -v man >/dev/null; then
  MANPATH="$prefix/share/man" man -w kestralin | grep -q "$prefix/share/man/man1/kestralin.1"
fi
# The batch, where the build has one (not on Windows).
if [ -e "$build/kestralin-batch" ]; then
  test -x "$prefix/bin/kestralin-batch"
  test -f "$prefix/share/man/man1/kestralin-batch.1"
  mkdir "$prefix/batch"
  cp "$src/examples/colours-raw.ppm" "$prefix/batch/"
  (cd "$prefix/batch" && printf 'colours-raw.ppm\0' | "$prefix/bin/kestralin-batch" --no-sync)
  cmp "$prefix/batch/colours-raw.ppm.fits" "$prefix/built.fits"
  if command -v man >/dev/null; then
    MANPATH="$prefix/share/man" man -w kestralin-batch | grep -q "$prefix/share/man/man1/kestralin-batch.1"
  fi
fi
# The bundled samples are what the generator makes.
mkdir "$prefix/examples"
python3 "$src/examples/make-examples.py" "$prefix/examples"
for f in "$prefix"/examples/*; do
  cmp "$f" "$src/examples/$(basename "$f")"
done
echo "installed and ran the programs in $prefix/bin"
