#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The licence: LICENSE holds the MIT text with the maintainers' copyright; the
# Debian copyright file (packaging/debian/copyright, or the one given, such as
# a package's) is in the machine-readable format with every file under
# License: Expat and that licence's text, the same words as LICENSE's; the
# README has its "Licence" section; and every source, script and build file
# that git tracks opens with an SPDX-License-Identifier: MIT line.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
copyright=${1:-$src/packaging/debian/copyright}
fail() { echo "check_licence: $*" >&2; exit 1; }

# The permission and warranty text, as one line of words.
words() { tr -s ' \n' '  ' | sed 's/^ //; s/ $//'; }
licence=$(sed -n '/^Permission is hereby granted/,$p' "$src/LICENSE" | words)
[ "$(head -n 1 "$src/LICENSE")" = "MIT License" ] || fail "LICENSE does not begin with \"MIT License\""
grep -qx 'Copyright (c) 2026 kestralin maintainers' "$src/LICENSE" || fail "LICENSE lacks the maintainers' copyright line"
[[ $licence == "Permission is hereby granted, free of charge,"*"OTHER DEALINGS IN THE SOFTWARE." ]] ||
  fail "LICENSE does not hold the whole MIT text"

# Paragraphs of the copyright file, blank-line separated; the format line first.
[ "$(head -n 1 "$copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
  fail "$copyright is not in the machine-readable format"
files=$(awk -v RS= '/^Files: \*\n/' "$copyright")
grep -qx 'License: Expat' <<<"$files" || fail "$copyright: the Files: * paragraph has no License: Expat"
grep -q '^Copyright: .*kestralin maintainers' <<<"$files" || fail "$copyright: the Files: * paragraph has no copyright"
expat=$(awk -v RS= '/^License: Expat\n/' "$copyright" | tail -n +2 | sed 's/^ //; s/^\.$//' | words)
[ "$expat" = "$licence" ] || fail "$copyright: the Expat text differs from LICENSE's"

grep -qx '## Licence' "$src/README.md" || fail "the README has no Licence section"
awk '/^## / { inside = ($0 == "## Licence") } inside' "$src/README.md" | grep -q 'MIT' ||
  fail "the README's Licence section does not name the MIT licence"

# Sources, scripts and build files by name, and every executable file.
if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
  missing=$(cd "$src" && git ls-files -s | awk '$1 == "100755" || $4 ~ /(\.(cpp|h|py|sh|cmake|1)|CMakeLists\.txt)$/ { print $4 }' |
            while read -r f; do head -n 3 "$f" | grep -q 'SPDX-License-Identifier: MIT' || echo "$f"; done)
  [ -z "$missing" ] || fail "no SPDX-License-Identifier: MIT line at the top of: $missing"
fi
echo "check_licence: LICENSE, $copyright, the README and the SPDX lines agree on MIT"
