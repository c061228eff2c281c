# SPDX-License-Identifier: MIT
# Sourced by the package checks. readme_package_commands SRC fills the array
# readme_cmds with the code lines of the "Debian package" section of
# SRC/README.md: the build command, then the install command.
readme_package_commands() {
  mapfile -t readme_cmds < <(awk '/^## / { inside = ($0 == "## Debian package") }
                                  inside && /^    [^ ]/ { sub(/^    /, ""); print }' "$1/README.md")
  [ "${#readme_cmds[@]}" = 2 ] || {
    echo "expected the README's two package commands, found ${#readme_cmds[@]}" >&2
    return 1
  }
}
