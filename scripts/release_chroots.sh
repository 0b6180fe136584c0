#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the README's two commands as a new user would, on fresh minimal systems
# of other Debian releases: in a chroot of each release (default: trixie and
# testing), as root, from a clean clone of this repository's HEAD in root's
# home: `scripts/setup.sh`, then `scripts/test.sh default` (the kernel rig
# included, on that release's own kernel and udev).
#
# The systems are made with debootstrap from the mirror this machine's apt is
# set up with. Each release's base system is kept in CACHE (default
# /var/cache/padlink-chroots), made again when older than MAX_AGE days
# (default 7), and never used itself: every run unpacks a fresh copy. The
# releases run side by side; logs go to build/release-chroots/RELEASE.log.
# usage: scripts/release_chroots.sh [RELEASE...]
#   environment: PADLINK_CHROOT_CACHE, PADLINK_CHROOT_MAX_AGE_DAYS
set -eEuo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
releases=("${@:-trixie}")
[ $# -gt 0 ] || releases=(trixie testing)
cache=${PADLINK_CHROOT_CACHE:-/var/cache/padlink-chroots}
max_age_days=${PADLINK_CHROOT_MAX_AGE_DAYS:-7}
log_dir=$repo/build/release-chroots
release=""
# Under set -e a failing command would otherwise end the script without a word.
trap 'echo "release_chroots: ${release:+Debian $release: }failed (exit $?) at line $LINENO: ${BASH_COMMAND:0:120}" >&2' ERR

# A release is a suite or code name; it names folders that are removed.
for release in "${releases[@]}"; do
  [[ $release =~ ^[a-z][a-z0-9-]*$ ]] ||
    { echo "release_chroots: '$release' is not a Debian release name (trixie, testing, ...)" >&2; exit 2; }
done
release=""

[ "$(id -u)" -eq 0 ] || { echo "release_chroots: run as root (debootstrap, chroot and mounts need it)" >&2; exit 1; }

# This script's own needs, beyond what scripts/setup.sh installs for the kit.
install_own_dependencies() {
  local missing=() tool
  for tool in debootstrap:debootstrap git:git; do
    command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
  done
  ((${#missing[@]})) || return 0
  echo "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The Debian archive this machine's apt uses: the first source of type deb
# that serves the machine's own release (a .sources file or sources.list).
debian_mirror() {
  local codename mirror
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  mirror=$(
    {
      for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        # deb822 stanzas, one per paragraph.
        awk -v codename="$codename" '
          function stanza_end() {
            if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " codename " ") && enabled != "no")
              { split(uris, list, " "); print list[1] }
            types = suites = uris = enabled = ""
          }
          /^[ \t]*$/ { stanza_end(); next }
          /^#/ { next }
          tolower($1) == "types:"   { $1 = ""; types = substr($0, 2) }
          tolower($1) == "suites:"  { $1 = ""; suites = substr($0, 2) }
          tolower($1) == "uris:"    { $1 = ""; uris = substr($0, 2) }
          tolower($1) == "enabled:" { enabled = tolower($2) }
          END { stanza_end() }' "$file"
      done
      for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$file" ] || continue
        # deb [options] URI SUITE COMPONENT...
        sed -e 's/\[[^]]*\]//' "$file" | awk -v codename="$codename" '$1 == "deb" && $3 == codename {print $2}'
      done
    } | head -n 1
  )
  [ -n "$mirror" ] || { echo "release_chroots: apt has no deb source for $codename to take the mirror from" >&2; exit 1; }
  echo "$mirror"
}

# The cached base system of RELEASE, made again when missing or too old.
base_system() {
  local base=$cache/$release stamp=$cache/$release/.padlink-base
  if [ -f "$stamp" ] && [ -z "$(find "$stamp" -mtime +"$max_age_days")" ]; then
    echo "$base"
    return
  fi
  local fresh=$cache/$release.new
  rm -rf --one-file-system "$fresh"
  mkdir -p "$cache"
  echo "release_chroots: Debian $release: debootstrap from $mirror" >&2
  debootstrap --variant=minbase "$release" "$fresh" "$mirror" > "$log_dir/$release-debootstrap.log" 2>&1 ||
    { echo "release_chroots: Debian $release: debootstrap failed; see $log_dir/$release-debootstrap.log" >&2; tail -n 20 "$log_dir/$release-debootstrap.log" >&2; exit 1; }
  echo "deb $mirror $release main" > "$fresh/etc/apt/sources.list"
  # The mirror serves fixed snapshots: a suite's Release file may be past its
  # Valid-Until date.
  echo 'Acquire::Check-Valid-Until "false";' > "$fresh/etc/apt/apt.conf.d/99snapshot-mirror"
  # Installing packages starts no services in a chroot.
  printf '#!/bin/sh\nexit 101\n' > "$fresh/usr/sbin/policy-rc.d"
  chmod 755 "$fresh/usr/sbin/policy-rc.d"
  date -u > "$fresh/.padlink-base"
  rm -rf --one-file-system "$base"
  mv "$fresh" "$base"
  echo "$base"
}

mounted=()
root=""
mount_into_root() {
  local type=$1 options=$2 target=$root$3
  mkdir -p "$target"
  mount -t "$type" -o "$options" "$type" "$target"
  mounted+=("$target")
}

# Ends what is still running inside the chroot, unmounts what was mounted and
# removes the copy; runs on every exit, a failure's too.
tear_down() {
  [ -n "$root" ] || return 0
  local pid
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    [ "$(readlink "/proc/$pid/root" 2>/dev/null)" != "$root" ] || kill -KILL "$pid" 2>/dev/null || true
  done
  local index
  for ((index = ${#mounted[@]} - 1; index >= 0; index--)); do
    umount "${mounted[index]}" 2>/dev/null || umount -l "${mounted[index]}" ||
      echo "release_chroots: could not unmount ${mounted[index]}" >&2
  done
  mounted=()
  # --one-file-system: never into a mount that is somehow still there.
  rm -rf --one-file-system "$root"
  root=""
}

# A fresh copy of RELEASE's base system with the kernel's file systems and a
# clone of this repository's HEAD in root's home.
prepare_root() {
  local base=$1
  [ -n "$base" ] && [ -f "$base/.padlink-base" ] ||
    { echo "release_chroots: Debian $release: no base system at '$base'" >&2; exit 1; }
  # Its real path: processes inside are found by their root's path.
  root=$(realpath "$(mktemp -d "/var/tmp/padlink-$release.XXXXXX")")
  cp -a "$base/." "$root/"
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  mount_into_root proc nosuid,nodev,noexec /proc
  mount_into_root sysfs nosuid,nodev,noexec /sys
  mount_into_root devtmpfs nosuid /dev
  # A devpts of its own whose ptmx anyone may open, so that openpty works.
  mount_into_root devpts newinstance,ptmxmode=0666,mode=0620,gid=5 /dev/pts
  mount_into_root tmpfs nosuid,nodev,mode=1777 /dev/shm
  git clone -q --no-local "$repo" "$root/root/padLink-kit"
  git -C "$root/root/padLink-kit" checkout -q --detach "$(git -C "$repo" rev-parse HEAD)"
}

# Runs COMMAND as root in root's clone, as a fresh login would. It runs in
# a PID namespace of its own with its own /proc, as on a machine of its own:
# the tests that look for programs holding a port search /proc, and this
# machine's processes hold pseudo-terminals whose numbers the chroot's devpts
# gives out again. When the namespace's first process ends, the kernel ends
# every process left in it.
in_root() {
  unshare --pid --fork --kill-child --mount-proc="$root/proc" \
    chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c "cd /root/padLink-kit && $1"
}

# Runs the README's commands on RELEASE; prints how long each part took. In a
# subshell of its own, whose end, a failure's or a stop's too, tears the
# chroot down.
run_release() (
  trap tear_down EXIT
  trap 'exit 143' TERM
  trap 'exit 130' INT
  local started part_started base status=0
  started=$(date +%s)
  base=$(base_system)
  prepare_root "$base"
  echo "=== Debian $release ($(cat "$root/etc/debian_version")): base system and clone ready in $(($(date +%s) - started)) s"
  local command
  for command in scripts/setup.sh "scripts/test.sh default"; do
    part_started=$(date +%s)
    echo "=== Debian $release: $command"
    # In the background, so that a stop signal is taken at once; its failure
    # is reported below, with the time it took.
    (trap - ERR; in_root "$command") &
    wait "$!" || status=$?
    echo "=== Debian $release: $command took $(($(date +%s) - part_started)) s, exit $status"
    [ "$status" -eq 0 ] || break
  done
  tear_down
  echo "=== Debian $release: $(($(date +%s) - started)) s in all"
  return "$status"
)

mkdir -p "$log_dir"
install_own_dependencies
mirror=$(debian_mirror)
failed=()
children=()
# A stop reaches every release being run, which tears its chroot down first.
stop() {
  local child
  for child in "${children[@]}"; do kill -TERM "$child" 2>/dev/null || true; done
  for child in "${children[@]}"; do wait "$child" || true; done
  exit "$1"
}
trap 'stop 143' TERM
trap 'stop 130' INT
# The releases run side by side: much of each run waits on the mirror and on
# dpkg, so two overlap well on two cores. Each writes its own log; its lines
# also reach this output, marked with its name.
for release in "${releases[@]}"; do
  # Not under || or &&, which would turn set -e off inside it.
  # The log's writers ignore a stop: they must outlive the release's
  # tear-down, whose messages would otherwise end it early (SIGPIPE).
  run_release > >(trap '' INT TERM; tee "$log_dir/$release.log" | sed -u "s/^/[$release] /") 2>&1 &
  children+=("$!")
done
for index in "${!releases[@]}"; do
  status=0
  wait "${children[index]}" || status=$?
  [ "$status" -eq 0 ] || failed+=("${releases[index]}")
done
children=()
release=""
if ((${#failed[@]})); then
  for release in "${failed[@]}"; do
    echo "release_chroots: Debian $release failed; the end of $log_dir/$release.log:" >&2
    tail -n 60 "$log_dir/$release.log" | sed "s/^/[$release] /" >&2
  done
  echo "release_chroots: failed on Debian ${failed[*]} (logs in $log_dir)" >&2
  exit 1
fi
echo "release_chroots: the README's commands passed on Debian ${releases[*]}"
