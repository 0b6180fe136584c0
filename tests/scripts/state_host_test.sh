#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library's exported objects in hosts built with plain g++: position-
# independent executables without -fPIC, which hold a copy of every library
# object they name (a copy relocation), and the library must use that copy.
#  1. tests/host/stateHost.cpp, with the kit's header and without it (its own
#     C++ declarations, which name the path by its tagged alias): each reads
#     the path, sees setSerialName's change, and the link opens what it wrote.
#  2. Every object the library exports under more than one name: a host that
#     names it by one of them only must find all the others at its copy.
# usage: state_host_test.sh SOURCE_DIR LIBRARY_DIR WORK_DIR
set -euo pipefail
src=$1 libdir=$2 work=$3
library=$libdir/libpadLink.so
rm -rf "$work"
mkdir -p "$work"
export LD_LIBRARY_PATH=$libdir

# Fails unless the host at $1 holds its own copy of the object named $2: a
# copy relocation defines the name in the executable. That is the case under
# test, which a host reaching the object through the GOT would not show.
expect_copy() {
  local symbols
  symbols=$(readelf --dyn-syms -W "$1")
  awk -v name="$2" '$4 == "OBJECT" && $7 != "UND" && $8 ~ "^" name "@" { found = 1 } END { exit !found }' \
      <<<"$symbols" || { echo "$(basename "$1") holds no copy of $2:"; echo "$symbols"; exit 1; }
}

for variant in header own-declarations; do
  flags=(); [ "$variant" = header ] || flags=(-DWITHOUT_KIT_HEADER)
  host=$work/stateHost-$variant
  g++ -std=c++17 "${flags[@]}" -o "$host" "$src/tests/host/stateHost.cpp" \
      -I"$src/include" -L"$libdir" -lpadLink -lutil -pthread
  if [ "$variant" = header ]; then expect_copy "$host" m_serialName; else expect_copy "$host" _Z12m_serialNameB5cxx11; fi
  echo "--- $variant"
  "$host"
done

# Exported objects by address: "ADDRESS NAME", names without their version.
readelf --dyn-syms -W "$library" |
  awk '$4 == "OBJECT" && $7 != "UND" { sub(/@.*/, "", $8); print $2, $8 }' | sort >"$work/objects"
aliased=$(awk '{ count[$1]++ } END { for (a in count) if (count[a] > 1) print a }' "$work/objects")
[ -n "$aliased" ] || { echo "no object is exported under two names: m_serialName's alias is gone"; exit 1; }
for address in $aliased; do
  names=$(awk -v a="$address" '$1 == a { print $2 }' "$work/objects")
  list=$(printf '"%s", ' $names)
  for name in $names; do
    cat >"$work/alias-$name.cpp" <<CPP
#include <dlfcn.h>
#include <cstdio>
#include <initializer_list>
extern char object[] __asm__("$name");
int main()
{
    int wrong = 0;
    for (const char* name : {$list})
        if (dlsym(RTLD_DEFAULT, name) != static_cast<void*>(object)) {
            std::fprintf(stderr, "a host that copied $name finds %s elsewhere\n", name);
            wrong = 1;
        }
    return wrong;
}
CPP
    g++ -std=c++17 -o "$work/alias-$name" "$work/alias-$name.cpp" -L"$libdir" -lpadLink
    expect_copy "$work/alias-$name" "$name"
    "$work/alias-$name"
    echo "copied as $name:" $names "share the copy"
  done
done
