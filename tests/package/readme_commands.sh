# SPDX-License-Identifier: MIT
# Sourced by the package checks. readme_package_commands SRC fills the array
# readme_cmds with the code lines of the "Build and install" section of
# SRC/docs/debian-package.md: the build command, then the install command.
readme_package_commands() {
  mapfile -t readme_cmds < <(awk '/^## / { inside = ($0 == "## Build and install") }
                                  inside && /^    [^ ]/ { sub(/^    /, ""); print }' "$1/docs/debian-package.md")
  [ "${#readme_cmds[@]}" = 2 ] || {
    echo "expected the two package commands of docs/debian-package.md, found ${#readme_cmds[@]}" >&2
    return 1
  }
}
