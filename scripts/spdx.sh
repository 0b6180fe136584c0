#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Gives every source file of the repository the line
# "SPDX-License-Identifier: MIT" (the kit's licence, LICENSE) as its first
# comment line, after a "#!" line where there is one. Files that carry the
# line already are left as they are, so running it again changes nothing.
# Source files: C++ (.cpp, .h), CMake (CMakeLists.txt, .cmake, .cmake.in),
# other templates (.in), shell scripts (.sh, and any file starting with "#!"),
# and the bash completion.
# usage: scripts/spdx.sh [--check]   (--check: list the files that lack it,
#                                     fail if any, change nothing)
set -euo pipefail
cd "$(dirname "$0")/.."
check_only=false
[ "${1:-}" != --check ] || check_only=true

tag="SPDX-License-Identifier: MIT"

is_source() {
  case $1 in
    *.cpp | *.h | *.cmake | *.in | */CMakeLists.txt | CMakeLists.txt | *.sh | *.bash-completion) return 0 ;;
  esac
  [ "$(head -c 2 "$1" | tr -d '\000')" = "#!" ]
}

comment_for() {
  case $1 in
    *.cpp | *.h) echo "// $tag" ;;
    *) echo "# $tag" ;;
  esac
}

# Inserts LINE into FILE after its "#!" line, or first; keeps mode and owner.
insert_line() {
  local file=$1 line=$2 after=0
  [ "$(head -c 2 "$file" | tr -d '\000')" != "#!" ] || after=1
  local copy
  copy=$(mktemp "$file.spdx.XXXXXX")
  awk -v line="$line" -v after="$after" 'NR == after + 1 {print line} {print} END {if (NR < after + 1) print line}' \
    "$file" > "$copy"
  cat "$copy" > "$file"
  rm -f "$copy"
}

lacking=()
while IFS= read -r -d '' file; do
  [ -f "$file" ] && [ ! -L "$file" ] || continue
  is_source "$file" || continue
  head -n 3 "$file" | grep -qF "$tag" && continue
  lacking+=("$file")
done < <(git ls-files -z)

if $check_only; then
  ((${#lacking[@]})) || { echo "every source file names its licence"; exit 0; }
  printf 'lacks "%s": %s\n' "$tag" "${lacking[@]}" >&2
  exit 1
fi
for file in "${lacking[@]}"; do
  insert_line "$file" "$(comment_for "$file")"
done
echo "added \"$tag\" to ${#lacking[@]} files"
