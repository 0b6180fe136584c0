#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Finishes the Debian packages CPack made, doing what CPack 3.25 does not:
#  - the library's package: CPack writes a postinst and a postrm that call
#    ldconfig whenever a library lies under /usr/lib. The package's ldconfig
#    trigger (cmake/debian/triggers) does that job, so the scripts go.
#  - padlink-tools: its Depends come from dpkg-shlibdeps, run where it sees
#    the library package's shlibs file, so that the library's own package is
#    among them with the version the shlibs file asks for.
#  - the -dbgsym packages: CPack lists build paths in their md5sums and gives
#    them no copyright or changelog. The md5sums are written anew, and the doc
#    folder points to that of the package whose symbols they carry, as in
#    Debian's own debug packages.
# usage: finish_packages.sh PACKAGE_FILE...
# (Sourced, it only defines its functions.)
set -euo pipefail

field() { dpkg-deb -f "$1" "$2"; }

repack() { # FOLDER FILE: md5sums of the payload, then the package
  (cd "$1" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0r md5sum) \
    >"$1/DEBIAN/md5sums"
  dpkg-deb --root-owner-group --build "$1" "$2" >/dev/null
}

set_field() { # FOLDER FIELD VALUE: sets a control field, before the description
  # awk takes the field and its value from its environment, where no character
  # means anything: a Depends value may hold `|` (alternatives), `&` or `\`.
  local control=$1/DEBIAN/control
  local edited
  edited=$(FIELD=$2 VALUE=$3 awk '
    index($0, ENVIRON["FIELD"] ":") == 1 { next }
    /^Description:/ { print ENVIRON["FIELD"] ": " ENVIRON["VALUE"] }
    { print }' "$control")
  printf '%s\n' "$edited" >"$control"
}

elf_files() { # FOLDER: the ELF files of a package's payload
  find "$1" -path "$1/DEBIAN" -prune -o -type f -print | while read -r file; do
    [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" != '177ELF' ] || echo "$file"
  done
}

[[ ${BASH_SOURCE[0]} == "$0" ]] || return 0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every package is unpacked under debian/NAME, where dpkg-shlibdeps looks for
# the shlibs files of the packages being built.
mkdir "$work/debian"
touch "$work/debian/control"
declare -A file_of
for package_file in "$@"; do
  name=$(field "$package_file" Package)
  file_of[$name]=$package_file
  dpkg-deb -R "$package_file" "$work/debian/$name"
done

for name in "${!file_of[@]}"; do
  folder=$work/debian/$name
  case $name in
    libpadlink[0-9]* | libpadlink-dev)
      # Files in the multiarch folder: one copy per architecture may be installed.
      set_field "$folder" Multi-Arch same
      ;;&
    *-dbgsym)
      mkdir -p "$folder/usr/share/doc"
      ln -s "${name%-dbgsym}" "$folder/usr/share/doc/$name"
      ;;
    libpadlink[0-9]*)
      rm -f "$folder/DEBIAN/postinst" "$folder/DEBIAN/postrm"
      ;;
    padlink-tools)
      mapfile -t binaries < <(elf_files "$folder")
      depends=$(cd "$work" && dpkg-shlibdeps -O "${binaries[@]#"$work/"}")
      depends=${depends#shlibs:Depends=}
      grep -q '^libpadlink[0-9]' <<<"${depends//, /$'\n'}" ||
        { echo "dpkg-shlibdeps did not name the library's package: $depends" >&2; exit 1; }
      set_field "$folder" Depends "$depends"
      ;;
  esac
  repack "$folder" "${file_of[$name]}"
done
