# SPDX-License-Identifier: MIT
# The facts of the library's ABI that the baseline records beside abidiff's
# dump; sourced by tests/scripts/abi_check.sh and scripts/abi_baseline.sh so
# that both write them alike.

# The compiler and libabigail, one per line: abidiff's report is exact only
# against a baseline the same pair wrote.
abi_toolchain() { # CXX
  local cxx=$1 name=GCC
  "$cxx" --version 2>/dev/null | head -n1 | grep -qi clang && name=Clang
  echo "compiler: $name $("$cxx" -dumpfullversion 2>/dev/null || "$cxx" -dumpversion)"
  echo "libabigail: $(abidw --version 2>/dev/null | awk '{print $2}' || true)"
}

# The folder of the baseline for what CXX builds: abi/ for x86-64, the kit's
# first architecture, abi/<multiarch triplet>/ for any other, since the public
# types' layout follows the platform (SerialPort's std::mutex is 40 bytes on
# x86-64, 48 on arm64). tests/CMakeLists.txt picks it by the same rule.
abi_folder() { # SOURCE_DIR CXX
  local triplet
  triplet=$("$2" -dumpmachine)
  if [ "$triplet" = x86_64-linux-gnu ]; then echo "$1/abi"; else echo "$1/abi/$triplet"; fi
}

# The defined dynamic symbols, one per line: name@@version, type, and for data
# its size (the size of a function's code is the compiler's business). The
# linker's absolute symbol naming a version is left out: every name carries
# its version, and linkers differ in whether they write that symbol.
abi_symbols() { # LIBRARY
  readelf --dyn-syms --wide "$1" |
    awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && $7 != "ABS" && $5 != "LOCAL" {
           print $8, $4, ($4 == "OBJECT" ? $3 : "") }' | sed 's/ *$//' | LC_ALL=C sort -u
}

# The layout of the public types, as abi_layout.cpp prints it when compiled
# against PUBLIC_HEADERS_DIR (the folder padLink/, whose parent is included).
# A cross compiler's probe runs through RUNNER (a user-mode emulator).
abi_layout() { # CXX PUBLIC_HEADERS_DIR PROBE_SOURCE WORK_DIR [RUNNER]
  local cxx=$1 headers=$2 probe=$3 work=$4 runner=()
  [ -z "${5:-}" ] || runner=("$5")
  "$cxx" -std=c++17 -I "$(dirname "$headers")" -o "$work/abi_layout" "$probe" && "${runner[@]}" "$work/abi_layout"
}
