#!/usr/bin/env bash
# Installs what the test tiers need, Debian packages and the ja_JP.UTF-8
# locale, and only what is missing: when everything is there it asks dpkg and
# locale once each and changes nothing.
#
#   install_deps.sh [TIER...]    TIER: native sanitize ubsan windows fuzz tsan
#
# Without a tier it installs what all of them need (tests/run_all.sh does
# this once). Every tier script calls it with its own name. Missing packages
# need root (apt-get); as any other user it names them and fails.
set -euo pipefail

# The packages of each tier. The native and sanitizer builds take the
# benchmarks too (Google Benchmark); the Windows tier builds, besides the cross
# build, the terminal program alone (g++), to compare the two. exFAT and FAT32
# through FUSE (and their mkfs and fsck) are for the test on USB stick volumes.
# The native tier runs the terminal program in the ja_JP.UTF-8 locale too,
# with the C library's Japanese messages (libc-l10n), renders the manual pages
# with man and checks the .deb with lintian.
native=(cmake g++ python3 libgtest-dev lame python3-mutagen ffmpeg libbenchmark-dev zsh groff bash-completion acl attr strace time
        e2fsprogs xfsprogs exfat-fuse exfatprogs fusefat dosfstools locales libc-l10n man-db lintian)
windows=(cmake g++ python3 googletest mingw-w64 wine wine64 xvfb imagemagick locales fonts-ipafont-gothic)
fuzz=(cmake python3 clang-14 libclang-rt-14-dev)
tsan=(cmake g++ python3 libgtest-dev)

tiers=("$@")
[ ${#tiers[@]} -gt 0 ] || tiers=(native sanitize ubsan windows fuzz tsan)
wanted=()
japanese=0
for tier in "${tiers[@]}"; do
  case $tier in
    native | sanitize | ubsan) wanted+=("${native[@]}"); japanese=1 ;;
    windows) wanted+=("${windows[@]}"); japanese=1 ;;
    fuzz) wanted+=("${fuzz[@]}") ;;
    tsan) wanted+=("${tsan[@]}") ;;
    *) echo "install_deps: unknown tier '$tier' (native sanitize ubsan windows fuzz tsan)" >&2; exit 2 ;;
  esac
done
mapfile -t wanted < <(printf '%s\n' "${wanted[@]}" | sort -u)

# A package counts as present when dpkg has it installed; one query for all.
installed=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${wanted[@]}" 2>/dev/null | awk '$1 == "ii" { print $2 }' || true)
missing=()
for package in "${wanted[@]}"; do
  grep -qx "$package" <<<"$installed" || missing+=("$package")
done

has_japanese_locale() { locale -a 2>/dev/null | grep -qi '^ja_JP\.utf-\?8$'; }

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "install_deps: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "install_deps: installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [ "$japanese" = 1 ] && ! has_japanese_locale; then
  if [ "$(id -u)" != 0 ]; then
    echo "install_deps: the ja_JP.UTF-8 locale is missing (run as root to generate it)" >&2
    exit 1
  fi
  echo "install_deps: generating the ja_JP.UTF-8 locale"
  grep -q '^ja_JP.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null || echo 'ja_JP.UTF-8 UTF-8' >>/etc/locale.gen
  locale-gen >/dev/null
  has_japanese_locale || { echo "install_deps: locale-gen did not make ja_JP.UTF-8" >&2; exit 1; }
fi
